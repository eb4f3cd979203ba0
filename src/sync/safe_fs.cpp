#include "sync/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace vesperon {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Splits `rel` at "/"; refuses empty, "." and ".." components and NULs.
Result<std::vector<std::string_view>> split_components(std::string_view rel) {
  std::vector<std::string_view> parts;
  if (rel.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos) {
      return system_error(EINVAL);
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// openat(O_NOFOLLOW | O_DIRECTORY) reports a link as "not a directory"; the user should read
// that a link was in the way.
int folder_open_errno(int dir, const std::string& name, int errnum) {
  if (errnum != ENOTDIR) return errnum;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return errnum;
}

// Internal steps report an errno value (0 on success) so callers can tell "missing" apart.
int open_root(const std::filesystem::path& root, bool create, DirFd& out) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return ec.value() != 0 ? ec.value() : EIO;  // system codes are errno values here
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  out = DirFd(fd);
  return 0;
}

int open_child_folder(int dir, std::string_view part, bool create, DirFd& out) {
  const std::string name(part);
  int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    fd = ::openat(dir, name.c_str(), kFolderFlags);
  }
  if (fd < 0) return folder_open_errno(dir, name, errno);
  out = DirFd(fd);
  return 0;
}

// The whole walk in one call where the kernel offers it: openat2 refuses a link anywhere on
// the way (and any step out of `dir`) just as the walk below does. Any failure, ENOSYS
// included, leaves the exact answer (and folder creation) to the step-by-step walk.
bool open_below_at_once(int dir, const std::vector<std::string_view>& parts, std::size_t count,
                        DirFd& out) {
  std::string rel;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) rel += '/';
    rel += parts[i];
  }
  open_how how{};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  out = DirFd(static_cast<int>(fd));
  return true;
}

int walk(const std::filesystem::path& root, const std::vector<std::string_view>& parts,
         std::size_t count, bool create, DirFd& out) {
  DirFd dir;
  if (const int err = open_root(root, create, dir); err != 0) return err;
  if (count > 1 && open_below_at_once(dir.get(), parts, count, out)) return 0;
  // Folders are made shallowest first, so a new one's parent is mostly there already: a walk
  // from the top for each level of a deep chain would cost a call per level above it.
  std::size_t first = 0;
  if (create && count > 2) {
    DirFd parent;
    if (open_below_at_once(dir.get(), parts, count - 1, parent)) {
      dir = std::move(parent);
      first = count - 1;
    }
  }
  for (std::size_t i = first; i < count; ++i) {
    DirFd next;
    if (const int err = open_child_folder(dir.get(), parts[i], create, next); err != 0) {
      return err;
    }
    dir = std::move(next);
  }
  out = std::move(dir);
  return 0;
}

// Opens the folder holding the last component of `parts` (which must not be empty).
int walk_to_parent(const std::filesystem::path& root, const std::vector<std::string_view>& parts,
                   bool create, DirFd& out) {
  return walk(root, parts, parts.size() - 1, create, out);
}

struct FolderId {
  dev_t dev;
  ino_t ino;
};

