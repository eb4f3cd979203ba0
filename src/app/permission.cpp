#include "app/permission.h"

#include <array>

namespace vesperon {

namespace {

// The permission that grants the window "main" the program's commands.
constexpr std::array<std::string_view, 21> kAllowSyncCommands = {
    "sync_folder",   "reveal_sync_folder", "desktop_status", "sign_in",      "sign_out",
    "sync_now",      "save_member",        "remove_member",  "list_files",   "file_link",
    "reveal_item",   "open_item",          "file_thumbs",    "app_version",  "check_update",
    "open_update",   "quit_app",           "uninstall",      "list_trash",   "restore_trash",
    "cloud_thumb",
};

constexpr std::string_view kMainWindow = "main";

// Our scheme followed by "://"; the scheme part compared without regard to case, as URI
// schemes are, the rest must follow it directly.
bool is_own_scheme(std::string_view uri) {
  if (uri.size() < kAppScheme.size() + 3) return false;
  for (std::size_t i = 0; i < kAppScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // not the C locale's tolower
    if (c != kAppScheme[i]) return false;
  }
  return uri.substr(kAppScheme.size(), 3) == "://";
}

}  // namespace

std::span<const std::string_view> allowed_commands() { return kAllowSyncCommands; }

bool command_allowed(std::string_view command, const CallOrigin& origin) {
  if (origin.window_label != kMainWindow || !origin.main_frame || !is_own_scheme(origin.uri)) {
    return false;
  }
  for (std::string_view name : kAllowSyncCommands) {
    if (name == command) return true;
  }
  return false;
}

std::string command_refusal(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

}  // namespace vesperon
