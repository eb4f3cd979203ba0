// File operations on relative paths inside the sync folder that never follow a symbolic link.
//
// Every component below the root is walked with openat(O_NOFOLLOW | O_DIRECTORY), so a link
// anywhere inside the sync folder cannot make a download, a folder creation, a rename or a
// removal act outside it: a link met on the way is an error ("Too many levels of symbolic
// links (os error 40)"), and a link that is itself the target of a removal is removed as a link,
// never followed. Relative paths use "/" and must not hold "", "." or ".." components (refused
// with an error). Failures are "<system message> (os error N)". Thread-safe; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/result.h"
#include "sync/file_identity.h"

struct stat;

namespace vesperon {

// An open directory descriptor, closed on destruction.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(other.release()) {}
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the folder `rel` below `root` (the root itself for ""), creating missing folders when
// `create` is set.
Result<DirFd> open_folder_below(const std::filesystem::path& root, std::string_view rel,
                                bool create);
// The folder holding `rel` (opened as open_folder_below does) and the last component's name.
// `rel` must not be "".
struct ParentFolder {
  DirFd folder;
  std::string name;
};
Result<ParentFolder> open_parent_below(const std::filesystem::path& root, std::string_view rel,
                                       bool create);
// mkdir -p of `rel` below `root`.
Status make_folders_below(const std::filesystem::path& root, std::string_view rel);
// Removes the file, link or whole folder tree at `rel`; nothing there is success.
Status remove_below(const std::filesystem::path& root, std::string_view rel);
// Renames `from_rel` to `to_rel`, creating the target's parent folders; never replaces an
// existing target (RENAME_NOREPLACE).
Status rename_below(const std::filesystem::path& root, std::string_view from_rel,
                    std::string_view to_rel);

// What a local item looks like, for telling whether it changed in between.
struct LocalState {
  bool exists = false;
  bool is_regular = false;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // The status-change time: any write, rename or change of times moves it.
  std::int64_t ctime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The modification time as modified_ms_of gives it.
  std::uint64_t modified_ms = 0;
  // Known where the reading call gives it and the file system keeps it (file_identity.h).
  BirthTime birth;
  bool operator==(const LocalState&) const = default;
  FileIdentity identity() const {
    return FileIdentity{device, inode, size, mtime_ns, ctime_ns, birth};
  }
};
// A file time in whole milliseconds since 1970 (seconds times 1000 plus the whole milliseconds
// of the fraction); 0, meaning unknown, for a time before 1970, of exactly 0 or too large.
std::uint64_t modified_ms_of(std::int64_t seconds, std::int64_t nanoseconds);
// The state an lstat result describes; its birth time unknown.
LocalState local_state_of(const struct stat& st);
// lstat of `rel` below `root`, without following links anywhere on the way. The reads below
// give the birth time where the file system keeps one.
Result<LocalState> local_state_below(const std::filesystem::path& root, std::string_view rel);
// lstat of the entry `name` in an open folder: the cheap form for many items of one folder.
Result<LocalState> local_state_in(const DirFd& folder, const std::string& name);
// lstat of `path` (a link at its end is not followed).
Result<LocalState> local_state_at(const std::filesystem::path& path);

// local_state_below for many items one after another: the folders of recent items stay open
// (kOpenFolders of them, the least recently used closed first), so items of one folder cost
// one lstat each rather than a walk from the root, even when their folder's items come
// between those of its subfolders. An open folder is the one the walk found when it was
// opened; a folder that could not be opened is walked again each time. Not for callers that
// rename or remove folders in between.
class LocalStateReader {
 public:
  static constexpr std::size_t kOpenFolders = 64;
  explicit LocalStateReader(std::filesystem::path root) : root_(std::move(root)) {}
  Result<LocalState> state_of(std::string_view rel);

 private:
  struct OpenFolder {
    DirFd fd;
    std::uint64_t used = 0;
  };
  std::filesystem::path root_;
  std::unordered_map<std::string, OpenFolder> open_;
  std::uint64_t clock_ = 0;
};

}  // namespace vesperon
