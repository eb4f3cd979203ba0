#include "app/local_item_commands.h"

#include <utility>

#include "cloud/folders.h"

namespace vesperon {

namespace {

constexpr const char* kCouldNotOpen = "This file could not be opened";
constexpr const char* kCouldNotShow = "This file could not be shown";

Result<std::string> null_or_error(Status status) {
  if (!status) return std::move(status).take_error();
  return std::string("null");
}

}  // namespace

Status open_item_body(const std::string& path, DesktopLauncher& launcher) {
  auto item = resolve_in_sync_folder(path);
  if (!item) return std::move(item).take_error();
  // What is not known to open in a viewer could run; shown, it waits for the user's own
  // double click.
  Status handed = opens_in_viewer(*item) ? launcher.open_path(*item) : launcher.show_item(*item);
  if (!handed) return make_error(kCouldNotOpen);
  return {};
}

Status reveal_item_body(const std::string& path, DesktopLauncher& launcher) {
  auto item = resolve_in_sync_folder(path);
  if (!item) return std::move(item).take_error();
  if (!launcher.show_item(*item)) return make_error(kCouldNotShow);
  return {};
}

Status open_sync_folder(DesktopLauncher& launcher) {
  auto folder = ensure_sync_folder();
  if (!folder) return std::move(folder).take_error();
  // The system's own text of what went wrong, for the one failure without a sentence of ours.
  return launcher.open_path(*folder);
}

Result<std::string> open_item_command(const CommandArgs& args, AppHandle& app) {
  return null_or_error(open_item_body(args.text("path"), app.launcher()));
}

Result<std::string> reveal_item_command(const CommandArgs& args, AppHandle& app) {
  return null_or_error(reveal_item_body(args.text("path"), app.launcher()));
}

Result<std::string> reveal_sync_folder_command(const CommandArgs&, AppHandle& app) {
  return null_or_error(open_sync_folder(app.launcher()));
}

}  // namespace vesperon
