#include "sync/move_passes.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cloud/api.h"
#include "cloud/status.h"
#include "sync/content_hash.h"
#include "sync/depth_order.h"
#include "sync/file_identity.h"
#include "sync/hash_cache.h"
#include "sync/reconcile.h"
#include "sync/run_flags.h"
#include "sync/safe_fs.h"
#include "sync/sent_notes.h"
#include "sync/transfers.h"
#include "sync/tree_index.h"
#include "sync/unconfirmed.h"

namespace vesperon {

namespace {

// Where a moved item goes when exactly one local place fits it: the place, its name and the
// parent's remote id. None when the move cannot be sent now (several places fit, a name the
// service would not keep, an unsafe id, a parent the service does not know); the caller then
// holds the id.
struct MoveTarget {
  std::string rel;
  std::string name;
  std::optional<std::string> parent_id;
};

std::optional<MoveTarget> move_target(const std::vector<std::string>& candidates,
                                      const std::string& id, const ReversePathMap& ids_by_path) {
  if (candidates.size() != 1) return std::nullopt;
  MoveTarget target{candidates.front(), file_name_of(candidates.front()), std::nullopt};
  if (!check_cloud_name(target.name) || !check_remote_id(id)) return std::nullopt;
  if (const auto parent = parent_rel_path(target.rel)) {
    target.parent_id = remote_id_for_path(ids_by_path, *parent);
    if (!target.parent_id) return std::nullopt;
  }
  return target;
}

constexpr const char* kFolderKind = "folder";
constexpr const char* kFileKind = "file";

// The error line of a remote folder move that would land on an existing local item. Both stay
// where they are; the folder's contents follow file by file in reconciliation where they can.
constexpr const char* kMoveTargetTaken =
    "The folder was not moved here because an item of this name already exists";

// What a move request leaves once its rows are written. A failed one holds the item: the
// service may have moved it all the same, so its new place is nobody's new item in this run,
// and the next run settles it.
void after_move_request(RunContext& run, const Status& sent, const std::string& id,
                        const std::string& to, const std::string& name) {
  if (sent) {
    record_transfer(name);
    return;
  }
  run.log.line(name, sent.failure());
  run.held_ids.insert(id);
  run.unsettled_moves.insert(to);
}

// The rename request of a move; its answer is one of the run's own.
Status renamed_to(RunContext& run, const std::string& id, const std::string& name,
                  const std::optional<std::string>& parent_id) {
  auto renamed = remote_rename(run.client, run.token, id, name, parent_id);
  if (!renamed) return std::move(renamed).take_error();
  run.answered(*renamed);
  return {};
}

// `path` (at or below `from`) moved to lie at or below `to`.
std::string rebased(std::string_view path, std::string_view from, std::string_view to) {
  std::string out(to);
  out.append(path.substr(from.size()));
  return out;
}

// Last node in reply order per id, as the path map resolves duplicate ids.
// Keys are views of the nodes' own ids, which outlive every pass.
using NodeIndex = std::unordered_map<std::string_view, const RemoteNode*>;

NodeIndex index_nodes(const std::vector<RemoteNode>& nodes) {
  NodeIndex index;
  index.reserve(nodes.size());
  for (const auto& node : nodes) index[node.id] = &node;
  return index;
}

// Ids of the given kind, once each, in reply order of their first appearance.
std::vector<std::string> ids_of_kind(const std::vector<RemoteNode>& nodes, const NodeIndex& index,
                                     std::string_view kind) {
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> listed;
  for (const auto& node : nodes) {
    if (index.at(node.id)->kind != kind) continue;
    if (listed.insert(node.id).second) ids.push_back(node.id);
  }
  return ids;
}

// Whether nothing at all is at `rel`: true when nothing is there, false when something is, none
// when it cannot be told (a link or an unreadable folder on the way). Callers act only on true.
std::optional<bool> nothing_at(const std::filesystem::path& root, const std::string& rel) {
  auto state = local_state_below(root, rel);
  if (!state) return std::nullopt;
  return !state->exists;
}

bool has_skipped_component(std::string_view rel) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const auto part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (is_skipped_local_name(part)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Keeps the run's scan in step with a folder moved on disk from `from` to `to`, as a fresh scan
// would list it: the moved entries under their new paths (or none when the new place is one the
// scan skips), and any parent folder the move created.
void rebase_scan(const std::filesystem::path& root, LocalScan& scan, const std::string& from,
                 const std::string& to) {
  const bool hidden = has_skipped_component(to);
  // A folder keeps its identity when it moves.
  FolderIdentities ids;
  for (auto& [path, identity] : scan.folder_ids) {
    if (!is_at_or_below(path, from)) {
      ids.emplace(path, identity);
    } else if (!hidden) {
      ids.emplace(rebased(path, from, to), identity);
    }
  }
  scan.folder_ids = std::move(ids);
  for (auto* list : {&scan.folder_paths, &scan.file_paths}) {
    if (hidden) {
      std::erase_if(*list, [&](const std::string& p) { return is_at_or_below(p, from); });
      continue;
    }
    for (auto& p : *list) {
      if (is_at_or_below(p, from)) p = rebased(p, from, to);
    }
  }
  if (hidden) return;
  std::unordered_set<std::string> known(scan.folder_paths.begin(), scan.folder_paths.end());
  for (std::size_t slash = to.find('/'); slash != std::string::npos;
       slash = to.find('/', slash + 1)) {
    std::string parent = to.substr(0, slash);
    if (!known.insert(parent).second) continue;
    if (auto made = local_state_below(root, parent); made && made->is_folder) {
      scan.folder_ids[parent] = FolderIdentity{made->device, made->inode};
    }
    scan.folder_paths.push_back(std::move(parent));
  }
}

// Moves the tree map entries at or below `from` to `to`, both directions in step.
void rebase_tree_paths(RemotePathMap& paths, ReversePathMap& ids_by_path, const std::string& from,
                       const std::string& to) {
  std::vector<std::pair<std::string, std::string>> moved;  // (id, new path)
  for (auto& [id, path] : paths) {
    if (!is_at_or_below(path, from)) continue;
    const auto it = ids_by_path.find(path);
    if (it != ids_by_path.end() && it->second == id) ids_by_path.erase(it);
    path = rebased(path, from, to);
    moved.emplace_back(id, path);
  }
  for (auto& [id, path] : moved) ids_by_path[std::move(path)] = std::move(id);
}

// Adds the last component of `path` when the part before its last "/" is exactly `folder`.
void add_if_child(std::set<std::string>& names, const std::string& path, std::string_view folder) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  if (std::string_view(path).substr(0, slash) == folder) names.insert(path.substr(slash + 1));
}

// The names last seen directly in `folder` that the scan could list at all.
std::set<std::string> seen_child_names(const SeenMap& seen, std::string_view folder) {
  std::set<std::string> names;
  for (const auto& [id, path] : seen) add_if_child(names, path, folder);
  std::erase_if(names, [](const std::string& n) { return is_skipped_local_name(n); });
  return names;
}

// Whether a local folder that carries the identity recorded for a vanished folder is that
// folder. Identity numbers are reused once a folder is deleted, and a new folder that took a
// deleted one's numbers shares nothing with it; a renamed folder keeps some of what was last
// seen in it even when files were added, removed or edited meanwhile. So: some name last seen
// in it is still there, or nothing was seen in it (an empty folder, renamed, then filled).
bool contents_agree(const std::set<std::string>& seen_names,
                    const std::set<std::string>& local_names) {
  if (seen_names.empty()) return true;
  return std::any_of(seen_names.begin(), seen_names.end(),
                     [&](const std::string& name) { return local_names.contains(name); });
}

// ---- remote folder moves, applied on disk ----------------------------------------------------

// Whether the nearest ancestor of `id` that the last run saw already stands at its place in
// the tree. When it does not (its own move is blocked, or still to come), the folder waits: a
// folder that only travels inside its parent must not be pulled out of it on its own.
bool new_parent_in_place(const std::string& id, const NodeIndex& index, const RemotePathMap& paths,
                         const SeenMap& seen) {
  const RemoteNode* node = index.at(id);
  for (std::size_t steps = 0; node->parentId && steps < index.size(); ++steps) {
    const std::string& parent = *node->parentId;
    if (const auto was = seen.find(parent); was != seen.end()) {
      const auto tree = paths.find(parent);
      return tree != paths.end() && tree->second == was->second;
    }
    const auto up = index.find(parent);
    if (up == index.end()) return false;
    node = up->second;
  }
  return true;
}

Status apply_remote_folder_moves(RunContext& run, const NodeIndex& index) {
  StateDb& db = run.db;
  const std::filesystem::path& root = run.root;
  const RemotePathMap& paths = run.paths;
  SeenMap& seen = run.seen;
  RecordMap& records = run.records;
  LocalScan& scan = run.scan;
  RunErrors& errors = run.log;
  std::vector<std::string> pending;
  for (const auto& id : ids_of_kind(run.nodes, index, kFolderKind)) {
    const auto tree = paths.find(id);
    const auto was = seen.find(id);
    if (tree != paths.end() && was != seen.end() && tree->second != was->second) {
      pending.push_back(id);
    }
  }
  // By the depth of the new place, so new parents mostly come first; rounds settle the rest (a
  // place freed by a later move, a parent whose own move came later in the list).
  sort_ids_by_mapped_depth(pending, paths);

  std::unordered_set<std::string> taken;
  bool moved_any = true;
  while (moved_any && !pending.empty()) {
    moved_any = false;
    std::vector<std::string> waiting;
    taken.clear();
    for (const auto& id : pending) {
      const std::string to = paths.at(id);
      const std::string from = seen.at(id);
      if (to == from) continue;  // moved along with a parent in this pass
      // Only a real folder reached without links moves; anything else is left to later passes.
      if (!open_folder_below(root, from, false)) continue;
      if (!new_parent_in_place(id, index, paths, seen)) {
        waiting.push_back(id);
        continue;
      }
      const std::string name = file_name_of(to);
      auto target = local_state_below(root, to);
      if (!target) {
        errors.line(name, target.failure());
        continue;
      }
      if (target->exists) {
        waiting.push_back(id);
        taken.insert(id);
        continue;
      }
      // Never replaces what appears at the target meanwhile, never passes through a link.
      if (auto moved = rename_below(root, from, to); !moved) {
        errors.line(name, moved.failure());
        continue;
      }
      rebase_scan(root, scan, from, to);
      if (auto rebased_rows = rebase_seen_paths(db, seen, records, from, to); !rebased_rows) {
        return rebased_rows;
      }
      record_transfer(name);
      moved_any = true;
    }
    pending = std::move(waiting);
  }
  // Folders that only wait for a blocked parent get no line of their own.
  for (const auto& id : pending) {
    if (taken.contains(id)) {
      errors.line(file_name_of(paths.at(id)), make_error(std::string(kMoveTargetTaken)));
    }
  }
  return {};
}

// ---- local folder moves, sent to the service -------------------------------------------------

// Whether the one local place found for a moved folder only lacks its parent in the cloud, and
// that parent is a local folder the run may yet give a place there (a folder made here, or one
// moved here whose own move comes later).
bool waits_for_parent(const std::vector<std::string>& candidates, const std::string& id,
                      const ReversePathMap& ids_by_path,
                      const std::unordered_set<std::string>& local_folders) {
  if (candidates.size() != 1) return false;
  const std::string& to = candidates.front();
  if (!check_cloud_name(file_name_of(to)) || !check_remote_id(id)) return false;
  const auto parent = parent_rel_path(to);
  return parent && !remote_id_for_path(ids_by_path, *parent) && local_folders.contains(*parent);
}

// Whether a folder the service holds above `id` is held: the folder then waits with it.
bool below_held(const std::string& id, const NodeIndex& index, const IdSet& held_ids) {
  const RemoteNode* node = index.at(id);
  for (std::size_t steps = 0; node->parentId && steps < index.size(); ++steps) {
    if (held_ids.contains(*node->parentId)) return true;
    const auto up = index.find(*node->parentId);
    if (up == index.end()) return false;
    node = up->second;
  }
  return false;
}

// Sends the rename of the vanished folder `id`, last seen at `from`, to its one local place.
// Not sent (held, its new place nobody's new folder) when the cloud changed it since the
// listing or the request fails.
Status send_folder_move(RunContext& run, const std::string& id, const std::string& from,
                        const MoveTarget& target) {
  const std::string& to = target.rel;
  const std::string& new_name = target.name;
  const std::optional<std::string>& parent_id = target.parent_id;
  // Changed in the cloud since the listing (its destination deleted there, say): the next
  // run decides again. Until then its new place is nobody's new folder.
  if (!run.may_send({id, false, parent_id}, new_name)) {
    run.held_ids.insert(id);
    run.unsettled_moves.insert(to);
    return {};
  }
  // A reply that does not read is an error here too: the service may or may not have moved
  // the folder, so nothing is rewritten and the next run settles it.
  Status sent;
  if (Status ok = send_noted(
          run.db, {SentChange::moved(id, from, to, wall_clock_ms())},
          [&] { return renamed_to(run, id, new_name, parent_id); },
          [&]() -> Status {
            // Rewrite under the folder's place in the tree, which differs from its seen path
            // when the service renamed it too; the local name wins.
            if (const auto tree = run.paths.find(id); tree != run.paths.end()) {
              rebase_tree_paths(run.paths, run.ids_by_path, std::string(tree->second), to);
            }
            run.moved_parents[id] = parent_id;
            return rebase_seen_paths(run.db, run.seen, run.records, from, to, wall_clock_ms());
          },
          sent);
      !ok) {
    return ok;
  }
  after_move_request(run, sent, id, to, new_name);
  return {};
}

// Sends the folder moves that wait for their new parent, parents first, in rounds while one
// goes: a folder moved into a folder that moved too finds its parent's place once that move is
// sent. With `last`, what still has no parent in the cloud is held; else it keeps waiting.
Status send_waiting_moves(RunContext& run, const NodeIndex& index, bool last) {
  bool sent_any = true;
  while (sent_any && !run.waiting_folder_moves.empty()) {
    sent_any = false;
    std::vector<std::pair<std::string, std::string>> pending;  // (id, new place)
    for (const auto& [id, to] : run.waiting_folder_moves) pending.emplace_back(id, to);
    sort_seen_by_depth(pending);
    for (const auto& [id, to] : pending) {
      const auto parent = parent_rel_path(to);
      if (parent && !remote_id_for_path(run.ids_by_path, *parent)) continue;
      run.waiting_folder_moves.erase(id);
      const std::string from = run.seen.at(id);
      if (from == to) continue;  // carried there by its parent's move
      // A folder above it in the cloud was held meanwhile: it waits with it.
      if (run.held_ids.contains(id) || below_held(id, index, run.held_ids)) {
        run.held_ids.insert(id);
        continue;
      }
      auto target = move_target({to}, id, run.ids_by_path);
      if (!target) {
        run.held_ids.insert(id);
        continue;
      }
      if (Status ok = send_folder_move(run, id, from, *target); !ok) return ok;
      sent_any = true;
    }
  }
  if (!last) return {};
  for (const auto& [id, to] : run.waiting_folder_moves) run.held_ids.insert(id);
  run.waiting_folder_moves.clear();
  return {};
}

Status send_local_folder_moves(RunContext& run, const NodeIndex& index) {
  StateDb& db = run.db;
  const std::filesystem::path& root = run.root;
  RemotePathMap& paths = run.paths;
  ReversePathMap& ids_by_path = run.ids_by_path;
  SeenMap& seen = run.seen;
  RecordMap& records = run.records;
  const LocalScan& scan = run.scan;
  IdSet& held_ids = run.held_ids;
  const std::unordered_set<std::string> local_folders(scan.folder_paths.begin(),
                                                      scan.folder_paths.end());

  std::vector<std::pair<std::string, std::string>> vanished;  // (id, seen path)
  for (const auto& id : ids_of_kind(run.nodes, index, kFolderKind)) {
    const auto was = seen.find(id);
    if (was == seen.end()) continue;
    if (local_folders.contains(was->second)) continue;  // the scan saw it there
    if (nothing_at(root, was->second) == true) vanished.emplace_back(id, was->second);
  }
  if (vanished.empty()) return {};
  sort_seen_by_depth(vanished);

  // Child names of every local folder, from one walk over the scan; only a run that lost a
  // folder needs them.
  std::unordered_map<std::string, std::set<std::string>> local_children;
  for (const auto* list : {&scan.folder_paths, &scan.file_paths}) {
    for (const auto& path : *list) {
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) continue;
      local_children[path.substr(0, slash)].insert(path.substr(slash + 1));
    }
  }
  const auto children_of = [&](const std::string& folder) -> const std::set<std::string>& {
    static const std::set<std::string> none;
    const auto it = local_children.find(folder);
    return it == local_children.end() ? none : it->second;
  };

