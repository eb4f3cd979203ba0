/*
 * Runs each job on its own detached thread while a shared counter counts running jobs. The counter
 * is held by shared_ptr, so it stays alive for threads that finish after BackgroundJobs is gone.
 * wait_until blocks until the count is zero or the deadline passes.
 */
#include "shell/background_jobs.h"

#include <system_error>
#include <thread>
#include <utility>

namespace vesperon {

BackgroundJobs::BackgroundJobs() : running_(std::make_shared<Running>()) {}

bool BackgroundJobs::start(std::function<void()> job) {
  {
    std::lock_guard lock(running_->mutex);
    // Counted before the thread exists, so a concurrent wait_until cannot see zero while a job is
    // starting; end undoes the count if thread creation throws.
    ++running_->count;
  }
  const auto end = [running = running_] {
    {
      std::lock_guard lock(running->mutex);
      --running->count;
    }
    running->ended.notify_all();
  };
  try {
    std::thread([job = std::move(job), end] {
      job();
      end();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    end();
    return false;
  }
}

bool BackgroundJobs::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(running_->mutex);
  return running_->ended.wait_until(lock, deadline, [&] { return running_->count == 0; });
}

}  // namespace vesperon
