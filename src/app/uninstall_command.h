// The body of `uninstall`: signs this computer out, stops syncing for good, removes the
// program's data and, when asked, the sync folder, then ends the program.
//
// Order: the quit flag (no run starts from here on), the logout at the service when a token is
// stored (its outcome ignored), the token file, then the sync engine is stopped and a run going
// is given kSyncStopWait to end; when it is still going then (a pass held by a file system that
// stops answering), nothing is removed, the answer is kSyncStillRunning and the program keeps
// running, signed out (its status says so) and stopped, so a later uninstall waits anew. Only then are folders
// removed: first the application folder (token, "sync.db", thumbnails, the page's storage), so
// that files left in a sync folder whose removal stopped part-way are never taken for deletions
// by a later sign-in, then the sync folder when `delete_files` is set. The program's own files
// are not touched: they belong to the package manager or the build tree.
//
// Removal follows no link, never leaves the folder and never enters a mount point
// (tree_removal.h). Before anything is removed both folders are resolved once and checked: a
// folder that is or holds the home folder, or the other folder when that one stays, or is a
// mount point, is refused and nothing is removed. The same folders stop the removal wherever
// they are met below, as does a mount point. Every refusal after the sign-out says first that
// the computer is signed out and has stopped syncing, then what was removed and what was not,
// then why (the sentence naming where the removal stopped, or the system's error text naming
// the item); the program then keeps running (signed out, no further sync until it starts
// again). On success the shell is asked to end the program with exit code 0 after the answer.
//
// Runs on the thread of the local commands; blocks for the end of a run going (kSyncStopWait at
// most), the removal and then what is left of kLogoutWait for the logout, which is sent on a
// thread of its own. The status and Sign out never wait for it (their own lane) and are
// answered from memory meanwhile (dispatcher.h).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "platform/result.h"

namespace vesperon {

// Set by uninstall_body before anything else and never cleared: from then on the program's
// data is going away, and dispatch_command answers the calls queued behind it without a look
// at the disk (dispatcher.h).
inline std::atomic<bool> UNINSTALL_STARTED{false};

// How long the logout has from when it went out, the logout's own time limit: a removal that is
// done waits for it until then before the end, which would cut it.
inline constexpr std::chrono::milliseconds kLogoutWait{20000};

// How long the uninstall waits for a sync run going to end: 30 times 100 ms.
inline constexpr std::chrono::milliseconds kSyncStopWait{30 * 100};
// By then the token is gone here and its logout is on its way to the service (its answer is
// not awaited): this computer is signed out, and the sentence says so.
inline constexpr std::string_view kSyncStillRunning =
    "This computer is signed out of VESPERON, but no files or folders were removed: a sync run "
    "is still busy with your files. Try again in a minute, or quit VESPERON and uninstall it "
    "after its next start.";

Status uninstall_body(AppHandle& app, bool delete_files);
// The command's row: "deleteFiles" in, null out.
Result<std::string> uninstall_command(const CommandArgs& args, AppHandle& app);

}  // namespace vesperon
