// End-to-end: folders made or removed here that the cloud does not simply follow.
#include <gtest/gtest.h>

#include <filesystem>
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
  const std::vector<std::string> refused{"new: This folder is read only"};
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

}  // namespace
}  // namespace vesperon::testing
