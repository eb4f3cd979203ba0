// End-to-end: folders made or removed here that the cloud does not simply follow: a new folder
// the cloud refuses, and a folder removed here while the cloud changed around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

using E2eRefusedFolder = EngineTest;

// A new folder inside a folder the cloud will not let this computer write to is one error line;
// what lies below it waits with it, and the rest of the tree syncs both ways in the same run.
TEST_F(E2eRefusedFolder, IsOneErrorLineAndTheRunGoesOn) {
  put_remote({{"RO/", ""}, {"RO/x.txt", "x"}, {"open/", ""}});
  ASSERT_TRUE(sync().result.ok());
  mark_remote("RO", {{"writable", false}});
  fs::create_directories(local_path("RO/new/sub"));
  write_local("RO/new/sub/deep.txt", "below the refused folder");
  write_local("RO/new/in.txt", "in the refused folder");
  write_local("open/up.txt", "new here");
  write_local("top-up.txt", "new here too");
  write_remote("open/down.txt", "new there");

  const Tree local{{"RO/", ""},
                   {"RO/x.txt", "x"},
                   {"RO/new/", ""},
                   {"RO/new/in.txt", "in the refused folder"},
                   {"RO/new/sub/", ""},
                   {"RO/new/sub/deep.txt", "below the refused folder"},
                   {"open/", ""},
                   {"open/up.txt", "new here"},
                   {"open/down.txt", "new there"},
                   {"top-up.txt", "new here too"}};
  const Tree remote{{"RO/", ""},
                    {"RO/x.txt", "x"},
                    {"open/", ""},
                    {"open/up.txt", "new here"},
                    {"open/down.txt", "new there"},
                    {"top-up.txt", "new here too"}};
  const std::vector<std::string> refused{"RO/new: This folder is read only"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const RunReport run = sync();
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.status.errors, refused);
    EXPECT_EQ(run.status.message, "Finished with errors");
    EXPECT_EQ(run.count("mkdir"), 1u);  // never the folders below it
    EXPECT_EQ(run.count("upload"), round == 0 ? 2u : 0u);
    EXPECT_EQ(run.count("download"), round == 0 ? 1u : 0u);
    EXPECT_EQ(run.count("delete"), 0u);
    EXPECT_TRUE(same_tree(local_tree(), local));
    EXPECT_TRUE(same_tree(remote_tree(), remote));
  }

  // Once the folder may be written to, the waiting folders and files go up.
  mark_remote("RO", {{"writable", true}});
  const RunReport opened = sync();
  ASSERT_TRUE(opened.result.ok()) << opened.result.error();
  EXPECT_EQ(opened.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(remote_tree(), local));
  expect_converged();
}

struct RemovedFolderCase {
  const char* name;
  // Done here: something moved out of A, then A removed.
  std::function<void(EngineTest&)> local;
  // Done in the cloud meanwhile.
  std::function<void(EngineTest&)> cloud;
  Tree after;
};

void PrintTo(const RemovedFolderCase& row, std::ostream* out) { *out << row.name; }

class E2eFolderRemovedHere : public EngineTest,
                             public ::testing::WithParamInterface<RemovedFolderCase> {};

const Tree kBeforeRemoval{{"A/", ""},          {"A/a1.txt", "a1"}, {"A/a2.txt", "a2"},
                          {"A/S/", ""},        {"A/S/s.txt", "s"}, {"B/", ""},
                          {"B/b.txt", "b"},    {"keep.txt", "keep"}};

// A folder removed here that holds nothing this computer has not seen stays removed, on both
// sides, whatever became of what was moved out of it.
TEST_P(E2eFolderRemovedHere, StaysRemovedOnBothSides) {
  const RemovedFolderCase& row = GetParam();
  put_remote(kBeforeRemoval);
  ASSERT_TRUE(sync().result.ok());
  row.local(*this);
  remove_local("A");
  row.cloud(*this);

  // Settles within a few runs; none of them may bring A back.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const RunReport run = sync();
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.status.errors, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(local_path("A")));
  }
  EXPECT_TRUE(same_tree(local_tree(), row.after));
  EXPECT_TRUE(same_tree(remote_tree(), row.after));
  expect_converged();
}

void move_a1_into_b(EngineTest& test) { test.rename_local("A/a1.txt", "B/a1.txt"); }
void nothing_there(EngineTest&) {}
void delete_b_there(EngineTest& test) { test.remove_remote("B"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eFolderRemovedHere,
    ::testing::Values(
        RemovedFolderCase{"FileMovedOut", move_a1_into_b, nothing_there,
                          Tree{{"B/", ""}, {"B/b.txt", "b"}, {"B/a1.txt", "a1"}, {"keep.txt", "keep"}}},
        RemovedFolderCase{"FileMovedIntoAFolderDeletedThere", move_a1_into_b, delete_b_there,
                          Tree{{"B/", ""}, {"B/a1.txt", "a1"}, {"keep.txt", "keep"}}},
        RemovedFolderCase{"FileMovedIntoAFolderEditedThere", move_a1_into_b,
                          [](EngineTest& test) { test.write_remote("B/b.txt", "b2"); },
                          Tree{{"B/", ""}, {"B/b.txt", "b2"}, {"B/a1.txt", "a1"}, {"keep.txt", "keep"}}},
        RemovedFolderCase{"FolderMovedOut",
                          [](EngineTest& test) { test.rename_local("A/S", "B/S"); }, nothing_there,
                          Tree{{"B/", ""},
                               {"B/b.txt", "b"},
                               {"B/S/", ""},
                               {"B/S/s.txt", "s"},
                               {"keep.txt", "keep"}}},
        RemovedFolderCase{"FolderAndFileMovedToTheTop",
                          [](EngineTest& test) {
                            test.rename_local("A/S", "S");
                            test.rename_local("A/a2.txt", "a2.txt");
                          },
                          delete_b_there,
                          Tree{{"S/", ""}, {"S/s.txt", "s"}, {"a2.txt", "a2"}, {"keep.txt", "keep"}}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesperon::testing
