#include "platform/tree_removal.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_tree.h"
#include "support/unprivileged.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The folder to remove, "doomed", beside "home" (which must stay) and "outside" (which links
// inside "doomed" point at).
class TreeRemovalTest : public ::testing::Test {
 protected:
  TreeRemovalTest() {
    tree_.write_file("home/notes.txt", "mine");
    tree_.write_file("outside/keep.txt", "keep");
    tree_.write_file("doomed/a.txt", "a");
    tree_.write_file("doomed/deep/er/b.txt", "b");
  }

  fs::path path(const std::string& rel) const { return tree_.path(rel); }
  std::vector<fs::path> keep() const { return {path("home")}; }

  testing::ScratchTree tree_;
};

TEST_F(TreeRemovalTest, RemovesTheTreeAndOnlyTheLinksInsideNotWhatTheyPointAt) {
  fs::create_directory_symlink(path("outside"), path("doomed/deep/to-outside"));
  fs::create_symlink(path("outside/keep.txt"), path("doomed/file-link"));
  fs::create_symlink(path("nowhere"), path("doomed/dangling"));
  tree_.make_fifo("doomed/deep/pipe");

  ASSERT_TRUE(remove_folder_tree(path("doomed"), keep()).ok());
  EXPECT_FALSE(present(path("doomed")));
  EXPECT_TRUE(present(path("outside/keep.txt")));
  EXPECT_TRUE(present(path("home/notes.txt")));
}

TEST_F(TreeRemovalTest, AFolderThatIsALinkLosesTheLinkOnly) {
  fs::remove_all(path("doomed"));
  fs::create_directory_symlink(path("outside"), path("doomed"));

  ASSERT_TRUE(remove_folder_tree(path("doomed"), keep()).ok());
  EXPECT_FALSE(present(path("doomed")));
  EXPECT_TRUE(present(path("outside/keep.txt")));
}

TEST_F(TreeRemovalTest, NothingThereIsSuccess) {
  EXPECT_TRUE(remove_folder_tree(path("absent"), keep()).ok());
}

// Each row points "target" somewhere it must not go; nothing at all is removed.
TEST_F(TreeRemovalTest, RefusesFoldersThatAreOrHoldWhatMustStay) {
  const struct Row {
    const char* name;
    const char* target;      // what to remove
    const char* link_to;     // when set, target is made a link to this
    std::vector<std::string> keep;
    bool file = false;       // target is a plain file
  } rows[] = {
      {"the kept folder itself", "home", nullptr, {"home"}},
      {"another spelling of it", "home/../home/.", nullptr, {"home"}},
      {"the folder above it", ".", nullptr, {"home"}},
      {"a link to it", "alias", "home", {"home"}},
      {"a link to the folder above it", "alias", ".", {"home"}},
      {"above a kept folder that does not exist yet", "outside", nullptr, {"outside/new/data"}},
      {"not a folder", "plain.txt", nullptr, {"home"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.file) tree_.write_file(row.target, "plain");
    if (row.link_to) fs::create_directory_symlink(path(row.link_to), path(row.target));
    std::vector<fs::path> kept;
    for (const auto& rel : row.keep) kept.push_back(path(rel));

    const Status checked = check_tree_removable(path(row.target), kept);
    const Status removed = remove_folder_tree(path(row.target), kept);
    EXPECT_FALSE(checked.ok());
    ASSERT_FALSE(removed.ok());
    EXPECT_NE(removed.error().find("Nothing was removed"), std::string::npos) << removed.error();
    EXPECT_TRUE(present(path(row.target)));
    EXPECT_TRUE(present(path("home/notes.txt")));
    EXPECT_TRUE(present(path("outside/keep.txt")));
    EXPECT_TRUE(present(path("doomed/deep/er/b.txt")));
    if (row.link_to) fs::remove(path(row.target));
  }
}

TEST_F(TreeRemovalTest, AnItemThatCannotGoIsNamedAndTheRestOfItsFolderStays) {
  if (testing::rerun_unprivileged()) return;
  tree_.write_file("doomed/locked/inner.txt", "stays");
  ASSERT_EQ(::chmod(path("doomed/locked").c_str(), 0555), 0);

  const Status removed = remove_folder_tree(path("doomed"), keep());
  ::chmod(path("doomed/locked").c_str(), 0755);
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().find(path("doomed/locked/inner.txt").string() + ": Permission denied"),
            std::string::npos)
      << removed.error();
  EXPECT_TRUE(present(path("doomed/locked/inner.txt")));
}

}  // namespace
}  // namespace vesperon
