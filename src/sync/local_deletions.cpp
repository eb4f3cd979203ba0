// The run's pass that deletes in the cloud what was removed here, with the rules that keep it
// from deleting what this computer never saw.
#include "sync/run_passes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cloud/api.h"
#include "cloud/status.h"
#include "sync/conflict_copies.h"
#include "sync/crash_point.h"
#include "sync/depth_order.h"
#include "sync/safe_fs.h"
#include "sync/sent_notes.h"

namespace vesperon {

// A recorded file is gone here. It is deleted in the cloud only as decide_file has it: not while
// the cloud holds a version this computer never had (a change wins over a delete), and the
// original of a standing conflict only once a kept copy holds the cloud's version and has
// become an ordinary file (so it goes up as a new one). Else the delete waits and the cloud's
// version comes back down in reconciliation.
Result<bool> Run::may_delete_file(const std::string& id, const RemoteNode& node) {
  auto record = records.find(id);
  if (record == records.end()) return true;
  FileFacts facts;
  facts.record = record->second;
  facts.local = LocalKind::missing;
  facts.nothing_at_recorded_path = true;
  facts.remote_sha = node.sha256.value_or(std::string());
  facts.writable = node.writable;
  if (record->second.base_sha == kConflictMarker) {
    facts.cloud_version_kept =
        cloud_version_kept(root, records, record->second.rel_path, facts.remote_sha);
  }
  switch (decide_file(facts)) {
    case FileAction::release_copies_and_delete_there:
      if (Status ok = release_kept_copies(db, records, record->second.rel_path); !ok) {
        return std::move(ok).take_error();
      }
      return true;
    case FileAction::delete_there:
      return true;
    default:
      return false;
  }
}

// The item stands locally at the path the cloud now gives it: moved there on both sides, as
// after a move whose reply was lost. A link on the way counts as the item being there. A file
// at a renamed file's new place is never a reason to delete it in the cloud, whatever its
// content: the two meet in reconciliation as on a first sync, so neither is lost.
bool Run::already_at_new_place(const std::string& id, const std::string& rel) const {
  auto state = local_state_below(root, rel);
  if (!state) return true;
  if (!state->exists) return false;
  const RemoteNode* node = tree.find(id);
  if (node == nullptr) return false;
  if (node->kind == "folder") return is_folder_below(root, rel);
  return node->kind == "file" && state->is_regular;
}

// A file whose cloud hash is not the one its record agreed on.
bool Run::changed_since_agreed(const RemoteNode& node) const {
  if (node.kind != "file" || !node.sha256 || node.sha256->empty()) return false;
  const auto record = records.find(node.id);
  return record != records.end() && record->second.remote_sha != *node.sha256;
}

// A file whose two versions stand apart: the cloud's is kept here only in a local copy.
bool Run::in_standing_conflict(const std::string& id) const {
  const auto record = records.find(id);
  return record != records.end() && record->second.base_sha == kConflictMarker;
}

// The tree's folders that hold, at any depth, an item this computer never saw in them: a node
// that neither a seen row nor a record places here (added by another device since, or never
// brought here), one they place outside the folder's seen path (moved in by another device), a
// file whose cloud version this computer never had (edited by another device since), or the
// original of a standing conflict (its cloud version is kept here only in a copy that is never
// sent, so it goes, if at all, by may_delete_file's rule). Only files and folders count; a node
// of another kind is never brought here, so it would keep its folder forever.
std::unordered_set<std::string> Run::folders_holding_unseen() const {
  std::unordered_set<std::string> holding;
  // Folders reached from an item never seen here: they and every folder above them hold it, so
  // a later such walk ends there. A chain the run never brought here, thousands of levels
  // deep, then costs one walk rather than one per level.
  std::unordered_set<std::string_view> held_up_to_top;
  for (const auto& node : nodes) {
    if (node.kind != "file" && node.kind != "folder") continue;
    if (deleted_ids.count(node.id) != 0) continue;  // already gone from the cloud
    const std::string* known_at = nullptr;
    if (const auto row = seen.find(node.id); row != seen.end()) {
      known_at = &row->second;
    } else if (const auto record = records.find(node.id); record != records.end()) {
      known_at = &record->second.rel_path;  // made here late in the last run
    }
    if (changed_since_agreed(node) || in_standing_conflict(node.id)) known_at = nullptr;
    const RemoteNode* at = &node;
    for (std::size_t steps = 0; steps < nodes.size(); ++steps) {
      // A node moved here and in the cloud by this run left its old folders.
      const std::string* parent_id = tree.parent_id(*at);
      if (parent_id == nullptr) break;
      const RemoteNode* parent = tree.find(*parent_id);
      if (parent == nullptr) break;
      if (known_at == nullptr) {
        if (!held_up_to_top.insert(parent->id).second) break;
        holding.insert(parent->id);
        at = parent;
        continue;
      }
      const auto parent_row = seen.find(parent->id);
      if (parent_row == seen.end() || !is_at_or_below(*known_at, parent_row->second)) {
        holding.insert(parent->id);
      }
      at = parent;
    }
  }
  return holding;
}

// Items removed locally are deleted in the cloud, shallowest first. Only items that were
// present here at the end of an earlier run have a seen row (see write_seen), so nothing that
// never reached this computer is deleted for being missing. A folder that holds such an item
// is not deleted either (that would send the item to the trash unseen): the items below it
// that this computer knew are deleted one by one, and the folder comes back here with what it
// never saw. Likewise a file the cloud changed since it was agreed here is not deleted: a
// change wins over a delete, and the cloud's version comes back down.
Status Run::local_deletions() {
  // Whatever the scan found is there; only the rest needs a look at the disk.
  std::unordered_set<std::string_view> scanned;
  for (const auto* list : {&scan.folder_paths, &scan.file_paths}) {
    for (const auto& rel : *list) scanned.insert(rel);
  }
  std::vector<std::string> candidates;
  for (const auto& [id, rel] : seen) {
    if (!tree.has(id) || starts_with_hold(id) || held(id) || unknown_here(id)) continue;
    if (scanned.count(rel) != 0) continue;
    auto state = local_state_below(root, rel);
    // A link on the way counts as something there.
    if (!state || state->exists) continue;
    if (auto mapped = paths.find(id); mapped != paths.end() && mapped->second != rel &&
                                      already_at_new_place(id, mapped->second)) {
      continue;
    }
    candidates.push_back(id);
  }
  sort_ids_by_mapped_depth(candidates, paths);

  std::optional<std::unordered_set<std::string>> holding_unseen;
  std::unordered_set<std::string> deleted_roots;
  for (const auto& id : candidates) {
    // Covered by its folder's request, or left for that request's next try.
    if (tree.at_or_below_any(id, deleted_roots) || tree.at_or_below_any(id, retry_deletion)) {
      continue;
    }
    auto mapped = paths.find(id);
    const std::string name = mapped == paths.end() ? "file" : file_name_of(mapped->second);
    const RemoteNode* node = tree.find(id);
    if (node != nullptr && !node->writable) continue;  // it comes back from the cloud
    if (node != nullptr && node->kind == "folder") {
      if (!holding_unseen) holding_unseen = folders_holding_unseen();
      if (holding_unseen->count(id) != 0) continue;  // its known items go one by one
    }
    if (node != nullptr) {
      auto allowed = may_delete_file(id, *node);
      if (!allowed) return std::move(allowed).take_error();
      if (!*allowed) continue;
    }
    // Changed in the cloud since the listing (an edit, an item added inside): not deleted in
    // this run, nor made again here; the next run decides again.
    if (!may_send({id, node == nullptr || node->kind == "folder"}, name)) {
      retry_deletion.insert(id);
      continue;
    }
    set_deleting(name);
    Status deleted;
    // The item and everything below it left the cloud: their rows go, in one transaction,
    // before the next request, so a run cut short never takes what is made anew at these
    // places for items deleted in the cloud.
    const auto forget = [&]() -> Status {
      deleted_roots.insert(id);
      deleted_there(id);
      std::vector<std::string> gone = node != nullptr && node->kind != "folder"
                                          ? std::vector<std::string>{id}
                                          : ids_at_or_below(id);
      if (Status ok = forget_remote_ids(db, gone); !ok) return ok;
      for (auto& forgotten : gone) {
        records.erase(forgotten);
        seen.erase(forgotten);
        deleted_ids.insert(std::move(forgotten));
      }
      return {};
    };
    if (Status ok = send_noted(db, {SentChange::deleted(id, seen.at(id), wall_clock_ms())},
                               [&] { return remote_delete(client, token, id); }, forget, deleted);
        !ok) {
      return ok;
    }
    if (deleted) hold_point("delete answered");
    // A read-only refusal brings the item back; any other failure is tried again next run.
    if (!deleted && deleted.kind() != ErrorKind::read_only) {
      log.line(name, deleted.failure());
      retry_deletion.insert(id);
    }
  }
  return {};
}

}  // namespace vesperon
