#include "sync/watch_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/change_notice.h"
#include "sync/revision_marker.h"
#include "sync/run_flags.h"
#include "sync/tree_watch.h"

namespace vesperon {

namespace {

bool stop_asked(const WatchLoopSettings& settings) {
  if (settings.stop != nullptr && settings.stop->raised()) return true;
  return settings.should_stop && settings.should_stop();
}

// Asks the service whether the tree changed; runs only in a cycle without local changes.
void check_remote(const WatchLoopSettings& settings, const std::string& stored) {
  // A quit cuts the check short rather than wait for its reply.
  HttpSettings http;
  http.cancel = &QUIT_REQUESTED;
  Result<PeekBody> reply = settings.ping ? settings.ping() : ping_server(std::move(http));
  if (!reply) {
    if (stop_asked(settings)) return;
    if (reply.kind() == ErrorKind::not_connected) set_status_error(reply.error());
    return;
  }
  show_change_notice(reply->notices);
  if (reply->revision != stored && settings.request) settings.request();
}

// Sleeps, cut short by the owner's stop request.
void pause(const WatchLoopSettings& settings, std::chrono::milliseconds duration) {
  if (settings.stop != nullptr) {
    (void)settings.stop->wait_for(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    if (raised_.exchange(true)) return;
  }
  woken_.notify_all();
  if (fd_ >= 0) {
    // Never read back, so the fd stays readable for every later poll.
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return woken_.wait_for(lock, duration, [this] { return raised_.load(); });
}

void run_watch_loop(const WatchLoopSettings& settings) {
  const auto folder = ensure_sync_folder();
  if (!folder) return;
  std::unique_ptr<TreeWatch> watch = TreeWatch::open(*folder);
  const int wake_fd = settings.stop != nullptr ? settings.stop->fd() : -1;
  for (;;) {
    bool changed = false;
    if (watch) {
      changed = watch->wait_for_change(settings.wait, wake_fd);
      if (changed) {
        pause(settings, settings.settle);
        (void)watch->drain();
      }
    } else {
      pause(settings, settings.wait);
    }
    if (stop_asked(settings)) return;
    try {
      if (!read_device_token()) continue;
      const std::string stored = last_remote_marker();
      if (changed || stored.empty()) {
        if (settings.request) settings.request();
        continue;
      }
      check_remote(settings, stored);
    } catch (...) {
      // Only an allocation failure gets here; the next cycle tries again.
    }
  }
}

}  // namespace vesperon
