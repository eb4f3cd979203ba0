#include "shell/command_worker.h"

#include <memory>
#include <system_error>

namespace vesperon {

CommandWorker::CommandWorker(std::size_t threads) : thread_count_(threads == 0 ? 1 : threads) {}

CommandWorker::~CommandWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

Status CommandWorker::start() {
  if (!threads_.empty()) return make_error("The command worker is already running");
  try {
    while (threads_.size() < thread_count_) threads_.emplace_back([this] { loop(); });
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  return {};
}

void CommandWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CommandWorker::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

CommandLanes::CommandLanes(std::chrono::milliseconds desktop_wait) : desktop_wait_(desktop_wait) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::size_t threads = lane_threads(static_cast<CommandLane>(i));
    if (threads > 0) workers_[i] = std::make_unique<CommandWorker>(threads);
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
  if (lane != CommandLane::kDesktop || !when_late) {
    post(lane, std::move(job));
    return;
  }
  const auto posted = std::chrono::steady_clock::now();
  post(lane, [job = std::move(job), when_late = std::move(when_late), posted,
              wait = desktop_wait_] {
    if (std::chrono::steady_clock::now() - posted > wait) {
      when_late();
    } else {
      job();
    }
  });
}

void CommandLanes::post(CommandLane lane, CommandWorker::Job job) {
  const auto& worker = workers_[static_cast<std::size_t>(lane)];
  if (worker) {
    worker->post(std::move(job));
  } else {
    job();
  }
}

}  // namespace vesperon
