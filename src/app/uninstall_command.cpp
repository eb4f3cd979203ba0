#include "app/uninstall_command.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "platform/known_folders.h"
#include "platform/tree_removal.h"
#include "sync/run_flags.h"

namespace vesperon {

Status uninstall_body(AppHandle& app, bool delete_files) {
  // Before anything else, so the engine's threads see it while the logout is under way.
  QUIT_REQUESTED.exchange(true);
  if (const auto token = read_device_token()) {
    HttpClient client = api_client();
    send_logout(client, *token);
  }
  remove_device_token();
  app.stop_sync();

  const auto home = home_folder();
  if (!home) return make_error("The home folder was not found");
  auto data = app_folder();
  if (!data) return std::move(data).take_error();
  auto sync = sync_folder_path();
  if (!sync) return std::move(sync).take_error();

  std::vector<std::filesystem::path> keep_for_data = {*home};
  if (!delete_files) keep_for_data.push_back(*sync);
  const std::vector<std::filesystem::path> keep_for_sync = {*home, *data};

  // Both checks before either removal, so that a refusal leaves everything in place.
  if (Status ok = check_tree_removable(*data, keep_for_data); !ok) return ok;
  if (delete_files) {
    if (Status ok = check_tree_removable(*sync, keep_for_sync); !ok) return ok;
  }
  if (Status ok = remove_folder_tree(*data, keep_for_data); !ok) return ok;
  if (delete_files) {
    if (Status ok = remove_folder_tree(*sync, keep_for_sync); !ok) return ok;
  }
  app.request_exit(0);
  return {};
}

Result<std::string> uninstall_command(const CommandArgs& args, AppHandle& app) {
  if (Status done = uninstall_body(app, args.flag("deleteFiles")); !done) {
    return std::move(done).take_error();
  }
  return std::string("null");
}

}  // namespace vesperon
