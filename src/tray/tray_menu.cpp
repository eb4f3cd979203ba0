/*
 * Builds the tray's menu, tooltip and click decisions as plain values, with no toolkit involved.
 * Two local helpers make item and separator entries. tray_menu_entries lays out the thirteen
 * entries from a TrayLines. tray_menu_action and tray_icon_action map a chosen id or an icon event
 * to a TrayAction. online_app_address appends "/app/" to service_origin() and gives none when that
 * gives none.
 */
#include "tray/tray_menu.h"

#include "cloud/origin.h"

namespace vesperon {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kNotSignedIn = "Not signed in";

// Fields go in aggregate order: separator flag, id, text, enabled; item always sets the flag to
// false.
TrayMenuEntry item(std::string_view id, std::string text, bool enabled) {
  return TrayMenuEntry{false, std::string(id), std::move(text), enabled};
}

// A separator has an empty id, which matches no kItem constant, so tray_menu_action maps it to
// kNone.
TrayMenuEntry separator() { return TrayMenuEntry{true, {}, {}, false}; }

}  // namespace

TrayLines initial_tray_lines() {
  return TrayLines{kNotSignedIn, kEmDash, kEmDash, kNotSignedIn, false};
}

std::vector<TrayMenuEntry> tray_menu_entries(const TrayLines& lines) {
  return {
      item(kItemAccountEmail, lines.account_line, false),
      item(kItemAccountPlan, lines.plan_line, false),
      item(kItemAccountSpace, lines.space_line, false),
      separator(),
      item(kItemOnline, "Vesperon Online", true),
      item(kItemOpenFolder, "View local files", true),
      item(kItemSyncStatus, lines.activity_line, false),
      separator(),
      item(kItemShow, "Open App", true),
      item(kItemSignOut, "Sign out", lines.signed_in),
      item(kItemUninstall, "Uninstall", true),
      separator(),
      item(kItemQuit, "Quit", true),
  };
}

std::string tray_tooltip(std::string_view activity_line) {
  std::string text = "VESPERON \xC2\xB7 ";  // U+00B7 middle dot
  text += activity_line;
  return text;
}

// The id is compared with each constant in turn as a whole string, so a prefix or a change of case
// falls through to kNone.
TrayAction tray_menu_action(std::string_view item_id) {
  if (item_id == kItemShow) return TrayAction::kShowWindow;
  if (item_id == kItemQuit) return TrayAction::kQuit;
  if (item_id == kItemOnline) return TrayAction::kOpenOnline;
  if (item_id == kItemSignOut) return TrayAction::kSignOut;
  if (item_id == kItemUninstall) return TrayAction::kShowUninstall;
  if (item_id == kItemOpenFolder) return TrayAction::kOpenFolder;
  return TrayAction::kNone;
}

// A press (released false), a double click, or a click with the right or middle button all give
// kNone.
TrayAction tray_icon_action(const TrayIconEvent& event) {
  const bool left_release = event.kind == TrayIconEventKind::kClick &&
                            event.button == TrayMouseButton::kLeft && event.released;
  return left_release ? TrayAction::kShowWindow : TrayAction::kNone;
}

std::optional<std::string> online_app_address() {
  auto origin = service_origin();
  if (!origin) return std::nullopt;
  return *origin + "/app/";
}

}  // namespace vesperon
