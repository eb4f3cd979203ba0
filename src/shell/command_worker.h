// Threads that run the page's commands off the toolkit's main loop (a 45 s service call must
// not freeze the window or the tray). The job itself hands its answer back to the main loop.
//
// A CommandWorker runs its jobs in the order they were posted, at most `threads` of them at
// once; a job waits for a thread only behind the jobs posted before it. CommandLanes holds one
// worker per lane of command_lane (dispatcher.h), so that a call never waits behind a call of
// another lane: a status poll does not wait for a held picture, a picture for a held listing.
//
// post() is safe from any thread. start() fails with a sentence when a thread cannot be made
// (the caller's fatal stop). The destructor lets the queued jobs finish, then joins.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "platform/result.h"

namespace vesperon {

class CommandWorker {
 public:
  using Job = std::function<void()>;

  explicit CommandWorker(std::size_t threads = 1);
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  Status start();
  // Queues `job`; before start() it waits there until the threads run.
  void post(Job job);

 private:
  void loop();

  const std::size_t thread_count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many calls of a lane run at once. Calls to the service are few and short unless the
// service stalls, and then more threads would only hold more connections open; the file board
// asks its pictures two at a time as well (ui/assets/app.js). kAtOnce has no thread.
constexpr std::size_t lane_threads(CommandLane lane) {
  switch (lane) {
    case CommandLane::kAtOnce: return 0;
    case CommandLane::kNetwork: return 3;
    case CommandLane::kCloudPictures: return 2;
    case CommandLane::kLocal:
    case CommandLane::kLocalPictures:
    case CommandLane::kChanges:
    case CommandLane::kDownload: return 1;
  }
  return 1;
}

class CommandLanes {
 public:
  CommandLanes();
  Status start();
  // Queues `job` on the worker of `lane`; a kAtOnce job runs on the caller's thread, now.
  void post(CommandLane lane, CommandWorker::Job job);

 private:
  static constexpr std::size_t kLanes = static_cast<std::size_t>(CommandLane::kDownload) + 1;
  std::array<std::unique_ptr<CommandWorker>, kLanes> workers_;
};

}  // namespace vesperon
