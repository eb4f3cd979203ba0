#include "sync/tree_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sync/local_scan.h"

namespace vesperon {

namespace fs = std::filesystem;

namespace {

// What counts as a change; the last-access time (IN_ACCESS) and opening or closing do not.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Events of files already unlinked but still open would be noise.
constexpr std::uint32_t kFolderMask = kEvents | IN_ONLYDIR | IN_EXCL_UNLINK;

// A burst that never ends must not hold the loop; what is left waits for the next cycle.
constexpr int kMostReadsAtOnce = 64;

bool is_within(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p.size() >= f.size() && p.compare(0, f.size(), f) == 0 &&
         (p.size() == f.size() || p[f.size()] == '/');
}

}  // namespace

std::unique_ptr<TreeWatch> TreeWatch::open(const fs::path& root) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<TreeWatch> watch(new TreeWatch(fd, root));
  watch->watch_tree(root, true);
  return watch;
}

TreeWatch::TreeWatch(int fd, fs::path root) : fd_(fd), root_(std::move(root)) {}

TreeWatch::~TreeWatch() { ::close(fd_); }

void TreeWatch::watch_tree(const fs::path& folder, bool is_root) {
  // Each folder is watched before it is listed: a folder made in between is then either
  // reported by the watch or found by the listing.
  std::vector<fs::path> pending{folder};
  bool top = is_root;
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    const std::uint32_t mask = top ? kFolderMask : kFolderMask | IN_DONT_FOLLOW;
    top = false;
    const int wd = inotify_add_watch(fd_, current.c_str(), mask);
    if (wd < 0) continue;
    paths_[wd] = current;
    if (current == root_) root_wd_ = wd;
    std::error_code ec;
    fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      if (is_skipped_local_name(it->path().filename().native())) continue;
      pending.push_back(it->path());
    }
  }
}

void TreeWatch::unwatch_tree(const fs::path& folder) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (is_within(it->second, folder)) {
      inotify_rm_watch(fd_, it->first);
      if (it->first == root_wd_) root_wd_ = -1;
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TreeWatch::read_events() {
  bool changed = false;
  alignas(inotify_event) char buffer[64 * 1024];
  for (int reads = 0; reads < kMostReadsAtOnce; ++reads) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return true;  // a broken watch counts as a change
    }
    if (n == 0) break;
    bool overflow = false;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name_start = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        overflow = true;
        changed = true;
        continue;
      }
      if (event.mask & IN_IGNORED) {
        paths_.erase(event.wd);
        if (event.wd == root_wd_) root_wd_ = -1;
        continue;
      }
      if (event.wd == root_wd_ && (event.mask & IN_MOVE_SELF)) {
        unwatch_tree(root_);  // the watches now follow a tree outside the sync folder
        changed = true;
        continue;
      }
      // The name is padded with NULs up to its length.
      const std::string_view name(name_start, event.len == 0 ? 0 : ::strnlen(name_start, event.len));
      if (!name.empty() && is_skipped_local_name(name)) continue;
      changed = true;
      if (name.empty() || !(event.mask & IN_ISDIR)) continue;
      const auto folder = paths_.find(event.wd);
      if (folder == paths_.end()) continue;
      const fs::path child = folder->second / std::string(name);
      if (event.mask & IN_MOVED_FROM) unwatch_tree(child);
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) watch_tree(child, false);
    }
    if (overflow) watch_tree(root_, true);  // folders made meanwhile may be unwatched
  }
  return changed;
}

bool TreeWatch::wait_for_change(std::chrono::milliseconds timeout, int wake_fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // The top folder was removed (and maybe made again by a sync run since): watch it anew.
  if (root_wd_ < 0) watch_tree(root_, true);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) return false;
    if (wake_fd >= 0 && fds[1].revents != 0) return false;
    if (read_events()) return true;
  }
}

bool TreeWatch::drain() { return read_events(); }

}  // namespace vesperon
