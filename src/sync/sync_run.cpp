#include "sync/sync_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/change_notice.h"
#include "sync/conflict_copies.h"
#include "sync/conflict_names.h"
#include "sync/content_hash.h"
#include "sync/damaged_state_db.h"
#include "sync/decide.h"
#include "sync/depth_order.h"
#include "sync/folder_state.h"
#include "sync/hash_cache.h"
#include "sync/local_scan.h"
#include "sync/move_passes.h"
#include "sync/new_uploads.h"
#include "sync/path_map.h"
#include "sync/reconcile.h"
#include "sync/revision_marker.h"
#include "sync/run_errors.h"
#include "sync/run_flags.h"
#include "sync/run_lock.h"
#include "sync/safe_fs.h"
#include "sync/sent_notes.h"
#include "sync/state_db.h"
#include "sync/transfer_pool.h"
#include "sync/transfers.h"
#include "sync/tree_index.h"

namespace vesperon {

namespace {


// An item replaced here by one of the other kind that the cloud will not let go or rename.
constexpr std::string_view kReplacedReadOnly =
    "This item is read only in the cloud, so it cannot be replaced there";

bool starts_with_hold(const std::string& id) { return id.rfind(kHoldIdPrefix, 0) == 0; }

bool at_or_below_any(const std::string& path, const PathSet& folders) {
  // Asked for every file of the tree, and the sets are nearly always empty.
  if (folders.empty()) return false;
  if (folders.count(path) != 0) return true;
  // A path may lie thousands of levels deep while few folders are held back: each lookup of an
  // ancestor hashes its whole path, so the cheaper of the two ways is taken.
  const auto levels = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  if (folders.size() <= levels) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return is_at_or_below(path, folder); });
  }
  std::string ancestor = path;
  for (auto slash = path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    ancestor.resize(slash);
    if (folders.count(ancestor) != 0) return true;
  }
  return false;
}


bool is_folder_below(const std::filesystem::path& root, const std::string& rel) {
  return open_folder_below(root, rel, false).ok();
}

// Removes the folder at `rel` only when it is empty; never follows a link.
bool remove_empty_folder_below(const std::filesystem::path& root, const std::string& rel) {
  auto parent = open_folder_below(root, parent_rel_path(rel).value_or(std::string()), false);
  if (!parent) return false;
  const std::string name = file_name_of(rel);
  return ::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// The content hash of the file at `rel` for remote `id`, found in `state`: the cached one while
// the file keeps its identity, else read afresh.
std::optional<std::string> current_hash(const std::filesystem::path& root, const std::string& id,
                                        const std::string& rel, const LocalState& state) {
  if (auto known = known_file_hash(id, state.identity())) return known;
  auto sha = file_sha256(join_rel_path(root, rel));
  if (!sha) return std::nullopt;
  return *sha;
}

// The local copy of an item deleted in the cloud, as decide_vanished sees it. A file's
// content is read only when the answer depends on it.
VanishedFacts vanished_facts(const std::filesystem::path& root, const RecordMap& records,
                             const std::string& id, const std::string& rel,
                             const LocalState& state) {
  VanishedFacts facts;
  if (!state.exists) return facts;
  if (!state.is_regular) {
    facts.local = is_folder_below(root, rel) ? LocalKind::folder : LocalKind::other;
    return facts;
  }
  facts.local = LocalKind::file;
  auto record = records.find(id);
  facts.recorded = record != records.end();
  facts.in_conflict = facts.recorded && record->second.base_sha == kConflictMarker;
  if (facts.recorded && !facts.in_conflict) {
    auto sha = current_hash(root, id, rel, state);
    facts.matches_record = sha && *sha == record->second.local_sha;
  }
  return facts;
}

// Carries out decide_vanished for an item deleted in the cloud. A file goes only while it is
// still the one that was hashed; a folder only when nothing is left in it. An item that cannot
// be looked at (in or behind a folder without access) is unknown, so nothing is decided: its
// rows stay, and a later run that can see it decides.
enum class Removal { none, removed, kept_folder, unknown };

Removal remove_vanished_item(const std::filesystem::path& root, const RecordMap& records,
                             const std::string& id, const std::string& rel) {
  auto state = local_state_below(root, rel);
  if (!state || (state->is_folder && !is_folder_below(root, rel))) return Removal::unknown;
  switch (decide_vanished(vanished_facts(root, records, id, rel, *state))) {
    case VanishedAction::forget:
    case VanishedAction::keep_here:
      return Removal::none;
    case VanishedAction::delete_here: {
      auto again = local_state_below(root, rel);
      if (!again || *again != *state) return Removal::none;
      return remove_below(root, rel) ? Removal::removed : Removal::none;
    }
    case VanishedAction::delete_folder_if_empty:
      return remove_empty_folder_below(root, rel) ? Removal::removed : Removal::kept_folder;
  }
  return Removal::none;
}

void reset_run_status(const std::string& folder_text) {
  try {
    with_run_status_lock([&](DesktopStatus& s) {
      s.signedIn = true;
      s.folder = folder_text;
      s.errors.clear();
      s.progress = 0;
    });
  } catch (...) {
    // Only an allocation failure gets here; the record is poisoned and later writes skip it.
  }
}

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
        tree((nodes = std::move(nodes_in)), moved_parents) {}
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
  Status forget_written_over();
  Status write_seen();
};

