// When sync runs happen and on which thread: the request-and-worker part of the sync engine
// (engine.h owns one RunControl).
//
// request_sync never blocks: it starts the single sync worker, or marks that the running worker
// must run once more; requests during one run merge into one further run; once stopped,
// nothing starts. Safe from any thread, the worker's own included.
//
// The worker runs one sync run (sync_once unless replaced) until no further run is wanted, and
// hands the heap each run freed back to the system (free_memory.h). A run that ends with an
// error text, or whose body throws, is reported: the line "VESPERON sync: <text>" on the
// standard error stream, the status error (with the signed-in mark read anew) and the sync
// folder state "plain"; the worker goes on with a pending further run. A run that leaves
// FOLLOW_UP_WANTED set (run_flags.h: it held items back) is followed by one more at once; that
// one, unless also requested, asks for none itself. After it lets go of the engine it looks at
// the again mark once more, so a request that came just before is not lost. When no thread can be started, the engine is let go again and
// the request is dropped (written to the standard error stream); the next request tries anew.
//
// stop() ends it: no run starts from then on, a run going ends at its next safe point (the
// caller sets QUIT_REQUESTED, which sync_once looks at between passes and its requests while
// they run; it ends its status on every way out), a further run that was wanted is not made,
// and the worker thread is joined before stop() returns. The destructor stops.
//
// stop_within(limit) stops the same way but waits at most `limit` for the run going: true once
// the worker has let go of the engine (it is then joined), false when the run is still going
// (its thread stays owned; a later stop, stop_within or the destructor waits for it again). A
// pass may hold its thread for longer than anyone can wait (a file system that stops
// answering, a busy database), and a run's own check of the quit flag only comes between its
// steps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/result.h"

namespace vesperon {

// Starts a thread running the body; throws std::system_error when none can be made.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// What tests inject in place of the program's own parts; every empty member stands for them.
struct RunControlSeams {
  std::function<Status()> run;             // one sync run; the program's is sync_once
  ThreadStarter start_thread;              // the program's is std::thread
  std::function<void()> before_release;    // in the worker after its last look at the again
                                           // mark, before it lets go of the engine
};

class RunControl {
 public:
  explicit RunControl(RunControlSeams seams = {});
  ~RunControl();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  void request_sync();
  void stop();
  bool stop_within(std::chrono::milliseconds limit);

  // A worker holds the engine (a run is going or about to be).
  bool busy() const { return running_.load(); }
  // One more run is wanted after the current one.
  bool again_wanted() const { return again_.load(); }
  bool stopped() const { return quit_.load(); }

 private:
  void start_worker();
  void worker();
  void run_once();

  const RunControlSeams seams_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> running_{false};  // the only exclusion between runs: who swaps it to true
  std::atomic<bool> again_{false};
  std::mutex thread_mutex_;  // guards worker_; held only to start, swap or join a finished one
  std::thread worker_;
};

}  // namespace vesperon
