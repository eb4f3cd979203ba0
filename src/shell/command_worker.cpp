#include "shell/command_worker.h"

#include <system_error>

namespace vesperon {

namespace {
thread_local bool t_on_worker = false;
}

CommandWorker::~CommandWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status CommandWorker::start() {
  if (thread_.joinable()) return make_error("The command worker is already running");
  try {
    thread_ = std::thread([this] { loop(); });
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

bool CommandWorker::on_worker_thread() { return t_on_worker; }

void CommandWorker::loop() {
  t_on_worker = true;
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

}  // namespace vesperon
