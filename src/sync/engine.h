// The sync engine's owner: one object that holds the run state's lifetime and the engine's two
// threads, the sync worker (run_control.h) and the folder-watch loop (watch_loop.h).
//
// Run state: the status record, the run flags and change count (run_flags.h), the remembered
// revision, the file hash cache, the sync folder state with its marked folders, and the last
// changed-files notice. Most of it is read by the passes of a run through process-wide
// accessors, so it stays process-wide; the engine puts all of it back to its start state when
// it is made, so engines made one after another (tests) share nothing. At most one engine lives
// at a time; making a second while one lives ends the process.
//
// Threads: start_watch_loop() starts the loop once; request_sync() starts the worker on demand
// (never blocks, merges requests, at most one worker). stop() sets QUIT_REQUESTED, wakes the
// watch loop, and joins both threads before it returns: a run going sees the flag in every pass
// and every request (each cut within about a second) and ends at its next safe point, with what
// is durable recorded (sync_run.h); a change check under way is cut the same way; no further
// run is made. After stop()
// nothing starts again. The destructor stops.
//
// stop_within(limit) stops the same way but waits at most `limit` for both threads: true once
// they have ended (and are joined), false when the run or the loop is still going then (a pass
// can hold its thread for longer: a file system that stops answering, a busy database); the
// threads stay owned, and a later stop, stop_within or the destructor waits for them again.
// Those who must not wait without end use it: the quit, which then ends the process under the
// run (what it did so far is crash-safe), and the uninstall, which then removes nothing.
//
// Thread-safety: request_sync from any thread; start_watch_loop and stop from the owner's
// thread (stop also once from another).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sync/run_control.h"
#include "sync/watch_loop.h"

namespace vesperon {

class SyncEngine {
 public:
  explicit SyncEngine(RunControlSeams seams = {});
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Starts the folder-watch loop on a thread of its own; `settings.stop` and an empty
  // `settings.request` are filled in by the engine. A second call, or one after stop(), does
  // nothing. Fails with a sentence when no thread can be made.
  Status start_watch_loop(WatchLoopSettings settings = {});
  void request_sync() { runs_.request_sync(); }
  // The user's "Sync now": the next run counts as asked for by the user, then request_sync.
  void request_user_sync();
  void stop();
  bool stop_within(std::chrono::milliseconds limit);

  bool busy() const { return runs_.busy(); }
  bool stopped() const { return runs_.stopped(); }

 private:
  const ThreadStarter start_thread_;
  StopSignal stop_signal_;
  RunControl runs_;
  std::mutex watch_mutex_;
  std::thread watch_;
  bool watch_started_ = false;
  std::atomic<bool> watch_ended_{false};  // the loop's body has returned
};

// Puts the run state named above back to its start state: not quitting, no user request, a
// change count of 0, no follow-up wanted, no revision, an empty hash cache, no folder state or marked folders, no
// last notice, and the default status. The engine calls it when it is made; a test that runs
// sync_once without an engine calls it between runs. Not while a run is going.
void reset_sync_state();

// Installs the sync engine's hooks into the status record: the change count of the run flags,
// and the sync folder state "working" whenever the status goes to syncing or deleting. The
// engine calls it; the command-line tool, which runs sync_once without an engine, too. Further
// calls do nothing. Thread-safe.
void install_sync_hooks();

}  // namespace vesperon
