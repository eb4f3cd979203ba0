// Removing a whole folder tree the way an uninstall must: never through a link, never outside
// the folder asked for, never into another mount, and never a folder that has to stay.
//
// One resolution: the path above the folder's last name is resolved by the kernel (links and
// ".." as everywhere else in the program, never by editing the text), the last name is opened
// without following a link, and from then on everything goes through that descriptor
// (openat/unlinkat, O_NOFOLLOW | O_DIRECTORY, AT_SYMLINK_NOFOLLOW). A rename or a link planted
// while the removal runs cannot lead it elsewhere. The folder itself, when it is a link, is
// removed as a link (what it points to stays); a link met inside is removed as a link.
//
// Walls, at every level: a mount root (a mount point of any kind, a bind mount of the same file
// system included) is never entered, and a folder that is, or is above, one of the folders that
// must stay (compared by device and inode, so another spelling, a link or a bind mount of it is
// recognised) stops the whole removal there.
//
// Bounded at any depth: one folder is open at a time; the walk goes down by opening a child
// and back up through "..", checking that the parent reached is the one it came from (device
// and inode). What it keeps per level is that identity, and the path for error texts.
//
// Errors: a refusal before anything goes starts with "Nothing was removed:"; a wall met below
// names the folder where the removal stopped; a failure part-way is the system's error text
// naming the item. Removal stops at the first of these and leaves everything not yet removed as
// it was. Thread-safe; no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace vesperon {

// A folder that must stay, by device and inode: the folder and every folder above it to "/".
struct KeptFolder {
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
  };
  std::string shown;  // its path as given, for sentences
  std::vector<Identity> self_and_above;
};

// A folder tree resolved once and checked, ready to be removed.
class FolderTreeRemoval {
 public:
  // Resolves `folder` (see above) and `keep` (the kernel's resolution, links followed; a missing
  // one counts by its nearest existing folder). Refuses, removing nothing, when the folder (or
  // what it points to, when it is a link) is or holds one of `keep`, is a mount root, is not a
  // folder or a link, or its path ends in "." or "..". Nothing there is no refusal.
  static Result<FolderTreeRemoval> prepare(const std::filesystem::path& folder,
                                           std::span<const std::filesystem::path> keep);

  // Removes the folder resolved by prepare with everything in it (a link: the link only).
  // Nothing there any more is success; another item now in its place is left, with an error.
  Status remove();

 private:
  enum class Kind { nothing, link, folder };
  FolderTreeRemoval() = default;

  Kind kind_ = Kind::nothing;
  std::string path_;  // as given, without trailing separators
  UniqueFd parent_;   // O_PATH, the folder above the last name
  UniqueFd folder_;   // O_PATH, the folder itself (Kind::folder)
  KeptFolder::Identity identity_{};
  std::vector<KeptFolder> kept_;
};

// prepare, then remove.
Status remove_folder_tree(const std::filesystem::path& folder,
                          std::span<const std::filesystem::path> keep);

}  // namespace vesperon
