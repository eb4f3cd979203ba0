// A thread that runs the page's commands: jobs run one at a time, in the order they were
// posted, off the toolkit's main loop (a 45 s service call must not freeze the window or the
// tray). The job itself hands its answer back to the main loop. The shell has two: one for the
// commands and one for the calls that may take minutes (runs_apart).
//
// post() is safe from any thread. start() fails with a sentence when no thread can be made
// (the caller's fatal stop). The destructor lets the queued jobs finish, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/result.h"

namespace vesperon {

class CommandWorker {
 public:
  using Job = std::function<void()>;

  CommandWorker() = default;
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  Status start();
  // Queues `job`; before start() it waits there until the thread runs.
  void post(Job job);
  // True on the worker thread while it runs a job.
  static bool on_worker_thread();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vesperon
