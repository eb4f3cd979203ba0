#include "sync/reconcile.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "cloud/api.h"
#include "cloud/status.h"
#include "sync/conflict_copies.h"
#include "sync/content_hash.h"
#include "sync/crash_point.h"
#include "sync/decide.h"
#include "sync/hash_cache.h"
#include "sync/path_map.h"
#include "sync/run_flags.h"
#include "sync/safe_fs.h"
#include "sync/sent_notes.h"
#include "sync/transfers.h"

namespace vesperon {

namespace {

constexpr std::string_view kBlankAtEnd = "The name begins or ends with a blank";


// What reconciling one file works with.
struct FileJob {
  HttpClient& client;
  const std::string& token;
  StateDb& db;
  const std::filesystem::path& root;
  RecordMap& records;
  const RemoteNode& node;
  const std::string& rel_path;
  std::uint32_t pending;
  const RemoteLookup& remote_at;
  // The recorded file left at its old path when a cloud rename met another local item at the
  // new one; it may serve as the kept cloud version.
  const std::string* renamed_from = nullptr;
  DeferredDownloads* deferred = nullptr;
  CloudGuard* guard = nullptr;
  // When the local file's state was read, before its content was.
  std::int64_t looked_at_ms = 0;

  std::filesystem::path local() const { return join_rel_path(root, rel_path); }

  void remember(const std::string& id, const std::string& sha) const {
    remember_file_hash(id, local(), sha);
  }

  Status write_record(const std::string& id, SyncRecord record) const {
    // A write of this computer awaiting its look stays marked while the cloud holds what it
    // sent: agreeing with it again is no confirmation.
    if (auto held = records.find(id); held != records.end() &&
                                      held->second.unconfirmed != Unconfirmed::no &&
                                      record.unconfirmed == Unconfirmed::no &&
                                      held->second.remote_sha == record.remote_sha) {
      record = record.awaiting(held->second.unconfirmed, held->second.unconfirmed_ms);
    }
    // The same row again would change nothing and cost a commit per file on every run.
    if (auto held = records.find(id); held != records.end() && held->second == record) return {};
    if (Status ok = upsert_record(db, id, record); !ok) return ok;
    records[id] = std::move(record);
    return {};
  }

