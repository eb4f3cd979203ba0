// End-to-end: a folder deleted here with a tree below it deeper than 64 levels. The one delete
// request covers every item below it, at any depth: none is asked for again or reconciled, and
// their rows go with the folder's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

using E2eDeepTree = EngineTest;

TEST_F(E2eDeepTree, LocalDeletionOfAFolderReachesEveryDepth) {
  constexpr int kLevels = 70;
  Tree tree{{"top/", ""}, {"keep.txt", "keep"}};
  std::string deepest = "top";
  for (int level = 0; level < kLevels; ++level) {
    deepest += "/d";
    tree[deepest + "/"] = "";
    tree[deepest + "/f.txt"] = "level " + std::to_string(level);
  }
  put_remote(tree);
  ASSERT_TRUE(sync().result.ok());
  ASSERT_EQ(read_local(deepest + "/f.txt"), "level " + std::to_string(kLevels - 1));

  remove_local("top");
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("delete"), 1u);
  const Tree kept{{"keep.txt", "keep"}};
  EXPECT_TRUE(same_tree(local_tree(), kept));
  EXPECT_TRUE(same_tree(remote_tree(), kept));
  EXPECT_EQ(seen_rows().size(), 1u);
  EXPECT_EQ(records().size(), 1u);
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