  // Vanished folders found again by their recorded identity, whatever changed inside them.
  // These local folders are nobody else's by child names; a folder seen before the identity
  // was recorded (or moved to another file system) is looked for by its child names.
  std::unordered_map<FolderIdentity, std::string, FolderIdentityHash> folder_by_identity;
  std::unordered_set<FolderIdentity, FolderIdentityHash> shared_identities;  // bind mounts
  for (const auto& path : scan.folder_paths) {
    const auto identity = scan.folder_ids.find(path);
    if (identity == scan.folder_ids.end()) continue;
    if (!folder_by_identity.emplace(identity->second, path).second) {
      shared_identities.insert(identity->second);
    }
  }
  std::unordered_set<std::string> unreadable;
  for (const auto& item : scan.unreadable) unreadable.insert(item.rel_path);
  std::unordered_map<std::string, std::string> found;  // id -> local folder path
  std::unordered_set<std::string> found_paths;
  for (const auto& [id, listed] : vanished) {
    const auto recorded = run.seen_folders.find(id);
    if (recorded == run.seen_folders.end() || shared_identities.contains(recorded->second)) {
      continue;
    }
    const auto local = folder_by_identity.find(recorded->second);
    if (local == folder_by_identity.end()) continue;
    if (unreadable.contains(local->second)) {
      // Renamed into a folder the scan could not look into: its contents cannot be checked,
      // and it is not deleted for its vanished old path either.
      held_ids.insert(id);
      continue;
    }
    if (!contents_agree(seen_child_names(seen, listed), children_of(local->second))) continue;
    found.emplace(id, local->second);
    found_paths.insert(local->second);
  }

