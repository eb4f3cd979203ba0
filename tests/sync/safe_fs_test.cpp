/*
 * Tests the file operations bounded to a sync root: making folders, removing, renaming, reading
 * local state and opening folders below it. Each operation is checked to refuse paths that could
 * leave the root, to stop with the ELOOP text at a symlink on the way instead of following it, and
 * to leave a sentinel outside the root untouched. Further cases cover a tree deeper than PATH_MAX,
 * renames that never replace, the stat fields LocalState carries, and LocalStateReader agreeing
 * with a fresh walk while it keeps folders open.
 */
#include "sync/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "support/scratch_tree.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using testing::ScratchTree;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sync folder "sync" and, beside it, "outside" with a sentinel file; "sync/link" points at
// "outside", so anything done through it would land there.
class SafeFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write_file("outside/sentinel", "keep me");
    tree_.make_folder("sync");
    // The escape route every test tries: a folder link inside the sync folder whose target lies
    // outside it.
    fs::create_directory_symlink(tree_.path("outside"), tree_.path("sync/link"));
  }
  fs::path root() const { return tree_.path("sync"); }
  // Checks that the sentinel kept its content and that nothing was added beside it: exactly one
  // entry in "outside".
  void expect_outside_untouched() const {
    EXPECT_EQ(read_file(tree_.path("outside/sentinel")), "keep me");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tree_.path("outside"))) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }

  ScratchTree tree_;
};

// The text the operations report when a step of a path is a link, as the link tests expect.
const std::string kLinkError = os_error_text(ELOOP);

TEST_F(SafeFsTest, RefusesPathsThatCouldLeaveTheirFolder) {
  // Every form is refused by every operation, even "a/./b", whose result would stay inside the
  // folder.
  for (const char* rel : {"/etc", "a//b", "a/", "..", "../outside", "a/../../outside", ".",
                          "a/./b"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(make_folders_below(root(), rel).ok());
    EXPECT_FALSE(remove_below(root(), rel).ok());
    EXPECT_FALSE(rename_below(root(), rel, "x").ok());
    EXPECT_FALSE(local_state_below(root(), rel).ok());
  }
  // A NUL byte would end the path early in a system call, so the whole string must be refused.
  const std::string with_nul("a\0b", 3);
  EXPECT_FALSE(make_folders_below(root(), with_nul).ok());
  EXPECT_FALSE(remove_below(root(), "").ok()) << "the sync folder itself is never removed";
  expect_outside_untouched();
}

TEST_F(SafeFsTest, NoOperationActsThroughALinkedFolder) {
  tree_.write_file("sync/a.txt", "a");

  // Each call meets "link" at some step and must stop there with the ELOOP text, whether the link
  // is in the source or the destination of a rename.
  Status made = make_folders_below(root(), "link/sub");
  EXPECT_EQ(made.error(), kLinkError);
  Status removed = remove_below(root(), "link/sentinel");
  EXPECT_EQ(removed.error(), kLinkError);
  Status moved_in = rename_below(root(), "a.txt", "link/a.txt");
  EXPECT_EQ(moved_in.error(), kLinkError);
  Status moved_out = rename_below(root(), "link/sentinel", "stolen");
  EXPECT_EQ(moved_out.error(), kLinkError);
  auto state = local_state_below(root(), "link/sentinel");
  EXPECT_EQ(state.error(), kLinkError);
  auto opened = open_folder_below(root(), "link", false);
  EXPECT_EQ(opened.error(), kLinkError);

  // After the refusals the source is still in place and no "stolen" entry was left behind.
  EXPECT_EQ(read_file(tree_.path("sync/a.txt")), "a");
  EXPECT_FALSE(fs::exists(tree_.path("sync/stolen")));
  expect_outside_untouched();
}

TEST_F(SafeFsTest, RemovingALinkRemovesTheLinkOnly) {
  // With the link as the last step, the link entry itself is deleted, and the sentinel check shows
  // its target was not emptied.
  ASSERT_TRUE(remove_below(root(), "link").ok());
  EXPECT_FALSE(fs::is_symlink(tree_.path("sync/link")));
  expect_outside_untouched();
}

TEST_F(SafeFsTest, RemovesADeepTreeWithoutFollowingLinksInside) {
  // Deeper than PATH_MAX in characters, with links to the outside at several depths.
  std::string rel = "top";
  ASSERT_TRUE(make_folders_below(root(), rel).ok());
  // Each of the 200 levels adds about 29 characters, pushing rel past 4096; levels 0, 50, 100 and
  // 150 get a folder link and a file link pointing outside.
  for (int depth = 0; depth < 200; ++depth) {
    rel += "/a-folder-with-a-long-name-" + std::to_string(depth);
    if (depth % 50 == 0) {
      // Passing true creates the missing levels, since only "top" exists so far; the links are
      // made against the returned descriptor with symlinkat, so no full path is needed.
      auto folder = open_folder_below(root(), rel, true);
      ASSERT_TRUE(folder.ok()) << folder.error();
      ASSERT_EQ(::symlinkat(tree_.path("outside").c_str(), folder->get(), "out"), 0);
      ASSERT_EQ(::symlinkat(tree_.path("outside/sentinel").c_str(), folder->get(), "file"), 0);
    }
  }
  ASSERT_TRUE(make_folders_below(root(), rel).ok());
  // Confirms the premise: the relative path alone is longer than 4096 characters.
  ASSERT_GT(rel.size(), 4096u);

  // Removal must cope with a path beyond PATH_MAX and delete each link as an entry instead of
  // entering it, as the outside check confirms.
  Status removed = remove_below(root(), "top");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(fs::exists(tree_.path("sync/top")));
  expect_outside_untouched();
}

TEST_F(SafeFsTest, NothingThereIsSuccess) {
  // A missing path, even one below missing folders, counts as already removed.
  EXPECT_TRUE(remove_below(root(), "missing").ok());
  EXPECT_TRUE(remove_below(root(), "missing/deeper/file").ok());
}

TEST_F(SafeFsTest, RenameMakesParentsAndNeverReplaces) {
  tree_.write_file("sync/a.txt", "a");
  tree_.write_file("sync/b.txt", "b");

  // The destination exists, so the rename fails with the EEXIST text and both files keep their
  // content.
  Status taken = rename_below(root(), "a.txt", "b.txt");
  EXPECT_EQ(taken.error(), os_error_text(EEXIST));
  EXPECT_EQ(read_file(tree_.path("sync/a.txt")), "a");
  EXPECT_EQ(read_file(tree_.path("sync/b.txt")), "b");

  // The missing folders "new" and "new/deep" are made before the move.
  ASSERT_TRUE(rename_below(root(), "a.txt", "new/deep/a.txt").ok());
  EXPECT_EQ(read_file(tree_.path("sync/new/deep/a.txt")), "a");
  EXPECT_FALSE(fs::exists(tree_.path("sync/a.txt")));
}

TEST_F(SafeFsTest, LocalStateTellsKindsApartWithoutFollowing) {
  tree_.write_file("sync/f.txt", "12345");
  struct stat st {};
  ASSERT_EQ(::lstat(tree_.path("sync/f.txt").c_str(), &st), 0);

  auto file = local_state_below(root(), "f.txt");
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_TRUE(file->exists);
  EXPECT_TRUE(file->is_regular);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->inode, st.st_ino);
  // The device number as stat gives it, so identities read either way compare.
  EXPECT_EQ(file->device, st.st_dev);
  // Times are compared as whole nanoseconds: seconds times 1000000000 plus the fraction.
  EXPECT_EQ(file->mtime_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(file->ctime_ns, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, tree_.path("sync/f.txt").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME,
                    &sx),
            0);
  // Not every filesystem supplies a birth time, so the expectation follows whether statx reported
  // STATX_BTIME in its mask.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    EXPECT_EQ(file->birth.ns, sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec);
  } else {
    EXPECT_FALSE(file->birth.known());
  }

  auto link = local_state_below(root(), "link");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->exists);
  // Reported as existing but not regular, which shows the link was not followed to the folder it
  // names.
  EXPECT_FALSE(link->is_regular);

  auto missing = local_state_below(root(), "none/deeper");
  ASSERT_TRUE(missing.ok());
  // A path under a missing folder is no error: it equals a default-constructed LocalState.
  EXPECT_EQ(*missing, LocalState{});
}

