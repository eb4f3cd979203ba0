// A few worker threads that carry a run's transfers side by side.
//
// Each worker has an HttpClient of its own, made from the settings given and kept for every task
// it takes (so a connection it may reuse is never shared). Tasks start in the order queued; each
// gets a ticket, and the caller waits for the tickets whose outcome it needs, in whatever order
// it handles them, or takes the tickets as their tasks finish. A task hands its outcome over
// through state the caller owns: the pool's lock orders the task's writes before wait(), done()
// or take_finished() gives its ticket.
//
// Threads: the workers start on the first start() and live as long as the pool; the other calls
// come from the pool's owner, one thread. The destructor drops the tasks no worker took yet,
// waits for those running and joins the workers. Errors: start() says false when no thread
// could be made; the owner then does its work itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/http.h"

namespace vesperon {

class TransferPool {
 public:
  using Task = std::function<void(HttpClient&)>;

  TransferPool(HttpSettings settings, std::size_t workers);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Starts the workers on first use; false when not one thread could be made.
  bool start();
  // Queues `task` behind the others; gives its ticket.
  std::size_t add(Task task);
  // Whether the task of `ticket` has run.
  bool done(std::size_t ticket);
  // Blocks until the task of `ticket` has run.
  void wait(std::size_t ticket);
  // Blocks until every task queued so far has run.
  void wait_all();
  // From now on the tickets of tasks that have run are kept, in the order they finished, for
  // take_finished.
  void keep_finished();
  // The tickets finished since the last call, in the order they finished. With `wait`, blocks
  // until there is one, or until no task is queued or running.
  std::vector<std::size_t> take_finished(bool wait);

 private:
  void serve();
  bool done_locked(std::size_t ticket) const;

  HttpSettings settings_;
  std::size_t count_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::deque<std::pair<std::size_t, Task>> queue_;
  std::set<std::size_t> running_;
  std::size_t next_ticket_ = 0;
  bool closing_ = false;
  bool keep_finished_ = false;
  std::vector<std::size_t> finished_tickets_;
};

}  // namespace vesperon