// Items deleted in the cloud are removed locally, deepest first.
Status Run::remote_deletions() {
  std::vector<std::pair<std::string, std::string>> vanished;
  for (const auto& [id, rel] : seen) {
    if (!tree.has(id) && !starts_with_hold(id)) vanished.emplace_back(id, rel);
  }
  sort_seen_by_depth_desc(vanished);
  // Their rows go together at the end: a run cut before that finds the items gone here too,
  // and only forgets them.
  std::vector<std::string> forgotten;
  for (const auto& [id, rel] : vanished) {
    set_deleting(file_name_of(rel));
    switch (remove_vanished_item(root, records, id, rel)) {
      case Removal::removed:
        CHANGE_COUNT.fetch_add(1);
        break;
      case Removal::kept_folder:
        kept_folders.push_back(rel);
        break;
      case Removal::none:
        break;
      case Removal::unknown:
        continue;
    }
    forgotten.push_back(id);
  }
  if (Status ok = forget_remote_ids(db, forgotten); !ok) return ok;
  for (const auto& id : forgotten) {
    records.erase(id);
    seen.erase(id);
  }
  return {};
}

// Each item the scan could not look into is one error line; the ids at or below it are left
// alone for the rest of the run. An item whose path is too long is one line too; the scan never
// entered it.
void Run::note_unreadable() {
  for (const auto& rel : scan.too_long) {
    std::string where = shortened_path(shown_local_name(rel));
    log.line(where, make_error(std::string(kPathTooLong)));
    too_long_lines.insert(std::move(where));
  }
  for (const auto& item : scan.unreadable) {
    log.line(shown_local_name(item.rel_path), make_error(item.error));
    unreadable_paths.insert(item.rel_path);
  }
  if (unreadable_paths.empty()) return;
  for (const auto& [id, rel] : seen) {
    if (at_or_below_any(rel, unreadable_paths)) unreadable_ids.insert(id);
  }
  for (const auto& [id, rel] : paths) {
    if (at_or_below_any(rel, unreadable_paths)) unreadable_ids.insert(id);
  }
}

std::vector<std::string> Run::ids_at_or_below(const std::string& id) const {
  return tree.ids_at_or_below_any(nodes, {id});
}

// Whether the tree's items below a folder were all agreed with this computer: each was seen
// here, and each file's record holds the hash the cloud has now.
bool Run::cloud_agreed_below(const std::string& folder_id) const {
  for (const auto& id : ids_at_or_below(folder_id)) {
    if (id == folder_id) continue;
    if (seen.count(id) == 0) return false;
    const RemoteNode* node = tree.find(id);
    if (node->kind == "folder") continue;
    auto record = records.find(id);
    if (node->kind != "file" || record == records.end() ||
        record->second.base_sha == kConflictMarker || !node->sha256 ||
        record->second.remote_sha != *node->sha256) {
      return false;
    }
  }
  return true;
}

// Items this computer replaced by one of the other kind: a file by a folder of its name, or a
// folder by a file; and a cloud item never synced here that meets a local one of the other kind
// under its name. Settled before the move and folder passes, so that the new local item goes
// up in this same run under the name the cloud's item frees.
Status Run::local_replacements() {
  // Read from the scan: a run that changes nothing looks at the disk no further.
  const std::unordered_set<std::string_view> local_folders(scan.folder_paths.begin(),
                                                           scan.folder_paths.end());
  const std::unordered_set<std::string_view> local_files(scan.file_paths.begin(),
                                                         scan.file_paths.end());
  struct Replaced {
    const RemoteNode* node;
    std::string rel;
    bool first_meeting;  // never synced here: the two only share a name
  };
  std::vector<Replaced> replaced;
  for (const auto& node : nodes) {
    auto mapped = paths.find(node.id);
    if (mapped == paths.end()) continue;
    const std::string& rel = mapped->second;
    bool first_meeting = false;
    if (node.kind == "file") {
      if (local_folders.count(rel) == 0) continue;
      // Renamed in the cloud meanwhile: no replacement of it.
      auto record = records.find(node.id);
      first_meeting = record == records.end();
      if (!first_meeting && record->second.rel_path != rel) continue;
    } else if (node.kind == "folder") {
      if (local_files.count(rel) == 0) continue;
      auto was = seen.find(node.id);
      first_meeting = was == seen.end();
      if (!first_meeting && was->second != rel) continue;
    } else {
      continue;
    }
    replaced.push_back(Replaced{&node, rel, first_meeting});
  }
  for (const auto& [node, rel, first_meeting] : replaced) {
    ReplacedFacts facts;
    facts.writable = node->writable;
    facts.first_meeting = first_meeting;
    if (!first_meeting && node->kind == "file") {
      const std::string remote_sha = node->sha256.value_or(std::string());
      const SyncRecord& record = records.at(node->id);
      facts.in_conflict = record.base_sha == kConflictMarker;
      facts.cloud_agreed = !remote_sha.empty() && record.remote_sha == remote_sha;
      if (facts.in_conflict) {
        facts.cloud_version_kept = cloud_version_kept(root, records, rel, remote_sha);
      }
    } else if (!first_meeting) {
      facts.cloud_agreed = cloud_agreed_below(node->id);
    }
    if (Status ok = settle_replaced(*node, rel, decide_replaced(facts)); !ok) return ok;
  }
  return {};
}

