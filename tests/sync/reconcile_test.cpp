// Reconciling one file and keeping both versions of a conflict: the pure rules as tables, and
// the cases a whole run does not reach (a node the service sent without a hash).
#include "sync/reconcile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cloud/api.h"
#include "sync/conflict_copies.h"
#include "sync/content_hash.h"
#include "sync/hash_cache.h"
#include "sync/safe_fs.h"
#include "sync/support/clock_ahead.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

TEST(CloudName, OnlyNamesThatComeBackUnchanged) {
  const struct {
    const char* name;
    bool usable;
  } rows[] = {{"report.txt", true}, {"Ünïcödé ✓", true}, {".hidden", true}, {"a b", true},
              {" lead", false},     {"trail ", false},   {"a\\b", false},   {"tab\there", false},
              {"bell\x07", false},  {"..", false},       {".", false},      {"", false},
              {"\xff\xfe", false}};
  for (const auto& row : rows) EXPECT_EQ(check_cloud_name(row.name).ok(), row.usable) << row.name;
  EXPECT_EQ(check_cloud_name(std::string(255, 'x')).ok(), true);
  EXPECT_EQ(check_cloud_name(std::string(256, 'x')).ok(), false);
}

TEST(ConflictCopyNames, NumberedNamesGoBeforeTheExtension) {
  const struct {
    const char* name;
    const char* second;
  } rows[] = {{"a (vesperon).txt", "a (vesperon) 2.txt"},
              {".env (vesperon)", ".env (vesperon) 2"},
              {"notes.old copy (vesperon)", "notes 2.old copy (vesperon)"},
              {"x.", "x 2."},
              {"plain", "plain 2"}};
  for (const auto& row : rows) EXPECT_EQ(numbered_copy_name(row.name, 2), row.second) << row.name;
}

TEST(ConflictCopyNames, CandidatesKeepTheFolder) {
  const auto names = conflict_copy_candidates("x.y/a.txt");
  ASSERT_EQ(names.size(), 99u);
  EXPECT_EQ(names[0], "x.y/a (vesperon).txt");
  EXPECT_EQ(names[1], "x.y/a (vesperon) 2.txt");
  EXPECT_EQ(names[98], "x.y/a (vesperon) 99.txt");
  EXPECT_EQ(conflict_copy_candidates("a")[2], "a (vesperon) 3");
}

// reconcile_file called directly, with a node built by hand.
class ReconcileFile : public EngineTest {
 protected:
  RemoteNode node_at(const std::string& rel) {
    auto stored = service_->node_at(rel);
    EXPECT_TRUE(stored.has_value());
    RemoteNode out;
    if (!stored) return out;
    out.id = stored->id;
    out.name = stored->name;
    out.kind = stored->kind;
    out.size = stored->size;
    out.sha256 = stored->sha256;
    return out;
  }

  Status reconcile(const RemoteNode& node, const std::string& rel) {
    auto db = open_state_db();
    EXPECT_TRUE(db.ok());
    auto loaded = load_records(*db);
    EXPECT_TRUE(loaded.ok());
    records_ = *loaded;
    HttpClient client = api_client();
    return reconcile_file(client, token_, *db, sync_folder_, records_, node, rel, 0);
  }

  RecordMap records_;
};

TEST_F(ReconcileFile, NodeWithoutHashIsFetchedToCompare) {
  put_remote({{"Dir/a.txt", "same"}});
  write_local("Dir/a.txt", "same");
  RemoteNode node = node_at("Dir/a.txt");
  node.sha256.reset();

  ASSERT_TRUE(reconcile(node, "Dir/a.txt").ok());
  const std::string sha = *file_sha256(local_path("Dir/a.txt"));
  EXPECT_EQ(records_.at(node.id), (SyncRecord{"Dir/a.txt", sha, sha, sha}));
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"Dir/", ""}, {"Dir/a.txt", "same"}}));  // no scratch
}

TEST_F(ReconcileFile, NodeWithoutHashAndOtherContentKeepsBoth) {
  put_remote({{"a.txt", "cloud"}});
  write_local("a.txt", "local");
  RemoteNode node = node_at("a.txt");
  node.sha256.reset();

  ASSERT_TRUE(reconcile(node, "a.txt").ok());
  EXPECT_EQ(records_.at(node.id).base_sha, "conflict");
  EXPECT_TRUE(same_tree(
      local_tree(),
      Tree{{"a.txt", "local"}, {"a (vesperon).txt", "cloud"}, {"a (this computer).txt", "local"}}));
}

TEST_F(ReconcileFile, LinkOnTheWayIsAnErrorNotFollowed) {
  put_remote({{"Dir/a.txt", "cloud"}});
  const fs::path outside = home_->root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(sync_folder_);
  fs::create_symlink(outside, local_path("Dir"));

  const Status result = reconcile(node_at("Dir/a.txt"), "Dir/a.txt");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_empty(outside));
}

// A synced file that still agrees with its record is cached once its times are settled, so
// the next run (in this process, or through sync.db in a new one) does not read it again.
TEST_F(ReconcileFile, UnchangedSyncedFileIsCachedOnceSettled) {
  put_remote({{"a.txt", "same"}});
  write_local("a.txt", "same");
  const RemoteNode node = node_at("a.txt");
  ASSERT_TRUE(reconcile(node, "a.txt").ok());  // agreed and recorded
  forget_file_hash(node.id);
  fs::last_write_time(local_path("a.txt"),
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));
  const ClockAhead later(std::chrono::minutes(1));
  ASSERT_TRUE(reconcile(node, "a.txt").ok());  // nothing to do
  EXPECT_EQ(known_file_hash(node.id, identity_at("a.txt")), *file_sha256(local_path("a.txt")));
  forget_file_hash(node.id);
}

// Only hashes of files whose times both lie in the past stand for their content: an edit saved
// within the same tick of the file clock would otherwise hide behind the cached hash. A
// modification time put back does not settle a file: its status-change time is fresh.
TEST_F(ReconcileFile, OnlySettledFilesAreCached) {
  write_local("fresh.txt", "x");
  write_local("old.txt", "x");
  fs::last_write_time(local_path("old.txt"),
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));
  remember_file_hash("fresh-id", local_path("fresh.txt"), "hash");
  remember_file_hash("old-id", local_path("old.txt"), "hash");
  EXPECT_FALSE(known_file_hash("fresh-id", identity_at("fresh.txt")).has_value());
  EXPECT_FALSE(known_file_hash("old-id", identity_at("old.txt")).has_value());
  {
    const ClockAhead later(std::chrono::minutes(1));
    remember_file_hash("old-id", local_path("old.txt"), "hash");
  }
  EXPECT_EQ(known_file_hash("old-id", identity_at("old.txt")), "hash");
  forget_file_hash("fresh-id");
  forget_file_hash("old-id");
}

}  // namespace
}  // namespace vesperon::testing
