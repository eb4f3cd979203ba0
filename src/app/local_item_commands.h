// The commands that act on the local copy of the user's files and never call the service:
// `open_item` (an item of the sync folder with its default application), `reveal_item` (the
// item shown in the file manager) and `reveal_sync_folder` (the sync folder opened; also the
// tray's "Open Folder"). `sync_folder` is answered by the dispatcher itself.
//
// Each body checks the item with resolve_in_sync_folder (links resolved; only items inside the
// sync folder, which each call creates when it is missing) and hands it to the launcher; it
// returns once the desktop has the request (the desktop may take long: the shell gives these calls
// a lane of their own, command_worker.h). Only an item known to open in a viewer is opened
// (opens_in_viewer: documents, text, pictures, audio, video, archives, folders); `open_item`
// shows anything else in the file manager, so a file that synced in cannot run with one click. Failures are the page's sentences; the launcher's own message is dropped except
// for the sync folder's. Any thread; no lock, no state.
#pragma once

#include <string>

#include "app/dispatcher.h"
#include "platform/result.h"
#include "platform/desktop_launch.h"

namespace vesperon {

// "This file is not on this computer yet.", "That file is outside the Vesperon folder.", the sync
// folder's failure, or "This file could not be opened" when the launcher fails.
Status open_item_body(const std::string& path, DesktopLauncher& launcher);
// The failures of open_item_body, with "This file could not be shown" when the launcher fails.
Status reveal_item_body(const std::string& path, DesktopLauncher& launcher);
// ensure_sync_folder's sentence, or the launcher's own error text when it fails.
Status open_sync_folder(DesktopLauncher& launcher);

// The table's bodies: null on success, the sentence otherwise.
Result<std::string> open_item_command(const CommandArgs& args, AppHandle& app);
Result<std::string> reveal_item_command(const CommandArgs& args, AppHandle& app);
Result<std::string> reveal_sync_folder_command(const CommandArgs& args, AppHandle& app);

}  // namespace vesperon
