// A damaged "sync.db" moved out of the way, kept for inspection.
//
// When the state database cannot be read as this program's (not a database, corrupt, not a
// regular file, another's tables: an error of kind damaged_database, state_db.h), nothing the
// program does to it can make it sound again, and every run would stop on it. The run then
// renames it, with its journal files, to
// "sync.db.damaged-<UTC time>" in the application folder; the next open makes a new, empty one,
// and the run goes on as a first sync. The renamed file is never read again by the program.
// Only the newest kKeptDamagedStateDbs copies are kept: a disk that keeps damaging the file
// cannot fill up with them.
//
// Thread: any, holding the run lock (run_lock.h), so no run opens the file meanwhile (the sync
// run holds it already; set_aside_damaged_state_db_between_runs takes it); the caller's own
// connection must be closed first. A connection another thread still holds (a look at the
// profile, a sign-in storing it) keeps reading the renamed file and then lets go of it without
// touching the journal files, which by then are the new file's (SQLite sees the file moved).
// Errors: the system's text, in a sentence that says what could not be done.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vesperon {

inline constexpr std::string_view kDamagedStateDbPrefix = "sync.db.damaged-";
inline constexpr std::size_t kKeptDamagedStateDbs = 3;

// Renames app_folder()/"sync.db" (and its "-journal", "-wal" and "-shm" files, where present)
// to "sync.db.damaged-YYYYMMDD-HHMMSS" after `now` in UTC, with ".2", ".3"... when that name
// is taken, and removes the oldest copies beyond the newest kKeptDamagedStateDbs (failures to
// remove are ignored). The journal files go first: a journal left beside the new database
// would be played into it. Gives the kept copy's path.
Result<std::filesystem::path> set_aside_damaged_state_db(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same from outside a run (signing in): waits for the run lock as a run would, so that no
// run has the file open while it moves; kAnotherRunActive when one holds it too long.
Result<std::filesystem::path> set_aside_damaged_state_db_between_runs();
// The same in a folder of the caller's choice (tests).
Result<std::filesystem::path> set_aside_damaged_state_db_in(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// The line the status shows once a run has made a new state database.
std::string rebuilt_state_notice(const std::filesystem::path& kept);

}  // namespace vesperon
