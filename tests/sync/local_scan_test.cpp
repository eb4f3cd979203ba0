#include "sync/local_scan.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "support/scratch_tree.h"
#include "support/unprivileged.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using testing::ScratchTree;

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

LocalScan scan_ok(const fs::path& folder) {
  LocalScan scan;
  const Status status = scan_local_folder(folder, scan);
  EXPECT_TRUE(status.ok()) << status.error();
  return scan;
}

struct NameCase {
  const char* name;
  bool skipped;
};

TEST(LocalScanNames, SkipRules) {
  const NameCase cases[] = {
      {"notes.txt", false},
      {".hidden", true},
      {".", true},
      {"..", true},
      {"a.b", false},
      {"Thumbs.db", true},
      {"thumbs.db", false},
      {"THUMBS.DB", false},
      {"desktop.ini", true},
      {"Desktop.ini", false},
      {"DESKTOP.INI", false},
      {"vesperon.ico", true},
      {"VESPERON.ICO", true},
      {"Vesperon.Ico", true},
      {"vesperon.icon", false},
      {"xvesperon.ico", false},
      {"x.vesprpart", true},
      {".vesprpart", true},
      {"vesprpart", false},
      {"x.VESPRPART", false},
      {"x.vesprpart.txt", false},
      {"na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80", false},  // two-, three- and four-byte forms
      {"bad\xFF", true},
      {"\xC0\xAF", true},                      // overlong "/"
      {"\xED\xA0\x80", true},                  // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", true},              // above U+10FFFF
      {"cut\xE2\x82", true},                   // truncated sequence
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(is_skipped_local_name(c.name), c.skipped) << c.name;
  }
}

TEST(LocalScan, SkipRulesLeaveOutFilesAndFoldersWithTheirContents) {
  ScratchTree tree;
  for (const char* name : {"keep.txt", "thumbs.db", "DESKTOP.INI", "x.VESPRPART", "Thumbs.db",
                           "desktop.ini", "VESPERON.ico", "a.vesprpart", ".profile",
                           "bad\xFF.txt"}) {
    tree.write_file(name);
  }
  tree.write_file(".git/config");
  tree.write_file(".git/objects/ab/cdef");
  tree.write_file("desktop.ini.d/desktop.ini/inner.txt");  // a folder named like the shell file
  tree.write_file("Desktop.ini/inner.txt");
  tree.write_file("bad\xC0\xAF/inner.txt");

  const LocalScan scan = scan_ok(tree.root());
  EXPECT_EQ(sorted(scan.folder_paths),
            (std::vector<std::string>{"Desktop.ini", "desktop.ini.d"}));
  EXPECT_EQ(sorted(scan.file_paths),
            (std::vector<std::string>{"DESKTOP.INI", "Desktop.ini/inner.txt", "keep.txt",
                                      "thumbs.db", "x.VESPRPART"}));
}

TEST(LocalScan, LinksAndSpecialFilesAreNeitherListedNorEntered) {
  ScratchTree tree;
  ScratchTree outside;
  outside.write_file("secret.txt", "not ours");
  outside.write_file("inner/deeper.txt");
  tree.write_file("real.txt", "x");
  tree.make_folder("folder");
  fs::create_directory_symlink(outside.root(), tree.path("outside"));
  fs::create_directory_symlink(tree.path("folder"), tree.path("folder-link"));
  fs::create_symlink(tree.path("real.txt"), tree.path("file-link"));
  fs::create_symlink(tree.path("missing"), tree.path("dangling"));
  tree.make_fifo("pipe");
  tree.make_socket("sock");
  // A device node needs a privilege containers often withhold; it joins the case where it can.
  (void)::mknod(tree.path("null").c_str(), S_IFCHR | 0600, makedev(1, 3));

  LocalScan scan;
  const bool finished = testing::finishes_without_writer(
      tree.path("pipe"), std::chrono::seconds(10), [&] { scan = scan_ok(tree.root()); });
  EXPECT_TRUE(finished) << "the scan waited on the FIFO";
  EXPECT_EQ(scan.folder_paths, (std::vector<std::string>{"folder"}));
  EXPECT_EQ(scan.file_paths, (std::vector<std::string>{"real.txt"}));
}

