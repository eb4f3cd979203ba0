#include "app/status_commands.h"

#include "app/uninstall_command.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "platform/utf8.h"
#include "sync/state_db.h"

namespace vesperon {

namespace {

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The token is gone: signed out, even while a run that did not stop in time goes on (it can
// only end; no further run starts).
void show_leaving(DesktopStatus& status) {
  status.signedIn = false;
  status.phase = "signedout";
  status.message = "Not connected";
  status.active.clear();
  status.pending = 0;
}

// What the disk says, brought into the record under one short hold of its lock.
void apply_disk_state(const std::optional<std::string>& folder, bool token_present,
                      const std::optional<Profile>& profile) {
  with_status_lock([&](DesktopStatus& status) {
    // An uninstall that began while the disk was read may have removed the token since; what
    // it knows wins.
    if (UNINSTALL_STARTED.load()) {
      show_leaving(status);
      return;
    }
    if (folder) status.folder = *folder;
    if (profile) {
      status.email = profile->email;
      status.name = profile->name;
      status.plan = profile->plan;
    }
    if (token_present) {
      status.signedIn = true;
      if (status.phase == "signedout") {
        status.phase = "ready";
        status.message = "Signed in";
      }
    } else if (status.phase != "syncing") {
      status.signedIn = false;
      status.phase = "signedout";
      status.message = "Not connected";
    }
  });
}

}  // namespace

void desktop_status_body() {
  // Disk first, the lock afterwards: nothing slow happens while it is held.
  std::string folder;
  if (auto path = sync_folder_path()) folder = path_text(*path);
  const bool token_present = read_device_token().has_value();
  apply_disk_state(folder, token_present, load_profile());
}

void leaving_status_body() { with_status_lock(show_leaving); }

Result<DesktopStatus> sync_now_body(const std::function<void()>& request_user_sync) {
  if (!read_device_token()) return make_error("Sign in to VESPERON Desktop");
  with_status_lock([](DesktopStatus& status) { status.notice.clear(); });
  request_user_sync();
  return status_snapshot();
}

}  // namespace vesperon