// Drops the ids' rows (in one transaction) and their entries in the reverse path map; their
// forward paths stay for the caller to drop or move.
Status Run::forget_and_unmap(const std::vector<std::string>& ids) {
  if (Status ok = forget_remote_ids(db, ids); !ok) return ok;
  for (const auto& id : ids) {
    records.erase(id);
    seen.erase(id);
    if (auto mapped = paths.find(id); mapped != paths.end()) {
      auto back = ids_by_path.find(mapped->second);
      if (back != ids_by_path.end() && back->second == id) ids_by_path.erase(back);
    }
  }
  return {};
}

// The id and everything below it left the cloud in this run: their rows and places go.
Status Run::drop_deleted(const std::string& id) {
  const std::vector<std::string> gone = ids_at_or_below(id);
  if (Status ok = forget_and_unmap(gone); !ok) return ok;
  for (const auto& each : gone) {
    deleted_ids.insert(each);
    paths.erase(each);
  }
  return {};
}

Status Run::settle_replaced(const RemoteNode& node, const std::string& rel,
                            ReplacedAction action) {
  const std::string name = file_name_of(rel);
  // Nothing more happens to either side of it in this run; the new local item waits too.
  const auto leave = [&] {
    unsettled_replaced.insert(node.id);
    if (node.kind == "file") blocked_folders.insert(rel);
  };
  switch (action) {
    case ReplacedAction::blocked:
      log.line(name, make_error(ErrorKind::read_only, std::string(kReplacedReadOnly)));
      leave();
      return {};
    case ReplacedAction::release_copies_and_delete_there:
      if (Status ok = release_kept_copies(db, records, rel); !ok) return ok;
      [[fallthrough]];
    case ReplacedAction::delete_there: {
      if (!may_send({node.id, true}, name)) {
        leave();
        return {};
      }
      set_deleting(name);
      Status deleted;
      if (Status ok = send_noted(
              db, {SentChange::deleted(node.id, rel, wall_clock_ms())},
              [&] { return remote_delete(client, token, node.id); },
              [&] {
                deleted_there(node.id);
                return drop_deleted(node.id);
              },
              deleted);
          !ok) {
        return ok;
      }
      if (!deleted) {
        log.line(name, deleted.failure());
        leave();
      }
      return {};
    }
    case ReplacedAction::keep_cloud_copy:
      break;
  }

  // The cloud's item keeps what this computer never agreed to: it moves aside to a copy name
  // free on both sides, and comes down there as a new item in this run.
  std::optional<std::string> copy;
  for (const auto& candidate : conflict_copy_candidates(rel)) {
    if (ids_by_path.count(candidate) != 0) continue;
    auto state = local_state_below(root, candidate);
    if (state && !state->exists) {
      copy = candidate;
      break;
    }
  }
  if (!copy) {
    log.line(name, make_error(std::string(kNoFreeCopyName)));
    leave();
    return {};
  }
  const std::string copy_name = file_name_of(*copy);
  if (!may_send({node.id, false, node.parentId}, name)) {
    leave();
    return {};
  }
  set_syncing(copy_name, 0);
  auto renamed = remote_rename(client, token, node.id, copy_name, node.parentId);
  if (!renamed) {
    // It may have moved all the same (a lost reply); the next run finds out.
    log.line(name, renamed.failure());
    leave();
    return {};
  }
  answered(*renamed);
  const std::vector<std::string> moved = ids_at_or_below(node.id);
  // Without rows, the items at their new place are new to this computer and come down.
  if (Status ok = forget_and_unmap(moved); !ok) return ok;
  for (const auto& id : moved) {
    auto mapped = paths.find(id);
    if (mapped == paths.end()) continue;
    mapped->second = *copy + mapped->second.substr(rel.size());
  }
  for (const auto& id : moved) {
    if (auto mapped = paths.find(id); mapped != paths.end()) ids_by_path[mapped->second] = id;
  }
  return {};
}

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

// A folder deleted in the cloud may have emptied once the move passes took a subfolder or the
// files the cloud moved out of it; it goes then rather than coming back as a new folder.
// Deepest first, as kept, so a parent emptied by its subfolder's removal goes too.
void Run::retry_kept_folders() {
  std::erase_if(kept_folders, [&](const std::string& rel) {
    if (!remove_empty_folder_below(root, rel)) return false;
    CHANGE_COUNT.fetch_add(1);
    auto& folders = scan.folder_paths;
    folders.erase(std::remove(folders.begin(), folders.end(), rel), folders.end());
    scan.folder_ids.erase(rel);
    return true;
  });
}

// Seen rows, other than the `written` ones, that claim the identity of a folder written now
// while the scan found no folder of that identity at their own place: the folder carrying it
// is not theirs (one whose move was held and which was then made anew where it stands, say).
// Kept, the claim would make every later run find that folder for them, and hold them for
// good; released, their folders are looked for by what they held.
std::vector<SeenEntry> Run::stale_claims(const std::vector<SeenEntry>& written) const {
  std::vector<SeenEntry> released;
  if (seen_folders.empty()) return released;
  std::unordered_map<FolderIdentity, const SeenEntry*, FolderIdentityHash> by_identity;
  std::unordered_set<std::string_view> written_ids;
  for (const SeenEntry& entry : written) {
    written_ids.insert(entry.remote_id);
    if (entry.folder) by_identity.emplace(*entry.folder, &entry);
  }
  if (by_identity.empty()) return released;
  for (const auto& [id, identity] : seen_folders) {
    if (written_ids.count(id) != 0 || by_identity.count(identity) == 0) continue;
    const auto place = seen.find(id);
    if (place == seen.end()) continue;
    // Two places of one folder (a bind mount): each row's claim holds.
    if (const auto scanned = scan.folder_ids.find(place->second);
        scanned != scan.folder_ids.end() && scanned->second == identity) {
      continue;
    }
    released.push_back(SeenEntry{id, place->second, "folder"});
  }
  return released;
}

