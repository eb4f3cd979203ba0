// The run flags and the change record of the sync engine.
//
// Four process-wide atomics, false or 0 at start, guarded by no lock; the sync engine puts
// them back to that when it is made (engine.h). Writers use exchange() or fetch_add() and
// readers load(), all sequentially consistent:
//   QUIT_REQUESTED       set when the engine stops; read by the start of each run, which then
//                        returns at once. (Whether a run is going or wanted again is the
//                        engine's own state: run_control.h.)
//   USER_SYNC_REQUESTED  set by the engine for the user's "Sync now" before it asks for a run;
//                        taken by every run at its start.
//   CHANGE_COUNT         changes of the current run: record_transfer and the local removal of
//                        an item deleted in the cloud each add 1; zeroed at the start of a run.
//   FOLLOW_UP_WANTED     set by a run that held items back for a later run (a move it could not
//                        settle) or that ended on a damaged "sync.db"; taken by the sync worker
//                        after the run, which then runs once more at once (run_control.h);
//                        cleared at the start of a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vesperon {

inline std::atomic<bool> QUIT_REQUESTED{false};
inline std::atomic<bool> USER_SYNC_REQUESTED{false};
inline std::atomic<std::uint32_t> CHANGE_COUNT{0};
inline std::atomic<bool> FOLLOW_UP_WANTED{false};

// Most names the status done list keeps.
inline constexpr std::size_t kDoneListLimit = 40;

// Records one finished item: adds 1 to CHANGE_COUNT, then, under the status lock, puts `name`
// at the front of the status done list and keeps the 40 newest, and counts it in the status
// `changes`. With the status lock poisoned, or once the run's account has left (RunAccount,
// status.h), the list stays as it is; the count is still raised. Never fails, never throws.
void record_transfer(const std::string& name);

// Makes finish_sync_status read CHANGE_COUNT. Done explicitly rather than by a static
// initialiser: an object file of a static library that nothing references is never linked, and
// the order of static initialisers across files is unspecified. Call it at start-up before the
// first run; further calls do nothing, so the sync run may call it as well. Thread-safe.
void install_run_flags_hooks();

}  // namespace vesperon