TEST(LocalScan, ARunHoldingTheLockRemovesOnlyPartialFilesLeftByDownloads) {
  ScratchTree tree;
  const char* leftover = "sub/.e.txt.7f16f8ec64aa015a.vesprpart";
  // Names a user may have: none is a download's own partial file.
  const std::vector<std::string> kept = {
      "sub/e.txt.vesprpart", "sub/.e.txt.vesprpart", "sub/.e.txt.7F16F8EC64AA015A.vesprpart",
      "sub/.e.txt.7f16f8ec64aa015.vesprpart", "sub/.7f16f8ec64aa015a.vesprpart"};
  tree.write_file(leftover);
  for (const std::string& name : kept) tree.write_file(name);
  tree.write_file(".x.0123456789abcdef.vesprpart/inner.txt");  // a folder of that name stays
  fs::create_symlink(tree.path("sub/e.txt.vesprpart"),
                     tree.path("sub/.l.0123456789abcdef.vesprpart"));

  LocalScan plain = scan_ok(tree.root());
  EXPECT_TRUE(fs::exists(tree.path(leftover))) << "a scan alone must not remove anything";

  LocalScan locked;
  locked.clear_leftover_partials = true;
  ASSERT_TRUE(scan_local_folder(tree.root(), locked).ok());
  EXPECT_FALSE(fs::exists(tree.path(leftover)));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(tree.path(name))) << name;
  EXPECT_TRUE(fs::exists(tree.path(".x.0123456789abcdef.vesprpart/inner.txt")));
  EXPECT_TRUE(fs::is_symlink(tree.path("sub/.l.0123456789abcdef.vesprpart")));
  EXPECT_EQ(locked.file_paths, plain.file_paths);
}

// The order the scan must produce, from a plain recursive walk over the same listings.
void reference_walk(const fs::path& folder, const std::string& prefix,
                    std::vector<std::string>& folders, std::vector<std::string>& files) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (entry.is_directory()) {
      folders.push_back(rel);
      reference_walk(entry.path(), rel, folders, files);
    } else {
      files.push_back(rel);
    }
  }
}

TEST(LocalScan, DepthFirstWithEachFolderBeforeItsContentsInListingOrder) {
  ScratchTree tree;
  for (const char* rel : {"a", "b", "A/x", "A/y", "A/B/z", "A/B/C/w", "A/B/C/v", "A/E/u", "F/t",
                          "F/G/s", "c"}) {
    tree.write_file(rel);
  }
  tree.make_folder("D");
  tree.make_folder("A/B/H");

  std::vector<std::string> folders;
  std::vector<std::string> files;
  reference_walk(tree.root(), "top/sub", folders, files);

  LocalScan scan;
  const Status status = scan_local_folder(tree.root(), "top/sub", scan);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(scan.folder_paths, folders);
  EXPECT_EQ(scan.file_paths, files);
}

TEST(LocalScan, TopFolderHoldingOneFile) {
  ScratchTree tree;
  tree.write_file("A/b");
  const LocalScan scan = scan_ok(tree.root());
  EXPECT_EQ(scan.folder_paths, (std::vector<std::string>{"A"}));
  EXPECT_EQ(scan.file_paths, (std::vector<std::string>{"A/b"}));
}

TEST(LocalScan, EmptyFolderGivesTwoEmptyLists) {
  ScratchTree tree;
  const LocalScan scan = scan_ok(tree.root());
  EXPECT_TRUE(scan.folder_paths.empty());
  EXPECT_TRUE(scan.file_paths.empty());
}

TEST(LocalScan, FolderThatCannotBeOpenedEndsTheScanWithTheSystemText) {
  ScratchTree tree;
  tree.write_file("plain.txt");
  struct Case {
    fs::path folder;
    int errnum;
  };
  const Case cases[] = {
      {tree.path("missing"), ENOENT},
      {tree.path("plain.txt"), ENOTDIR},
  };
  for (const Case& c : cases) {
    LocalScan scan;
    const Status status = scan_local_folder(c.folder, scan);
    ASSERT_FALSE(status.ok()) << c.folder;
    EXPECT_EQ(status.error(), os_error_text(c.errnum));
  }
}

// Whatever access is missing (listing, searching or both), the folder is named once, nothing
// below it is listed, and its siblings and their contents are.
TEST(LocalScan, UnreadableSubfolderIsNamedAndTheWalkGoesOn) {
  if (testing::rerun_unprivileged()) return;
  struct Case {
    mode_t mode;
    const char* what;
  };
  const Case cases[] = {
      {0, "no access"},
      {0300, "cannot be listed"},
      {0400, "listed but not searched"},
  };
  for (const Case& c : cases) {
    ScratchTree tree;
    tree.write_file("open/inside.txt");
    tree.write_file("locked/inside.txt");
    tree.write_file("locked/deeper/more.txt");
    tree.write_file("after.txt");
    ASSERT_EQ(::chmod(tree.path("locked").c_str(), c.mode), 0);

    LocalScan scan;
    const Status status = scan_local_folder(tree.root(), scan);
    ASSERT_TRUE(status.ok()) << c.what << ": " << status.error();
    EXPECT_EQ(sorted(scan.folder_paths), (std::vector<std::string>{"locked", "open"})) << c.what;
    EXPECT_EQ(sorted(scan.file_paths), (std::vector<std::string>{"after.txt", "open/inside.txt"}))
        << c.what;
    EXPECT_EQ(scan.unreadable,
              (std::vector<UnreadableItem>{{"locked", "Permission denied (os error 13)"}}))
        << c.what;
    // Every listed folder, readable or not, is known by its identity.
    FolderIdentities identities;
    for (const auto& rel : scan.folder_paths) {
      struct stat info {};
      ASSERT_EQ(::lstat(tree.path(rel).c_str(), &info), 0) << rel;
      identities[rel] = {static_cast<std::uint64_t>(info.st_dev),
                         static_cast<std::uint64_t>(info.st_ino)};
    }
    EXPECT_EQ(scan.folder_ids, identities) << c.what;
  }
}