// Folders deleted in the cloud, kept here, that hold nothing but files the cloud moved out of
// them (and such folders): the cloud's file moves may leave them empty yet.
PathSet Run::kept_folders_emptying() const {
  PathSet emptying;
  if (kept_folders.empty()) return emptying;
  std::unordered_map<std::string_view, const std::string*> recorded_at;
  for (const auto& [id, record] : records) recorded_at.emplace(record.rel_path, &id);
  const PathSet kept(kept_folders.begin(), kept_folders.end());
  for (const auto& rel : kept_folders) {
    bool leaves = false;
    bool stays = false;
    for (const auto& file : scan.file_paths) {
      if (!is_at_or_below(file, rel)) continue;
      const auto id = recorded_at.find(file);
      const auto cloud = id == recorded_at.end() ? paths.end() : paths.find(*id->second);
      if (cloud == paths.end() || is_at_or_below(cloud->second, rel)) {
        stays = true;
        break;
      }
      leaves = true;
    }
    for (const auto& folder : scan.folder_paths) {
      if (stays) break;
      stays = is_at_or_below(folder, rel) && kept.count(folder) == 0;
    }
    if (leaves && !stays) emptying.insert(rel);
  }
  return emptying;
}

// Folders made locally are created in the cloud, shallowest first. Not the new place of a folder
// whose move waits for its parent (it goes there as a move), nor, unless `with_kept`, a folder
// deleted in the cloud that holds nothing here but what the cloud moved out of it: once that
// has left, it stays deleted.
Status Run::new_local_folders(bool with_kept) {
  std::vector<std::string> folders = scan.folder_paths;
  sort_paths_by_depth(folders);
  const auto pending = static_cast<std::uint32_t>(scan.folder_paths.size());
  // Folders of one depth never hold one another, so their requests travel side by side; each
  // answer is handled in the sorted order, as one request after another would be.
  struct NewFolder {
    std::string rel;
    std::string name;
    std::optional<std::string> parent_id;
    std::optional<FolderIdentity> identity;  // as the scan found it
    std::optional<Result<RemoteNode>> made;  // written by the worker that sends it
    std::size_t ticket = 0;
    bool travels = false;
  };
  // Before the pool, so that the pool ends first: its workers may still write into one.
  std::vector<std::unique_ptr<NewFolder>> level;
  TransferPool pool(client.settings(), kUploadWorkers);
  // The level's folders are noted, in one commit, before any of their requests leaves: should
  // an answer never come, the next run knows the folder for the one made here.
  std::vector<std::int64_t> level_notes;
  const auto send_level = [&]() -> Status {
    std::vector<SentChange> notes;
    const std::int64_t now = wall_clock_ms();
    for (const auto& folder : level) {
      notes.push_back(SentChange::made(folder->rel, folder->identity, now));
    }
    auto noted = store_sent_changes(db, notes);
    if (!noted) return std::move(noted).take_error();
    level_notes = std::move(*noted);
    for (const auto& folder : level) {
      NewFolder* queued = folder.get();
      if (pool.start()) {
        queued->travels = true;
        queued->ticket = pool.add([this, queued](HttpClient& worker) {
          queued->made.emplace(remote_mkdir(worker, token, queued->parent_id, queued->name));
        });
      } else {
        queued->made.emplace(remote_mkdir(client, token, queued->parent_id, queued->name));
      }
    }
    return {};
  };
  const auto handle_level = [&]() -> Status {
    if (Status sent = send_level(); !sent) return sent;
    // The notes of folders whose answer is in: the made ones, and those refused.
    std::vector<std::int64_t> answered;
    for (std::size_t i = 0; i < level.size(); ++i) {
      NewFolder* folder = level[i].get();
      if (folder->travels) pool.wait(folder->ticket);
      const Result<RemoteNode>& made = *folder->made;
      Status ok = made ? check_remote_id(made->id) : Status(made.failure());
      if (made || made.kind() == ErrorKind::read_only) answered.push_back(level_notes[i]);
      if (!ok) {
        // A read-only parent, say: the folder waits here with what lies below it.
        log.line(folder->rel, ok.failure());
        blocked_folders.insert(folder->rel);
        continue;
      }
      ids_by_path[folder->rel] = made->id;
      made_there(*made);
      // Its seen row at once, with the identity the scan found: a run cut short still leaves
      // the folder known here, so a rename made here before the next run is sent as one.
      SeenEntry row{made->id, folder->rel, "folder"};
      row.folder = folder->identity;
      std::vector<SeenEntry> rows = stale_claims({row});
      rows.push_back(row);
      if (Status stored = upsert_seen_entries(db, rows); !stored) return stored;
      for (const SeenEntry& written : rows) {
        seen[written.remote_id] = written.rel_path;
        if (written.folder) {
          seen_folders[written.remote_id] = *written.folder;
        } else {
          seen_folders.erase(written.remote_id);
        }
      }
      record_transfer(folder->name);
    }
    level.clear();
    return drop_sent_changes(db, answered);
  };
  const auto depth_of = [](const std::string& rel) {
    return std::count(rel.begin(), rel.end(), '/');
  };
  PathSet waiting;
  for (const auto& [id, to] : waiting_folder_moves) waiting.insert(to);
  if (!with_kept) waiting.merge(kept_folders_emptying());
  std::unordered_set<std::string> live_seen_paths;
  for (const auto& [id, rel] : seen) {
    const RemoteNode* node = tree.find(id);
    if (node != nullptr && node->kind == "folder" && deleted_ids.count(id) == 0) {
      live_seen_paths.insert(rel);
    }
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& rel = folders[i];
    if (!level.empty() && depth_of(level.back()->rel) != depth_of(rel)) {
      if (Status ok = handle_level(); !ok) return ok;
    }
    if (ids_by_path.count(rel) != 0) continue;
    // A cloud folder's own place here, though the tree has it elsewhere (its move either way not
    // settled in this run): not a new folder.
    if (live_seen_paths.count(rel) != 0) continue;
    if (at_or_below_any(rel, protected_paths) || at_or_below_any(rel, blocked_folders) ||
        at_or_below_any(rel, unsettled_moves) || at_or_below_any(rel, unreadable_paths) ||
        at_or_below_any(rel, waiting)) {
      continue;
    }
    if (!is_folder_below(root, rel)) continue;  // gone since the scan
    const std::string name = file_name_of(rel);
    if (Status usable = check_cloud_name(name); !usable) {
      log.line(shown_local_name(rel), usable.failure());
      blocked_folders.insert(rel);
      continue;
    }
    std::optional<std::string> parent_id;
    if (auto parent = parent_rel_path(rel)) {
      parent_id = remote_id_for_path(ids_by_path, *parent);
      if (!parent_id) {
        // Its parent was not made (gone meanwhile); it waits for a later run.
        log.line(shown_local_name(name), make_error(std::string(kFolderNotAvailable)));
        blocked_folders.insert(rel);
        continue;
      }
    }
    set_syncing(name, pending);
    auto folder = std::make_unique<NewFolder>();
    folder->rel = rel;
    folder->name = name;
    folder->parent_id = std::move(parent_id);
    if (auto scanned = scan.folder_ids.find(rel); scanned != scan.folder_ids.end()) {
      folder->identity = scanned->second;
    }
    level.push_back(std::move(folder));
  }
  return handle_level();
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
    // A read-only refusal brings the item back; any other failure is tried again next run.
    if (!deleted && deleted.kind() != ErrorKind::read_only) {
      log.line(name, deleted.failure());
      retry_deletion.insert(id);
    }
  }
  return {};
}

