#include "sync/watch_loop.h"

#include <memory>
#include <string>
#include <thread>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/change_notice.h"
#include "sync/revision_marker.h"
#include "sync/run_control.h"
#include "sync/run_flags.h"
#include "sync/tree_watch.h"

namespace vesperon {

namespace {

// Asks the service whether the tree changed; runs only in a cycle without local changes.
void check_remote(const WatchLoopSettings& settings, const std::string& stored) {
  Result<PeekBody> reply = settings.ping ? settings.ping() : ping_server();
  if (!reply) {
    if (reply.kind() == ErrorKind::not_connected) set_status_error(reply.error());
    return;
  }
  show_change_notice(reply->notices);
  if (reply->revision != stored) {
    settings.request ? settings.request() : request_sync();
  }
}

}  // namespace

void run_watch_loop(const WatchLoopSettings& settings) {
  const auto folder = ensure_sync_folder();
  if (!folder) return;
  std::unique_ptr<TreeWatch> watch = TreeWatch::open(*folder);
  for (;;) {
    bool changed = false;
    if (watch) {
      changed = watch->wait_for_change(settings.wait);
      if (changed) {
        std::this_thread::sleep_for(settings.settle);
        (void)watch->drain();
      }
    } else {
      std::this_thread::sleep_for(settings.wait);
    }
    if (settings.should_stop ? settings.should_stop() : QUIT_REQUESTED.load()) return;
    try {
      if (!read_device_token()) continue;
      const std::string stored = last_remote_marker();
      if (changed || stored.empty()) {
        settings.request ? settings.request() : request_sync();
        continue;
      }
      check_remote(settings, stored);
    } catch (...) {
      // Only an allocation failure gets here; the next cycle tries again.
    }
  }
}

void watch_loop() { run_watch_loop(WatchLoopSettings{}); }

}  // namespace vesperon