  // Remembers `sha` for the local file only while it is still the file that was hashed, so
  // an edit saved in between is never hidden behind the cache.
  void remember_if_unchanged(const std::string& id, const std::string& sha,
                             const LocalState& hashed) const {
    auto now = local_state_below(root, rel_path);
    if (now && *now == hashed) remember_file_hash(id, hashed, sha, looked_at_ms);
  }
};

std::string remote_hash(const RemoteNode& node) { return node.sha256.value_or(std::string()); }

std::optional<SyncRecord> record_of(const RecordMap& records, const std::string& id) {
  auto found = records.find(id);
  if (found == records.end()) return std::nullopt;
  return found->second;
}

// What following a cloud rename did.
enum class Followed {
  nothing,  // no file at the recorded path to follow, or an edited one (it stays there)
  moved,    // the unchanged file went from the recorded path to the new one
  taken,    // the file still stands at its old path and something else holds the new one
};

// Follows a rename made in the cloud: the unchanged file at the recorded path moves to the new
// one. An edited file stays where it is (the new path is downloaded, the edited file goes up
// as a new file). When the recorded file still stands at its old path and something else
// already holds the new one, that item is not this file, whatever its content.
Result<Followed> follow_remote_rename(const FileJob& job, const SyncRecord& record) {
  auto old_state = local_state_below(job.root, record.rel_path);
  if (!old_state || !old_state->exists || !old_state->is_regular) return Followed::nothing;
  auto here = local_state_below(job.root, job.rel_path);
  if (!here) return std::move(here).take_error();
  if (here->exists) return Followed::taken;
  auto old_sha = file_sha256(join_rel_path(job.root, record.rel_path));
  if (!old_sha) return std::move(old_sha).take_error();
  if (*old_sha != record.local_sha) return Followed::nothing;
  if (Status moved = rename_below(job.root, record.rel_path, job.rel_path); !moved) {
    return std::move(moved).take_error();
  }
  return Followed::moved;
}

// A download met a local file that changed (or appeared) while the bytes travelled: the local
// edit wins the name and both versions are kept.
Status keep_both_after_change(const FileJob& job, const std::string& remote_sha) {
  auto now = local_state_below(job.root, job.rel_path);
  if (!now) return std::move(now).take_error();
  if (!now->exists || remote_sha.empty()) {
    return make_error(ErrorKind::target_changed, std::string(kTargetChanged));
  }
  auto sha = file_sha256(job.local());
  if (!sha) return std::move(sha).take_error();
  if (*sha == remote_sha) {
    return job.write_record(job.node.id, SyncRecord{job.rel_path, *sha, remote_sha, *sha});
  }
  return resolve_conflict(job.client, job.token, job.db, job.root, job.records, job.node,
                          job.rel_path, *sha, remote_sha, job.remote_at, job.renamed_from);
}

// What follows a download's record.
void downloaded(const FileJob& job, const std::string& sha) {
  job.remember(job.node.id, sha);
  record_transfer(job.node.name);
}

// A download's record, once its file is in place and durable.
void record_download(const FileJob& job, const std::string& sha, Status& outcome) {
  if (Status ok = job.write_record(job.node.id, SyncRecord{job.rel_path, sha, sha, sha}); !ok) {
    outcome = std::move(ok);
    return;
  }
  downloaded(job, sha);
}

// Downloads the node onto the local path, as long as the local file is still `expected`.
Status download_over(const FileJob& job, const LocalState& expected,
                     const std::string& remote_sha) {
  set_syncing(job.node.name, job.pending);
  if (job.deferred != nullptr) {
    Status fetched = job.deferred->batch.fetch(job.client, job.token, job.node.id, job.node.size,
                                               job.root, job.rel_path, expected,
                                               job.node.updatedAt);
    if (!fetched) {
      if (fetched.kind() == ErrorKind::target_changed) return keep_both_after_change(job, remote_sha);
      return fetched;
    }
    std::optional<std::string> renamed_from;
    if (job.renamed_from != nullptr) renamed_from = *job.renamed_from;
    job.deferred->pending.push_back(
        DeferredDownloads::Pending{&job.node, job.rel_path, remote_sha, std::move(renamed_from)});
    return {};
  }
  auto fetched = download_file(job.client, job.token, job.node.id, job.node.size, job.root,
                               job.rel_path, expected, job.node.updatedAt);
  if (!fetched) {
    if (fetched.kind() == ErrorKind::target_changed) return keep_both_after_change(job, remote_sha);
    return std::move(fetched).take_error();
  }
  Status outcome;
  record_download(job, *fetched, outcome);
  return outcome;
}

// A replacement's answer: the record, awaiting a look late enough to show another device's
// request sent blind to it. Several answers go in one commit.
struct AnsweredReplacement {
  const FileJob* job;
  const std::string* local_sha;
  const LocalState* hashed;
  RemoteNode stored;
  Status outcome;
};

// Records the answers, and stores the notes of the replacements about to leave (`noted`) in
// the same commit; that commit's outcome.
Status record_replacements(StateDb& db, RecordMap& records, std::vector<AnsweredReplacement>& answers,
                           const std::vector<SentContent>& noted = {}) {
  RecordRows rows;
  SentKeys sent;
  for (AnsweredReplacement& answer : answers) {
    if (!answer.outcome) continue;
    const RemoteNode& stored = answer.stored;
    // Without the service's hash nothing says which content it holds: record nothing, and the
    // next run compares again.
    if (!stored.sha256 || stored.sha256->empty()) {
      answer.outcome = store_failed_error();
      continue;
    }
    if (Status ok = check_remote_id(stored.id); !ok) {
      answer.outcome = std::move(ok);
      continue;
    }
    if (answer.job->guard != nullptr) answer.job->guard->answered(stored);
    const std::string& sha = *stored.sha256;
    rows.emplace_back(stored.id, SyncRecord{answer.job->rel_path, sha, sha, sha}.awaiting(
                                     Unconfirmed::replaced, wall_clock_ms()));
    sent.emplace_back(answer.job->rel_path, *answer.local_sha);
  }
  if (rows.empty() && noted.empty()) return {};
  const Status stored = record_sent_content(db, rows, {}, sent, noted);
  std::size_t row = 0;
  for (AnsweredReplacement& answer : answers) {
    if (!answer.outcome) continue;
    if (!stored) {
      answer.outcome = stored;
      continue;
    }
    records[rows[row].first] = std::move(rows[row].second);
    ++row;
    const std::string& sha = *answer.stored.sha256;
    if (sha == *answer.local_sha) {
      answer.job->remember_if_unchanged(answer.stored.id, sha, *answer.hashed);
    }
    record_transfer(answer.stored.name);
    hold_point("replacement answered");
  }
  return stored;
}

// The content sent is noted first (committed), so that a later run that finds it in the cloud
// without an answer knows it for this transfer; the note goes with the answer's record. A
// failed upload keeps it: the service may have applied what it never answered.
Status upload_over(const FileJob& job, const std::string& local_sha, const LocalState& hashed,
                   DeferredReplacements* replacements) {
  // Another device's edit since the listing is never overwritten: the next run meets it.
  if (job.guard != nullptr) {
    if (Status still = job.guard->still_as_listed({job.node.id}); !still) return still;
  }
  set_syncing(job.node.name, job.pending);
  const FileIdentity sent = hashed.identity();
  SentContent note{job.rel_path, job.node.id, local_sha, sent, job.looked_at_ms, std::string()};
  if (replacements != nullptr && job.guard != nullptr && replacements->start()) {
    // Noted with the next answers, and sent after that commit.
    auto item = std::make_unique<DeferredReplacements::Travelling>();
    item->node = &job.node;
    item->note = std::move(note);
    item->local = job.local();
    item->hashed = hashed;
    item->token = job.token;
    item->still_young = job.guard->still_young();
    replacements->unnoted.push_back(std::move(item));
    return {};
  }
  if (Status ok = store_sent_contents(job.db, {note}); !ok) return ok;
  auto uploaded = upload_file(job.client, job.token, job.node.id, job.local(), &sent);
  if (!uploaded) return std::move(uploaded).take_error();
  std::vector<AnsweredReplacement> answers;
  answers.push_back({&job, &local_sha, &hashed, std::move(*uploaded), Status()});
  (void)record_replacements(job.db, job.records, answers);  // its error is the answer's outcome
  return answers.front().outcome;
}

// The node carries no hash: its content is fetched only to be hashed, with no file written, so
// no scratch name in the sync folder can ever be somebody's file or folder.
Status fetch_to_compare(const FileJob& job, const std::string& local_sha) {
  auto fetched = download_hash(job.client, job.token, job.node.id, job.node.size);
  if (!fetched) return std::move(fetched).take_error();
  const std::string& sha = *fetched;
  if (sha == local_sha) {
    return job.write_record(job.node.id, SyncRecord{job.rel_path, sha, sha, sha});
  }
  return resolve_conflict(job.client, job.token, job.db, job.root, job.records, job.node,
                          job.rel_path, local_sha, sha, job.remote_at, job.renamed_from);
}

// The user deleted the file here: it is deleted in the cloud. A read-only refusal brings it
// back from the cloud instead.
Status delete_there(const FileJob& job, const LocalState& here, const std::string& remote_sha) {
  // Edited there since the listing: the edit is kept, and the next run brings it back here.
  if (job.guard != nullptr) {
    if (Status still = job.guard->still_as_listed({job.node.id}); !still) return still;
  }
  set_deleting(job.node.name);
  const auto record = job.records.find(job.node.id);
  std::vector<SentChange> notes;
  if (record != job.records.end()) {
    notes.push_back(SentChange::deleted(job.node.id, record->second.rel_path, wall_clock_ms()));
  }
  Status deleted;
  if (Status ok = send_noted(
          job.db, notes, [&] { return remote_delete(job.client, job.token, job.node.id); },
          [&]() -> Status {
            if (job.guard != nullptr) job.guard->deleted_there(job.node.id);
            if (Status forgot = forget_remote_id(job.db, job.node.id); !forgot) return forgot;
            job.records.erase(job.node.id);
            return {};
          },
          deleted);
      !ok) {
    return ok;
  }
  if (deleted) {
    record_transfer(job.node.name);
    hold_point("delete answered");
    return {};
  }
  if (deleted.kind() != ErrorKind::read_only) return deleted;
  return download_over(job, here, remote_sha);
}

// What decide_file needs to know about the local side.
// `local_sha_cached` tells whether L came from the hash cache rather than from reading the file.
Result<FileFacts> gather_facts(const FileJob& job, const std::optional<SyncRecord>& record,
                               const LocalState& here, const std::string& remote_sha,
                               bool new_place_taken, bool moved_here, bool& local_sha_cached) {
  FileFacts facts;
  facts.record = record;
  facts.record_elsewhere = record && record->rel_path != job.rel_path;
  facts.new_place_taken = new_place_taken;
  facts.remote_sha = remote_sha;
  facts.writable = job.node.writable;
  if (!here.exists) {
    facts.local = LocalKind::missing;
    if (record) {
      // A link on the way to the recorded path counts as something there: never a deletion.
      auto recorded = local_state_below(job.root, record->rel_path);
      facts.nothing_at_recorded_path = recorded && !recorded->exists;
      if (facts.nothing_at_recorded_path && record->base_sha == kConflictMarker) {
        facts.cloud_version_kept =
            cloud_version_kept(job.root, job.records, record->rel_path, remote_sha);
      }
    }
    return facts;
  }
  if (here.is_folder) {
    facts.local = LocalKind::folder;
    return facts;
  }
  facts.local = here.is_regular ? LocalKind::file : LocalKind::other;
  // Renamed in the cloud, its old copy gone, and not moved here by this run: what holds the new
  // name is this file only if it holds the recorded content, which the cache cannot tell.
  if (facts.record_elsewhere && !new_place_taken && !moved_here) {
    auto recorded = local_state_below(job.root, record->rel_path);
    facts.nothing_at_recorded_path = recorded && !recorded->exists;
  }
  // The cache speaks of the renamed file, not of another item at its new name. It answers for
  // the local content whatever the cloud holds: a file left in conflict is not read again.
  if (here.is_regular && !new_place_taken && !facts.nothing_at_recorded_path) {
    if (auto cached = known_file_hash(job.node.id, here.identity())) {
      facts.unchanged_since_cached =
          !remote_sha.empty() && *cached == remote_sha && here.size == job.node.size;
      if (!facts.unchanged_since_cached) {
        facts.local_sha = std::move(*cached);
        local_sha_cached = true;
      }
    }
  }
  if (!facts.unchanged_since_cached && !local_sha_cached) {
    auto hashed = file_sha256(job.local());
    if (!hashed) return std::move(hashed).take_error();
    facts.local_sha = std::move(*hashed);
  }
  return facts;
}

}  // namespace

Status check_cloud_name(std::string_view name) {
  RemoteNode probe;
  probe.id = "probe";
  probe.name = std::string(name);
  probe.kind = "file";
  MappedTree mapped = map_remote_paths({probe});
  if (!mapped.refused.empty()) return make_error(mapped.refused.front().message);
  auto found = mapped.paths.find(probe.id);
  if (found == mapped.paths.end() || found->second != name) {
    return make_error(std::string(kBlankAtEnd));
  }
  return {};
}

void settle_downloads(HttpClient& client, const std::string& token, StateDb& db,
                      const std::filesystem::path& sync_folder, RecordMap& records,
                      DeferredDownloads& deferred, const RemoteLookup& remote_at,
                      const FileFailure& failed) {
  std::vector<Result<std::string>> placed = deferred.batch.place_all();
  std::vector<DeferredDownloads::Pending> pending = std::exchange(deferred.pending, {});
  const std::size_t count = std::min(pending.size(), placed.size());
  // Every placed file is durable now: their records land in one commit, before anything else
  // of the batch is handled. The same row again would change nothing.
  RecordRows rows;
  for (std::size_t i = 0; i < count; ++i) {
    if (!placed[i]) continue;
    SyncRecord row{pending[i].rel_path, *placed[i], *placed[i], *placed[i]};
    const auto held = records.find(pending[i].node->id);
    if (held == records.end() || held->second != row) {
      rows.emplace_back(pending[i].node->id, std::move(row));
    }
  }
  const Status stored = upsert_records(db, rows);
  if (stored) {
    for (auto& [id, row] : rows) records[id] = std::move(row);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const DeferredDownloads::Pending& item = pending[i];
    FileJob job{client, token, db, sync_folder, records, *item.node, item.rel_path, 0, remote_at};
    if (item.renamed_from) job.renamed_from = &*item.renamed_from;
    Status outcome;
    if (placed[i]) {
      if (stored) {
        downloaded(job, *placed[i]);
      } else {
        outcome = stored;
      }
    } else if (placed[i].kind() == ErrorKind::target_changed) {
      outcome = keep_both_after_change(job, item.remote_sha);
    } else {
      outcome = std::move(placed[i]).take_error();
    }
    if (!outcome) failed(*item.node, outcome);
  }
}

DeferredReplacements::DeferredReplacements(HttpSettings settings, std::size_t workers_in)
    : pool(std::move(settings), workers_in), workers(workers_in) {
  pool.keep_finished();
}

bool DeferredReplacements::start() {
  if (!started_) started_ = pool.start();
  return *started_;
}

void DeferredReplacements::send(std::unique_ptr<Travelling> item) {
  Travelling* slot = item.get();
  const std::size_t ticket = pool.add([slot](HttpClient& worker) {
    // Held up behind others past the look age: it leaves only after a new check.
    if (slot->still_young && !slot->still_young()) return;
    slot->uploaded.emplace(
        upload_file(worker, slot->token, slot->node->id, slot->local, &slot->note.identity));
  });
  travelling.emplace(ticket, std::move(item));
}

void settle_replacements(HttpClient& client, StateDb& db, const std::filesystem::path& sync_folder,
                         RecordMap& records, DeferredReplacements& deferred,
                         const RemoteLookup& remote_at, CloudGuard& guard,
                         const std::function<void(const RemoteNode&, const Status&)>& failed,
                         bool wait) {
  if (deferred.travelling.empty() && deferred.unnoted.empty()) return;
  std::vector<std::unique_ptr<DeferredReplacements::Travelling>> done;
  if (!deferred.travelling.empty()) {
    for (const std::size_t ticket : deferred.pool.take_finished(wait)) {
      const auto found = deferred.travelling.find(ticket);
      if (found == deferred.travelling.end()) continue;
      done.push_back(std::move(found->second));
      deferred.travelling.erase(found);
    }
  }
  std::vector<FileJob> jobs;
  jobs.reserve(done.size());
  std::vector<AnsweredReplacement> answers;
  std::vector<std::unique_ptr<DeferredReplacements::Travelling>> late;
  for (auto& item : done) {
    if (!item->uploaded) {
      late.push_back(std::move(item));
      continue;
    }
    jobs.push_back(FileJob{client, item->token, db, sync_folder, records, *item->node,
                           item->note.rel_path, 0, remote_at});
    FileJob& job = jobs.back();
    job.guard = &guard;
    job.looked_at_ms = item->note.looked_at_ms;
    if (*item->uploaded) {
      answers.push_back(
          {&job, &item->note.sha256, &item->hashed, std::move(**item->uploaded), Status()});
    } else {
      answers.push_back({&job, &item->note.sha256, &item->hashed, RemoteNode(),
                         Status(std::move(*item->uploaded).take_error())});
    }
  }
  std::vector<std::unique_ptr<DeferredReplacements::Travelling>> unnoted =
      std::exchange(deferred.unnoted, {});
  // A quit sends nothing more: those not yet noted stay as they are here, for the next run.
  if (QUIT_REQUESTED.load()) unnoted.clear();
  std::vector<SentContent> notes;
  notes.reserve(unnoted.size());
  for (const auto& item : unnoted) notes.push_back(item->note);
  const Status noted = record_replacements(db, records, answers, notes);
  for (auto& item : unnoted) {
    if (noted) {
      hold_point("replacement noted");
      deferred.send(std::move(item));
    } else {
      failed(*item->node, noted);
    }
  }
  for (const AnsweredReplacement& answer : answers) {
    if (!answer.outcome) failed(answer.job->node, answer.outcome);
  }
  for (auto& item : late) {
    // A quit leaves it unsent; its note tells the next run what may have gone.
    if (QUIT_REQUESTED.load()) continue;
    if (Status still = guard.still_as_listed({item->node->id}); !still) {
      if (still.kind() != ErrorKind::changed_since_listed) failed(*item->node, still);
      continue;
    }
    item->still_young = guard.still_young();
    deferred.send(std::move(item));
  }
}

Status reconcile_file(HttpClient& client, const std::string& token, StateDb& db,
                      const std::filesystem::path& sync_folder, RecordMap& records,
                      const RemoteNode& node, const std::string& rel_path, std::uint32_t pending,
                      const RemoteLookup& remote_at, DeferredDownloads* deferred,
                      LocalStateReader* reader, CloudGuard* guard,
                      DeferredReplacements* replacements) {
  FileJob job{client, token, db, sync_folder, records, node, rel_path, pending, remote_at};
  job.deferred = deferred;
  job.guard = guard;
  const std::optional<SyncRecord> record = record_of(records, node.id);
  bool new_place_taken = false;
  bool moved_here = false;
  if (record && record->rel_path != rel_path) {
    auto followed = follow_remote_rename(job, *record);
    if (!followed) return std::move(followed).take_error();
    new_place_taken = *followed == Followed::taken;
    moved_here = *followed == Followed::moved;
    // Renamed in the cloud onto the name of another local item: its old copy here may become
    // the kept cloud version when the two are kept apart.
    if (new_place_taken) job.renamed_from = &record->rel_path;
  }
  const std::string remote_sha = remote_hash(node);

  // A link anywhere on the way makes the file an error, never something to follow.
  job.looked_at_ms = wall_clock_ms();
  auto here = reader != nullptr && !new_place_taken ? reader->state_of(rel_path)
                                                   : local_state_below(sync_folder, rel_path);
  if (!here) return std::move(here).take_error();
  // A file that is there has its folders; only a missing one may need them made.
  if (auto folder = parent_rel_path(rel_path); folder && !here->exists) {
    if (Status ok = make_folders_below(sync_folder, *folder); !ok) return ok;
  }

  bool local_sha_cached = false;
  auto facts =
      gather_facts(job, record, *here, remote_sha, new_place_taken, moved_here, local_sha_cached);
  if (!facts) return std::move(facts).take_error();
  const std::string& local_sha = facts->local_sha;
  const std::string& id = node.id;
  // A file hashed afresh is cached whatever the outcome that leaves it in place, else every
  // run (and every new process) reads it again.
  const bool hashed_here = !local_sha.empty() && !local_sha_cached && here->is_regular;
  switch (decide_file(*facts)) {
    case FileAction::nothing:
      if (hashed_here) job.remember_if_unchanged(id, local_sha, *here);
      return {};
    case FileAction::replaced_here:
      // Replaced here by a folder: the run's step for replaced items settles what it can
      // before files are reconciled; whatever reaches this point is left as it is.
      return make_error(std::string(kFolderStandsHere));
    case FileAction::agreed:
      job.remember_if_unchanged(id, local_sha, *here);
      return {};
    case FileAction::repath_record: {
      // Unchanged since the last agreement. A record left at the path it had before a cloud
      // rename is moved along, so that path is free for a new local file again.
      SyncRecord moved = *record;
      moved.rel_path = rel_path;
      return job.write_record(id, std::move(moved));
    }
    case FileAction::record_agreement:
      job.remember_if_unchanged(id, local_sha, *here);
      return job.write_record(id, SyncRecord{rel_path, local_sha, remote_sha, local_sha});
    case FileAction::update_conflict:
      if (hashed_here) job.remember_if_unchanged(id, local_sha, *here);
      return job.write_record(id, SyncRecord{rel_path, kConflictMarker, remote_sha, local_sha});
    case FileAction::download:
      return download_over(job, *here, remote_sha);
    case FileAction::upload:
      return upload_over(job, local_sha, *here, replacements);
    case FileAction::compare:
      return fetch_to_compare(job, local_sha);
    case FileAction::keep_both: {
      Status kept = resolve_conflict(client, token, db, sync_folder, records, node, rel_path,
                                     local_sha, remote_sha, remote_at, job.renamed_from);
      // The local version stays in place, in conflict under this id.
      if (kept && hashed_here && record_of(records, id) ==
                                     SyncRecord{rel_path, kConflictMarker, remote_sha, local_sha}) {
        job.remember_if_unchanged(id, local_sha, *here);
      }
      return kept;
    }
    case FileAction::release_copies_and_delete_there:
      if (Status ok = release_kept_copies(db, records, record->rel_path); !ok) return ok;
      return delete_there(job, *here, remote_sha);
    case FileAction::delete_there:
      return delete_there(job, *here, remote_sha);
  }
  return {};
}

}  // namespace vesperon
