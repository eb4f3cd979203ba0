// End-to-end: renames and moves on either side travel as renames, not as copies and deletions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

const Tree kSynced{{"Docs/", ""},     {"Docs/a.txt", "alpha"},
                   {"Docs/Sub/", ""}, {"Docs/Sub/b.txt", "bravo"},
                   {"Other/", ""},    {"c.txt", "charlie"}};

// Whether the hash cache holds the files' hashes when the renames arrive (same process) or is
// empty (a new process).
class E2eRemoteRename : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void settle_times() {
    // The cache takes only files whose time lies in the past.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& [rel, content] : local_tree()) {
      if (!rel.ends_with('/')) fs::last_write_time(local_path(rel), old);
    }
  }
};

TEST_P(E2eRemoteRename, CloudRenamesMoveTheLocalItems) {
  const bool fresh_process = GetParam();
  put_remote(kSynced);
  ASSERT_TRUE(sync().result.ok());
  settle_times();
  ASSERT_TRUE(sync().result.ok());

  rename_remote("Docs", "Papers");
  rename_remote("Papers/Sub", "Inner");
  rename_remote("c.txt", "c2.txt", "Other");
  rename_remote("Papers/a.txt", "a-renamed.txt");
  if (fresh_process) start_fresh_process();

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});  // moved here, nothing fetched
  const Tree moved{{"Papers/", ""},       {"Papers/a-renamed.txt", "alpha"},
                   {"Papers/Inner/", ""}, {"Papers/Inner/b.txt", "bravo"},
                   {"Other/", ""},        {"Other/c2.txt", "charlie"}};
  EXPECT_TRUE(same_tree(local_tree(), moved));
  EXPECT_TRUE(same_tree(remote_tree(), moved));
  expect_converged();

  // The old paths are free again: a new file there is new.
  write_local("c.txt", "a new c");
  const RunReport again = sync();
  ASSERT_TRUE(again.result.ok()) << again.result.error();
  EXPECT_EQ(again.count("upload"), 1u);
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(HashCache, E2eRemoteRename, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? std::string("fresh_process") : std::string("warm");
                         });

using E2eRename = EngineTest;

// The page lists My files again when `changes` moves: a file the cloud renamed or moved is a
// finished item here, and so is a change of the cloud's tree that moves nothing here.
TEST_F(E2eRename, CloudFileMovesAndNewRevisionsCountAsChanges) {
  put_remote(kSynced);
  ASSERT_TRUE(sync().result.ok());
  const RunReport quiet = sync();
  ASSERT_TRUE(quiet.result.ok());

  rename_remote("c.txt", "c2.txt", "Other");
  const RunReport moved = sync();
  ASSERT_TRUE(moved.result.ok()) << moved.result.error();
  EXPECT_EQ(moved.requests, std::vector<std::string>{"tree"});
  EXPECT_GT(moved.status.changes, quiet.status.changes);
  ASSERT_FALSE(moved.status.done.empty());
  EXPECT_EQ(moved.status.done.front(), "c2.txt");
  EXPECT_GT(moved.changes, 0u);

  const RunReport same = sync();
  ASSERT_TRUE(same.result.ok());
  EXPECT_EQ(same.status.changes, moved.status.changes);

  mark_remote("Docs", {{"shared", true}});
  const RunReport shared = sync();
  ASSERT_TRUE(shared.result.ok()) << shared.result.error();
  EXPECT_GT(shared.status.changes, same.status.changes);
  EXPECT_EQ(shared.status.done, same.status.done);
}

TEST_F(E2eRename, CloudRenameOfAFileEditedHereKeepsBoth) {
  put_remote({{"a.txt", "alpha"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("a.txt", "alpha edited here");
  rename_remote("a.txt", "b.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const Tree both{{"a.txt", "alpha edited here"}, {"b.txt", "alpha"}};
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  expect_converged();
}

TEST_F(E2eRename, LocalFolderRenameAndFileMoveTravelAsRenames) {
  put_remote(kSynced);
  ASSERT_TRUE(sync().result.ok());
  rename_local("Docs", "Papers");
  rename_local("c.txt", "Other/c-moved.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("rename"), 2u);
  EXPECT_EQ(run.count("upload"), 0u);
  EXPECT_EQ(run.count("mkdir"), 0u);
  EXPECT_EQ(run.count("delete"), 0u);
  const Tree moved{{"Papers/", ""},     {"Papers/a.txt", "alpha"},
                   {"Papers/Sub/", ""}, {"Papers/Sub/b.txt", "bravo"},
                   {"Other/", ""},      {"Other/c-moved.txt", "charlie"}};
  EXPECT_TRUE(same_tree(local_tree(), moved));
  EXPECT_TRUE(same_tree(remote_tree(), moved));
  expect_converged();
}

TEST_F(E2eRename, LocalMovesWithEditsLoseNothing) {
  put_remote(kSynced);
  ASSERT_TRUE(sync().result.ok());
  rename_local("Docs", "Papers");
  write_local("Papers/a.txt", "alpha edited");
  rename_local("c.txt", "Other/c-moved.txt");
  write_local("Other/c-moved.txt", "charlie edited");
  // A file moved into a folder made here in the same run.
  fs::create_directories(local_path("New"));
  rename_local("Papers/Sub/b.txt", "New/b.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  const Tree moved{
      {"Papers/", ""},       {"Papers/a.txt", "alpha edited"},        {"Papers/Sub/", ""},
      {"Other/", ""},        {"Other/c-moved.txt", "charlie edited"}, {"New/", ""},
      {"New/b.txt", "bravo"}};
  EXPECT_TRUE(same_tree(local_tree(), moved));
  EXPECT_TRUE(same_tree(remote_tree(), moved));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
