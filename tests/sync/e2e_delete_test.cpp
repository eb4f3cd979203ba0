// End-to-end: deletions on either side, and what must never be deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"
#include "sync/support/other_device.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

using E2eDelete = EngineTest;

const Tree kNested{{"A/", ""},     {"A/a.txt", "a"},     {"A/B/", ""},       {"A/B/b.txt", "b"},
                   {"A/B/C/", ""}, {"A/B/C/c.txt", "c"}, {"top.txt", "top"}, {"keep.txt", "keep"}};

TEST_F(E2eDelete, CloudDeletionsOfFilesAndNestedFoldersAreRemovedHere) {
  put_remote(kNested);
  ASSERT_TRUE(sync().result.ok());
  remove_remote("A");
  remove_remote("top.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  EXPECT_EQ(run.changes, 7u);  // three folders, four files
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"keep.txt", "keep"}}));
  EXPECT_EQ(seen_rows().size(), 1u);
  expect_converged();
}

// Only the content last agreed is removed; everything else stays and goes up as new.
TEST_F(E2eDelete, CloudDeletionKeepsWhatExistsOnlyHere) {
  put_remote(kNested);
  ASSERT_TRUE(sync().result.ok());
  const fs::path outside = home_->root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious.txt") << "outside the sync folder";
  fs::create_symlink(outside, local_path("A/B/C/link"));
  write_local("A/B/b.txt", "b edited here");
  write_local("A/new.txt", "never uploaded");
  write_local("top.txt", "top edited here");
  remove_remote("A");
  remove_remote("top.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  const Tree kept{{"A/", ""},
                  {"A/B/", ""},
                  {"A/B/b.txt", "b edited here"},
                  {"A/B/C/", ""},
                  {"A/new.txt", "never uploaded"},
                  {"top.txt", "top edited here"},
                  {"keep.txt", "keep"}};
  Tree kept_here = kept;
  kept_here["A/B/C/link"] = "-> " + outside.string();
  EXPECT_TRUE(same_tree(local_tree(), kept_here));
  EXPECT_TRUE(same_tree(remote_tree(), kept));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  expect_converged();
}

TEST_F(E2eDelete, LocalDeletionsOfFilesAndNestedFoldersAreDeletedInTheCloud) {
  put_remote(kNested);
  ASSERT_TRUE(sync().result.ok());
  remove_local("A");
  remove_local("top.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  // One request for the folder covers everything below it.
  EXPECT_EQ(run.count("delete"), 2u);
  EXPECT_EQ(run.changes, 0u);
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"keep.txt", "keep"}}));
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"keep.txt", "keep"}}));
  expect_converged();
}

// Another device edits a file that this computer deletes (the file, or a folder it lies in):
// the edit wins. That file is not deleted in the cloud; it comes back here, with the folders it
// needs, and neither device loses that work. What nobody changed is deleted as ever.
struct DeletedWhileEdited {
  const char* name;
  Tree start;
  const char* edited;  // on the other device
  std::vector<std::string> removed;  // here
  std::size_t deletes;  // requests of this computer's run
  Tree settled;
};

void PrintTo(const DeletedWhileEdited& row, std::ostream* out) { *out << row.name; }

const DeletedWhileEdited kDeletedWhileEdited[] = {
    {"File",
     {{"Dir/", ""}, {"Dir/plan.txt", "v1"}, {"Dir/gone.txt", "g"}},
     "Dir/plan.txt",
     {"Dir/plan.txt", "Dir/gone.txt"},
     1,
     {{"Dir/", ""}, {"Dir/plan.txt", "edited on the other device"}}},
    {"Folder",
     {{"Proj/", ""},
      {"Proj/a.txt", "a"},
      {"Proj/Sub/", ""},
      {"Proj/Sub/b.txt", "b"},
      {"Proj/Sub/c.txt", "c"},
      {"Proj/Other/", ""},
      {"Proj/Other/d.txt", "d"},
      {"keep.txt", "keep"}},
     "Proj/Sub/b.txt",
     {"Proj"},
     3,
     {{"Proj/", ""},
      {"Proj/Sub/", ""},
      {"Proj/Sub/b.txt", "edited on the other device"},
      {"keep.txt", "keep"}}},
};

class E2eDeletedWhileEdited : public EngineTest,
                              public ::testing::WithParamInterface<DeletedWhileEdited> {};

