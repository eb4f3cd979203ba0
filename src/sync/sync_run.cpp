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
#include "sync/run_passes.h"
#include "sync/safe_fs.h"
#include "sync/sent_notes.h"
#include "sync/state_db.h"
#include "sync/stored_state.h"
#include "sync/transfer_pool.h"
#include "sync/transfers.h"
#include "sync/tree_index.h"
#include "sync/unconfirmed.h"

namespace vesperon {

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

namespace {

// An item replaced here by one of the other kind that the cloud will not let go or rename.
constexpr std::string_view kReplacedReadOnly =
    "This item is read only in the cloud, so it cannot be replaced there";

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

}  // namespace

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
  DeferredReplacements replacements(client.settings(), kReplacementWorkers);
  const auto replaced = [&](bool wait) {
    settle_replacements(client, db, root, records, replacements, lookup, *this, failed, wait);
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
                               lookup, &deferred, &reader, this, &replacements);
    // Changed in the cloud since the listing: the next run settles it, with no line.
    if (!ok && ok.kind() != ErrorKind::changed_since_listed) log.line(mapped->second, ok.failure());
    if (deferred.batch.full()) settle();
    replaced(false);
    while (replacements.travelling.size() >= replacements.workers) replaced(true);
  }
  settle();
  while (!replacements.travelling.empty() || !replacements.unnoted.empty()) replaced(true);
}

// Nothing goes up as new at or below a place held for an item the cloud knows, a folder the run
// did not make in the cloud, a failed move's new place or what the scan could not look into.
bool Run::kept_from_upload(const std::string& rel) const {
  return at_or_below_any(rel, protected_paths) || at_or_below_any(rel, blocked_folders) ||
         at_or_below_any(rel, unsettled_moves) || at_or_below_any(rel, unreadable_paths);
}

Status Run::judge_listed_writes() {
  if (!any_unconfirmed(records)) return {};
  const UnconfirmedVerdict verdict = judge_unconfirmed(
      records, [this](const std::string& id) { return tree.find(id); }, listed_ms, look_timing());
  if (Status ok = store_confirmed(db, records, verdict.confirmed); !ok) return ok;
  // Only the rows go: the cloud's item, where there is one, keeps its place in the tree and
  // meets the local file as a first sync would.
  if (Status ok = forget_remote_ids(db, verdict.taken); !ok) return ok;
  for (const auto& id : verdict.taken) {
    records.erase(id);
    seen.erase(id);
  }
  return {};
}

Status Run::confirm_writes() {
  if (!look.wrote() || !any_unconfirmed(records)) return {};
  if (!look.confirm_wait()) return {};
  // The wait was long enough by the clock that never steps back; the wall clock of the marks
  // may read a millisecond short of it.
  const LookTiming timing = look_timing();
  std::int64_t asked = wall_clock_ms();
  for (const auto& [id, record] : records) {
    if (record.unconfirmed != Unconfirmed::no && record.unconfirmed_ms >= listed_ms) {
      asked = std::max(asked, record.unconfirmed_ms + timing.settle_ms());
    }
  }
  // Only the nodes of the writes awaiting confirmation are kept from the look.
  std::unordered_map<std::string, RemoteNode> written;
  for (const auto& [id, record] : records) {
    if (record.unconfirmed != Unconfirmed::no) written.emplace(id, RemoteNode());
  }
  const Status listed = list_again([&written](RemoteNode&& node) {
    const auto slot = written.find(node.id);
    // What the judging reads of it, and no more.
    if (slot == written.end() || !slot->second.id.empty()) return;
    slot->second.id = std::move(node.id);
    slot->second.kind = std::move(node.kind);
    slot->second.sha256 = std::move(node.sha256);
  });
  if (!listed) {
    // Each write it was to confirm is not known to be in sync, until the next run knows.
    std::vector<const std::string*> waiting;
    for (const auto& [id, record] : records) {
      if (record.unconfirmed != Unconfirmed::no) waiting.push_back(&record.rel_path);
    }
    std::sort(waiting.begin(), waiting.end(), [](auto a, auto b) { return *a < *b; });
    for (const std::string* rel : waiting) log.line(*rel, listed.failure());
    return {};
  }
  const UnconfirmedVerdict verdict = judge_unconfirmed(
      records,
      [&](const std::string& id) -> const RemoteNode* {
        const auto found = written.find(id);
        return found == written.end() || found->second.id.empty() ? nullptr : &found->second;
      },
      asked, timing);
  if (Status ok = store_confirmed(db, records, verdict.confirmed); !ok) return ok;
  // Written over or deleted in that instant: the next run keeps both versions.
  if (!verdict.taken.empty()) FOLLOW_UP_WANTED.exchange(true);
  return forget_and_unmap(verdict.taken);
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

namespace {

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
  const std::int64_t listed_ms = wall_clock_ms();
  const std::int64_t listing_asked = look_clock_ms();
  auto tree = fetch_tree(client, *token, kTreeListingTimeout, limits.tree_reply_bytes);
  const std::int64_t listing_answered = look_clock_ms();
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
  run.listed_ms = listed_ms;
  run.look.listing_taken(listing_asked, listing_answered);
  run.list_looks_ahead();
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
  if (Status ok = run.judge_listed_writes(); !ok) return ok;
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
  if (Status ok = run.confirm_writes(); !ok) return ok;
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