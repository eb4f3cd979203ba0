// The sync folder state ("working", "synced", "plain") and the marks of shared folders.
//
// The state has no visible mark on Linux: a call only makes sure that the sync folder and the
// application folder exist (a deleted sync folder comes back) and remembers the state, which
// current_folder_mark reports. Nothing is drawn on the folder: the working state would change
// with every transferred item, and a metadata write per item is not worth it.
//
// The shared-folder mark is the folder's custom icon, set through GIO file metadata
// ("metadata::custom-icon", the file URI of "shared-folder.png" in the application folder, a
// file written once per process). Nothing is written into the synced tree. A folder is marked
// at most once per process; failures are ignored, and a folder whose marking failed is not
// tried again by the same process. Where no metadata store runs (no session bus), setting the
// icon fails quietly.
//
// Thread-safety: set_folder_status serialises its callers with a lock of its own, held while
// the two folders are made; MARKED_FOLDERS has its own lock, held only for the lookup and the
// insertion. Neither function throws or reports anything.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vesperon {

// Any text other than "working" or "synced" counts as "plain". Every call makes sure the sync
// folder and the application folder exist.
void set_folder_status(std::string_view mark);
// The state of the last set_folder_status call: "working", "synced", "plain", or "" before the
// first call.
std::string current_folder_mark();

// Marks an existing folder (links followed for the check) once per process; failures are
// ignored. A folder that does not exist is not remembered, so it is marked once it exists.
void mark_shared_folder(const std::filesystem::path& folder);

// Name of the icon file in the application folder.
inline constexpr std::string_view kSharedFolderIconName = "shared-folder.png";

// Back to the start state: no state remembered, MARKED_FOLDERS empty and usable, the icon file
// not yet written by this process. The sync engine calls it when it is made.
void reset_folder_state();

#ifdef VESPERON_TEST_SEAMS
// Test seams. The icon setter replaces the GIO metadata write (arguments: folder, icon file;
// it reports success); an empty function restores it. The poison makes MARKED_FOLDERS
// unusable, as a failure while its lock was held would.
void TEST_set_custom_icon_setter(
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> setter);
void TEST_poison_marked_folders();
#endif

}  // namespace vesperon