// The cloud's folders are made locally, and shared folders marked.
Status Run::local_folders() {
  std::vector<std::pair<std::string, std::string>> folders;
  for (const auto& node : nodes) {
    if (node.kind != "folder" || deleted_ids.count(node.id) != 0 || left_alone(node.id)) continue;
    if (auto mapped = paths.find(node.id); mapped != paths.end()) {
      folders.emplace_back(mapped->second, node.id);
    }
  }
  sort_folder_paths_by_depth(folders);
  for (const auto& [rel, id] : folders) {
    // A link or a file in the way is this folder's problem, not the whole run's: the files
    // below it report the same error one by one.
    if (Status ok = make_folders_below(root, rel); !ok) log.line(rel, ok.failure());
  }
  for (const auto& node : nodes) {
    if (node.kind != "folder" || !node.shared || deleted_ids.count(node.id) != 0 ||
        left_alone(node.id)) {
      continue;
    }
    if (auto mapped = paths.find(node.id); mapped != paths.end()) {
      mark_shared_folder(join_rel_path(root, mapped->second));
    }
  }
  return {};
}

void Run::reconcile_files(std::uint32_t total, std::uint32_t& left) {
  const RemoteLookup lookup = [this](const std::string& rel) { return remote_at(rel); };
  DeferredDownloads deferred(client.settings(), kDownloadWorkers);
  const FileFailure failed = [this](const RemoteNode& node, const Status& error) {
    const auto mapped = paths.find(node.id);
    log.line(mapped != paths.end() ? mapped->second : node.name, error.failure());
  };
  const auto settle = [&] {
    settle_downloads(client, token, db, root, records, deferred, lookup, failed);
  };
  // Nodes come folder by folder, so the folder of the last file is mostly the next one's too.
  LocalStateReader reader(root);
  for (const auto& node : nodes) {
    // A quit: the downloads under way (cut, or done) are settled, the other files wait.
    if (QUIT_REQUESTED.load()) break;
    if (node.kind != "file" || deleted_ids.count(node.id) != 0) continue;
    left = left > 0 ? left - 1 : 0;
    set_progress(total - left, total);
    auto mapped = paths.find(node.id);
    if (mapped == paths.end()) continue;
    if (left_alone(node.id)) continue;
    Status ok = reconcile_file(client, token, db, root, records, node, mapped->second, left,
                               lookup, &deferred, &reader, this);
    // Changed in the cloud since the listing: the next run settles it, with no line.
    if (!ok && ok.kind() != ErrorKind::changed_since_listed) log.line(mapped->second, ok.failure());
    if (deferred.batch.full()) settle();
  }
  settle();
}

// Nothing goes up as new at or below a place held for an item the cloud knows, a folder the run
// did not make in the cloud, a failed move's new place or what the scan could not look into.
bool Run::kept_from_upload(const std::string& rel) const {
  return at_or_below_any(rel, protected_paths) || at_or_below_any(rel, blocked_folders) ||
         at_or_below_any(rel, unsettled_moves) || at_or_below_any(rel, unreadable_paths);
}

