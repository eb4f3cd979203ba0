// The decisions of a sync run as tables of named rows: one file of the tree, an item deleted in
// the cloud, an item replaced here by one of the other kind.
#include "sync/decide.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesperon {
namespace {

// Hashes: A is the last agreed content, B and C later versions.
const std::string A = "aaaa";
const std::string B = "bbbb";
const std::string C = "cccc";

SyncRecord synced(const std::string& sha) { return SyncRecord{"f.txt", sha, sha, sha}; }
SyncRecord conflict(const std::string& remote, const std::string& local) {
  return SyncRecord{"f.txt", kConflictMarker, remote, local};
}

FileFacts here(std::optional<SyncRecord> record, const std::string& local,
               const std::string& remote) {
  FileFacts f;
  f.record = std::move(record);
  f.local = LocalKind::file;
  f.local_sha = local;
  f.remote_sha = remote;
  return f;
}

FileFacts missing(std::optional<SyncRecord> record, const std::string& remote,
                  bool nothing_at_recorded_path = true) {
  FileFacts f;
  f.record = std::move(record);
  f.local = LocalKind::missing;
  f.nothing_at_recorded_path = nothing_at_recorded_path;
  f.remote_sha = remote;
  return f;
}

template <class F>
FileFacts with(FileFacts f, F change) {
  change(f);
  return f;
}

TEST(DecideFile, Matrix) {
  using enum FileAction;
  const struct {
    const char* name;
    FileFacts facts;
    FileAction action;
  } rows[] = {
      // Local file present.
      {"unchanged on both sides", here(synced(A), A, A), record_agreement},
      {"edited here", here(synced(A), B, A), upload},
      {"edited in the cloud", here(synced(A), A, B), download},
      {"edited on both sides", here(synced(A), B, C), keep_both},
      {"both sides made the same edit", here(synced(A), B, B), record_agreement},
      {"as recorded though the record's two sides differ",
       here(SyncRecord{"f.txt", A, B, C}, C, B), agreed},
      {"new on both sides, same content", here(std::nullopt, A, A), record_agreement},
      {"new on both sides, different content", here(std::nullopt, A, B), keep_both},
      {"cloud sent no hash, recorded", here(synced(A), A, ""), compare},
      {"cloud sent no hash, unrecorded", here(std::nullopt, A, ""), compare},
      {"cache vouches for the file", with(here(synced(A), "", A),
                                          [](FileFacts& f) { f.unchanged_since_cached = true; }),
       nothing},
      {"cache vouches, cloud renamed it", with(here(synced(A), "", A),
                                               [](FileFacts& f) {
                                                 f.unchanged_since_cached = true;
                                                 f.record_elsewhere = true;
                                               }),
       repath_record},
      // Renamed in the cloud onto the name of another local file, the renamed one still at
      // its old path here: they meet as on a first sync, whatever the record or cache say.
      {"cloud rename onto another local file",
       with(here(synced(A), B, A), [](FileFacts& f) {
         f.record_elsewhere = true;
         f.new_place_taken = true;
       }),
       keep_both},
      {"cloud rename onto another local file of the same content",
       with(here(synced(A), A, A), [](FileFacts& f) {
         f.record_elsewhere = true;
         f.new_place_taken = true;
       }),
       record_agreement},
      {"cloud rename of a conflict onto another local file",
       with(here(conflict(B, C), C, B), [](FileFacts& f) {
         f.record_elsewhere = true;
         f.new_place_taken = true;
       }),
       keep_both},
      // Renamed in the cloud, its old copy gone here, a file at the new name: that file is
      // the renamed one while it holds the recorded content, else the two meet as on a first
      // sync (never an upload over the cloud's file).
      {"cloud rename, old copy gone, another file at the new name",
       with(here(synced(A), B, A), [](FileFacts& f) {
         f.record_elsewhere = true;
         f.nothing_at_recorded_path = true;
       }),
       keep_both},
      {"cloud rename, old copy gone, a file of the cloud's content at the new name",
       with(here(synced(A), B, B), [](FileFacts& f) {
         f.record_elsewhere = true;
         f.nothing_at_recorded_path = true;
       }),
       record_agreement},
      {"cloud rename and edit, the file already moved here unchanged",
       with(here(synced(A), A, B), [](FileFacts& f) {
         f.record_elsewhere = true;
         f.nothing_at_recorded_path = true;
       }),
       download},
      {"link or special file is hashed like a file",
       with(here(synced(A), B, A), [](FileFacts& f) { f.local = LocalKind::other; }), upload},
      // Conflict rows: nothing is ever sent while a conflict stands.
      {"conflict, nothing new", here(conflict(B, C), C, B), nothing},
      {"conflict, edited here again", here(conflict(B, C), A, B), update_conflict},
      {"conflict, edited in the cloud again", here(conflict(B, C), C, A), update_conflict},
      {"conflict, cloud sent no hash", here(conflict(B, C), C, ""), update_conflict},
      {"conflict ends when both sides are equal", here(conflict(B, C), B, B), record_agreement},
      // Local file missing.
      {"never here", missing(std::nullopt, A), download},
      {"deleted here", missing(synced(A), A), delete_there},
      // A change wins over a delete: the other side's edit comes back rather than going to
      // the cloud's trash.
      {"deleted here, edited in the cloud", missing(synced(A), B), download},
      {"deleted here, cloud sent no hash", missing(synced(A), ""), delete_there},
      {"deleted here, read only in the cloud",
       with(missing(synced(A), A), [](FileFacts& f) { f.writable = false; }), download},
      {"renamed in the cloud, old copy still here", missing(synced(A), A, false), download},
      {"original of a conflict deleted, its copy holds the cloud's version",
       with(missing(conflict(B, C), B), [](FileFacts& f) { f.cloud_version_kept = true; }),
       release_copies_and_delete_there},
      {"original of a conflict deleted, cloud version kept nowhere here",
       missing(conflict(B, C), A), download},
      {"original of a read-only conflict deleted",
       with(missing(conflict(B, C), B),
            [](FileFacts& f) {
              f.cloud_version_kept = true;
              f.writable = false;
            }),
       download},
      // A folder stands where the file was.
      {"replaced by a folder", with(missing(synced(A), A), [](FileFacts& f) {
         f.local = LocalKind::folder;
       }),
       replaced_here},
  };
  for (const auto& row : rows) EXPECT_EQ(decide_file(row.facts), row.action) << row.name;
}

TEST(DecideVanished, Matrix) {
  using enum VanishedAction;
  using K = LocalKind;
  const struct {
    const char* name;
    VanishedFacts facts;
    VanishedAction action;
  } rows[] = {
      {"nothing here", {K::missing, true, false, false}, forget},
      {"agreed file", {K::file, true, false, true}, delete_here},
      {"file edited here", {K::file, true, false, false}, keep_here},
      {"file never agreed", {K::file, false, false, false}, keep_here},
      {"file in conflict", {K::file, true, true, true}, keep_here},
      {"folder", {K::folder, false, false, false}, delete_folder_if_empty},
      {"link or special file", {K::other, true, false, true}, keep_here},
  };
  for (const auto& row : rows) EXPECT_EQ(decide_vanished(row.facts), row.action) << row.name;
}

TEST(DecideReplaced, Matrix) {
  using enum ReplacedAction;
  const struct {
    const char* name;
    ReplacedFacts facts;
    ReplacedAction action;
  } rows[] = {
      {"cloud holds only what was agreed", {true, true, false, false}, delete_there},
      {"cloud changed since", {true, false, false, false}, keep_cloud_copy},
      {"read only in the cloud", {false, true, false, false}, blocked},
      {"conflict whose copy holds the cloud's version", {true, false, true, true},
       release_copies_and_delete_there},
      {"conflict, cloud version kept nowhere here", {true, false, true, false}, keep_cloud_copy},
      {"never synced here: the two only share a name", {true, false, false, false, true},
       keep_cloud_copy},
      {"never synced here, read only in the cloud", {false, false, false, false, true}, blocked},
  };
  for (const auto& row : rows) EXPECT_EQ(decide_replaced(row.facts), row.action) << row.name;
}

TEST(DecideKeptCopy, Matrix) {
  using enum KeptCopyAction;
  using K = LocalKind;
  const struct {
    const char* name;
    KeptCopyFacts facts;
    KeptCopyAction action;
  } rows[] = {
      {"as kept", {K::file, false}, keep_held},
      {"changed by the user", {K::file, true}, release},
      {"removed", {K::missing, false}, keep_held},
      {"a folder stands there", {K::folder, false}, keep_held},
      {"a link stands there", {K::other, true}, keep_held},
  };
  for (const auto& row : rows) EXPECT_EQ(decide_kept_copy(row.facts), row.action) << row.name;
}

}  // namespace
}  // namespace vesperon
