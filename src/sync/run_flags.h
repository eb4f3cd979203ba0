// The run flags and the change record of the sync engine.
//
// Five process-wide atomics, false or 0 at start, guarded by no lock. Writers use exchange()
// or fetch_add() and readers load(), all sequentially consistent:
//   QUIT_REQUESTED       set by uninstall; never cleared; read by request_sync, the start of
//                        each run and the folder-watch loop.
//   SYNC_RUNNING         swapped to true by request_sync (its only mutual exclusion between
//                        runs); swapped back to false when the worker ends, however it ends.
//   SYNC_AGAIN           set by request_sync while a run is going; taken by the worker.
//   USER_SYNC_REQUESTED  set by sync_now before request_sync; taken by every run at its start.
//   CHANGE_COUNT         changes of the current run: record_transfer and the local removal of
//                        an item deleted in the cloud each add 1; zeroed at the start of a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vesperon {

inline std::atomic<bool> QUIT_REQUESTED{false};
inline std::atomic<bool> SYNC_RUNNING{false};
inline std::atomic<bool> SYNC_AGAIN{false};
inline std::atomic<bool> USER_SYNC_REQUESTED{false};
inline std::atomic<std::uint32_t> CHANGE_COUNT{0};

// Most names the status done list keeps.
inline constexpr std::size_t kDoneListLimit = 40;

// Records one finished item: adds 1 to CHANGE_COUNT, then, under the status lock, puts `name`
// at the front of the status done list and keeps the 40 newest. With the status lock poisoned
// the list stays as it is; the count is still raised. Never fails, never throws.
void record_transfer(const std::string& name);

// Makes finish_sync_status read CHANGE_COUNT. Done explicitly rather than by a static
// initialiser: an object file of a static library that nothing references is never linked, and
// the order of static initialisers across files is unspecified. Call it at start-up before the
// first run; further calls do nothing, so the sync run may call it as well. Thread-safe.
void install_run_flags_hooks();

}  // namespace vesperon