  std::unordered_set<std::string> claimed;
  for (const auto& [id, listed] : vanished) {
    // A parent moved earlier in this loop has carried this folder's seen path along.
    const std::string from = seen.at(id);
    if (from != listed && nothing_at(root, from) != true) continue;
    if (held_ids.contains(id)) continue;
    if (below_held(id, index, held_ids)) {
      held_ids.insert(id);
      continue;
    }
    const auto tree = paths.find(id);

    std::vector<std::string> fitting;
    if (const auto local = found.find(id); local != found.end()) {
      const std::string& at = local->second;
      if (claimed.contains(at)) continue;
      if (tree != paths.end() && tree->second == at) {
        // The service already has it there: the same move on both sides, or a lost reply.
        claimed.insert(at);
        if (auto moved = rebase_seen_paths(db, seen, records, from, at); !moved) return moved;
        continue;
      }
      if (ids_by_path.contains(at)) {
        // Another item of the service stands at its new place: not settled here, never
        // deleted for its vanished old path.
        held_ids.insert(id);
        continue;
      }
      fitting.push_back(at);
    } else {
      // Names the scan never lists cannot be looked for among local folders.
      const std::set<std::string> old_names = seen_child_names(seen, from);
      if (old_names.empty()) continue;
      const auto fits = [&](const std::string& path) {
        return !claimed.contains(path) && !found_paths.contains(path) &&
               children_of(path) == old_names;
      };
      // The service already has the folder where a fitting local folder stands: the same
      // move was made on both sides, or the reply to an earlier rename request was lost. Only
      // the stored paths follow; deleting it on the service for its vanished old path would
      // be wrong.
      if (tree != paths.end() && tree->second != from && local_folders.contains(tree->second) &&
          fits(tree->second)) {
        claimed.insert(tree->second);
        if (auto moved = rebase_seen_paths(db, seen, records, from, tree->second); !moved) {
          return moved;
        }
        continue;
      }
      for (const auto& path : scan.folder_paths) {
        if (!ids_by_path.contains(path) && fits(path)) fitting.push_back(path);
      }
      if (fitting.empty()) continue;
    }
    if (waits_for_parent(fitting, id, ids_by_path, local_folders)) {
      // Its new parent is made or moved in the cloud later in this run; nobody else takes
      // its new place meanwhile, and it is not made there as a new folder.
      claimed.insert(fitting.front());
      run.waiting_folder_moves.emplace(id, fitting.front());
      continue;
    }
    auto target = move_target(fitting, id, ids_by_path);
    if (!target) {
      held_ids.insert(id);
      continue;
    }
    claimed.insert(target->rel);
    if (Status ok = send_folder_move(run, id, from, *target); !ok) return ok;
  }
  return send_waiting_moves(run, index, false);
}

// ---- remote file moves, applied on disk -------------------------------------------------------

// A file the cloud moved whose local copy still stands, unchanged, at its recorded path.
struct FileMove {
  std::string id;
  std::string from;  // where the file stands now (a temporary name while a cycle is broken)
  std::string to;    // its place in the tree
  bool settled = false;
};

// Whether the file at `rel` still holds `sha`. Read afresh, never taken from the cache: the
// cache knows a time per cloud id, not which file stands at the path, and when names are
// passed round another file of the same time and size may stand there now.
bool holds_content_afresh(const std::filesystem::path& root, const std::string& rel,
                          const std::string& sha) {
  const auto read = file_sha256(join_rel_path(root, rel));
  return read && *read == sha;
}

std::vector<FileMove> plan_remote_file_moves(RunContext& run, const NodeIndex& index) {
  std::vector<std::string> unreadable;
  for (const auto& item : run.scan.unreadable) unreadable.push_back(item.rel_path);
  const auto left_out = [&](const std::string& rel) {
    const auto below = [&](const std::string& top) { return is_at_or_below(rel, top); };
    return std::any_of(unreadable.begin(), unreadable.end(), below) ||
           std::any_of(run.unsettled_moves.begin(), run.unsettled_moves.end(), below);
  };
  std::vector<FileMove> plan;
  for (const auto& id : ids_of_kind(run.nodes, index, kFileKind)) {
    const auto tree = run.paths.find(id);
    const auto record = run.records.find(id);
    if (tree == run.paths.end() || record == run.records.end()) continue;
    const std::string& from = record->second.rel_path;
    const std::string& to = tree->second;
    if (from == to || run.held_ids.contains(id) || left_out(from) || left_out(to)) continue;
    const auto state = local_state_below(run.root, from);
    if (!state || !state->exists || !state->is_regular) continue;
    // An edited file stays where it is; reconciliation downloads the new place.
    if (!holds_content_afresh(run.root, from, record->second.local_sha)) continue;
    plan.push_back(FileMove{id, from, to});
  }
  return plan;
}

// Files the cloud renamed are moved here before the rest of the run looks at them, each with
// its rows. A new place held by a file that moves away itself in the same listing is a chain
// (that file goes first) or a cycle (one file steps aside under a hidden temporary name, which
// the next scan clears should the run be killed right then: its content is the agreed one,
// which the cloud holds). A place held by anything else, an edited file, or a move that fails,
// is left to reconciliation, which meets the two as on a first sync.
Status apply_remote_file_moves(RunContext& run, const NodeIndex& index) {
  std::vector<FileMove> plan = plan_remote_file_moves(run, index);
  if (plan.empty()) return {};
  std::vector<FileMove*> pending;
  for (auto& move : plan) pending.push_back(&move);
  std::vector<std::pair<std::string, std::string>> moved_paths;  // (from, to) as the scan had them
  std::unordered_map<std::string, std::string> scanned_as;        // temporary name -> old path
  const auto drop_stranded = [&](FileMove& move) {
    // A file stepped aside goes back to its recorded place when it cannot go on.
    const auto was = scanned_as.find(move.from);
    if (was == scanned_as.end()) return;
    if (auto back = rename_below(run.root, move.from, was->second); !back) {
      run.log.line(file_name_of(move.to), back.failure());
    }
  };
  while (!pending.empty()) {
    std::unordered_map<std::string_view, FileMove*> by_source;
    for (auto* move : pending) by_source.emplace(move->from, move);
    std::vector<FileMove*> waiting;
    bool progress = false;
    for (auto* move : pending) {
      const auto target = local_state_below(run.root, move->to);
      if (!target) {
        drop_stranded(*move);
        continue;
      }
      if (target->exists) {
        // Held by a file that moves away in this listing: wait for it; held by anything else:
        // reconciliation settles it.
        const auto holder = by_source.find(move->to);
        if (holder != by_source.end() && !holder->second->settled) {
          waiting.push_back(move);
        } else {
          drop_stranded(*move);
        }
        continue;
      }
      if (!rename_below(run.root, move->from, move->to)) {
        drop_stranded(*move);
        continue;
      }
      const auto was = scanned_as.find(move->from);
      moved_paths.emplace_back(was == scanned_as.end() ? move->from : was->second, move->to);
      move->settled = true;
      progress = true;
      if (auto rows = move_file_rows(run.db, run.seen, run.records, move->id, move->to); !rows) {
        return rows;
      }
      // A finished item like a download would be: the page lists My files again on it.
      record_transfer(file_name_of(move->to));
    }
    if (!progress && !waiting.empty()) {
      // Every file left waits for another one: cycles. One steps aside to open each.
      FileMove& first = *waiting.front();
      const auto was = scanned_as.find(first.from);
      const std::string recorded = was == scanned_as.end() ? first.from : was->second;
      const std::string folder = parent_rel_path(first.from).value_or(std::string());
      const std::string name = scratch_name_for(file_name_of(recorded));
      const std::string aside = folder.empty() ? name : folder + "/" + name;
      if (auto stepped = rename_below(run.root, first.from, aside); !stepped) {
        drop_stranded(first);
        waiting.erase(waiting.begin());
      } else {
        if (was != scanned_as.end()) scanned_as.erase(was);
        scanned_as.emplace(aside, recorded);
        first.from = aside;
      }
    }
    pending = std::move(waiting);
  }
  // The scan as a fresh one would list it now.
  std::unordered_set<std::string> gone;
  for (const auto& [from, to] : moved_paths) gone.insert(from);
  for (const auto& [from, to] : moved_paths) gone.erase(to);
  std::unordered_set<std::string> listed;
  std::erase_if(run.scan.file_paths, [&](const std::string& p) { return gone.contains(p); });
  listed.insert(run.scan.file_paths.begin(), run.scan.file_paths.end());
  for (const auto& [from, to] : moved_paths) {
    if (listed.insert(to).second && !has_skipped_component(to)) run.scan.file_paths.push_back(to);
  }
  return {};
}

}  // namespace