// Files this run replaced or moved that another device wrote over, or deleted, in the same
// instant: what this computer agreed on for them is forgotten, so the next run meets the local
// file and whatever the cloud holds as a first sync would, and keeps both. A last look that
// fails tells nothing; the rows stay.
Status Run::forget_written_over() {
  auto over = look.written_over([this] { return list_again(); });
  if (!over) {
    log.note(over.failure());
    return {};
  }
  return forget_and_unmap(*over);
}

// Whether the folder at `rel` still has the identity the seen row of `id` recorded, as the
// scan found it: the row then needs no rewrite.
bool Run::folder_identity_unchanged(const std::string& id, const std::string& rel) const {
  const auto recorded = seen_folders.find(id);
  const auto scanned = scan.folder_ids.find(rel);
  return recorded != seen_folders.end() && scanned != scan.folder_ids.end() &&
         recorded->second == scanned->second;
}

// A seen row says "this item was present here": it is written only for a node whose local item
// exists after the run (a file also needs its record, that is a completed transfer or
// agreement), and for the items this run made in the cloud from local ones. A node never
// created here (its download failed, a kind that is neither file nor folder) gets none and so
// can never count as deleted locally; a row of an earlier run whose item is missing now stays
// as it was, so a later run still sees that deletion. A folder's row also keeps its local
// folder's identity, for finding the folder again after a rename here. A row that already says
// the same path (and, for a folder, the identity the scan found) is left alone: rewriting it
// would change nothing, and a no-op run then neither looks at the disk nor writes.
Status Run::write_seen() {
  struct Candidate {
    std::string parent;
    std::string name;
    const std::string* id;
    const std::string* rel;
    const std::string* kind;
    bool same_path;
  };
  std::vector<Candidate> candidates;
  const auto add = [&](const std::string& id, const std::string& rel, const std::string& kind,
                       bool same_path) {
    candidates.push_back(
        {parent_rel_path(rel).value_or(std::string()), file_name_of(rel), &id, &rel, &kind,
         same_path});
  };
  for (const auto& node : nodes) {
    if (deleted_ids.count(node.id) != 0 || unknown_here(node.id)) continue;
    if (node.kind != "file" && node.kind != "folder") continue;
    if (node.kind == "file" && records.count(node.id) == 0) continue;
    auto mapped = paths.find(node.id);
    if (mapped == paths.end()) continue;
    const std::string& rel = mapped->second;
    const auto row = seen.find(node.id);
    const bool same_path = row != seen.end() && row->second == rel;
    if (same_path && (node.kind == "file" || folder_identity_unchanged(node.id, rel))) continue;
    add(node.id, rel, node.kind, same_path);
  }
  for (const auto& made : created) add(made.remote_id, made.rel_path, made.kind, false);
  // One open per folder rather than a walk from the root per item.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.parent < b.parent; });
  std::vector<SeenEntry> entries;
  std::optional<std::string> open_parent;
  Result<DirFd> folder = DirFd();
  for (const Candidate& c : candidates) {
    if (open_parent != c.parent) {
      folder = open_folder_below(root, c.parent, false);
      open_parent = c.parent;
    }
    if (!folder) continue;
    auto state = local_state_in(*folder, c.name);
    if (!state || !state->exists) continue;
    if (*c.kind == "file") {
      if (state->is_regular) entries.push_back(SeenEntry{*c.id, *c.rel, *c.kind});
      continue;
    }
    if (!state->is_folder) continue;
    const FolderIdentity identity{state->device, state->inode};
    // A folder the scan does not list (made in this run, or of a name it skips) may still
    // have the recorded identity.
    if (const auto recorded = seen_folders.find(*c.id);
        c.same_path && recorded != seen_folders.end() && recorded->second == identity) {
      continue;
    }
    entries.push_back(SeenEntry{*c.id, *c.rel, *c.kind, identity});
  }
  std::vector<SeenEntry> released = stale_claims(entries);
  entries.insert(entries.end(), std::make_move_iterator(released.begin()),
                 std::make_move_iterator(released.end()));
  return upsert_seen_entries(db, entries);
}

// The rows of "sync.db" a run starts from.
struct StoredState {
  Result<StateDb> db = make_error(std::string());
  Status loaded;
  SeenMap seen;
  FolderIdentities seen_folders;
  RecordMap records;
  std::optional<FileHashRows> hashes;
  // Where a damaged file was set aside before this new one was made.
  std::optional<std::filesystem::path> kept_damaged;
};

StoredState read_stored_state(bool with_hashes) {
  StoredState out;
  out.db = open_state_db();
  if (!out.db) return out;
  StateDb& db = *out.db;
  // A fault that a later write would meet halfway through the run shows here, before anything
  // is done; it is read while the tree listing travels.
  if (Status sound = check_state_db(db); !sound) {
    out.loaded = std::move(sound);
    return out;
  }
  // Notes too old for their request to land still, whether or not this run reaches the
  // service.
  if (Status dropped = drop_stale_notes(db, wall_clock_ms()); !dropped) {
    out.loaded = std::move(dropped);
    return out;
  }
  auto seen = load_seen(db);
  if (!seen) {
    out.loaded = std::move(seen).take_error();
    return out;
  }
  out.seen = std::move(*seen);
  auto seen_folders = load_seen_folder_ids(db);
  if (!seen_folders) {
    out.loaded = std::move(seen_folders).take_error();
    return out;
  }
  out.seen_folders = std::move(*seen_folders);
  auto records = load_records(db);
  if (!records) {
    out.loaded = std::move(records).take_error();
    return out;
  }
  out.records = std::move(*records);
  if (with_hashes) {
    auto hashes = load_file_hashes(db);
    if (!hashes) {
      out.loaded = std::move(hashes).take_error();
      return out;
    }
    out.hashes = std::move(*hashes);
  }
  return out;
}

