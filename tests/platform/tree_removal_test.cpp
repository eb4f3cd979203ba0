/*
 * Exercises remove_folder_tree and FolderTreeRemoval::prepare on a scratch tree where "doomed" is
 * removed, "home" must stay and "outside" is pointed at by links. Links, pipes and a folder that
 * is itself a link go as entries, never as what they point at, and a missing folder counts as
 * success. Any folder that is, holds or sits above a kept folder is refused before anything goes,
 * with "Nothing was removed" in the error. Mount points and paths with ".." after a link are also
 * covered, as is a tree too deep for one descriptor per level. Some cases rerun themselves in a
 * child with other privileges, a mount namespace or a descriptor limit.
 */
#include "platform/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rerun_in_child.h"
#include "support/scratch_tree.h"
#include "support/unprivileged.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

// symlink_status looks at the entry itself, so a link, even a dangling one, counts as present. A
// missing path gives false through the error_code overload instead of throwing.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The folder to remove, "doomed", beside "home" (which must stay) and "outside" (which links
// inside "doomed" point at).
class TreeRemovalTest : public ::testing::Test {
 protected:
  // Every case starts from the same layout: home/notes.txt, outside/keep.txt, and doomed with
  // files two levels down.
  TreeRemovalTest() {
    tree_.write_file("home/notes.txt", "mine");
    tree_.write_file("outside/keep.txt", "keep");
    tree_.write_file("doomed/a.txt", "a");
    tree_.write_file("doomed/deep/er/b.txt", "b");
  }

  fs::path path(const std::string& rel) const { return tree_.path(rel); }
  // Only "home" must stay; the tests pass this list where no row says otherwise.
  std::vector<fs::path> keep() const { return {path("home")}; }

  testing::ScratchTree tree_;
};

TEST_F(TreeRemovalTest, RemovesTheTreeAndOnlyTheLinksInsideNotWhatTheyPointAt) {
  // A folder link, a file link, a dangling link and a pipe inside doomed must all go as entries
  // while outside/keep.txt survives.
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
  // doomed is replaced by a link to outside, so removing it must take the link alone.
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
  // Each row's target must survive, along with every file of the fixture.
  const struct Row {
    const char* name;
    const char* target;      // what to remove
    const char* link_to;     // when set, target is made a link to this
    std::vector<std::string> keep;
    // Only the last row sets file, through the default.
    bool file = false;       // target is a plain file
  } rows[] = {
      {"the kept folder itself", "home", nullptr, {"home"}},
      {"another spelling of it", "home/../home/.", nullptr, {"home"}},
      {"a spelling through \"..\"", "home/../home", nullptr, {"home"}},
      {"the folder above it", ".", nullptr, {"home"}},
      {"a link to it", "alias", "home", {"home"}},
      {"a link to the folder above it", "alias", ".", {"home"}},
      {"above a kept folder that does not exist yet", "outside", nullptr, {"outside/new/data"}},
      {"not a folder", "plain.txt", nullptr, {"home"}, true},
  };
  // "above a kept folder that does not exist yet" is refused too: outside/new/data has not been
  // made, yet outside would hold it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.file) tree_.write_file(row.target, "plain");
    if (row.link_to) fs::create_directory_symlink(path(row.link_to), path(row.target));
    std::vector<fs::path> kept;
    for (const auto& rel : row.keep) kept.push_back(path(rel));

    // prepare must already refuse on its own, so the refusal comes before any removal begins.
    const auto prepared = FolderTreeRemoval::prepare(path(row.target), kept);
    const Status removed = remove_folder_tree(path(row.target), kept);
    EXPECT_FALSE(prepared.ok());
    ASSERT_FALSE(removed.ok());
    EXPECT_NE(removed.error().find("Nothing was removed"), std::string::npos) << removed.error();
    EXPECT_TRUE(present(path(row.target)));
    EXPECT_TRUE(present(path("home/notes.txt")));
    EXPECT_TRUE(present(path("outside/keep.txt")));
    EXPECT_TRUE(present(path("doomed/deep/er/b.txt")));
    // Both link rows use "alias"; without removing it, create_directory_symlink would throw on the
    // second row because the name is taken.
    if (row.link_to) fs::remove(path(row.target));
  }
}

TEST_F(TreeRemovalTest, AnItemThatCannotGoIsNamedAndTheRestOfItsFolderStays) {
  // Mode 0555 only blocks removal for an unprivileged user, since root bypasses permission checks;
  // hence the unprivileged rerun.
  if (testing::rerun_unprivileged()) return;
  tree_.write_file("doomed/locked/inner.txt", "stays");
  // With no write permission on locked, inner.txt cannot be unlinked from it.
  ASSERT_EQ(::chmod(path("doomed/locked").c_str(), 0555), 0);

  const Status removed = remove_folder_tree(path("doomed"), keep());
  ::chmod(path("doomed/locked").c_str(), 0755);
  ASSERT_FALSE(removed.ok());
  // The error names the item that could not go, followed by the system's text for EACCES.
  EXPECT_NE(removed.error().find(path("doomed/locked/inner.txt").string() + ": Permission denied"),
            std::string::npos)
      << removed.error();
  EXPECT_TRUE(present(path("doomed/locked/inner.txt")));
}