TEST(LocalScan, UnreadableScannedFolderEndsTheScanWithTheAccessError) {
  if (testing::rerun_unprivileged()) return;
  ScratchTree tree;
  tree.write_file("inside.txt");
  ASSERT_EQ(::chmod(tree.root().c_str(), 0), 0);

  LocalScan scan;
  const Status status = scan_local_folder(tree.root(), scan);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), os_error_text(EACCES));
  EXPECT_TRUE(scan.file_paths.empty());
  EXPECT_TRUE(scan.unreadable.empty());
}

// Level names vary so that the listing order of the chain folder and its sibling varies too:
// a folder whose sibling is still to come keeps its parent's descriptor busy.
std::string chain_name(int level) { return std::string(1, static_cast<char>('a' + level % 26)); }
std::string side_name(int level) { return std::string(1, static_cast<char>('A' + level % 23)); }

// Builds a chain of `depth` folders, each also holding an empty folder and a file "1"; paths
// this deep exceed PATH_MAX, so everything goes through descriptors.
void make_deep_chain(const fs::path& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, chain_name(level).c_str(), 0700), 0) << level;
    ASSERT_EQ(::mkdirat(fd, side_name(level).c_str(), 0700), 0) << level;
    const int file = ::openat(fd, "1", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << level;
    ::close(file);
    const int next = ::openat(fd, chain_name(level).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << level;
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// The chain runs far past PATH_MAX; the walk stops where the full path would pass it, and the
// levels above still outnumber the descriptors it may hold.
TEST(LocalScan, DeepTreeStopsAtThePathLimitWithoutRunningOutOfDescriptors) {
  constexpr int kDepth = 5000;
  ScratchTree tree;
  make_deep_chain(tree.root(), kDepth);
  // The entries of level L (a chain folder, a side folder, a file) have relative paths of
  // 2L + 1 bytes; a level is listed while the root, "/" and that path fit in 4095 bytes.
  const std::size_t root_bytes = tree.root().native().size();
  const int levels = static_cast<int>((4095 - root_bytes - 2) / 2 + 1);
  ASSERT_GT(levels, 1000);

  // Fewer descriptors than levels: the walk must not hold one per level.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  LocalScan scan;
  const Status status = scan_local_folder(tree.root(), scan);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(status.ok()) << status.error();

  // Compare through views rather than copies.
  const std::unordered_set<std::string_view> folders(scan.folder_paths.begin(),
                                                     scan.folder_paths.end());
  const std::unordered_set<std::string_view> files(scan.file_paths.begin(),
                                                   scan.file_paths.end());
  EXPECT_EQ(scan.folder_paths.size(), 2u * levels);
  EXPECT_EQ(folders.size(), 2u * levels);
  EXPECT_EQ(scan.file_paths.size(), std::size_t(levels));
  EXPECT_EQ(files.size(), std::size_t(levels));
  std::string chain;
  for (int level = 0; level < levels; ++level) {
    const std::string here = chain.empty() ? "" : chain + "/";
    ASSERT_TRUE(folders.count(here + chain_name(level))) << level;
    ASSERT_TRUE(folders.count(here + side_name(level))) << level;
    ASSERT_TRUE(files.count(here + "1")) << level;
    chain = here + chain_name(level);
  }
  // The first level beyond is named, entry by entry; nothing below it.
  EXPECT_EQ(sorted(scan.too_long), sorted({chain + "/" + chain_name(levels),
                                           chain + "/" + side_name(levels), chain + "/1"}));
  EXPECT_TRUE(scan.unreadable.empty());

  // Every folder comes after its parent.
  std::unordered_set<std::string_view> seen;
  for (const std::string& folder : scan.folder_paths) {
    const std::string_view path(folder);
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) {
      ASSERT_TRUE(seen.count(path.substr(0, slash))) << "depth " << std::count(
          path.begin(), path.end(), '/');
    }
    seen.insert(path);
  }
}

}  // namespace
}  // namespace vesperon
