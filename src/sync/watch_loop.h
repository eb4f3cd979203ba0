// The folder-watch and change-check loop: watches the whole sync folder (inotify, every folder,
// new folders added, a queue overflow counts as a change; see tree_watch.h) and asks the
// service for changes, and requests sync runs. Runs on a thread of its own, owned by the sync
// engine (engine.h), until the engine stops it.
//
// Each cycle waits up to 12 s for a local change; after the first one it waits 1 s more and
// takes what came meanwhile, so a burst makes one request. Then, when asked to stop, the loop
// ends. Without a stored device token nothing else happens. A local change, or no revision
// remembered yet, requests a sync run; otherwise the change check (ping) runs: its notices go
// to show_change_notice (an empty list too), a revision that differs from the remembered one
// requests a run, and a not-connected error (by its kind) becomes the status error (other
// errors are dropped). When the sync folder cannot be made the loop ends at once;
// without inotify it runs on with full waits and change checks.
//
// A raised StopSignal ends both waits at once, so the loop ends within one change check (a
// ping under way is let finish) after the signal.
//
// Thread-safety: the loop owns its watch; everything it calls is thread-safe. Nothing is
// reported and nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

// A one-way stop request that wakes a waiting loop. raise() from any thread; once raised it
// stays raised.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  bool raised() const { return raised_.load(); }
  // Sleeps `duration`, or less when the signal is raised meanwhile; true when raised.
  bool wait_for(std::chrono::milliseconds duration) const;
  // Readable once raised, for poll(); -1 when the system gave no eventfd (a waiting poll then
  // ends only with its time-out).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

// The loop's timing and the calls it makes. `stop` is the owner's stop request; tests may add
// `should_stop`, asked after every wait. An empty `ping` or `request` stands for the program's
// own ping_server; `request` is set by the owner to its request_sync.
struct WatchLoopSettings {
  std::chrono::milliseconds wait{12000};   // longest wait for a local change in one cycle
  std::chrono::milliseconds settle{1000};  // pause after a cycle's first change
  const StopSignal* stop = nullptr;
  std::function<bool()> should_stop;
  std::function<Result<PeekBody>()> ping;
  std::function<void()> request;
};

// Runs the loop on the calling thread until `settings.stop` is raised or `should_stop` says so.
// With neither given it never ends.
void run_watch_loop(const WatchLoopSettings& settings);

}  // namespace vesperon
