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
// they are met below, as does a mount point. Every refusal begins with kSignedOutFirst, then
// says what was removed and what was not, then why (a run still busy, the sentence naming where
// the removal stopped, or the system's error text naming the item); the program then keeps
// running, signed out, and starts no sync and takes no sign-in until it is started again. On
// success the shell is asked to end the program with exit code 0 after the answer.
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

// The first sentence of every refusal. What holds after each: the token is gone (removed before
// anything can be refused, its logout on its way to the service), and no sync run starts in this
// process again (the quit flag is up for good, and a sign-in is refused while the uninstall
// stands); after a restart the program is signed out, so nothing syncs before a sign-in. A run
// that was already going may still be ending, which is why it says no new run starts rather
// than that syncing has stopped.
inline constexpr std::string_view kSignedOutFirst =
    "This computer is signed out of VESPERON, and no new sync starts until you start VESPERON "
    "again and sign in. ";
// The refusal when a run has not ended within kSyncStopWait.
inline constexpr std::string_view kSyncStillRunning =
    "This computer is signed out of VESPERON, and no new sync starts until you start VESPERON "
    "again and sign in. Nothing was removed: a sync run is still busy with your files. Try again "
    "in a minute, or quit VESPERON and uninstall it after its next start.";
static_assert(kSyncStillRunning.starts_with(kSignedOutFirst));

Status uninstall_body(AppHandle& app, bool delete_files);
// The command's row: "deleteFiles" in, null out.
Result<std::string> uninstall_command(const CommandArgs& args, AppHandle& app);

}  // namespace vesperon
