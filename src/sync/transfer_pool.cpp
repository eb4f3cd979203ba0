/*
 * Runs queued transfer tasks on worker threads that share one mutex and a deque of (ticket, task)
 * pairs. add() hands out rising tickets and wakes one worker through work_. Each worker moves a
 * ticket from the queue into running_ and, when its task returns, erases it and signals finished_.
 * The wait(), wait_all() and take_finished() calls block on finished_. keep_finished() must come
 * before the tasks whose tickets take_finished() should report.
 */
#include "sync/transfer_pool.h"

#include <system_error>
#include <utility>

namespace vesperon {

TransferPool::TransferPool(HttpSettings settings, std::size_t workers)
    : settings_(std::move(settings)), count_(workers) {}

TransferPool::~TransferPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Dropping the untaken tasks lets each worker end after its current task, because serve()
    // returns once the queue is empty and closing_ is set.
    queue_.clear();
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool TransferPool::start() {
  if (!workers_.empty()) return true;
  try {
    for (std::size_t i = 0; i < count_; ++i) workers_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // If only some threads could be made, the pool keeps them and runs with fewer workers than
    // count_.
    if (workers_.empty()) return false;
  }
  return true;
}

std::size_t TransferPool::add(Task task) {
  std::size_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    queue_.emplace_back(ticket, std::move(task));
  }
  work_.notify_one();
  return ticket;
}

// Tickets leave the queue in order, so one is still queued exactly when it is not below the
// front's.
bool TransferPool::done_locked(std::size_t ticket) const {
  // Tickets never handed out count as not done. For example, with the front at 5, ticket 7 is
  // still queued, and ticket 3 is done unless it is in running_.
  if (ticket >= next_ticket_) return false;
  if (!queue_.empty() && ticket >= queue_.front().first) return false;
  return running_.count(ticket) == 0;
}

bool TransferPool::done(std::size_t ticket) {
  std::lock_guard lock(mutex_);
  return done_locked(ticket);
}

void TransferPool::wait(std::size_t ticket) {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return done_locked(ticket); });
}

void TransferPool::wait_all() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return queue_.empty() && running_.empty(); });
}

void TransferPool::keep_finished() {
  std::lock_guard lock(mutex_);
  keep_finished_ = true;
}

std::vector<std::size_t> TransferPool::take_finished(bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) {
    finished_.wait(lock, [&] {
      return !finished_tickets_.empty() || (queue_.empty() && running_.empty());
    });
  }
  return std::exchange(finished_tickets_, {});
}

void TransferPool::serve() {
  HttpClient client(settings_);
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return !queue_.empty() || closing_; });
    // An empty queue here means closing_ woke the worker, so it ends.
    if (queue_.empty()) return;
    auto [ticket, task] = std::move(queue_.front());
    queue_.pop_front();
    running_.insert(ticket);
    // The lock is released so add() and the other workers are not held up while the task runs.
    lock.unlock();
    task(client);
    task = nullptr;  // what it captured goes before its ticket counts as done
    lock.lock();
    running_.erase(ticket);
    if (keep_finished_) finished_tickets_.push_back(ticket);
    finished_.notify_all();
  }
}

}  // namespace vesperon
