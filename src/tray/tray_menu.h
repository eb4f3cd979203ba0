// The tray menu as data, and what the tray's handlers decide, without any toolkit.
//
// The shell builds its menu from tray_menu_entries(initial_tray_lines()) once, keeps the items
// by id, and turns each chosen id into a TrayAction with tray_menu_action. Everything here is
// pure and thread-safe; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/tray_lines.h"

namespace vesperon {

// Item ids, as the shell looks the items up.
inline constexpr std::string_view kItemAccountEmail = "account-email";
inline constexpr std::string_view kItemAccountPlan = "account-plan";
inline constexpr std::string_view kItemAccountSpace = "account-space";
inline constexpr std::string_view kItemOnline = "online";
inline constexpr std::string_view kItemOpenFolder = "open-folder";
inline constexpr std::string_view kItemSyncStatus = "sync-status";
inline constexpr std::string_view kItemShow = "show";
inline constexpr std::string_view kItemSignOut = "sign-out";
inline constexpr std::string_view kItemUninstall = "uninstall";
inline constexpr std::string_view kItemQuit = "quit";

inline constexpr std::string_view kTrayIconId = "vesperon";
// The tooltip (indicator title) until the refresh thread's first tick replaces it.
inline constexpr std::string_view kFirstTooltip = "VESPERON";
// The event that makes the page open its uninstall panel; its payload is true.
inline constexpr std::string_view kShowUninstallEvent = "show-uninstall";

struct TrayMenuEntry {
  bool separator = false;
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = false;
  bool operator==(const TrayMenuEntry&) const = default;
};

// The lines the menu shows before any status was read: "Not signed in", an em dash twice,
// "Not signed in", signed out.
TrayLines initial_tray_lines();

// The 13 entries in display order, with the four information lines' texts and the enabled
// state of Sign out taken from `lines`. Information lines are always disabled (choosing one
// does nothing); Online, View local files, Open App, Uninstall and Quit are always enabled.
std::vector<TrayMenuEntry> tray_menu_entries(const TrayLines& lines);

// "VESPERON · " followed by the activity line.
std::string tray_tooltip(std::string_view activity_line);

// What a chosen menu item asks for.
enum class TrayAction {
  kNone,
  kShowWindow,     // show, unminimise and focus the window "main"
  kQuit,           // end the application with exit code 0, as the command quit_app does
  kOpenOnline,     // open online_app_address() in the default browser (no shell, no command line)
  kSignOut,        // run the sign-out off the main loop, as the page's is; its answer is dropped
  kShowUninstall,  // show the window, then emit kShowUninstallEvent with payload true
  kOpenFolder,     // open the sync folder in the file manager, off the main loop; a failure shows nothing
};

// Exact, case-sensitive ids; any other id (the information lines included) is kNone.
TrayAction tray_menu_action(std::string_view item_id);

enum class TrayMouseButton { kLeft, kRight, kMiddle };
enum class TrayIconEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::kClick;
  TrayMouseButton button = TrayMouseButton::kLeft;
  bool released = false;  // for kClick: the button went up
};

// Only a left click on its release shows the window; every other event does nothing. (Where
// the indicator delivers no clicks, "Open App" is the way to the window.)
TrayAction tray_icon_action(const TrayIconEvent& event);

// The web app: the service's origin followed by "/app/"; none when the configured origin is
// refused (then the item does nothing).
std::optional<std::string> online_app_address();

}  // namespace vesperon