// Removes every entry of the folder `top` (an entry of `top_parent`) and then the folder itself.
// Only one descriptor below `top_parent` is open at a time, so depth costs neither descriptors
// nor stack. Going back up uses "..", checked against the folder we came down from, so a tree
// moved elsewhere while we work is never followed out of the sync folder.
Status remove_tree(int top_parent, const std::string& top) {
  DirFd current;
  if (const int err = open_child_folder(top_parent, top, false, current); err != 0) {
    return system_error(err);
  }
  struct Frame {
    std::string name;
    FolderId parent;
  };
  struct stat top_parent_st {};
  if (::fstat(top_parent, &top_parent_st) != 0) return system_error(errno);
  std::vector<Frame> frames{{top, {top_parent_st.st_dev, top_parent_st.st_ino}}};

  while (true) {
    const int listing_fd = ::dup(current.get());
    if (listing_fd < 0) return system_error(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      const int err = errno;
      ::close(listing_fd);
      return system_error(err);
    }
    ::rewinddir(listing);
    std::string subfolder;
    int failure = 0;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        failure = errno;
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(current.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          failure = errno;
          break;
        }
        is_folder = S_ISDIR(st.st_mode);
      }
      if (is_folder) {
        subfolder = entry->d_name;
        break;
      }
      if (::unlinkat(current.get(), entry->d_name, 0) != 0 && errno != ENOENT) {
        failure = errno;
        break;
      }
    }
    ::closedir(listing);
    if (failure != 0) return system_error(failure);

    if (!subfolder.empty()) {
      struct stat here {};
      if (::fstat(current.get(), &here) != 0) return system_error(errno);
      DirFd child;
      if (const int err = open_child_folder(current.get(), subfolder, false, child); err != 0) {
        return system_error(err);
      }
      frames.push_back({subfolder, {here.st_dev, here.st_ino}});
      current = std::move(child);
      continue;
    }

    // `current` is empty now: step up and remove it.
    const Frame done = std::move(frames.back());
    frames.pop_back();
    if (frames.empty()) {
      current = DirFd();
      if (::unlinkat(top_parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return system_error(errno);
      }
      return {};
    }
    const int up = ::openat(current.get(), "..", kFolderFlags);
    if (up < 0) return system_error(errno);
    DirFd parent(up);
    struct stat parent_st {};
    if (::fstat(parent.get(), &parent_st) != 0) return system_error(errno);
    if (parent_st.st_dev != done.parent.dev || parent_st.st_ino != done.parent.ino) {
      // Moved away while being removed; stop rather than act somewhere unknown.
      return system_error(ENOENT);
    }
    if (::unlinkat(parent.get(), done.name.c_str(), AT_REMOVEDIR) != 0) return system_error(errno);
    current = std::move(parent);
  }
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirFd> open_folder_below(const std::filesystem::path& root, std::string_view rel,
                                bool create) {
  auto parts = split_components(rel);
  if (!parts) return std::move(parts).take_error();
  DirFd folder;
  if (const int err = walk(root, *parts, parts->size(), create, folder); err != 0) {
    return system_error(err);
  }
  return folder;
}

Result<ParentFolder> open_parent_below(const std::filesystem::path& root, std::string_view rel,
                                       bool create) {
  auto parts = split_components(rel);
  if (!parts) return std::move(parts).take_error();
  if (parts->empty()) return system_error(EINVAL);
  DirFd folder;
  if (const int err = walk_to_parent(root, *parts, create, folder); err != 0) {
    return system_error(err);
  }
  return ParentFolder{std::move(folder), std::string(parts->back())};
}

Status make_folders_below(const std::filesystem::path& root, std::string_view rel) {
  auto folder = open_folder_below(root, rel, true);
  if (!folder) return std::move(folder).take_error();
  return {};
}

Status remove_below(const std::filesystem::path& root, std::string_view rel) {
  auto parts = split_components(rel);
  if (!parts) return std::move(parts).take_error();
  if (parts->empty()) return system_error(EINVAL);  // never the sync folder itself
  DirFd parent;
  if (const int err = walk_to_parent(root, *parts, false, parent); err != 0) {
    if (err == ENOENT) return {};  // a missing folder on the way: nothing is there
    return system_error(err);
  }
  const int dir = parent.get();
  const std::string name(parts->back());
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return system_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return system_error(errno);
    return {};
  }
  return remove_tree(dir, name);
}

