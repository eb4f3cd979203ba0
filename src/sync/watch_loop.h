// The folder-watch and change-check loop: watches the whole sync folder (inotify, every folder,
// new folders added, a queue overflow counts as a change; see tree_watch.h) and asks the
// service for changes, and requests sync runs. Runs on a thread of its own until the quit flag
// is set.
//
// Each cycle waits up to 12 s for a local change; after the first one it waits 1 s more and
// takes what came meanwhile, so a burst makes one request. Then, with the quit flag set, the
// loop ends. Without a stored device token nothing else happens. A local change, or no
// revision remembered yet, requests a sync run; otherwise the change check (ping) runs: its
// notices go to show_change_notice (an empty list too), a revision that differs from the
// remembered one requests a run, and an error text containing "Not connected" becomes the
// status error (other error texts are dropped). When the sync folder cannot be made the loop
// ends at once; without inotify it runs on with full waits and change checks.
//
// Thread-safety: the loop owns its watch; everything it calls is thread-safe. Nothing is
// reported and nothing throws.
#pragma once

#include <chrono>
#include <functional>

#include "cloud/records.h"
#include "cloud/result.h"

namespace vesperon {

void watch_loop();

// The loop's timing and the calls it makes, replaceable for tests. An empty function stands
// for the program's own: QUIT_REQUESTED, ping_server and request_sync.
struct WatchLoopSettings {
  std::chrono::milliseconds wait{12000};   // longest wait for a local change in one cycle
  std::chrono::milliseconds settle{1000};  // pause after a cycle's first change
  std::function<bool()> should_stop;
  std::function<Result<PeekBody>()> ping;
  std::function<void()> request;
};

// watch_loop() is run_watch_loop(WatchLoopSettings{}).
void run_watch_loop(const WatchLoopSettings& settings);

}  // namespace vesperon
