// The bodies of the page's commands that ask the service about files and the work group:
// `list_files`, `list_trash`, `restore_trash`, `file_link`, `save_member`, `remove_member`.
//
// Each body reads the stored device token first (none: "Sign in to VESPERON Desktop", and
// nothing is sent), builds a client of its own and makes exactly one request. A transport
// failure or time-out, and a success reply that does not read as its record, give "Not
// connected. Wait some minutes."; an error reply gives its "error" text (reply_error). Arguments
// go to the service unchanged and unchecked: the service judges them. A failure changes nothing;
// nothing is retried and nothing is kept between calls.
//
// Thread: any command thread, several calls side by side; no lock of its own.
// post_group_action takes the status lock only to copy a group reply in and to take the
// snapshot.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

// The whole remote tree (45 s), one entry per node in the service's order, none left out.
// localPath is the sync folder joined by "/" with the node's path from map_remote_paths; a node
// that has no path there (a missing or looping parent, a name that cannot be used on disk) gets
// the sync folder's own path. present: the path exists (a link is followed). shared: only for a
// node of kind exactly "folder". The sync folder is located, not made; its failure is the
// result. The status record is not touched.
Result<std::vector<FileEntry>> list_files_body();

// The trash (30 s), as the service sent it; an item without one of its five keys fails the
// whole listing.
Result<std::vector<TrashedFile>> list_trash_body();

// Brings one trash item back (45 s) and, only once the service accepted, calls
// `request_sync` so that the next run brings it down.
Status restore_trash_body(const std::string& id, const std::function<void()>& request_sync);

// A share link for one item (45 s); with a non-empty `email` the service also mails it. An
// absent expiresAt is 0, an absent mailError the empty text.
Result<LinkBody> file_link_body(const std::string& id, const std::string& email);

// The work-group form as the page sends it.
struct MemberForm {
  std::string id;  // empty (or white space only) for a new member
  std::string name;
  std::string email;
  std::string role;
  std::string accessMode;  // "files", "folders" or "pick"
  std::vector<std::string> folderIds;
  std::string password;  // empty: unchanged
};

// The JSON body of the group change: op "update" when the id trimmed of Unicode White_Space is
// not empty, else "add"; every field as given (the id untrimmed); accessAll exactly when
// accessMode is "files".
nlohmann::json member_change(const MemberForm& form);

// Adds or changes a member through post_group_action (45 s): the status snapshot with the
// reply's space, group and password note; on failure the status record stays as it was.
Result<DesktopStatus> save_member_body(const MemberForm& form);
// Takes a member out of the work group, likewise.
Result<DesktopStatus> remove_member_body(const std::string& id);

// The bodies as the dispatcher serves them: arguments by the table's keys, replies as JSON
// (restore_trash answers null).
Result<std::string> list_files_command(const CommandArgs& args, AppHandle& app);
Result<std::string> list_trash_command(const CommandArgs& args, AppHandle& app);
Result<std::string> restore_trash_command(const CommandArgs& args, AppHandle& app);
Result<std::string> file_link_command(const CommandArgs& args, AppHandle& app);
Result<std::string> save_member_command(const CommandArgs& args, AppHandle& app);
Result<std::string> remove_member_command(const CommandArgs& args, AppHandle& app);

}  // namespace vesperon
