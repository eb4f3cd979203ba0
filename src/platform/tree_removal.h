// Removing a whole folder tree the way an uninstall must: never through a link, never outside
// the folder asked for, and never a folder that holds something that has to stay.
//
// Links are never followed: the folder itself, when it is a link, is removed as a link (what it
// points to stays), and a link met inside is removed as a link. Every step below the folder goes
// through openat/unlinkat on an open folder (O_NOFOLLOW | O_DIRECTORY, fstatat with
// AT_SYMLINK_NOFOLLOW), so a rename or a link planted while the removal runs cannot lead it
// elsewhere; a folder of another file system inside (a mount point) is not entered.
//
// Folders that must stay are compared by device and inode, not by path text, so another
// spelling, a link or a bind mount of them is recognised as well.
//
// Errors: a refusal is the program's sentence naming the folder; a failure part-way is the
// system's error text naming the item that could not be removed. Removal stops at the first
// failure and leaves everything not yet removed as it was. Thread-safe; no state.
#pragma once

#include <filesystem>
#include <span>

#include "platform/result.h"

namespace vesperon {

// Refuses (removing nothing) when `folder`, or what it points to when it is a link, is one of
// `keep` or holds one of them (an ancestor by device and inode), or is neither a folder nor a
// link. Nothing at `folder` is no refusal. Missing entries of `keep` count by their nearest
// existing ancestor.
Status check_tree_removable(const std::filesystem::path& folder,
                            std::span<const std::filesystem::path> keep);

// check_tree_removable, then removes `folder` with everything in it (a link: the link only).
// Nothing at `folder` is success.
Status remove_folder_tree(const std::filesystem::path& folder,
                          std::span<const std::filesystem::path> keep);

}  // namespace vesperon
