// The state one sync run carries from pass to pass beyond its shared context, with the passes
// that sync_run.cpp calls in turn and the small path rules they share. For the run's own
// sources only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cloud/http.h"
#include "cloud/records.h"
#include "platform/result.h"
#include "sync/decide.h"
#include "sync/new_uploads.h"
#include "sync/path_map.h"
#include "sync/run_context.h"
#include "sync/state_db.h"
#include "sync/tree_index.h"

namespace vesperon {

inline bool starts_with_hold(const std::string& id) { return id.rfind(kHoldIdPrefix, 0) == 0; }

// Whether `path` is one of `folders` or lies below one.
bool at_or_below_any(const std::string& path, const PathSet& folders);
bool is_folder_below(const std::filesystem::path& root, const std::string& rel);
// Removes the folder at `rel` only when it is empty; never follows a link.
bool remove_empty_folder_below(const std::filesystem::path& root, const std::string& rel);


struct Run : RunContext {
  TreeIndex tree;
  std::vector<PathRefusal> refused;
  std::unordered_set<std::string> deleted_ids;
  std::unordered_set<std::string> retry_deletion;
  // Items replaced here by one of the other kind whose change the cloud did not take in this
  // run: left as they are on both sides until a later run.
  std::unordered_set<std::string> unsettled_replaced;
  // Seen paths of nodes that have no usable path now (a refused name, below one, a loop): what
  // lies there locally is neither created nor uploaded in this run.
  PathSet protected_paths;
  // Local folders the run will not create in the cloud (an unusable name, a refusal of the
  // cloud), with their contents: one error line for the folder, nothing below it goes up.
  PathSet blocked_folders;
  // Folders deleted in the cloud that still held something local.
  std::vector<std::string> kept_folders;
  // Local items the scan could not look into, and the ids whose seen or cloud place lies at or
  // below one of them. What is there is unknown, neither present nor gone: none of them, nor
  // anything below them in the tree, is deleted, created, transferred or removed in this run,
  // and their seen rows stay as they are.
  PathSet unreadable_paths;
  IdSet unreadable_ids;
  // The names of the error lines of local paths too long, shortened as the lines show them.
  std::unordered_set<std::string> too_long_lines;
  // Copies this run fetched of new files the cloud stored under another name (id, path, kind):
  // present here, so they get their seen rows with the rest (their records are written at
  // once; a new file stored under its own name, and a folder made in the cloud, get their seen
  // rows at once).
  std::vector<SeenEntry> created;

  Run(std::string token_in, std::filesystem::path root_in, HttpClient client_in, StateDb db_in,
      std::vector<RemoteNode> nodes_in)
      : RunContext(std::move(token_in), std::move(root_in), std::move(client_in),
                   std::move(db_in)),
        tree((nodes = std::move(nodes_in)), moved_parents) {
    look.find_listed_with([this](std::string_view id) { return tree.find(id); });
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool held(const std::string& id) const { return tree.at_or_below_any(id, held_ids); }
  bool unknown_here(const std::string& id) const {
    return !unreadable_ids.empty() && tree.at_or_below_any(id, unreadable_ids);
  }
  // The tree's node at a relative path, for a file's reconciliation to see its neighbours.
  const RemoteNode* remote_at(const std::string& rel) const {
    auto id = ids_by_path.find(rel);
    return id == ids_by_path.end() ? nullptr : tree.find(id->second);
  }
  // Removed here and not yet settled in the cloud: held by a move pass, or its delete request
  // failed. Neither made again locally nor reconciled in this run, so the removal stands until
  // a later run settles it.
  bool left_alone(const std::string& id) const {
    return held(id) || tree.at_or_below_any(id, retry_deletion) ||
           tree.at_or_below_any(id, unsettled_replaced) || unknown_here(id);
  }
  bool already_at_new_place(const std::string& id, const std::string& rel) const;
  bool changed_since_agreed(const RemoteNode& node) const;
  bool in_standing_conflict(const std::string& id) const;
  std::unordered_set<std::string> folders_holding_unseen() const;
  bool folder_identity_unchanged(const std::string& id, const std::string& rel) const;

  // New files an earlier run sent that the cloud does not show yet: their uploads may still
  // land.
  UnsettledNewFiles unsettled_new_files;
  Status remote_deletions();
  void note_unreadable();
  Status local_replacements();
  Status settle_replaced(const RemoteNode& node, const std::string& rel, ReplacedAction action);
  bool cloud_agreed_below(const std::string& folder_id) const;
  std::vector<std::string> ids_at_or_below(const std::string& id) const;
  Status drop_deleted(const std::string& id);
  Status forget_and_unmap(const std::vector<std::string>& ids);
  Result<bool> may_delete_file(const std::string& id, const RemoteNode& node);
  void retry_kept_folders();
  PathSet kept_folders_emptying() const;
  Status new_local_folders(bool with_kept);
  std::vector<SeenEntry> stale_claims(const std::vector<SeenEntry>& written) const;
  Status local_deletions();
  Status local_folders();
  void reconcile_files(std::uint32_t total, std::uint32_t& left);
  bool kept_from_upload(const std::string& rel) const;
  // Judges this computer's writes awaiting confirmation against the run's own listing, before
  // any pass acts on them (unconfirmed.h).
  Status judge_listed_writes();
  // After the run's last request, when it replaced or moved an item: waits until a look shows
  // whatever another device sent blind to its writes, looks, and judges them. A quit ends the
  // wait and a failed look tells nothing: the writes stay unconfirmed for the next run.
  Status confirm_writes();
  Status write_seen();
};

}  // namespace vesperon
