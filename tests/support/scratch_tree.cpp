/*
 * Gives each ScratchTree a fresh temporary folder and removes it on destruction with remove_tree,
 * which flattens the tree one level per pass instead of recursing, so paths stay short, and which
 * restores permissions with chmod as it goes. Helpers create missing parent folders and throw
 * std::system_error with errno when a step fails. finishes_without_writer runs work on another
 * thread and unblocks a FIFO open that hangs by briefly opening the write end.
 */
#include "support/scratch_tree.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vesperon::testing {

namespace fs = std::filesystem;

namespace {

// Reads errno at the time of the call, so it must come right after the failing operation.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ScratchTree::ScratchTree() {
  std::string pattern = (fs::temp_directory_path() / "vesperon-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place in pattern's buffer, so root_ gets the name actually
  // created.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
}

ScratchTree::~ScratchTree() { remove_tree(root_); }

void ScratchTree::write_file(const std::string& rel, const std::string& content) const {
  const fs::path target = path(rel);
  fs::create_directories(target.parent_path());
  // Truncation lets a test rewrite the same file with new content, as the hash tests do.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(out.good(), "write " + rel);
}

void ScratchTree::make_folder(const std::string& rel) const { fs::create_directories(path(rel)); }

void ScratchTree::make_fifo(const std::string& rel) const {
  fs::create_directories(path(rel).parent_path());
  check(::mkfifo(path(rel).c_str(), 0600) == 0, "mkfifo " + rel);
}

void ScratchTree::make_socket(const std::string& rel) const {
  fs::create_directories(path(rel).parent_path());
  const std::string where = path(rel).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because sun_path must also hold the terminating null copied below.
  check(where.size() < sizeof address.sun_path, "socket path too long");
  std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Saved across close so that check reports bind's error and not close's; the socket file stays,
  // with nothing listening on it.
  const int saved = errno;
  ::close(fd);  // the socket file stays
  errno = saved;
  check(bound, "bind " + rel);
}

// Moves the contents of each top-level folder up one level and removes the emptied folder,
// until nothing is left; paths never grow past two levels, however deep the tree.
void remove_tree(const fs::path& path) {
  std::error_code error;
  // Anything that is not a folder, a symlink to a folder included, is removed as a single entry.
  if (!fs::is_directory(fs::symlink_status(path, error))) {
    fs::remove(path, error);
    return;
  }
  // Shared by all passes so the ~up names keep counting; the loop below still skips any name
  // already taken.
  unsigned long counter = 0;
  // Each pass removes plain entries at the top, moves the children of each top folder up and
  // removes that folder. For root/a/b/c, pass one moves b to ~up0 and removes a, pass two moves c
  // to ~up1 and removes ~up0, and so on until a pass changes nothing.
  for (bool progress = true; progress;) {
    progress = false;
    ::chmod(path.c_str(), 0700);
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) {
      if (!fs::is_directory(fs::symlink_status(entry, error))) {
        progress |= fs::remove(entry, error);
        continue;
      }
      ::chmod(entry.c_str(), 0700);
      std::vector<fs::path> children;
      for (fs::directory_iterator it(entry, error), end; !error && it != end;
           it.increment(error)) {
        children.push_back(it->path());
      }
      for (const fs::path& child : children) {
        fs::path target;
        do {
          target = path / ("~up" + std::to_string(counter++));
        } while (fs::exists(fs::symlink_status(target, error)));
        fs::rename(child, target, error);
        progress |= !error;
      }
      // Succeeds only when every child was moved out; otherwise the folder waits for a later pass.
      progress |= fs::remove(entry, error);
    }
  }
  fs::remove(path, error);
}

bool finishes_without_writer(const fs::path& fifo, std::chrono::milliseconds limit,
                             const std::function<void()>& work) {
  // The future from std::async blocks in its destructor until work ends, so this function always
  // waits for work whichever branch it takes.
  std::future<void> done = std::async(std::launch::async, work);
  if (done.wait_for(limit) == std::future_status::ready) {
    // get rethrows anything that work threw.
    done.get();
    return true;
  }
  // The reader waits in open(); a writer that opens and closes at once lets it read an end.
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // A non-blocking open for writing fails while no reader has the FIFO open, so this retries
    // every 10 ms until it meets the reader's hanging open.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  // False reports that work was blocked and needed the writer.
  return false;
}

}  // namespace vesperon::testing