bool found_damaged(const StoredState& state) {
  if (!state.db) return state.db.kind() == ErrorKind::damaged_database;
  return !state.loaded && state.loaded.kind() == ErrorKind::damaged_database;
}

// A file that SQLite finds damaged cannot be mended, and every run would stop on it: it is set
// aside and the run starts from a new, empty one, a first sync that matches both sides by
// content. The hash cache's entries were agreements of the lost records, so they go too.
StoredState load_stored_state(bool with_hashes) {
  StoredState first = read_stored_state(with_hashes);
  if (!found_damaged(first)) return first;
  first.db = make_error(std::string());  // closed before the file moves
  auto kept = set_aside_damaged_state_db();
  if (!kept) {
    first.db = std::move(kept).take_error();
    return first;
  }
  FILE_HASH_CACHE.clear();
  StoredState fresh = read_stored_state(FILE_HASH_CACHE.needs_load());
  fresh.kept_damaged = std::move(*kept);
  return fresh;
}

// Shows that the state was rebuilt from the moment it was until the run is over, whichever way
// it ends: the end of a run the user asked for writes the notice too, so it is written again.
class RebuiltNotice {
 public:
  explicit RebuiltNotice(const std::optional<std::filesystem::path>& kept)
      : text_(kept ? rebuilt_state_notice(*kept) : std::string()) {
    show();
  }
  RebuiltNotice(const RebuiltNotice&) = delete;
  RebuiltNotice& operator=(const RebuiltNotice&) = delete;
  ~RebuiltNotice() { show(); }

 private:
  void show() noexcept {
    if (text_.empty()) return;
    try {
      with_run_status_lock([&](DesktopStatus& status) { status.notice = text_; });
    } catch (...) {
      // Only an allocation failure gets here; the notice is not worth a crash.
    }
  }
  std::string text_;
};

// A quit ends the run at the next point where what it did is written down: the records of
// finished transfers are stored already (each as its transfer was acknowledged), the file
// hashes are stored now, and the status shows the run over without counting the folder in sync
// (nor remembering the revision, so the next start syncs).
Status end_stopped_run(StateDb* db, bool user_asked) {
  if (db != nullptr) {
    if (Status ok = store_file_hashes(*db, FILE_HASH_CACHE.take_changes()); !ok) return ok;
  }
  finish_stopped_sync_status(user_asked);
  set_folder_status("plain");
  return {};
}

Status run_sync(const ClientLimits& limits);

}  // namespace

Status sync_once(const ClientLimits& limits) {
  Status done = run_sync(limits);
  // Damage met halfway through (at a write) is found by the check of the next run, which sets
  // the file aside: that run comes at once rather than at the next change.
  if (!done && done.kind() == ErrorKind::damaged_database) FOLLOW_UP_WANTED.exchange(true);
  return done;
}

