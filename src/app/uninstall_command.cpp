#include "app/uninstall_command.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/account_commands.h"
#include "app/status_commands.h"
#include "cloud/api.h"
#include "cloud/folders.h"
#include "platform/known_folders.h"
#include "platform/tree_removal.h"
#include "platform/utf8.h"
#include "sync/run_flags.h"

namespace vesperon {

namespace {

constexpr std::string_view kNothingRemoved = "Nothing was removed: ";

std::string shown(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

Status nothing_removed(std::string why) {
  if (!why.starts_with(kNothingRemoved)) why.insert(0, kNothingRemoved);
  return make_error(std::string(kSignedOutFirst) + why);
}

Status data_removed_in_part(const std::filesystem::path& data,
                            const std::optional<std::filesystem::path>& sync,
                            const std::string& why) {
  std::string text(kSignedOutFirst);
  text += "The application folder " + shown(data) + " was not removed completely";
  if (sync) text += ", and nothing of " + shown(*sync) + " was removed";
  return make_error(text + ": " + why);
}

Status sync_removed_in_part(const std::filesystem::path& data,
                            const std::filesystem::path& sync, const std::string& why) {
  return make_error(std::string(kSignedOutFirst) + "The application folder " + shown(data) +
                    " was removed, but " + shown(sync) + " was not removed completely: " + why);
}

}  // namespace

Status uninstall_body(AppHandle& app, bool delete_files) {
  // Before anything else, so the engine's threads see it while the logout is under way, and
  // the commands queued behind this one leave the disk alone.
  UNINSTALL_STARTED.exchange(true);
  QUIT_REQUESTED.exchange(true);
  // The logout goes on a thread of its own, so that a silent service holds neither the removal
  // nor the commands queued behind it; the end waits for it until kLogoutWait after it went.
  std::optional<std::future<void>> logged_out;
  const auto logout_sent = std::chrono::steady_clock::now();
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
  if (!home) return nothing_removed("The home folder was not found");
  auto data = app_folder();
  if (!data) return nothing_removed(data.error());
  auto sync = sync_folder_path();
  if (!sync) return nothing_removed(sync.error());

  std::vector<std::filesystem::path> keep_for_data = {*home};
  if (!delete_files) keep_for_data.push_back(*sync);
  const std::vector<std::filesystem::path> keep_for_sync = {*home, *data};

  // Both folders resolved and checked before either goes, so that a refusal leaves everything
  // in place; each is then removed from what was resolved here.
  auto data_removal = FolderTreeRemoval::prepare(*data, keep_for_data);
  if (!data_removal) return nothing_removed(data_removal.error());
  std::optional<FolderTreeRemoval> sync_removal;
  if (delete_files) {
    auto prepared = FolderTreeRemoval::prepare(*sync, keep_for_sync);
    if (!prepared) return nothing_removed(prepared.error());
    sync_removal.emplace(std::move(prepared).value());
  }
  const std::optional<std::filesystem::path> sync_to_remove =
      delete_files ? std::optional(*sync) : std::nullopt;
  if (Status ok = data_removal->remove(); !ok) {
    return data_removed_in_part(*data, sync_to_remove, ok.error());
  }
  if (sync_removal) {
    if (Status ok = sync_removal->remove(); !ok) {
      return sync_removed_in_part(*data, *sync, ok.error());
    }
  }
  // The end of the program would cut a logout still on its way.
  if (logged_out) logged_out->wait_until(logout_sent + kLogoutWait);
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
