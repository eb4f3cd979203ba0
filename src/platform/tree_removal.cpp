#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/utf8.h"

namespace vesperon {

namespace {

using Identity = KeptFolder::Identity;

constexpr int kReadFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPathFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string shown(std::string_view path) { return lossy_utf8(path); }

Error item_error(std::string_view item, int errnum) {
  return make_error(shown(item) + ": " + os_error_text(errnum));
}

// What the removal needs to know of a folder or an entry.
struct Facts {
  Identity id{};
  mode_t mode = 0;
  bool mount_root = false;
  std::optional<std::uint64_t> mount_id;
};

// statx of `name` in `dir` (an empty name: `dir` itself); false with errno set on failure.
bool facts_at(int dir, const char* name, int flags, Facts& facts) {
  struct statx sx {};
  if (*name == '\0') flags |= AT_EMPTY_PATH;
  if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &sx) != 0) {
    return false;
  }
  facts.id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
  facts.mode = sx.stx_mode;
  facts.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  facts.mount_id.reset();
  if ((sx.stx_mask & STATX_MNT_ID) != 0) facts.mount_id = sx.stx_mnt_id;
  return true;
}

// Whether `child`, a folder met in `parent`, is the root of another mount. A bind mount of the
// same file system keeps the device, so the mount itself is asked first.
bool is_mount_root(const Facts& child, const Facts& parent) {
  if (child.mount_root) return true;
  if (child.mount_id && parent.mount_id && *child.mount_id != *parent.mount_id) return true;
  return child.id.device != parent.id.device;
}

// The folders that must stay. Each is resolved by the kernel as the rest of the program does;
// the walk up goes through ".." until it stops moving (the root of this process's tree).
std::vector<KeptFolder> kept_folders(std::span<const std::filesystem::path> keep) {
  std::vector<KeptFolder> result;
  for (const std::filesystem::path& wanted : keep) {
    KeptFolder kept{shown(wanted.native()), {}};
    UniqueFd here;
    for (std::filesystem::path probe = wanted;; probe = probe.parent_path()) {
      if (probe.empty()) probe = ".";
      here.adopt(::open(probe.c_str(), kPathFolder));
      if (here.get() >= 0 || probe == probe.parent_path() || probe == ".") break;
    }
    if (here.get() < 0) here.adopt(::open("/", kPathFolder));
    Facts facts;
    while (here.get() >= 0 && facts_at(here.get(), "", 0, facts)) {
      if (!kept.self_and_above.empty() && kept.self_and_above.back() == facts.id) break;
      kept.self_and_above.push_back(facts.id);
      here.adopt(::openat(here.get(), "..", kPathFolder));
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

Error refusal(std::string_view folder, const std::string& why) {
  return make_error("Nothing was removed: " + shown(folder) + " " + why);
}

std::string holds_kept(const KeptFolder& kept) {
  return "is or holds " + kept.shown + ", which must stay.";
}

// The last name of `path`.
std::string_view last_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// One entry of the open folder `dir` that is a folder, after removing every entry that is not
// one on the way; none when `dir` is empty. `path` names `dir` in errors.
Result<std::optional<std::string>> next_subfolder(int dir, const std::string& path) {
  const int listing_fd = ::openat(dir, ".", kReadFolder);
  if (listing_fd < 0) return item_error(path, errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return item_error(path, err);
  }
  std::optional<std::string> folder;
  std::optional<Error> failure;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        errno = 0;
        continue;
      }
      failure = item_error(path + "/" + std::string(name), errno);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      folder.emplace(name);
      break;
    }
    if (::unlinkat(dir, entry->d_name, 0) != 0 && errno != ENOENT) {
      failure = item_error(path + "/" + std::string(name), errno);
      break;
    }
    errno = 0;
  }
  const int read_error = (folder || failure) ? 0 : errno;
  ::closedir(listing);
  if (failure) return std::move(*failure);
  if (read_error != 0) return item_error(path, read_error);
  return folder;
}

