// Times scan_local_folder against `find DIR -printf '%y %P\n' > /dev/null` (run as a child
// process) over the same tree, best of several alternating rounds with the tree in the cache.
// Aim: no more than twice find's time.
//
// Usage: local_scan_bench [folders] [files-per-folder] [rounds]   (defaults 1000, 100 and 5;
// the tree goes in $TMPDIR)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sync/local_scan.h"

// The POSIX process environment, passed unchanged to the spawned find.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reports to standard error and exits with status 1, so no caller needs an error path after
// calling it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "local_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

// Folders "folder-NNNN" below the root, each holding empty files "document-NNN.txt".
void make_tree(const fs::path& root, std::size_t folders, std::size_t files) {
  // One buffer serves both folder and file names; the widths are minimums, so indexes past 9999 or
  // 999 only make longer names.
  char name[64];
  for (std::size_t f = 0; f < folders; ++f) {
    std::snprintf(name, sizeof name, "folder-%04zu", f);
    const fs::path folder = root / name;
    // This overload throws on failure instead of returning an error code.
    fs::create_directories(folder);
    // The folder is opened once and files are created with openat and a bare name, so no full path
    // is built per file; O_DIRECTORY fails if the path is not a folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("cannot open " + folder.string());
    for (std::size_t i = 0; i < files; ++i) {
      std::snprintf(name, sizeof name, "document-%03zu.txt", i);
      // Without O_TRUNC an existing file is kept as it is; new files stay empty.
      const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) fail("cannot create a file");
      ::close(fd);
    }
    ::close(dir);
  }
}

void run_find(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to /dev/null in the child, so the time measured is find's walk and formatting, not
  // a terminal or pipe.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = root.string();
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(path.c_str()),
                  const_cast<char*>("-printf"), const_cast<char*>("%y %P\n"), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number; nonzero means no child to wait for.
  if (spawned != 0) fail("cannot run find");
  int status = 0;
  ::waitpid(child, &status, 0);
  // A signal death or a nonzero exit status both count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("find failed");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0; zero folders or files pass, giving an empty tree whose
  // expected file count is 0.
  const std::size_t folders = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  // Only the round count is checked.
  if (rounds <= 0) fail("usage: local_scan_bench [folders] [files-per-folder] [rounds]");

  // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer from
  // pattern.data().
  std::string pattern = (fs::temp_directory_path() / "vesperon-scan-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
  const fs::path root = pattern;
  make_tree(root, folders, files);

  // Starting at 1e300 lets the first round's time always win; the minimum over rounds is the best
  // time.
  double ours = 1e300;
  double theirs = 1e300;
  std::size_t listed_folders = 0;
  std::size_t listed_files = 0;
  // Each round runs find first, then our scan, so both walk a tree the other has just read.
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    run_find(root);
    theirs = std::min(theirs, seconds_since(start));

    start = std::chrono::steady_clock::now();
    // A new LocalScan each round keeps counts from piling up across rounds.
    vesperon::LocalScan scan;
    const vesperon::Status status = vesperon::scan_local_folder(root, scan);
    ours = std::min(ours, seconds_since(start));
    if (!status.ok()) fail(status.error());
    listed_folders = scan.folder_paths.size();
    listed_files = scan.file_paths.size();
  }
  // Cleanup runs before the count check; this overload reports errors through the code rather than
  // throwing.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  // Only files are checked: the defaults expect 1000 × 100 = 100000. The folder count is printed
  // but not compared.
  if (listed_files != folders * files) fail("the scan missed files");

  std::printf("local scan of %zu files in %zu folders, best of %d\n", listed_files,
              listed_folders, rounds);
  std::printf("  scan_local_folder  %8.1f ms\n", ours * 1e3);
  std::printf("  find -printf       %8.1f ms\n", theirs * 1e3);
  // Our time over find's: 80 ms against 50 ms gives 1.60, inside the aim of 2.00.
  std::printf("  time ratio         %8.2f  (aim: at most 2.00)\n", ours / theirs);
  return 0;
}
