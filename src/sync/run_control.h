// When sync runs happen and on which thread.
//
// request_sync never blocks: it starts the single sync worker, or marks that the running worker
// must run once more; requests during one run merge into one further run; once quitting,
// nothing starts. Safe from any thread.
//
// The worker runs sync_once until no further run is wanted. A run that ends with an error
// text, or whose body throws, is reported: the line "VESPERON sync: <text>" on the standard
// error stream, the status error (with the signed-in mark read anew) and the sync folder state
// "plain"; the worker goes on with a pending further run. After it clears SYNC_RUNNING it looks
// at SYNC_AGAIN once more, so a request that came just before the clear is not lost. When no
// thread can be started, SYNC_RUNNING is cleared again and the request is dropped (written to
// the standard error stream); the next request tries anew.
#pragma once

#include <functional>

#include "cloud/result.h"

namespace vesperon {

void request_sync();

// Body of the short start-up thread used when no token is stored: sync folder state "plain".
void reset_folder_status();

// Installs the sync engine's hooks into the status record: the change count of the run flags,
// and the sync folder state "working" whenever the status goes to syncing or deleting. Call it
// at start-up, before the first run; further calls do nothing. Thread-safe.
void install_sync_hooks();

// Test hooks. The run body replaces sync_once for the runs that start after the call; an empty
// function restores it. The thread failure makes the next worker start fail as if the system
// had no thread left. The release hook runs in the worker after its last look at SYNC_AGAIN
// and before it clears SYNC_RUNNING.
void TEST_set_run_body(std::function<Status()> body);
void TEST_fail_next_worker_start();
void TEST_set_before_release_hook(std::function<void()> hook);

}  // namespace vesperon