namespace {

Status run_sync(const ClientLimits& limits) {
  install_run_flags_hooks();
  if (QUIT_REQUESTED.load()) return {};
  // One run per application folder, across processes, until this function returns. Taken
  // before the run flags, so a run that cannot start leaves them for the next one.
  auto app = app_folder();
  if (!app) return std::move(app).take_error();
  auto run_lock = take_run_lock(*app);
  if (!run_lock) return std::move(run_lock).take_error();
  const bool user_asked = USER_SYNC_REQUESTED.exchange(false);
  CHANGE_COUNT.exchange(0);
  FOLLOW_UP_WANTED.exchange(false);

  auto token = read_device_token();
  if (!token) return make_error(std::string(kSignInRequired));
  // From here the run writes to the status only while its token is still stored.
  const RunAccount account(*token);
  auto root = ensure_sync_folder();
  if (!root) return std::move(root).take_error();
  auto folder_text = sync_folder_string();
  reset_run_status(folder_text ? *folder_text : root->string());

  HttpSettings http = limits.http;
  http.cancel = &QUIT_REQUESTED;  // a quit cuts every transfer of the run
  HttpClient client = api_client(std::move(http));
  // What earlier runs stored is read while the tree listing travels; nothing else touches
  // "sync.db" until both are in.
  std::future<StoredState> stored =
      std::async(std::launch::async, load_stored_state, FILE_HASH_CACHE.needs_load());
  auto tree = fetch_tree(client, *token, kTreeListingTimeout, limits.tree_reply_bytes);
  StoredState state = stored.get();
  const RebuiltNotice rebuilt(state.kept_damaged);
  if (QUIT_REQUESTED.load()) return end_stopped_run(nullptr, user_asked);
  if (!tree) return std::move(tree).take_error();
  const std::string revision = tree->revision;
  const std::vector<ShareNotice> notices = tree->notices;
  if (!state.db) return std::move(state.db).take_error();
  if (!state.loaded) return state.loaded;
  if (Status ok = upsert_profile(tree->user); !ok) return ok;
  apply_tree_to_status(tree->user, tree->devices, tree->space, tree->group);

  Run run(*token, *root, std::move(client), std::move(*state.db), std::move(tree->nodes));
  run.tree_reply_bytes = limits.tree_reply_bytes;
  MappedTree mapped = map_remote_paths(run.nodes, max_rel_path_bytes(run.root));
  run.paths = std::move(mapped.paths);
  run.refused = std::move(mapped.refused);
  run.ids_by_path = reverse_path_map(run.paths);
  run.seen = std::move(state.seen);
  run.seen_folders = std::move(state.seen_folders);
  run.records = std::move(state.records);
  if (state.hashes) FILE_HASH_CACHE.load(std::move(*state.hashes));
  for (const auto& node : run.nodes) {
    if (run.paths.count(node.id) != 0) continue;
    if (auto was = run.seen.find(node.id); was != run.seen.end()) {
      run.protected_paths.insert(was->second);
    }
  }

  // A quit met before the transfers leaves the seen table as the last whole run wrote it.
  const auto quit = [&] { return QUIT_REQUESTED.load(); };
  if (Status ok = settle_sent_changes(run, run.tree); !ok) return ok;
  if (Status ok = settle_sent_contents(run, run.tree, run.unsettled_new_files); !ok) return ok;
  if (Status ok = run.remote_deletions(); !ok) return ok;
  if (quit()) return end_stopped_run(&run.db, user_asked);
  run.scan.clear_leftover_partials = true;  // the run lock is held
  if (Status ok = scan_local_folder(run.root, run.scan); !ok) return ok;
  run.note_unreadable();
  if (Status ok = run.local_replacements(); !ok) return ok;
  if (quit()) return end_stopped_run(&run.db, user_asked);

  if (Status ok = move_pass(run); !ok) return ok;
  run.retry_kept_folders();
  if (quit()) return end_stopped_run(&run.db, user_asked);

  if (Status ok = run.new_local_folders(false); !ok) return ok;
  if (!run.waiting_folder_moves.empty()) {
    // Folders moved into folders just made go now, and then what is new inside them.
    if (Status ok = send_waiting_folder_moves(run); !ok) return ok;
    if (Status ok = run.new_local_folders(false); !ok) return ok;
  }
  if (quit()) return end_stopped_run(&run.db, user_asked);

  if (Status ok = local_move_pass(run); !ok) return ok;
  if (Status ok = remote_file_moves(run); !ok) return ok;
  if (!run.kept_folders.empty()) {
    // A folder deleted in the cloud that holds something yet comes back with it.
    run.retry_kept_folders();
    if (Status ok = run.new_local_folders(true); !ok) return ok;
  }
  if (quit()) return end_stopped_run(&run.db, user_asked);

  for (const auto& refusal : run.refused) {
    // A path too long on both sides is one line.
    if (refusal.message == kPathTooLong && run.too_long_lines.count(refusal.name) != 0) continue;
    push_status_error(refusal.name, refusal.message);
  }

  if (Status ok = run.local_deletions(); !ok) return ok;
  if (Status ok = run.local_folders(); !ok) return ok;
  if (quit()) return end_stopped_run(&run.db, user_asked);

  if (Status ok = release_changed_copies(run.db, run.records, run.root); !ok) return ok;

  std::uint32_t file_nodes = 0;
  for (const auto& node : run.nodes) {
    if (node.kind == "file" && run.deleted_ids.count(node.id) == 0) ++file_nodes;
  }
  const auto total = static_cast<std::uint32_t>(file_nodes + run.scan.file_paths.size());
  std::uint32_t left = total;
  run.reconcile_files(total, left);
  bool stopped = false;
  const NewFileRules rules{[&run](const std::string& rel) { return run.kept_from_upload(rel); },
                           run.unsettled_new_files, run.created};
  if (Status ok = new_local_files(run, rules, total, left, stopped); !ok) return ok;
  if (Status ok = run.forget_written_over(); !ok) return ok;
  if (Status ok = run.write_seen(); !ok) return ok;
  if (Status ok = store_file_hashes(run.db, FILE_HASH_CACHE.take_changes()); !ok) return ok;
  // What the run held back (a rename among files of one content, say) is settled by the next
  // one, which then finds the held files in the cloud under their new names.
  if (!run.held_ids.empty()) FOLLOW_UP_WANTED.exchange(true);
  // Items another device changed while this run was under way are decided by the next one,
  // against what the cloud then holds.
  if (run.look.found_changes()) FOLLOW_UP_WANTED.exchange(true);
  // Cut short by a quit during the transfers, which then count as failed ones: what it did is
  // recorded, seen rows included, but it did not bring the folder in sync.
  if (stopped || quit()) return end_stopped_run(nullptr, user_asked);

  const DesktopStatus finished = status_snapshot();
  const std::size_t error_count = finished.errors.size();
  const bool offline = run.log.offline();
  // Signed out meanwhile: the folder state, the revision and the notices are no longer this
  // run's to set.
  if (!finish_sync_status(offline, error_count, user_asked)) return {};
  set_folder_status(offline || error_count != 0 ? "plain" : "synced");
  if (!offline) {
    // A new revision may change what My files lists without any item moving here.
    const std::string last = last_remote_marker();
    if (!last.empty() && last != revision) count_status_change();
    set_remote_marker(revision);
    show_change_notice(notices);
  }
  return {};
}

}  // namespace

}  // namespace vesperon