// "link/.." is the folder above where the link points, as the kernel resolves it, not the
// folder holding the link, as editing the text would make it.
TEST_F(TreeRemovalTest, DotDotAfterALinkIsResolvedAsTheKernelDoes) {
  // link points at real/deep, so the kernel reads link/.. as real and link/../doomed as
  // real/doomed. Editing the text would give doomed at the scratch root instead.
  tree_.write_file("real/deep/x.txt", "x");
  tree_.write_file("real/doomed/a.txt", "a");
  fs::create_directory_symlink(path("real/deep"), path("link"));

  ASSERT_TRUE(remove_folder_tree(path("link/../doomed"), keep()).ok());
  EXPECT_FALSE(present(path("real/doomed")));
  EXPECT_TRUE(present(path("doomed/a.txt")));
  EXPECT_TRUE(present(path("real/deep/x.txt")));

  // A kept folder spelt the same way is the same wall.
  const std::vector<fs::path> kept = {path("link/../deep")};
  // link/../deep resolves to real/deep, which lies inside real, so removing real is refused whole.
  const Status refused = remove_folder_tree(path("real"), kept);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Nothing was removed"), std::string::npos) << refused.error();
  EXPECT_TRUE(present(path("real/deep/x.txt")));
}

// Bind mounts of the same file system keep the device number; the mount itself is what tells.
TEST_F(TreeRemovalTest, NeverEntersAMountPointAndStopsAtAKeptFolderMountedBelow) {
  // Bind mounts need privileges the child gets in its own mount namespace.
  if (testing::rerun_in_own_mount_namespace()) return;
  const struct Row {
    const char* name;
    const char* mounted;   // bind-mounted at doomed/deep/bound
    const char* sentence;  // what the refusal says
  } rows[] = {
      {"a folder from outside", "outside", "is a mount point"},
      {"the folder that must stay", "home", "which must stay"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tree_.make_folder("doomed/deep/bound");
    testing::BindMount bound(path(row.mounted), path("doomed/deep/bound"));
    ASSERT_TRUE(bound.mounted());

    const Status removed = remove_folder_tree(path("doomed"), keep());
    ASSERT_FALSE(removed.ok());
    // The error names the mount point and says either "is a mount point" or, when a kept folder is
    // mounted there, "which must stay".
    EXPECT_NE(removed.error().find(path("doomed/deep/bound").string()), std::string::npos)
        << removed.error();
    EXPECT_NE(removed.error().find(row.sentence), std::string::npos) << removed.error();
    EXPECT_TRUE(present(path("outside/keep.txt")));
    EXPECT_TRUE(present(path("home/notes.txt")));
    EXPECT_TRUE(present(path("doomed/deep/bound")));
  }
}

// Here doomed is itself a bind mount of outside, so nothing under it may go.
TEST_F(TreeRemovalTest, AFolderThatIsAMountPointIsRefusedWhole) {
  if (testing::rerun_in_own_mount_namespace()) return;
  testing::BindMount bound(path("outside"), path("doomed"));
  ASSERT_TRUE(bound.mounted());

  const Status removed = remove_folder_tree(path("doomed"), keep());
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().find("Nothing was removed"), std::string::npos) << removed.error();
  EXPECT_TRUE(present(path("outside/keep.txt")));
}

// Far deeper than the descriptors allowed and than PATH_MAX, with a file at every level.
TEST_F(TreeRemovalTest, RemovesATreeDeeperThanTheDescriptorLimitAllows) {
  // "doomed" followed by 3000 "/d" parts is over 6000 bytes, past Linux's PATH_MAX of 4096.
  // Holding one descriptor per level would need 3000 against a limit of 64.
  if (testing::rerun_with_descriptor_limit(64)) return;
  constexpr int kLevels = 3000;
  // The tree is built with openat relative to the current level, so no long path is ever formed
  // and at most two descriptors are open.
  int fd = ::open(path("doomed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kLevels; ++level) {
    const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << level;
    ::close(file);
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << level;
    ::close(fd);
    fd = next;
  }
  ::close(fd);

  const Status removed = remove_folder_tree(path("doomed"), keep());
  EXPECT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(present(path("doomed")));
  EXPECT_TRUE(present(path("home/notes.txt")));
}

}  // namespace
}  // namespace vesperon
