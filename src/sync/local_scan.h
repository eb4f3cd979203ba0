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
// Errors: the first folder that cannot be opened or listed, or entry that cannot be read,
// ends the scan with "<system message> (os error N)"; the lists then hold part of the tree.
// A folder replaced by a link between its listing and its opening is such a failure (the
// system's "Too many levels of symbolic links"); the next scan sees the link and skips it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/result.h"

namespace vesperon {

// The local side of a sync run, both lists in scan order.
struct LocalScan {
  std::vector<std::string> folder_paths;
  std::vector<std::string> file_paths;
};

// Walks `folder` (links followed for this top folder only) and appends what it finds to the
// two lists; paths start with `prefix` and "/" unless the prefix is empty.
Status scan_local_folder(const std::filesystem::path& folder, std::string_view prefix,
                         std::vector<std::string>& folder_paths,
                         std::vector<std::string>& file_paths);

// scan_local_folder(folder, "", scan.folder_paths, scan.file_paths).
Status scan_local_folder(const std::filesystem::path& folder, LocalScan& scan);

// True when the skip rules on names leave `name` out (the type rules need the entry itself).
bool is_skipped_local_name(std::string_view name);

}  // namespace vesperon
