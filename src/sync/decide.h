// What happens to one item of a sync run, decided from plain facts: its sync record, what is on
// disk here and what the cloud holds.
//
// Pure functions: no I/O, no clock, no process state; callable from any thread. The passes
// gather the facts (hashing a file only when the answer depends on it), call these and carry
// out the answer: reconcile.cpp for a file of the tree, sync_run.cpp for an item deleted in the
// cloud and for an item replaced here by one of the other kind, conflict_copies.cpp for a kept
// copy of a conflict. Nothing here fails.
#pragma once

#include <optional>
#include <string>

#include "sync/state_db.h"

namespace vesperon {

// What stands at an item's local path. `other`: a link or a special file.
enum class LocalKind { missing, file, folder, other };

// A remote file and its local counterpart.
struct FileFacts {
  std::optional<SyncRecord> record;
  // The record's path differs from the file's path in the tree (the cloud renamed it).
  bool record_elsewhere = false;
  // The cloud renamed it onto a name another local item holds, while the renamed file still
  // stands at the record's path here: that item is not this file, and the two meet as on a
  // first sync (the record and the hash cache speak of the renamed file, not of it).
  bool new_place_taken = false;
  LocalKind local = LocalKind::missing;
  // The hash cache vouches that the local file still holds the remote content (its time and
  // size unchanged since it was remembered with that hash); local_sha is then not computed.
  bool unchanged_since_cached = false;
  // L, for a local file not vouched for by the cache: read from the file, or the cache's hash
  // of it while its identity is unchanged (a file in conflict, say).
  std::string local_sha;
  // Nothing stands at the record's path either. Asked when the local file is missing, and when
  // the cloud renamed it and something stands at the new path that this run did not move there:
  // that item is this file only while it holds the recorded local content, else it meets the
  // cloud's file as on a first sync.
  bool nothing_at_recorded_path = false;
  std::string remote_sha;  // R; empty when the cloud sent no hash
  bool writable = true;
  // A kept copy here still holds R (only asked for a record in conflict whose file is missing).
  bool cloud_version_kept = false;
};

enum class FileAction {
  nothing,           // nothing to send or write
  agreed,            // both sides as recorded: nothing to send; L may be cached
  repath_record,     // unchanged (cache); the record follows the file's new path in the tree
  record_agreement,  // both sides hold the same content: record (L, R, L)
  update_conflict,   // still in conflict; the record follows the versions now seen
  download,
  upload,
  compare,           // the cloud sent no hash: fetch its content beside the file to compare
  keep_both,         // changed on both sides (or new on both): keep both versions
  delete_there,      // deleted here: delete it in the cloud (a read-only refusal downloads)
  // The original of a standing conflict was deleted here and a kept copy holds the cloud's
  // version: the copies become ordinary files (they go up as new ones), then the original is
  // deleted in the cloud. When no copy holds the cloud's version, it is downloaded instead.
  release_copies_and_delete_there,
  replaced_here,     // a folder stands at the file's path: settled by decide_replaced's step
};

FileAction decide_file(const FileFacts& facts);

// An item the cloud no longer has (it was deleted there), and its local copy at the seen path.
struct VanishedFacts {
  LocalKind local = LocalKind::missing;
  bool recorded = false;
  bool in_conflict = false;
  // A file's current content equals the record's local hash (only asked for a recorded file
  // outside a conflict).
  bool matches_record = false;
};

enum class VanishedAction {
  forget,                  // nothing here: only the rows go
  delete_here,             // the local file holds exactly what was agreed: it goes
  keep_here,               // edited, never agreed, in conflict, a link: it stays as new content
  delete_folder_if_empty,  // what is left inside (new or edited) keeps the folder
};

VanishedAction decide_vanished(const VanishedFacts& facts);

// An item of the tree that this computer replaced by one of the other kind: a file by a folder
// of the same name, or a folder by a file. Carried over as the same change made in the cloud
// is: the cloud's item goes when it holds only what was agreed, else it stays under a copy name.
//
// A file and a folder of one name that were never synced here (a cloud file without a record
// and a local folder, or a cloud folder never seen and a local file) meet as on a first sync:
// both are kept, the cloud's under a copy name.
struct ReplacedFacts {
  bool writable = true;
  // File: its record holds the cloud's current hash. Folder: every item below it was seen here
  // and every file below holds the cloud's current hash in its record.
  bool cloud_agreed = false;
  // File: its record stands in conflict, and whether a kept copy here still holds R.
  bool in_conflict = false;
  bool cloud_version_kept = false;
  // Never synced here: the two items only share a name.
  bool first_meeting = false;
};

enum class ReplacedAction {
  delete_there,                     // the cloud's item goes; the local one goes up as new
  release_copies_and_delete_there,  // as for a deleted original of a conflict
  keep_cloud_copy,                  // the cloud's item is renamed to a copy name and comes down
  blocked,                          // the cloud's item cannot be changed: an error line
};

ReplacedAction decide_replaced(const ReplacedFacts& facts);

// A kept copy of a conflict: the cloud's version held here under a copy name by a hold row, so
// it is not sent while it holds that version.
struct KeptCopyFacts {
  LocalKind local = LocalKind::missing;
  // A file there no longer holds the version it was kept with (the user changed it).
  bool changed = false;
};

enum class KeptCopyAction {
  keep_held,  // as kept: stays here only
  release,    // the user's file now: its hold row goes and it goes up as a new file
};

KeptCopyAction decide_kept_copy(const KeptCopyFacts& facts);

}  // namespace vesperon