// Removes `name` from `parent` when it is still the folder `expected`.
Status remove_empty_folder(int parent, std::string_view name, Identity expected,
                           const std::string& path) {
  const std::string name_text(name);
  struct stat st {};
  if (::fstatat(parent, name_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return item_error(path, errno);
  }
  // Swapped since it was emptied: leave it for the user to see.
  if (Identity{st.st_dev, st.st_ino} != expected) return item_error(path, ESTALE);
  if (::unlinkat(parent, name_text.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return item_error(path, errno);
  }
  return {};
}

// Empties the folder open as `top` (an O_RDONLY descriptor whose facts are `top_facts`), at any
// depth, holding one folder open at a time.
Status empty_tree(UniqueFd top, const Facts& top_facts, std::string path,
                  const std::vector<KeptFolder>& kept) {
  UniqueFd dir = std::move(top);
  Facts here = top_facts;
  std::vector<Identity> above;  // the folders between the top and `dir`, top first
  for (;;) {
    auto child = next_subfolder(dir.get(), path);
    if (!child) return std::move(child).take_error();

    if (*child) {
      const std::string& name = **child;
      const std::string child_path = path + "/" + name;
      struct stat seen {};
      if (::fstatat(dir.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return item_error(child_path, errno);
      }
      UniqueFd opened(::openat(dir.get(), name.c_str(), kReadFolder));
      if (opened.get() < 0) {
        if (errno == ENOENT) continue;
        return item_error(child_path, errno == ENOTDIR ? ELOOP : errno);
      }
      Facts facts;
      if (!facts_at(opened.get(), "", 0, facts)) return item_error(child_path, errno);
      // Swapped between the look and the open: leave it for the user to see.
      if (facts.id != Identity{seen.st_dev, seen.st_ino}) return item_error(child_path, ESTALE);
      if (const KeptFolder* hit = kept_below(kept, facts.id)) {
        return make_error("The removal stopped at " + shown(child_path) + ": it " +
                          holds_kept(*hit));
      }
      if (is_mount_root(facts, here)) {
        return make_error("The removal stopped at " + shown(child_path) +
                          ": it is a mount point, and a mount point is never entered.");
      }
      above.push_back(here.id);
      here = facts;
      dir = std::move(opened);
      path = child_path;
      continue;
    }

    // `dir` is empty: back up to the folder it was entered from, and remove it there.
    if (above.empty()) return {};
    const std::string parent_path = path.substr(0, path.rfind('/'));
    UniqueFd parent(::openat(dir.get(), "..", kReadFolder));
    if (parent.get() < 0) return item_error(parent_path, errno);
    Facts parent_facts;
    if (!facts_at(parent.get(), "", 0, parent_facts)) return item_error(parent_path, errno);
    // Moved elsewhere while the walk was below it: go no further up.
    if (parent_facts.id != above.back()) return item_error(path, ESTALE);
    if (Status gone = remove_empty_folder(parent.get(), last_name(path), here.id, path); !gone) {
      return gone;
    }
    above.pop_back();
    here = parent_facts;
    dir = std::move(parent);
    path = parent_path;
  }
}

}  // namespace

Result<FolderTreeRemoval> FolderTreeRemoval::prepare(const std::filesystem::path& folder,
                                                     std::span<const std::filesystem::path> keep) {
  FolderTreeRemoval removal;
  removal.kept_ = kept_folders(keep);
  std::string path = folder.native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return refusal(folder.native(), "does not end in a folder's name.");
  }
  const std::string parent_path =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  removal.path_ = path;

  // The kernel resolves everything above the last name, exactly as opening the folder would.
  removal.parent_.adopt(::open(parent_path.c_str(), kPathFolder));
  if (removal.parent_.get() < 0) {
    if (errno == ENOENT) return removal;
    return item_error(parent_path, errno);
  }
  Facts parent_facts;
  if (!facts_at(removal.parent_.get(), "", 0, parent_facts)) {
    return item_error(parent_path, errno);
  }

  removal.folder_.adopt(
      ::openat(removal.parent_.get(), name.c_str(), kPathFolder | O_NOFOLLOW));
  if (removal.folder_.get() < 0) {
    if (errno == ENOENT) return removal;
    if (errno != ENOTDIR && errno != ELOOP) return item_error(path, errno);
    // A link, or something that is no folder at all.
    Facts entry;
    if (!facts_at(removal.parent_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, entry)) {
      if (errno == ENOENT) return removal;
      return item_error(path, errno);
    }
    if (!S_ISLNK(entry.mode)) return refusal(path, "is not a folder.");
    // Only the link goes, but a link that stands for a kept folder is refused all the same:
    // whoever made it meant that folder, and the user asked for this one to go.
    Facts target;
    if (facts_at(removal.parent_.get(), name.c_str(), 0, target) && S_ISDIR(target.mode)) {
      if (const KeptFolder* hit = kept_below(removal.kept_, target.id)) {
        return refusal(path, holds_kept(*hit));
      }
    }
    removal.kind_ = Kind::link;
    removal.identity_ = entry.id;
    return removal;
  }

  Facts facts;
  if (!facts_at(removal.folder_.get(), "", 0, facts)) return item_error(path, errno);
  if (const KeptFolder* hit = kept_below(removal.kept_, facts.id)) {
    return refusal(path, holds_kept(*hit));
  }
  if (is_mount_root(facts, parent_facts)) {
    return refusal(path, "is a mount point, and a mount point is never entered.");
  }
  removal.kind_ = Kind::folder;
  removal.identity_ = facts.id;
  return removal;
}

Status FolderTreeRemoval::remove() {
  switch (kind_) {
    case Kind::nothing:
      return {};
    case Kind::link: {
      struct stat st {};
      const std::string name(last_name(path_));
      if (::fstatat(parent_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return item_error(path_, errno);
      }
      if (Identity{st.st_dev, st.st_ino} != identity_) return item_error(path_, ESTALE);
      if (::unlinkat(parent_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return item_error(path_, errno);
      }
      return {};
    }
    case Kind::folder: {
      UniqueFd top(::openat(folder_.get(), ".", kReadFolder));
      if (top.get() < 0) return item_error(path_, errno);
      Facts facts;
      if (!facts_at(top.get(), "", 0, facts)) return item_error(path_, errno);
      if (Status emptied = empty_tree(std::move(top), facts, path_, kept_); !emptied) {
        return emptied;
      }
      return remove_empty_folder(parent_.get(), last_name(path_), identity_, path_);
    }
  }
  return {};
}

Status remove_folder_tree(const std::filesystem::path& folder,
                          std::span<const std::filesystem::path> keep) {
  auto removal = FolderTreeRemoval::prepare(folder, keep);
  if (!removal) return std::move(removal).take_error();
  return removal->remove();
}

}  // namespace vesperon
