// One sync run: brings the sync folder and the cloud store into step.
//
// Runs on the sync worker thread only (never two at once). Holds the run lock of the
// application folder (run_lock.h) for its whole length, so the app and the vesperon-sync tool
// never run at once either: a run that does not get it within kRunLockWait changes nothing
// and ends with kAnotherRunActive. Lists the remote tree, opens "sync.db" and runs the passes
// in their fixed order. Problems of single items become status error lines and the run still
// succeeds; a failure of the run's frame (no token, service not reachable, file-system or
// database failure) is the returned error text. Downloads and new-file uploads travel a few at
// a time on worker threads of the run's own; what the run decides and records stays on its
// thread, in its order. A quit request (QUIT_REQUESTED) cuts every request of the run within
// about a second (a cut download leaves only its unnamed partial file, which vanishes) and
// ends the run at its next safe point: between the passes before the transfers (the seen table
// then stays as the last whole run wrote it), or once the transfers under way are settled. What
// is durable is recorded, and the status ends with "Sync stopped" and the folder state "plain";
// the revision is not remembered, so the next start syncs.
//
// A "sync.db" that SQLite finds damaged (not a database or corrupt, at the open, at the quick
// check of its pages that every run makes while the tree listing travels, or when its rows are
// read) is set aside (damaged_state_db.h) and the run goes on from a new one as a first sync,
// matching both sides by content; the status notice says so until the run ends, and stays.
// Damage met later, at a write, ends the run with kind damaged_database and leaves
// FOLLOW_UP_WANTED set, so the next run, at once, sets the file aside. A file that is locked or
// cannot be opened or written is never taken for damaged: the run ends with a sentence that
// names it.
//
// Rules the passes keep so that nothing is lost:
// - A seen row means "this item was present here at the end of a run": it is written only for
//   a node whose local item exists after the run (a file also needs its record), or for an
//   item the run made in the cloud from a local one. An item that never reached this computer
//   (a failed download, a kind other than file or folder, a name refused by the path map) can
//   therefore never count as deleted here. A folder's row also keeps its local identity
//   (device, inode), so a folder renamed here is found again whatever changed inside it; a
//   row whose place holds no folder of that identity gives it up to the row written for the
//   folder that carries it, so no later run takes that folder for the wrong one.
// - A folder removed here is not deleted in the cloud while the cloud holds an item below it
//   that this computer never saw there, or a file in a standing conflict (its cloud version is
//   another device's): the items it knew are deleted one by one, and the
//   folder comes back here with the rest. An item this run moved out of it, here and in the
//   cloud, no longer counts as below it, so a folder emptied that way and removed here stays
//   removed on both sides. A folder's delete request covers every item below it in the tree at
//   any depth (the walk up the parent links has no step bound, only a guard against loops):
//   none of them is asked for again, reconciled or kept in the rows.
// - An item deleted in the cloud is removed locally only while it holds the content last
//   agreed; an edited file, a file never uploaded, a link or a special file stays (and goes up
//   as new content), and a folder goes only once it is empty: once the files the cloud moved
//   out of it have left here too, and before it could be made again in the cloud.
// - Items whose local removal is not settled (held by a move pass, or whose delete request
//   failed) are left alone for the rest of the run: not made again here, not reconciled. A
//   run that held items leaves FOLLOW_UP_WANTED set (run_flags.h), so the worker settles them
//   in a run right after.
// - A local folder the scan cannot look into (no read or search permission) is one error line
//   with its name; what lies below it is unknown, not gone: nothing at or below it, by its
//   last seen place or its place in the cloud, is deleted in the cloud, downloaded, uploaded,
//   created or removed, and its seen rows stay. An item deleted in the cloud that cannot be
//   looked at keeps its rows until a run can. The rest of the tree syncs as usual.
// - A new local folder the cloud will not make (a read-only parent, a refused request) is one
//   error line; nothing below it is made or uploaded in this run, and the run goes on. A later
//   run asks again.
// - An item whose full path would pass the system's limit (4096 bytes, the sync folder's path
//   included), here or in the cloud, is one error line with its path shortened in the middle,
//   one line when both sides have it; nothing at or below it is listed, made, uploaded or
//   downloaded, and the rest of the tree syncs.
// - Paths the path map refuses get an error line and are never created, removed or uploaded;
//   the local items at their last known paths are not uploaded as new either. Local names the
//   cloud would not give back unchanged are not sent. Every local file operation goes through
//   safe_fs, so no link inside the sync folder is followed.
// - A replacement, a delete or a move goes only while the cloud's item still stands as the
//   run listed it (fresh_look.h: the tree is listed again just before, when the last look is
//   over a few seconds old); what another device changed meanwhile is left alone in this run,
//   which leaves FOLLOW_UP_WANTED set for the next run to decide it. A file the run replaced or
//   moved that the cloud no longer holds as answered at its last look (another device wrote in
//   the same instant) loses its rows, so the next run keeps both versions.
// - Every request that changes the cloud goes under a note committed before it leaves
//   (sent_notes.h): a move, a folder made, a delete, an upload or a replacement. Before any
//   pass, the notes of earlier runs whose answer never came are settled against the listing:
//   the cloud standing as the request would leave it is this computer's own change, taken only
//   while the request could still land (15 minutes) and, for a folder made, only while it holds
//   nothing this computer cannot explain. Older notes are dropped unmatched by every run.
// - The run is offline when any of its requests failed for want of a connection (an error of
//   kind not_connected), whether or not that error made it into the 30 error lines the status
//   keeps. No decision reads an error's text, which may hold any local name.
#pragma once

#include "cloud/api.h"
#include "platform/result.h"

namespace vesperon {

// `limits` bound what the run takes from the service (transfer rates, the tree listing's
// length); the program runs with the defaults, tests with shorter ones.
Status sync_once(const ClientLimits& limits = {});

}  // namespace vesperon