Status rename_below(const std::filesystem::path& root, std::string_view from_rel,
                    std::string_view to_rel) {
  auto from = open_parent_below(root, from_rel, false);
  if (!from) return std::move(from).take_error();
  auto to = open_parent_below(root, to_rel, true);
  if (!to) return std::move(to).take_error();
  const int from_dir = from->folder.get();
  const int to_dir = to->folder.get();
  if (::renameat2(from_dir, from->name.c_str(), to_dir, to->name.c_str(), RENAME_NOREPLACE) ==
      0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return system_error(errno);
  // File systems without RENAME_NOREPLACE: check, then rename (a narrow window remains).
  struct stat st {};
  if (::fstatat(to_dir, to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return system_error(EEXIST);
  }
  if (errno != ENOENT) return system_error(errno);
  if (::renameat(from_dir, from->name.c_str(), to_dir, to->name.c_str()) != 0) {
    return system_error(errno);
  }
  return {};
}

LocalState local_state_of(const struct stat& st) {
  LocalState state;
  state.exists = true;
  state.is_regular = S_ISREG(st.st_mode);
  state.is_folder = S_ISDIR(st.st_mode);
  state.size = static_cast<std::uint64_t>(st.st_size);
  // Wrapping arithmetic: a file dated far in the future must not overflow, only compare.
  state.mtime_ns = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
      static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  state.ctime_ns = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
      static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  state.device = static_cast<std::uint64_t>(st.st_dev);
  state.inode = static_cast<std::uint64_t>(st.st_ino);
  state.modified_ms = modified_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return state;
}

std::uint64_t modified_ms_of(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return 0;
  const auto whole_seconds = static_cast<std::uint64_t>(seconds);
  if (whole_seconds > std::numeric_limits<std::uint64_t>::max() / 1000 - 1) return 0;
  return whole_seconds * 1000 + static_cast<std::uint64_t>(nanoseconds / 1'000'000);
}

namespace {

// The state of the entry `name` in `dir` (AT_FDCWD: a path), not followed when it is a link,
// read with statx so that the birth time comes along in the same call; nothing there is a
// state that does not exist. Device numbers are put together as stat gives them, so the
// identities of both reads compare.
Result<LocalState> entry_state(int dir, const char* name) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (errno == ENOENT) return LocalState{};
    return system_error(errno);
  }
  const auto ns_of = [](const struct statx_timestamp& at) {
    // Wrapping arithmetic, as in local_state_of.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(at.tv_sec) * 1000000000u +
                                     static_cast<std::uint64_t>(at.tv_nsec));
  };
  LocalState state;
  state.exists = true;
  state.is_regular = S_ISREG(sx.stx_mode);
  state.is_folder = S_ISDIR(sx.stx_mode);
  state.size = static_cast<std::uint64_t>(sx.stx_size);
  state.mtime_ns = ns_of(sx.stx_mtime);
  state.ctime_ns = ns_of(sx.stx_ctime);
  state.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  state.inode = static_cast<std::uint64_t>(sx.stx_ino);
  state.modified_ms = modified_ms_of(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  if ((sx.stx_mask & STATX_BTIME) != 0) state.birth.ns = ns_of(sx.stx_btime);
  return state;
}

}  // namespace

Result<LocalState> local_state_in(const DirFd& folder, const std::string& name) {
  return entry_state(folder.get(), name.c_str());
}

Result<LocalState> local_state_at(const std::filesystem::path& path) {
  return entry_state(AT_FDCWD, path.c_str());
}

Result<LocalState> local_state_below(const std::filesystem::path& root, std::string_view rel) {
  auto parts = split_components(rel);
  if (!parts) return std::move(parts).take_error();
  struct stat st {};
  if (parts->empty()) {
    DirFd folder;
    if (const int err = open_root(root, false, folder); err != 0) {
      if (err == ENOENT) return LocalState{};
      return system_error(err);
    }
    if (::fstat(folder.get(), &st) != 0) return system_error(errno);
  } else {
    DirFd parent;
    if (const int err = walk_to_parent(root, *parts, false, parent); err != 0) {
      if (err == ENOENT) return LocalState{};
      return system_error(err);
    }
    return local_state_in(parent, std::string(parts->back()));
  }
  return local_state_of(st);
}

Result<LocalState> LocalStateReader::state_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string parent(slash == std::string_view::npos ? "" : rel.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // Names the walk refuses, and the root itself, get the walk's own answer.
  if (name.empty() || name == "." || name == "..") return local_state_below(root_, rel);
  auto found = open_.find(parent);
  if (found == open_.end()) {
    auto opened = open_folder_below(root_, parent, false);
    if (!opened) return local_state_below(root_, rel);
    if (open_.size() >= kOpenFolders) {
      auto oldest = open_.begin();
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      open_.erase(oldest);
    }
    found = open_.emplace(parent, OpenFolder{std::move(*opened), 0}).first;
  }
  found->second.used = ++clock_;
  return local_state_in(found->second.fd, name);
}

}  // namespace vesperon
