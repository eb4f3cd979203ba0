// Threads that run the page's commands off the toolkit's main loop (a 45 s service call must
// not freeze the window or the tray). The job itself hands its answer back to the main loop.
//
// A CommandWorker runs its jobs in the order they were posted, at most `threads` of them at
// once; a job waits for a thread only behind the jobs posted before it. CommandLanes holds one
// worker per lane of command_lane (dispatcher.h), so that a call never waits behind a call of
// another lane: a status poll does not wait for a held picture, the desktop or an uninstall, a
// picture for a held listing, the update check for the listings.
//
// A job may carry a bound: when no thread has taken it by then, it leaves the queue and its
// stand-in runs in its place at that moment, on a thread of its own (the worker's watch), so a
// job held behind one that never ends is still answered in time.
//
// post() is safe from any thread. start() fails with a sentence when a thread cannot be made
// (the caller's fatal stop). The destructor lets the queued jobs finish (or stand in for the
// bounded ones whose bound passes meanwhile), then joins.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "platform/result.h"

namespace vesperon {

class CommandWorker {
 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // `bounded`: jobs may carry a bound; start() then makes the watch thread as well.
  explicit CommandWorker(std::size_t threads = 1, bool bounded = false);
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  Status start();
  // Queues `job`; before start() it waits there until the threads run.
  void post(Job job);
  // As post, but `job` never starts at or after `deadline`: `when_late` runs instead, at the
  // deadline on the watch thread (jobs past their bound in the order they were posted), or
  // when a thread reaches the job after it. Exactly one of the two runs.
  void post(Job job, Job when_late, Clock::time_point deadline);

 private:
  struct Entry {
    Job job;
    Job when_late;
    std::optional<Clock::time_point> deadline;
  };
  void loop();
  void watch();

  const std::size_t thread_count_;
  const bool bounded_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The watch thread's own, so that a post never wakes it in place of a job's thread.
  std::condition_variable watch_wake_;
  std::deque<Entry> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

// How many calls of a lane run at once. Calls to the service are few and short unless the
// service stalls, and then more threads would only hold more connections open; the file board
// asks its pictures two at a time as well (ui/assets/files.js). kAtOnce has no thread.
constexpr std::size_t lane_threads(CommandLane lane) {
  switch (lane) {
    case CommandLane::kAtOnce: return 0;
    case CommandLane::kNetwork: return 3;
    case CommandLane::kCloudPictures: return 2;
    case CommandLane::kStatus:
    case CommandLane::kLocal:
    case CommandLane::kDesktop:
    case CommandLane::kLocalPictures:
    case CommandLane::kUpdateCheck:
    case CommandLane::kChanges:
    case CommandLane::kDownload: return 1;
  }
  return 1;
}

// How long a call waits for the desktop lane's thread before it is answered without the
// desktop: a file manager whose start never completes holds each call for its own time-out
// (desktop_launch.h), and a window that opens long after the click would only surprise.
inline constexpr std::chrono::milliseconds kDesktopWait{10000};

class CommandLanes {
 public:
  // `desktop_wait`: kDesktopWait but in tests.
  explicit CommandLanes(std::chrono::milliseconds desktop_wait = kDesktopWait);
  Status start();
  // Queues `job` on the worker of `lane`; a kAtOnce job runs on the caller's thread, now.
  void post(CommandLane lane, CommandWorker::Job job);
  // As post; on the desktop lane a job that has waited its wait for the lane's thread runs
  // `when_late` in its place at that moment (the call answered without the desktop), even
  // while the call ahead of it still holds the thread.
  void post(CommandLane lane, CommandWorker::Job job, CommandWorker::Job when_late);

 private:
  static constexpr std::size_t kLanes = static_cast<std::size_t>(CommandLane::kDownload) + 1;
  std::array<std::unique_ptr<CommandWorker>, kLanes> workers_;
  std::chrono::milliseconds desktop_wait_;
};

}  // namespace vesperon
