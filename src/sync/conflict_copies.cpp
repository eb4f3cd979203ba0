#include "sync/conflict_copies.h"

#include <algorithm>
#include <optional>

#include "sync/conflict_names.h"
#include "sync/content_hash.h"
#include "sync/decide.h"
#include "sync/hash_cache.h"
#include "sync/path_map.h"
#include "sync/reconcile.h"
#include "sync/safe_fs.h"
#include "sync/transfers.h"

namespace vesperon {

namespace {

std::string sibling_path(const std::optional<std::string>& folder, std::string_view name) {
  if (!folder) return std::string(name);
  return *folder + "/" + std::string(name);
}

Status store_record(StateDb& db, RecordMap& records, const std::string& id, SyncRecord record) {
  if (Status ok = upsert_record(db, id, record); !ok) return ok;
  records[id] = std::move(record);
  return {};
}

// A file at `rel` whose content is `sha` (read without following links).
bool holds_content(const std::filesystem::path& root, const std::string& rel,
                   const std::string& sha) {
  auto state = local_state_below(root, rel);
  if (!state || !state->exists || !state->is_regular) return false;
  auto hash = file_sha256(join_rel_path(root, rel));
  return hash && *hash == sha;
}

bool is_hold_id(const std::string& id) { return id.rfind(kHoldIdPrefix, 0) == 0; }

// The path of a kept copy of content `sha` among `candidates`: held by a hold row (of either key
// form) and still holding that content.
std::optional<std::string> kept_copy_of(const std::filesystem::path& root,
                                        const RecordMap& records,
                                        const std::vector<std::string>& candidates,
                                        const std::string& sha) {
  for (const auto& [id, record] : records) {
    if (!is_hold_id(id) || record.remote_sha != sha) continue;
    if (std::find(candidates.begin(), candidates.end(), record.rel_path) == candidates.end()) {
      continue;
    }
    if (holds_content(root, record.rel_path, sha)) return record.rel_path;
  }
  return std::nullopt;
}

struct CopyTarget {
  std::string rel_path;
  LocalState state;     // what is there now (nothing, unless reused)
  bool reused = false;  // already holds the cloud version
};

bool claimed_by_record(const RecordMap& records, const std::string& rel_path) {
  return std::any_of(records.begin(), records.end(),
                     [&](const auto& row) { return row.second.rel_path == rel_path; });
}

Result<CopyTarget> choose_copy_target(const std::filesystem::path& root, const RecordMap& records,
                                      const std::string& rel_path, const std::string& remote_sha,
                                      const RemoteLookup& remote_at) {
  const auto candidates = conflict_copy_candidates(rel_path);
  // A copy kept by an earlier, unfinished attempt for the same version is used again, so
  // repeated failures (offline, say) do not pile up numbered copies.
  if (auto kept = kept_copy_of(root, records, candidates, remote_sha)) {
    return CopyTarget{*kept, {}, true};
  }
  for (const auto& candidate : candidates) {
    // A path that cannot be looked at (a link on the way, a name too long) is not free.
    auto state = local_state_below(root, candidate);
    if (state && !state->exists) return CopyTarget{candidate, *state, false};
    // A copy kept before the state database was lost has no hold row any more: one that
    // nothing else claims and that already holds this version is that copy.
    if (state && state->is_regular && !claimed_by_record(records, candidate) &&
        !(remote_at && remote_at(candidate)) && holds_content(root, candidate, remote_sha)) {
      return CopyTarget{candidate, {}, true};
    }
  }
  return make_error(std::string(kNoFreeCopyName));
}

}  // namespace

std::string hold_record_id(const RecordMap& records, const std::string& sha,
                           const std::string& copy_rel_path) {
  const std::string base = kHoldIdPrefix + sha + ":" + copy_rel_path;
  std::string id = base;
  // A row of this key that a folder move has since carried elsewhere keeps its own copy.
  for (int n = 2;; ++n) {
    auto found = records.find(id);
    if (found == records.end() || found->second.rel_path == copy_rel_path) return id;
    id = base + ":" + std::to_string(n);
  }
}

bool cloud_version_kept(const std::filesystem::path& sync_folder, const RecordMap& records,
                        const std::string& rel_path, const std::string& sha) {
  if (sha.empty()) return false;
  return kept_copy_of(sync_folder, records, conflict_copy_candidates(rel_path), sha).has_value();
}

Status release_kept_copies(StateDb& db, RecordMap& records, const std::string& rel_path) {
  const auto candidates = conflict_copy_candidates(rel_path);
  std::vector<std::string> released;
  for (const auto& [id, record] : records) {
    if (!is_hold_id(id)) continue;
    if (std::find(candidates.begin(), candidates.end(), record.rel_path) != candidates.end()) {
      released.push_back(id);
    }
  }
  if (Status ok = forget_remote_ids(db, released); !ok) return ok;
  for (const auto& id : released) records.erase(id);
  return {};
}

Status release_changed_copies(StateDb& db, RecordMap& records,
                              const std::filesystem::path& sync_folder) {
  std::vector<std::string> released;
  for (const auto& [id, record] : records) {
    if (!is_hold_id(id)) continue;
    const std::int64_t looked_at = wall_clock_ms();
    auto state = local_state_below(sync_folder, record.rel_path);
    if (!state) continue;
    KeptCopyFacts facts;
    if (state->is_folder) {
      facts.local = LocalKind::folder;
    } else if (state->exists) {
      facts.local = state->is_regular ? LocalKind::file : LocalKind::other;
    }
    if (facts.local == LocalKind::file) {
      if (const auto known = known_file_hash(id, state->identity())) {
        facts.changed = *known != record.remote_sha;
      } else {
        const auto path = join_rel_path(sync_folder, record.rel_path);
        auto sha = file_sha256(path);
        if (!sha) continue;  // looked at again by the next run
        facts.changed = *sha != record.remote_sha;
        // Only while it is still the file that was hashed.
        auto now = local_state_below(sync_folder, record.rel_path);
        if (!facts.changed && now && *now == *state) remember_file_hash(id, *state, *sha, looked_at);
      }
    }
    if (decide_kept_copy(facts) == KeptCopyAction::release) released.push_back(id);
  }
  if (Status ok = forget_remote_ids(db, released); !ok) return ok;
  for (const auto& id : released) records.erase(id);
  return {};
}

std::string numbered_copy_name(std::string_view name, int n) {
  const std::string number = " " + std::to_string(n);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + number;
  return std::string(name.substr(0, dot)) + number + std::string(name.substr(dot));
}

std::vector<std::string> conflict_copy_candidates(std::string_view rel_path) {
  const std::string copy = conflict_copy_rel_path(rel_path, kRemoteCopyLabel);
  const auto folder = parent_rel_path(copy);
  const std::string name = file_name_of(copy);
  std::vector<std::string> out;
  out.reserve(kLastCopyNumber);
  out.push_back(copy);
  for (int n = 2; n <= kLastCopyNumber; ++n) {
    out.push_back(sibling_path(folder, numbered_copy_name(name, n)));
  }
  return out;
}

Status resolve_conflict(HttpClient& client, const std::string& token, StateDb& db,
                        const std::filesystem::path& sync_folder, RecordMap& records,
                        const RemoteNode& node, const std::string& rel_path,
                        const std::string& local_sha, const std::string& remote_sha,
                        const RemoteLookup& remote_at, const std::string* remote_copy_from) {
  auto target = choose_copy_target(sync_folder, records, rel_path, remote_sha, remote_at);
  if (!target) return std::move(target).take_error();

  // The cloud version, beside the local file. Its hash is not used: the records carry R.
  // A local file that already holds it only changes its name (never over anything).
  if (!target->reused && remote_copy_from != nullptr &&
      holds_content(sync_folder, *remote_copy_from, remote_sha) &&
      rename_below(sync_folder, *remote_copy_from, target->rel_path)) {
    target->reused = true;
  }
  if (!target->reused) {
    auto fetched = download_file(client, token, node.id, node.size, sync_folder,
                                 target->rel_path, target->state, node.updatedAt);
    if (!fetched) return std::move(fetched).take_error();
  }
  const std::string hold_id = hold_record_id(records, remote_sha, target->rel_path);
  if (Status ok = store_record(db, records, hold_id,
                               SyncRecord{target->rel_path, remote_sha, remote_sha, remote_sha});
      !ok) {
    return ok;
  }

  // The local version, beside the cloud file; the local file is neither moved nor copied.
  const auto folder = parent_rel_path(rel_path);
  const std::string upload_name = conflict_copy_name(file_name_of(rel_path), kLocalCopyLabel);
  // Sent again, a copy that an earlier attempt stored would meet its own name (and a part
  // upload is not retried under another) or be doubled.
  const RemoteNode* stored_before =
      remote_at ? remote_at(sibling_path(folder, upload_name)) : nullptr;
  auto uploaded =
      stored_before && stored_before->kind == "file" && stored_before->sha256 == local_sha
          ? Result<RemoteNode>(*stored_before)
          : upload_new_file(client, token, node.parentId, join_rel_path(sync_folder, rel_path),
                            upload_name, true);
  if (!uploaded) return std::move(uploaded).take_error();

  if (Status ok = store_record(db, records, node.id,
                               SyncRecord{rel_path, kConflictMarker, remote_sha, local_sha});
      !ok) {
    return ok;
  }

  // The uploaded copy comes down under its stored name as well, and is recorded as agreed
  // only with the hash the service confirmed. Recording it at a path where no file exists
  // would make the next run take it for a local deletion and delete it in the cloud; leaving
  // it unrecorded would fetch it in the next run anyway.
  const RemoteNode& stored = *uploaded;
  if (!stored.sha256 || stored.sha256->empty() || !check_remote_id(stored.id) ||
      !check_cloud_name(stored.name)) {
    return {};
  }
  const std::string copy_path = sibling_path(folder, stored.name);
  auto here = local_state_below(sync_folder, copy_path);
  if (!here || here->exists) return {};  // the next run sorts out whatever is there
  auto fetched = download_file(client, token, stored.id, stored.size, sync_folder, copy_path,
                               *here, stored.updatedAt);
  if (!fetched) return std::move(fetched).take_error();
  // Put there by this computer: it awaits a confirming look like any new file.
  if (Status ok = store_record(db, records, stored.id,
                               SyncRecord{copy_path, *fetched, *fetched, *fetched}.awaiting(
                                   Unconfirmed::placed, wall_clock_ms()));
      !ok) {
    return ok;
  }
  remember_file_hash(stored.id, join_rel_path(sync_folder, copy_path), *fetched);
  return {};
}

}  // namespace vesperon
