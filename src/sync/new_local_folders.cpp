// The run's pass that makes in the cloud the folders made here, a level at a time.
#include "sync/run_passes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <memory>

#include "cloud/api.h"
#include "cloud/status.h"
#include "sync/depth_order.h"
#include "sync/reconcile.h"
#include "sync/run_errors.h"
#include "sync/run_flags.h"
#include "sync/safe_fs.h"
#include "sync/sent_notes.h"
#include "sync/transfer_pool.h"

namespace vesperon {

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

}  // namespace vesperon