TEST_P(E2eDeletedWhileEdited, TheEditComesBack) {
  const DeletedWhileEdited& row = GetParam();
  put_remote(row.start);
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  other.write_local(row.edited, "edited on the other device");
  ASSERT_TRUE(other.sync().ok());
  for (const auto& rel : row.removed) remove_local(rel);

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("delete"), row.deletes);
  EXPECT_TRUE(same_tree(local_tree(), row.settled));
  EXPECT_TRUE(same_tree(remote_tree(), row.settled));
  expect_converged();
  ASSERT_TRUE(other.sync().ok());
  EXPECT_TRUE(same_tree(other.local_tree(), row.settled));
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eDeletedWhileEdited, ::testing::ValuesIn(kDeletedWhileEdited),
                         [](const auto& row) { return std::string(row.param.name); });

// The delete request of a folder removed here fails: the folder is not made again here, and its
// files are not deleted one by one; the next run deletes the folder with one request.
TEST_F(E2eDelete, FailedFolderDeletionIsTriedAgainNotUndone) {
  put_remote(kNested);
  ASSERT_TRUE(sync().result.ok());
  remove_local("A");
  inject({{"kind", "error"}, {"match", "delete"}, {"status", 503}});

  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{"A: The service is not available"});
  EXPECT_EQ(run.count("delete"), 1u);
  EXPECT_FALSE(fs::exists(local_path("A")));

  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("delete"), 1u);
  const Tree rest{{"top.txt", "top"}, {"keep.txt", "keep"}};
  EXPECT_TRUE(same_tree(local_tree(), rest));
  EXPECT_TRUE(same_tree(remote_tree(), rest));
  expect_converged();
}

TEST_F(E2eDelete, NonWritableItemsDeletedHereComeBack) {
  put_remote({{"ro.txt", "read only"}, {"RO/", ""}, {"RO/x.txt", "x"}, {"refused.txt", "r"}});
  ASSERT_TRUE(sync().result.ok());
  mark_remote("ro.txt", {{"writable", false}});
  mark_remote("RO/x.txt", {{"writable", false}});
  mark_remote("RO", {{"writable", false}});
  remove_local("ro.txt");
  remove_local("RO");
  remove_local("refused.txt");
  // The tree says writable, the service refuses: the refusal counts as read only.
  inject({{"kind", "error"},
          {"match", "delete"},
          {"status", 403},
          {"error", "This item is Read Only"},
          {"count", 2}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("delete"), 2u);  // the local-deletion pass and the file's own pass
  const Tree all{{"ro.txt", "read only"}, {"RO/", ""}, {"RO/x.txt", "x"}, {"refused.txt", "r"}};
  EXPECT_TRUE(same_tree(local_tree(), all));
  EXPECT_TRUE(same_tree(remote_tree(), all));
  expect_converged();
}

// A node that never reached this computer must not be deleted in the cloud for being missing.
TEST_F(E2eDelete, FailedDownloadIsFetchedAgainNotDeleted) {
  put_remote({{"a.txt", "alpha"}, {"Dir/b.txt", "bravo"}});
  inject({{"kind", "error"}, {"match", "download"}, {"status", 503}, {"count", 2}});
  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors.size(), 2u);

  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("delete"), 0u);
  const Tree all{{"a.txt", "alpha"}, {"Dir/", ""}, {"Dir/b.txt", "bravo"}};
  EXPECT_TRUE(same_tree(local_tree(), all));
  EXPECT_TRUE(same_tree(remote_tree(), all));
  expect_converged();
}

TEST_F(E2eDelete, NodeOfAnotherKindIsNeverDeleted) {
  put_remote({{"a.txt", "alpha"}});
  nlohmann::json tree = raw_tree();
  tree["nodes"].push_back({{"id", "shortcut1"},
                           {"parentId", nullptr},
                           {"name", "elsewhere.lnk"},
                           {"kind", "shortcut"},
                           {"size", 0},
                           {"sha256", nullptr},
                           {"updatedAt", 0},
                           {"shared", false},
                           {"writable", true},
                           {"preview", false}});
  inject({{"kind", "error"},
          {"match", "tree"},
          {"status", 200},
          {"count", 3},
          {"contentType", "application/json"},
          {"body", tree.dump()}});

  ASSERT_TRUE(sync().result.ok());
  EXPECT_EQ(seen_rows().count("shortcut1"), 0u);
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"a.txt", "alpha"}}));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