// The reader keeps a folder open between calls; every answer must still be the one a walk from
// the root gives, in whatever order the items come, and a folder made after a failed look is
// seen.
TEST_F(SafeFsTest, StateReaderAnswersAsAWalkFromTheRootDoes) {
  tree_.write_file("sync/top.txt", "t");
  tree_.write_file("sync/a/one.txt", "1");
  tree_.write_file("sync/a/two.txt", "22");
  tree_.write_file("sync/a/b/three.txt", "333");
  fs::create_symlink(tree_.path("outside/sentinel"), tree_.path("sync/a/to-sentinel"));
  // The order switches between folders, returns to ones already opened, and mixes in links,
  // invalid paths and the empty path.
  const char* const order[] = {
      "a/one.txt", "a/two.txt", "a/missing.txt", "a/b/three.txt", "a/one.txt",
      "top.txt",   "a",         "link/sentinel", "link/sentinel", "a/to-sentinel",
      "none/x",    "a/../top.txt", "a//one.txt", "a/.",          "",
      "top.txt/x", "a/b/three.txt"};
  LocalStateReader reader(root());
  for (const char* rel : order) {
    SCOPED_TRACE(rel);
    auto walked = local_state_below(root(), rel);
    auto read = reader.state_of(rel);
    ASSERT_EQ(read.ok(), walked.ok());
    if (walked.ok()) {
      EXPECT_EQ(*read, *walked);
    } else {
      // Failures must match in their text as well, not only in failing.
      EXPECT_EQ(read.error(), walked.error());
    }
  }

  // More folders than stay open, visited twice: the closed ones are walked to again.
  const std::size_t many = LocalStateReader::kOpenFolders + 6;
  // Six more folders than the reader keeps open, so some are dropped in the first round and must
  // be reached again in the second.
  for (std::size_t i = 0; i < many; ++i) {
    tree_.write_file("sync/m/" + std::to_string(i) + "/f.txt", std::string(i + 1, 'x'));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < many; ++i) {
      auto read = reader.state_of("m/" + std::to_string(i) + "/f.txt");
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->size, i + 1);
    }
  }

  // Asked while "later" is still missing; the reader must not remember the absence, so the file
  // written next is found with size 3.
  ASSERT_TRUE(reader.state_of("later/f.txt").ok());
  tree_.write_file("sync/later/f.txt", "new");
  auto made = reader.state_of("later/f.txt");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(made->exists);
  EXPECT_EQ(made->size, 3u);
}

}  // namespace
}  // namespace vesperon
