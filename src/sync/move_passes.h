// The move passes of a sync run: folder moves and renames in both directions, then file moves
// made in the cloud, then local file moves.
//
// Both run on the sync worker inside one run and update the run's maps, the database and the
// local scan in step, so that later passes see the engine's own moves (a moved folder is not
// re-created on the service; a moved file's old path is not hashed or uploaded). A returned
// error text (a database failure) ends the run; problems of single items become status error
// lines. Every disk operation goes through safe_fs: no link is followed, nothing is replaced.
//
// move_pass, first half: a folder whose place in the tree differs from its seen path is renamed
// on disk with everything in it. It waits while its nearest seen ancestor is not yet at its own
// new place (a folder that only travels inside a blocked parent is never pulled out alone);
// rounds repeat while they move something, so a place freed by another move is taken. A place
// already taken keeps both items and writes "<name>: The folder was not moved here because an
// item of this name already exists"; a failed rename (a link on the way) is an error line for
// that folder only.
// Second half: a folder whose seen path vanished is looked for among local folders the service
// does not know: first by the identity (device, inode) its seen row recorded, which survives
// files added, removed or edited inside it, checked against its contents (some name last seen
// in it still there, or nothing seen in it: identity numbers are reused after a delete); a
// row without an identity, or one no local folder carries, falls back to the names of its
// direct children (names the scan skips left out), among folders no identity claimed. The fit
// is sent as "rename" and the tree maps follow (from the folder's place in the tree, which
// differs from its seen path when the service renamed it as well). When the service already
// has the folder where the local folder stands (a lost reply, the same move on both sides),
// only the stored paths follow. Several fits, a parent the service lacks, a name the service
// would not give back, another item of the service at the new place, a new place the scan
// could not look into, or a failed request (error line): the id is held. A fit whose parent the
// service lacks but which is a local folder waits (`run.waiting_folder_moves`): moves into a
// folder that moves too go once that folder's move is sent, in rounds; the rest once
// new_local_folders has made their parents (send_waiting_folder_moves). Either way the folder
// travels as one rename, and its new place is never made as a new folder.
//
// local_move_pass: recorded files whose local copy vanished are looked for among new local
// files (paths neither the tree nor a record holds) with their recorded local hash: first the
// very file the record last had (its identity as the hash cache remembers it, file_identity.h:
// device and inode, told from a new file that took a freed number by the birth time, or where
// none is known by the recorded size and modification time), then, for records whose file is
// not among them or not known, by content alone among the files no vanished record had. So a
// renamed file is found however many files share its content, and a copy that took the number
// of a deleted file still counts as a copy.
// Nothing is hashed when no recorded file vanished, and a file that cannot be read is no
// candidate. One candidate: "rename"; a file already at its place in the tree with the
// recorded content is only re-pathed. Several candidates (or several names of one file): held,
// as in move_pass.
//
// Both passes work on the run's context: error lines of single items go to its log, held ids
// to `held_ids`, and the new local place of every item whose rename request failed to
// `unsettled_moves`: the service may have applied it all the same (a lost reply), so the rest
// of the run must not create or upload anything at or below such a path as new; the next run
// finds the item there on both sides and settles it. local_move_pass also takes no file at or
// below a path already listed there as the new place of a vanished one.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sync/path_map.h"
#include "sync/run_context.h"
#include "sync/state_db.h"

namespace vesperon {

// Adds to `run.held_ids` the remote ids whose recorded local copy vanished but whose new place
// was not settled in this run; the run never deletes them on the service. Uses the identities
// the seen rows recorded (`run.seen_folders`).
Status move_pass(RunContext& run);

// The folder moves move_pass left waiting for their new parent (a folder made in the cloud
// after it, by new_local_folders), sent now that the parents stand, parents first; what still
// has no parent in the cloud is held. Runs once the new local folders are made.
Status send_waiting_folder_moves(RunContext& run);

// Rewrites seen and record paths at or below `old_rel` to lie below `new_rel`. With
// `placed_ms` (the answer's time of a move of this computer's), the records moved await a
// confirming look as items put in place (unconfirmed.h); 0 for a move that followed the cloud.
Status rebase_seen_paths(StateDb& db, SeenMap& seen, RecordMap& records,
                         const std::string& old_rel, const std::string& new_rel,
                         std::int64_t placed_ms = 0);

// Gives a file's record and seen row the path `to`, in the database and in the maps;
// `placed_ms` as for rebase_seen_paths.
Status move_file_rows(StateDb& db, SeenMap& seen, RecordMap& records, const std::string& id,
                      const std::string& to, std::int64_t placed_ms = 0);

// The last components of those `paths` whose part before their last "/" is exactly `folder`:
// the names of its direct children. A path without "/" is nobody's child; deeper descendants
// do not count. Names compare byte for byte.
std::set<std::string> child_names(const std::vector<std::string>& paths, std::string_view folder);

// May extend `run.held_ids` and `run.unsettled_moves`.
Status local_move_pass(RunContext& run);

// Files the cloud renamed or moved whose local copy stands unchanged at its recorded path are
// moved to their new places here, rows and scan following. Chains go in order (the file that
// frees a place first); a cycle (a swap, a rotation) opens through a hidden temporary name in
// the folder of the file that steps aside. Anything else at a new place, an edited file, or a
// failed move is left to reconciliation (reconcile.h). Runs after local_move_pass, so a place
// the user emptied by a move here goes to the cloud as that move before anything fills it.
Status remote_file_moves(RunContext& run);

}  // namespace vesperon
