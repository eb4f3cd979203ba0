// Threads for requests whose outcome nobody reads, such as the logout a sign-out sends: the
// call that starts one never waits for it, but the end of the program does, within its own
// bound, so that Quit just after Sign out does not cut a logout already on its way and leave
// the device's token live at the service.
//
// Thread-safe. The jobs' threads are detached; what they share with the object lives as long
// as the last of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vesperon {

class BackgroundJobs {
 public:
  BackgroundJobs();

  // Runs `job` on a thread of its own and returns at once; false when no thread could be made
  // (the job is then dropped, as its outcome would be).
  bool start(std::function<void()> job);
  // Waits until every job started so far has ended, or until `deadline`: true when none is
  // still running.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;  // under mutex
  };
  std::shared_ptr<Running> running_;
};

}  // namespace vesperon
