#include "shell/command_worker.h"

#include <algorithm>
#include <memory>
#include <system_error>

namespace vesperon {

CommandWorker::CommandWorker(std::size_t threads, bool bounded)
    : thread_count_(threads == 0 ? 1 : threads), bounded_(bounded) {}

CommandWorker::~CommandWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watch_wake_.notify_all();
  // Job threads leave only once the queue is empty, so queued jobs still run before these joins
  // return.
  for (std::thread& thread : threads_) thread.join();
  if (watcher_.joinable()) watcher_.join();
}

Status CommandWorker::start() {
  if (!threads_.empty()) return make_error("The command worker is already running");
  try {
    while (threads_.size() < thread_count_) threads_.emplace_back([this] { loop(); });
    if (bounded_) watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  return {};
}

void CommandWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(job), {}, std::nullopt});
  }
  wake_.notify_one();
}

void CommandWorker::post(Job job, Job when_late, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(job), std::move(when_late), deadline});
  }
  wake_.notify_one();
  watch_wake_.notify_one();
}

void CommandWorker::loop() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      entry = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The watch thread may wait for this job's bound; it has nothing more to do for it.
    if (entry.deadline) watch_wake_.notify_one();
    // Reached after its bound, before the watch thread got to it: the bound holds all the same.
    if (entry.deadline && Clock::now() >= *entry.deadline) {
      if (entry.when_late) entry.when_late();
    } else {
      entry.job();
    }
  }
}

void CommandWorker::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Clock::time_point> next;
    for (const Entry& entry : jobs_) {
      if (entry.deadline && (!next || *entry.deadline < *next)) next = entry.deadline;
    }
    if (!next) {
      if (stopping_) return;
      watch_wake_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (now < *next) {
      // A post or a job taken by a thread wakes this early; the scan then starts over on the queue
      // as it is now.
      watch_wake_.wait_until(lock, *next);
      continue;
    }
    // The first in post order whose bound has passed.
    auto late = std::find_if(jobs_.begin(), jobs_.end(), [now](const Entry& entry) {
      return entry.deadline && *entry.deadline <= now;
    });
    Job when_late = std::move(late->when_late);
    jobs_.erase(late);
    lock.unlock();
    if (when_late) when_late();
    lock.lock();
  }
}

CommandLanes::CommandLanes(std::chrono::milliseconds desktop_wait) : desktop_wait_(desktop_wait) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::size_t threads = lane_threads(static_cast<CommandLane>(i));
    if (threads > 0) {
      const bool bounded = static_cast<CommandLane>(i) == CommandLane::kDesktop;
      workers_[i] = std::make_unique<CommandWorker>(threads, bounded);
    }
  }
}

Status CommandLanes::start() {
  for (auto& worker : workers_) {
    if (!worker) continue;
    if (Status started = worker->start(); !started) return started;
  }
  return {};
}

void CommandLanes::post(CommandLane lane, CommandWorker::Job job, CommandWorker::Job when_late) {
  // Other lanes carry no bound: there when_late is let go unused.
  if (lane != CommandLane::kDesktop || !when_late) {
    post(lane, std::move(job));
    return;
  }
  workers_[static_cast<std::size_t>(lane)]->post(std::move(job), std::move(when_late),
                                                  CommandWorker::Clock::now() + desktop_wait_);
}

void CommandLanes::post(CommandLane lane, CommandWorker::Job job) {
  const auto& worker = workers_[static_cast<std::size_t>(lane)];
  if (worker) {
    worker->post(std::move(job));
  } else {
    // kAtOnce has no worker, so the job runs here on the caller's thread before post returns.
    job();
  }
}

}  // namespace vesperon
