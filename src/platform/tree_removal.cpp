#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace vesperon {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::string shown(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

Error item_error(const std::filesystem::path& item, int errnum) {
  return make_error(shown(item) + ": " + os_error_text(errnum));
}

// A folder that must stay: the folder itself and every folder above it up to "/", by device
// and inode. A missing folder counts by its nearest existing ancestor.
struct KeptFolder {
  std::filesystem::path path;
  std::vector<Identity> self_and_above;
};

std::vector<KeptFolder> kept_folders(std::span<const std::filesystem::path> keep) {
  std::vector<KeptFolder> result;
  for (const std::filesystem::path& wanted : keep) {
    KeptFolder kept{wanted, {}};
    std::filesystem::path probe = wanted.lexically_normal();
    if (probe.is_relative()) probe = std::filesystem::path("/") / probe;
    // The nearest existing folder, made canonical so that its parents are the real ones.
    std::filesystem::path real;
    while (true) {
      char buffer[PATH_MAX];
      if (::realpath(probe.c_str(), buffer) != nullptr) {
        real = buffer;
        break;
      }
      if (probe == probe.root_path() || probe.empty()) break;
      probe = probe.parent_path();
    }
    if (real.empty()) real = "/";
    for (std::filesystem::path step = real;; step = step.parent_path()) {
      struct stat st {};
      if (::stat(step.c_str(), &st) == 0) kept.self_and_above.push_back(identity_of(st));
      if (step == step.root_path() || step.empty()) break;
    }
    result.push_back(std::move(kept));
  }
  return result;
}

// The kept folder that `target` is, or is above; none when it is none of them.
const KeptFolder* kept_below(const std::vector<KeptFolder>& kept, Identity target) {
  for (const KeptFolder& folder : kept) {
    for (const Identity& id : folder.self_and_above) {
      if (id == target) return &folder;
    }
  }
  return nullptr;
}

Error refusal(const std::filesystem::path& folder, const KeptFolder& kept) {
  return make_error("Nothing was removed: " + shown(folder) + " is or holds " + shown(kept.path) +
                    ", which must stay.");
}

// Whether `folder` may go, with what lstat found there (none: nothing there).
struct Checked {
  bool exists = false;
  struct stat st {};
};

Result<Checked> check(const std::filesystem::path& folder, const std::vector<KeptFolder>& kept) {
  Checked checked;
  if (::lstat(folder.c_str(), &checked.st) != 0) {
    if (errno == ENOENT) return checked;
    return item_error(folder, errno);
  }
  checked.exists = true;
  struct stat target = checked.st;
  if (S_ISLNK(checked.st.st_mode)) {
    // Only the link goes, but a link that stands for a kept folder is refused all the same:
    // whoever made it meant that folder, and the user asked for this one to go.
    if (::stat(folder.c_str(), &target) != 0) return checked;  // dangling: just a link
    if (!S_ISDIR(target.st_mode)) return checked;
  } else if (!S_ISDIR(checked.st.st_mode)) {
    return make_error("Nothing was removed: " + shown(folder) + " is not a folder.");
  }
  if (const KeptFolder* hit = kept_below(kept, identity_of(target))) return refusal(folder, *hit);
  return checked;
}

// Removes what the open folder holds. `shown_path` names items in errors; `device` is the
// removal's own file system, which is never left.
Status empty_folder(int fd, const std::filesystem::path& shown_path, dev_t device) {
  std::vector<std::string> names;
  {
    const int listing_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return item_error(shown_path, errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      const int err = errno;
      ::close(listing_fd);
      return item_error(shown_path, err);
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(listing);
    if (err != 0) return item_error(shown_path, err);
  }

  for (const std::string& name : names) {
    const std::filesystem::path item = shown_path / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return item_error(item, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return item_error(item, errno);
      continue;
    }
    // A mount point inside: what is mounted there belongs to another file system.
    if (st.st_dev != device) return item_error(item, EXDEV);
    const int child_fd = ::openat(fd, name.c_str(), kFolderFlags);
    if (child_fd < 0) {
      if (errno == ENOENT) continue;
      return item_error(item, errno == ENOTDIR ? ELOOP : errno);
    }
    UniqueFd child(child_fd);
    struct stat opened {};
    if (::fstat(child.get(), &opened) != 0) return item_error(item, errno);
    // Swapped between the look and the open: leave it for the user to see.
    if (identity_of(opened) != identity_of(st)) return item_error(item, ESTALE);
    if (Status emptied = empty_folder(child.get(), item, device); !emptied) return emptied;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return item_error(item, errno);
    }
  }
  return {};
}

}  // namespace

Status check_tree_removable(const std::filesystem::path& folder,
                            std::span<const std::filesystem::path> keep) {
  auto checked = check(folder, kept_folders(keep));
  if (!checked) return std::move(checked).take_error();
  return {};
}

Status remove_folder_tree(const std::filesystem::path& folder,
                          std::span<const std::filesystem::path> keep) {
  const std::vector<KeptFolder> kept = kept_folders(keep);
  std::filesystem::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  const std::filesystem::path name = normal.filename();
  if (name.empty() || name == "." || name == "..") return item_error(folder, EINVAL);

  auto checked = check(normal, kept);
  if (!checked) return std::move(checked).take_error();
  if (!checked->exists) return {};

  const std::filesystem::path parent_path = normal.has_parent_path() ? normal.parent_path() : ".";
  const int parent_fd = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return item_error(parent_path, errno);
  UniqueFd parent(parent_fd);

  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return item_error(normal, errno);
  }
  if (identity_of(st) != identity_of(checked->st)) return item_error(normal, ESTALE);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return item_error(normal, errno);
    }
    return {};
  }

  const int folder_fd = ::openat(parent.get(), name.c_str(), kFolderFlags);
  if (folder_fd < 0) return item_error(normal, errno == ENOTDIR ? ELOOP : errno);
  UniqueFd opened(folder_fd);
  struct stat opened_st {};
  if (::fstat(opened.get(), &opened_st) != 0) return item_error(normal, errno);
  if (identity_of(opened_st) != identity_of(st)) return item_error(normal, ESTALE);
  if (Status emptied = empty_folder(opened.get(), normal, opened_st.st_dev); !emptied) {
    return emptied;
  }
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return item_error(normal, errno);
  }
  return {};
}

}  // namespace vesperon
