#include "sync/decide.h"

namespace vesperon {

namespace {

bool in_conflict(const SyncRecord& record) { return record.base_sha == kConflictMarker; }

FileAction decide_missing(const FileFacts& f) {
  // Deleted here only when nothing stands at the recorded path either: otherwise the file
  // was merely renamed in the cloud and its old copy is still there.
  if (!f.record || !f.nothing_at_recorded_path || !f.writable) return FileAction::download;
  if (!in_conflict(*f.record)) {
    // A change wins over a delete: a version this computer never had (another device's edit)
    // comes down instead of going to the cloud's trash unseen. No hash says nothing changed.
    const bool changed_there = !f.remote_sha.empty() && f.remote_sha != f.record->remote_sha;
    return changed_there ? FileAction::download : FileAction::delete_there;
  }
  // Deleting the original of a conflict must not leave the cloud's version only in its trash.
  return f.cloud_version_kept ? FileAction::release_copies_and_delete_there
                              : FileAction::download;
}

// The cloud renamed the file, its old copy is gone here and what stands at the new name holds
// other content than the record's: nothing says it is this file.
bool stranger_at_new_place(const FileFacts& f) {
  return f.record && f.record_elsewhere && f.nothing_at_recorded_path &&
         !f.unchanged_since_cached && f.local_sha != f.record->local_sha;
}

FileAction decide_present(const FileFacts& f) {
  if ((f.new_place_taken || stranger_at_new_place(f)) && f.record) {
    FileFacts first_meeting = f;
    first_meeting.record.reset();
    first_meeting.record_elsewhere = false;
    first_meeting.unchanged_since_cached = false;
    return decide_present(first_meeting);
  }
  const std::string& local = f.local_sha;
  const std::string& remote = f.remote_sha;
  if (f.unchanged_since_cached && !remote.empty()) {
    return f.record && f.record_elsewhere ? FileAction::repath_record : FileAction::nothing;
  }
  if (!remote.empty() && local == remote) return FileAction::record_agreement;
  // A file in conflict is never sent either way; the record only follows both versions.
  if (f.record && in_conflict(*f.record)) {
    const bool same = f.record->remote_sha == remote && f.record->local_sha == local;
    return same ? FileAction::nothing : FileAction::update_conflict;
  }
  if (remote.empty()) return FileAction::compare;
  if (!f.record) return FileAction::keep_both;
  const bool remote_same = f.record->remote_sha == remote;
  const bool local_same = f.record->local_sha == local;
  if (remote_same) return local_same ? FileAction::agreed : FileAction::upload;
  return local_same ? FileAction::download : FileAction::keep_both;
}

}  // namespace

FileAction decide_file(const FileFacts& facts) {
  switch (facts.local) {
    case LocalKind::missing:
      return decide_missing(facts);
    case LocalKind::folder:
      return FileAction::replaced_here;
    case LocalKind::file:
    case LocalKind::other:
      return decide_present(facts);
  }
  return FileAction::nothing;
}

VanishedAction decide_vanished(const VanishedFacts& facts) {
  switch (facts.local) {
    case LocalKind::missing:
      return VanishedAction::forget;
    case LocalKind::folder:
      return VanishedAction::delete_folder_if_empty;
    case LocalKind::other:
      return VanishedAction::keep_here;
    case LocalKind::file:
      // Only what both sides agreed on goes; anything else is the user's and stays.
      if (!facts.recorded || facts.in_conflict || !facts.matches_record) {
        return VanishedAction::keep_here;
      }
      return VanishedAction::delete_here;
  }
  return VanishedAction::keep_here;
}

ReplacedAction decide_replaced(const ReplacedFacts& facts) {
  if (!facts.writable) return ReplacedAction::blocked;
  if (facts.first_meeting) return ReplacedAction::keep_cloud_copy;
  if (facts.in_conflict) {
    return facts.cloud_version_kept ? ReplacedAction::release_copies_and_delete_there
                                    : ReplacedAction::keep_cloud_copy;
  }
  return facts.cloud_agreed ? ReplacedAction::delete_there : ReplacedAction::keep_cloud_copy;
}

KeptCopyAction decide_kept_copy(const KeptCopyFacts& facts) {
  // Only a file whose content moved away from the version it was kept with is the user's;
  // a copy removed, or replaced by another kind of item, frees nothing to send.
  return facts.local == LocalKind::file && facts.changed ? KeptCopyAction::release
                                                         : KeptCopyAction::keep_held;
}

}  // namespace vesperon
