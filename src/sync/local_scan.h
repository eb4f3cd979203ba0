// Local scan: lists the folders and regular files below the sync folder as relative paths.
//
// A relative path is the entry names from the scanned folder down to the entry joined by "/",
// each name as the file system stores it. The scan leaves out, folder and contents alike:
// names that are not valid UTF-8, names beginning with ".", "Thumbs.db" and "desktop.ini"
// (exact), "vesperon.ico" (ASCII letters in any case), names ending in ".vesprpart" (exact),
// and every entry that is neither a folder nor a regular file: symbolic links (never
// followed), FIFOs, sockets and devices.
//
// Order: depth first, each folder listed before its contents, siblings in the file system's
// listing order; nothing is sorted. Entry types come from the listing itself; an extra lstat is
// made only where the file system does not report the type. Subfolders are opened relative to
// their parent and without following links, so a folder swapped for a link mid-walk is never
// entered. The walk keeps its own stack (no recursion) and a bounded number of open
// descriptors, whatever the depth of the tree.
//
// Thread-safety: no shared state; the caller owns the lists. The tree may change while it is
// walked: the scan lists what each listing delivers, without lock or retry.
//
// Unreadable items: a folder below the scanned one that cannot be opened, listed or searched
// (no read or no execute permission, a folder swapped for a link between its listing and its
// opening, out of descriptors) is listed among the folders and also named in `unreadable` with
// its error; nothing below it is listed, and the walk goes on with its siblings. An entry whose
// type cannot be learned is named there too, in neither list. The caller counts everything at
// or below an unreadable item as unknown: neither present nor gone. An entry or folder that
// vanishes between its listing and its opening is simply left out.
//
// Paths too long: an entry whose full path (the scanned folder's path, "/" and the path below
// it) would pass the system's limit of 4096 bytes with its NUL is neither listed nor entered;
// it is named in `too_long` instead, so a chain of folders deeper than the limit
// costs one entry, whatever its depth.
//
// Each listed folder has its identity (device and inode, from an fstat of the descriptor the
// walk opens anyway, or of its entry when it cannot be opened) in `folder_ids`, so a folder
// renamed here can be told by more than its name.
//
// Errors: only the scanned folder itself ends the scan: when it cannot be opened, listed or
// searched, the result is "<system message> (os error N)" and the lists are empty.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sync/folder_identity.h"

namespace vesperon {

// An item the scan found but could not look into, and why: "<system message> (os error N)".
struct UnreadableItem {
  std::string rel_path;
  std::string error;
  bool operator==(const UnreadableItem&) const = default;
};

// The local side of a sync run, the lists in scan order.
struct LocalScan {
  std::vector<std::string> folder_paths;
  std::vector<std::string> file_paths;
  // No item here lies below another one.
  std::vector<UnreadableItem> unreadable;
  // Items whose path would pass the system's limit, in scan order; none lies below another.
  std::vector<std::string> too_long;
  // Folder path -> identity, for every listed folder whose identity could be read.
  FolderIdentities folder_ids;
  // Set only by a run that holds the run lock: no other run can be writing a download then, so
  // every download partial file the walk meets ("." name, 16 hex digits, ".vesprpart") was left
  // by a killed process and is removed.
  bool clear_leftover_partials = false;
};

// Walks `folder` (links followed for this top folder only) and appends what it finds to the
// lists; paths start with `prefix` and "/" unless the prefix is empty.
Status scan_local_folder(const std::filesystem::path& folder, std::string_view prefix,
                         LocalScan& scan);

// scan_local_folder(folder, "", scan).
Status scan_local_folder(const std::filesystem::path& folder, LocalScan& scan);

// True for the hidden name a download gives its partial file: ".<name>.<16 hex>.vesprpart".
bool is_download_partial_name(std::string_view name);

// True when the skip rules on names leave `name` out (the type rules need the entry itself).
bool is_skipped_local_name(std::string_view name);

}  // namespace vesperon