Status move_file_rows(StateDb& db, SeenMap& seen, RecordMap& records, const std::string& id,
                      const std::string& to, std::int64_t placed_ms) {
  SyncRecord record = mark_placed(records.at(id), placed_ms);
  record.rel_path = to;
  if (auto stored = move_rows(db, {{id, to}}, {{id, record}}); !stored) return stored;
  if (auto it = seen.find(id); it != seen.end()) it->second = to;
  records[id] = std::move(record);
  return {};
}

Status remote_file_moves(RunContext& run) {
  return apply_remote_file_moves(run, index_nodes(run.nodes));
}

std::set<std::string> child_names(const std::vector<std::string>& paths, std::string_view folder) {
  std::set<std::string> names;
  for (const auto& path : paths) add_if_child(names, path, folder);
  return names;
}

Status rebase_seen_paths(StateDb& db, SeenMap& seen, RecordMap& records,
                         const std::string& old_rel, const std::string& new_rel,
                         std::int64_t placed_ms) {
  // All rows of the folder in one transaction, and the maps only once they are stored.
  SeenPaths seen_paths;
  for (const auto& [id, path] : seen) {
    if (is_at_or_below(path, old_rel)) seen_paths.emplace_back(id, rebased(path, old_rel, new_rel));
  }
  RecordRows moved_records;
  for (const auto& [id, record] : records) {
    if (!is_at_or_below(record.rel_path, old_rel)) continue;
    SyncRecord moved = mark_placed(record, placed_ms);
    moved.rel_path = rebased(record.rel_path, old_rel, new_rel);
    moved_records.emplace_back(id, std::move(moved));
  }
  if (auto stored = move_rows(db, seen_paths, moved_records); !stored) return stored;
  for (auto& [id, path] : seen_paths) seen[id] = std::move(path);
  for (auto& [id, record] : moved_records) records[id] = std::move(record);
  return {};
}

