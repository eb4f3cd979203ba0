#include "app/uninstall_command.h"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/account_commands.h"
#include "app/status_commands.h"
#include "cloud/api.h"
#include "cloud/folders.h"
#include "platform/known_folders.h"
#include "platform/tree_removal.h"
#include "sync/run_flags.h"

namespace vesperon {

Status uninstall_body(AppHandle& app, bool delete_files) {
  // Before anything else, so the engine's threads see it while the logout is under way, and
  // the commands queued behind this one leave the disk alone.
  UNINSTALL_STARTED.exchange(true);
  QUIT_REQUESTED.exchange(true);
  // The logout goes on a thread of its own, so that a silent service holds neither the removal
  // nor the commands queued behind it; it gets until the removal is done, and kLogoutWait more.
  std::optional<std::future<void>> logged_out;
  if (auto token = read_device_token()) {
    auto done = std::make_shared<std::promise<void>>();
    logged_out = done->get_future();
    app.in_background([token = std::move(*token), done] {
      log_out(token);
      done->set_value();
    });
  }
  remove_device_token();
  leaving_status_body();
  // A removal under a live run would race its writes (a download placed, a record stored) and
  // could leave a half-removed folder with new files in it; wait a little, then refuse.
  if (!app.stop_sync(kSyncStopWait)) return make_error(std::string(kSyncStillRunning));

  const auto home = home_folder();
  if (!home) return make_error("The home folder was not found");
  auto data = app_folder();
  if (!data) return std::move(data).take_error();
  auto sync = sync_folder_path();
  if (!sync) return std::move(sync).take_error();

  std::vector<std::filesystem::path> keep_for_data = {*home};
  if (!delete_files) keep_for_data.push_back(*sync);
  const std::vector<std::filesystem::path> keep_for_sync = {*home, *data};

  // Both folders resolved and checked before either goes, so that a refusal leaves everything
  // in place; each is then removed from what was resolved here.
  auto data_removal = FolderTreeRemoval::prepare(*data, keep_for_data);
  if (!data_removal) return std::move(data_removal).take_error();
  std::optional<FolderTreeRemoval> sync_removal;
  if (delete_files) {
    auto prepared = FolderTreeRemoval::prepare(*sync, keep_for_sync);
    if (!prepared) return std::move(prepared).take_error();
    sync_removal.emplace(std::move(prepared).value());
  }
  if (Status ok = data_removal->remove(); !ok) return ok;
  if (sync_removal) {
    if (Status ok = sync_removal->remove(); !ok) return ok;
  }
  // The end of the program would cut a logout still on its way.
  if (logged_out) logged_out->wait_for(kLogoutWait);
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
