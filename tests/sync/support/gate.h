// A gate for tests that hold other threads at a point of their own choosing: the test closes
// it, a thread that reaches pass() waits while it stays closed, and open() lets every waiting
// thread go. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vesperon::testing {

class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

}  // namespace vesperon::testing