Status move_pass(RunContext& run) {
  const NodeIndex index = index_nodes(run.nodes);
  if (Status applied = apply_remote_folder_moves(run, index); !applied) return applied;
  return send_local_folder_moves(run, index);
}

Status send_waiting_folder_moves(RunContext& run) {
  if (run.waiting_folder_moves.empty()) return {};
  return send_waiting_moves(run, index_nodes(run.nodes), true);
}

Status local_move_pass(RunContext& run) {
  StateDb& db = run.db;
  const std::filesystem::path& sync_folder = run.root;
  RemotePathMap& paths = run.paths;
  ReversePathMap& ids_by_path = run.ids_by_path;
  SeenMap& seen = run.seen;
  RecordMap& records = run.records;
  const LocalScan& scan = run.scan;
  const NodeIndex index = index_nodes(run.nodes);

  // Recorded files whose local copy is gone. Sorted so that, of two records competing for one
  // new file, the same one wins every time.
  std::vector<std::string> vanished;
  {
    // What the scan found is there; only the rest needs a look at the disk. (Views into the
    // scan: this block ends before anything changes it.)
    const std::unordered_set<std::string_view> scanned_files(scan.file_paths.begin(),
                                                             scan.file_paths.end());
    for (const auto& [id, record] : records) {
      const auto node = index.find(id);
      if (node == index.end() || node->second->kind != kFileKind) continue;
      if (record.local_sha.empty()) continue;
      if (scanned_files.contains(record.rel_path)) continue;
      if (nothing_at(sync_folder, record.rel_path) == true) vanished.push_back(id);
    }
  }
  if (vanished.empty()) return {};  // nothing to look for: no new file needs hashing
  std::sort(vanished.begin(), vanished.end());

  // New local files by content, and which file each is (its identity, read before the
  // content): not at a path the service knows, and not a local-only copy that a record already
  // holds.
  std::unordered_set<std::string> recorded_paths;
  for (const auto& [id, record] : records) recorded_paths.insert(record.rel_path);
  std::unordered_map<std::string, std::vector<std::string>> new_files_by_sha;
  std::unordered_map<std::string, FileIdentity> new_file_identities;
  const auto unsettled = [&](const std::string& path) {
    return std::any_of(run.unsettled_moves.begin(), run.unsettled_moves.end(),
                       [&](const std::string& top) { return is_at_or_below(path, top); });
  };
  for (const auto& path : scan.file_paths) {
    if (ids_by_path.contains(path) || recorded_paths.contains(path) || unsettled(path)) continue;
    const auto state = local_state_below(sync_folder, path);
    // A file that cannot be read now is simply no candidate; the upload of new files reports
    // it if it is still there.
    auto sha = file_sha256(join_rel_path(sync_folder, path));
    if (!sha) continue;
    new_files_by_sha[*sha].push_back(path);
    if (state && state->exists && state->is_regular) {
      new_file_identities.emplace(path, state->identity());
    }
  }

  // Which file each vanished record had when it was last agreed, where the hash cache knows,
  // also by device and inode (which name a file as they name a folder).
  std::unordered_map<std::string, FileIdentity> vanished_files;
  std::unordered_map<FolderIdentity, std::vector<FileIdentity>, FolderIdentityHash>
      vanished_by_node;
  for (const auto& id : vanished) {
    if (const auto entry = lookup_file_hash(id)) {
      vanished_files.emplace(id, entry->identity);
      vanished_by_node[FolderIdentity{entry->identity.device, entry->identity.inode}].push_back(
          entry->identity);
    }
  }
  const auto identity_of = [&](const std::string& path) -> const FileIdentity* {
    const auto found = new_file_identities.find(path);
    return found == new_file_identities.end() ? nullptr : &found->second;
  };
  // Whether the new file at `path` is the very file a vanished record had. A new file that
  // only took the number a deleted one freed is not (a copy made right after a delete often
  // does), nor one that cannot be told from such a file: it stays a candidate by content.
  const auto a_vanished_file = [&](const std::string& path) {
    const FileIdentity* now = identity_of(path);
    if (now == nullptr) return false;
    const auto found = vanished_by_node.find(FolderIdentity{now->device, now->inode});
    if (found == vanished_by_node.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const FileIdentity& recorded) { return is_same_file(recorded, *now); });
  };

  // Sends the move of `id` to its candidate, one of the paths `listed` under its content, which
  // loses it; no single candidate (or one the cloud cannot take) holds the id. An error ends
  // the pass.
  const auto send_move = [&](const std::string& id, std::vector<std::string>& listed,
                             std::vector<std::string> candidates) -> Status {
    auto target = move_target(candidates, id, ids_by_path);
    if (!target) {
      run.held_ids.insert(id);
      return {};
    }
    const std::string& to = target->rel;
    const std::string& new_name = target->name;
    const std::optional<std::string>& parent_id = target->parent_id;
    // Changed in the cloud since the listing: not moved, nor taken as new; the next run
    // decides again.
    if (!run.may_send({id, false, parent_id}, new_name)) {
      run.held_ids.insert(id);
      std::erase(listed, to);
      run.unsettled_moves.insert(to);
      return {};
    }
    // Should the answer never come, the next run knows the move for this computer's own.
    Status sent;
    if (Status ok = send_noted(
            db, {SentChange::moved(id, records.at(id).rel_path, to, wall_clock_ms())},
            [&] { return renamed_to(run, id, new_name, parent_id); },
            [&]() -> Status {
              // The id's own entry goes, wherever the tree had it; the record's old path may by
              // now be another node's place in the tree.
              if (const auto tree = paths.find(id); tree != paths.end()) {
                const auto old = ids_by_path.find(tree->second);
                if (old != ids_by_path.end() && old->second == id) ids_by_path.erase(old);
              }
              paths[id] = to;
              ids_by_path[to] = id;
              run.moved_parents[id] = parent_id;
              return move_file_rows(db, seen, records, id, to, wall_clock_ms());
            },
            sent);
        !ok) {
      return ok;
    }
    std::erase(listed, to);
    after_move_request(run, sent, id, to, new_name);
    return {};
  };

  // First by the file itself: a new file with the recorded content that is the very file the
  // record had is its new place, however many other files share that content.
  std::vector<std::string> by_content;
  for (const auto& id : vanished) {
    const SyncRecord record = records.at(id);

    // Already at its place in the tree with the recorded content: the same move was made on
    // both sides, or the reply to an earlier rename request was lost.
    if (const auto tree = paths.find(id); tree != paths.end() && tree->second != record.rel_path) {
      const auto state = local_state_below(sync_folder, tree->second);
      if (state && state->exists && state->is_regular) {
        const auto sha = file_sha256(join_rel_path(sync_folder, tree->second));
        if (sha && *sha == record.local_sha) {
          if (auto moved = move_file_rows(db, seen, records, id, tree->second); !moved) {
            return moved;
          }
          continue;
        }
      }
    }

    const auto found = new_files_by_sha.find(record.local_sha);
    if (found == new_files_by_sha.end()) continue;
    const auto known = vanished_files.find(id);
    if (known == vanished_files.end()) {
      by_content.push_back(id);
      continue;
    }
    std::vector<std::string> same_file;
    for (const auto& path : found->second) {
      const FileIdentity* now = identity_of(path);
      if (!ids_by_path.contains(path) && now != nullptr && is_same_file(known->second, *now)) {
        same_file.push_back(path);
      }
    }
    if (same_file.empty()) {
      by_content.push_back(id);
      continue;
    }
    // Several names of one file (hard links) are held: which one it moved to is not known.
    if (Status sent = send_move(id, found->second, std::move(same_file)); !sent) return sent;
  }

  // Then by content alone, where the file itself says nothing: among new files with the
  // recorded content that are not the file of another vanished record. One such file is the
  // new place; several are held.
  for (const auto& id : by_content) {
    const SyncRecord& record = records.at(id);
    const auto found = new_files_by_sha.find(record.local_sha);
    if (found == new_files_by_sha.end()) continue;
    std::vector<std::string> candidates;
    for (const auto& path : found->second) {
      if (ids_by_path.contains(path)) continue;
      if (a_vanished_file(path)) continue;
      candidates.push_back(path);
    }
    if (candidates.empty()) continue;
    if (Status sent = send_move(id, found->second, std::move(candidates)); !sent) return sent;
  }
  return {};
}

}  // namespace vesperon
