// REMOTE_REVISION: the tree revision of the last sync run that did not end offline.
//
// One process-wide text behind its own mutex, empty at start, kept in memory only. The sync
// worker writes it at the end of a run; the folder-watch thread reads it to decide whether the
// service has changes. The lock is held only for the copy. A writer that fails while holding
// it poisons the value for the rest of the process: reads then give "" and writes do nothing.
// Both calls are thread-safe and never fail.
#pragma once

#include <string>

namespace vesperon {

// A copy of the stored revision; "" when none was stored or the lock is poisoned.
std::string last_remote_marker();

// Replaces the stored revision. An empty `revision` is ignored without taking the lock.
void set_remote_marker(const std::string& revision);

// Back to the start state (empty, not poisoned); the sync engine calls it when it is made.
void reset_remote_marker();

#ifdef VESPERON_TEST_SEAMS
// Test seam: poisons the lock.
void TEST_poison_remote_marker();
#endif

}  // namespace vesperon
