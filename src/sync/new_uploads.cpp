#include "sync/new_uploads.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cloud/api.h"
#include "cloud/status.h"
#include "sync/conflict_names.h"
#include "sync/crash_point.h"
#include "sync/hash_cache.h"
#include "sync/path_map.h"
#include "sync/reconcile.h"
#include "sync/run_flags.h"
#include "sync/safe_fs.h"
#include "sync/transfer_pool.h"
#include "sync/transfers.h"

namespace vesperon {

namespace {

constexpr std::size_t kUploadsInFlight = 2 * kUploadWorkers;
// New files noted as sent in one commit, before the first of them goes up: each commit costs
// more than the rows it writes.
constexpr std::size_t kNotesPerCommit = 32;
// Groups of files taken before the one going up is all sent: the next is hashed and noted
// meanwhile, so it is ready when a worker frees up.
constexpr std::size_t kGroupsAhead = 2;

// One local file's turn among the new ones: what was found before its upload, and its outcome.
struct NewFileTurn {
  // failed: it could not be read to be hashed; `uploaded` holds the error.
  enum Kind { skipped, bad_name, no_folder, upload, failed };
  Kind kind = skipped;
  std::uint32_t left = 0;  // files left to look at once this one is taken
  std::string rel;
  std::string name;
  std::optional<Error> error;  // bad_name: why the cloud takes no such name
  std::string parent_rel;
  std::optional<std::string> parent_id;
  std::filesystem::path path;
  // Written by the worker that hashes it, read once its ticket is done: the content and the
  // file's state as read then (what the note holds and the upload expects), and when the file
  // was looked at, before its content was.
  std::optional<Result<HashedSource>> hashed;
  std::int64_t looked_at_ms = 0;
  bool hashing = false;
  // The state and content noted as sent.
  LocalState sent;
  std::string sent_sha;
  // Written by the worker that sends it, read once its ticket is done.
  std::optional<Result<RemoteNode>> uploaded;
  bool travels = false;
  bool answered = false;
  std::size_t ticket = 0;
  // Its answer is in and recorded when it could be.
  bool recorded = false;
  bool announced = false;
};

using TurnPtr = std::unique_ptr<NewFileTurn>;

// Turns taken together: noted in one commit once every hash is in, then sent in order.
struct TurnGroup {
  std::vector<TurnPtr> turns;
  std::size_t sent = 0;  // the turns before this one are sent (moved out)
  bool closed = false;   // takes no more turns
  bool noted = false;
};

// On a worker: reads the file as its upload will, and notes when it was looked at.
void hash_turn(NewFileTurn& turn) {
  hold_point("new file to hash");
  turn.looked_at_ms = wall_clock_ms();
  turn.hashed.emplace(hash_upload_source(turn.path));
  hold_point("new file hashed");
}

class NewUploads {
 public:
  NewUploads(RunContext& run, const NewFileRules& rules, std::uint32_t total)
      : run_(run), rules_(rules), total_(total), pool_(run.client.settings(), kUploadWorkers) {
    pool_.keep_finished();
  }

  Status send_all(std::uint32_t& left, bool& stopped);

 private:
  void take(NewFileTurn& turn);
  void start_hash(NewFileTurn& turn);
  void collect(bool wait);
  Status advance(bool wait);
  Status note_ready(bool last);
  Status note_group(TurnGroup& group);
  Status send_noted();
  Status send_turn(TurnPtr turn);
  Status record_answered();
  Status record(const std::vector<NewFileTurn*>& answered);
  Status handle_front();
  Status handle_all();
  void announce(NewFileTurn& turn);
  Status finish(NewFileTurn& turn);
  Status adopt_renamed_upload(const std::string& rel, const RemoteNode& stored);

  RunContext& run_;
  const NewFileRules& rules_;
  const std::uint32_t total_;
  // Made at the first file the tree does not know: a run with nothing new needs none.
  std::optional<PathSet> recorded_;
  // Before the pool, so that the pool ends first: its workers may still write into a turn.
  // Taken, not all sent yet, oldest first.
  std::deque<TurnGroup> groups_;
  // Sent (or needing no upload), in the order taken, until handled.
  std::deque<TurnPtr> turns_;
  std::vector<NewFileTurn*> answered_;
  std::unordered_map<std::size_t, NewFileTurn*> by_ticket_;
  TransferPool pool_;
  std::size_t travelling_ = 0;
};

Status NewUploads::send_all(std::uint32_t& left, bool& stopped) {
  for (const auto& rel : run_.scan.file_paths) {
    if (QUIT_REQUESTED.load()) {
      stopped = true;
      break;
    }
    if (Status ok = advance(false); !ok) return ok;
    left = left > 0 ? left - 1 : 0;
    // A file the tree knows, with nothing queued before it: no turn to keep (a run with
    // nothing new takes every file this way).
    if (turns_.empty() && groups_.empty() && run_.ids_by_path.count(rel) != 0) {
      set_progress(total_ - left, total_);
      continue;
    }
    auto turn = std::make_unique<NewFileTurn>();
    turn->left = left;
    turn->rel = rel;
    turn->name = file_name_of(rel);
    take(*turn);
    if (turn->kind == NewFileTurn::upload) start_hash(*turn);
    if (groups_.empty() || groups_.back().closed) groups_.emplace_back();
    TurnGroup& group = groups_.back();
    group.turns.push_back(std::move(turn));
    group.closed = group.turns.size() >= kNotesPerCommit;
    // Far enough ahead of the uploads: the taking waits for them.
    while (groups_.size() > kGroupsAhead) {
      if (Status ok = advance(true); !ok) return ok;
    }
  }
  // Taken but not sent at a quit: they wait for a later run, as the files not taken do.
  if (!stopped) {
    while (!groups_.empty()) {
      if (Status ok = note_ready(true); !ok) return ok;
      if (Status ok = send_noted(); !ok) return ok;
      if (groups_.empty()) break;
      if (Status ok = advance(true); !ok) return ok;
    }
  }
  return handle_all();
}

// What the run knows of a file before its upload: whether it is new, and where it goes.
void NewUploads::take(NewFileTurn& turn) {
  const std::string& rel = turn.rel;
  if (run_.ids_by_path.count(rel) != 0) return;
  if (!recorded_) {
    recorded_.emplace();
    for (const auto& [id, record] : run_.records) recorded_->insert(record.rel_path);
  }
  // A recorded path is a synced file or a kept conflict copy, never a new file.
  if (recorded_->count(rel) != 0) return;
  if (rules_.kept_back(rel)) return;
  // Gone since the scan: moved by this run to follow a rename in the cloud, or removed by the
  // user meanwhile. The next run sees whatever is there then.
  auto state = local_state_below(run_.root, rel);
  if (!state || !state->exists || !state->is_regular) return;
  if (Status usable = check_cloud_name(turn.name); !usable) {
    turn.kind = NewFileTurn::bad_name;
    turn.error.emplace(usable.failure());
    return;
  }
  if (auto parent = parent_rel_path(rel)) {
    turn.parent_rel = *parent;
    turn.parent_id = remote_id_for_path(run_.ids_by_path, *parent);
    if (!turn.parent_id) {
      turn.kind = NewFileTurn::no_folder;
      return;
    }
  }
  turn.kind = NewFileTurn::upload;
  turn.path = join_rel_path(run_.root, rel);
}

void NewUploads::start_hash(NewFileTurn& turn) {
  if (!pool_.start()) {
    hash_turn(turn);
    return;
  }
  NewFileTurn* queued = &turn;
  queued->hashing = true;
  queued->ticket = pool_.add([queued](HttpClient&) { hash_turn(*queued); });
  by_ticket_.emplace(queued->ticket, queued);
}

// Takes in the tasks finished so far; with `wait`, waits for one first (unless none is left).
void NewUploads::collect(bool wait) {
  if (by_ticket_.empty()) return;
  for (const std::size_t ticket : pool_.take_finished(wait)) {
    auto found = by_ticket_.find(ticket);
    if (found == by_ticket_.end()) continue;
    NewFileTurn* turn = found->second;
    by_ticket_.erase(found);
    if (turn->hashing) {
      turn->hashing = false;
      continue;
    }
    turn->answered = true;
    answered_.push_back(turn);
    --travelling_;
  }
}

// One step of the pipeline: what finished is taken in, groups whose hashes are in are noted and
// sent as far as the uploads in flight allow, the answers in so far recorded at once (those
// that came in together share a commit; none waits for another), and the turns done at the
// front handled.
Status NewUploads::advance(bool wait) {
  collect(wait);
  if (Status ok = note_ready(false); !ok) return ok;
  if (Status ok = send_noted(); !ok) return ok;
  if (!answered_.empty()) {
    if (Status ok = record_answered(); !ok) return ok;
  }
  // What is done already is handled at once, so the queue stays short.
  while (!turns_.empty() && (!turns_.front()->travels || turns_.front()->recorded)) {
    if (Status ok = handle_front(); !ok) return ok;
  }
  return {};
}

// Notes the groups, oldest first, that are closed (or `last`) and hashed throughout.
Status NewUploads::note_ready(bool last) {
  for (TurnGroup& group : groups_) {
    if (group.noted) continue;
    if (!group.closed && !last) break;
    const bool hashed = std::none_of(group.turns.begin(), group.turns.end(),
                                     [](const TurnPtr& turn) { return turn->hashing; });
    if (!hashed) break;
    if (Status ok = note_group(group); !ok) return ok;
  }
  return {};
}

// Notes the files of a group about to go up as sent, in one commit before the first request
// leaves: a run that ends before an answer is read leaves the next one able to tell the file
// at that place in the cloud for this upload. Each note holds the content hashed and the state
// the file had while it was read; the upload then sends only a file still in that state. A file
// that could not be read (or changed while read) is its upload's error, as it would be without
// the note.
Status NewUploads::note_group(TurnGroup& group) {
  std::vector<SentContent> notes;
  for (const TurnPtr& turn : group.turns) {
    if (turn->kind != NewFileTurn::upload) continue;
    Result<HashedSource>& hashed = *turn->hashed;
    if (!hashed) {
      turn->uploaded.emplace(std::move(hashed).take_error());
      turn->kind = NewFileTurn::failed;
      continue;
    }
    turn->sent = hashed->state;
    turn->sent_sha = std::move(hashed->sha256);
    turn->hashed.reset();
    notes.push_back(SentContent{turn->rel, std::string(), turn->sent_sha, turn->sent.identity(),
                                turn->looked_at_ms, turn->parent_id.value_or(std::string())});
  }
  if (Status ok = store_sent_contents(run_.db, notes); !ok) return ok;
  group.noted = true;
  if (!notes.empty()) crash_point("new files noted");
  return {};
}

// Sends the noted turns in order while uploads may be added; a group all sent is dropped.
Status NewUploads::send_noted() {
  while (!groups_.empty() && groups_.front().noted) {
    TurnGroup& group = groups_.front();
    while (group.sent < group.turns.size()) {
      const NewFileTurn& next = *group.turns[group.sent];
      if (next.kind == NewFileTurn::upload && travelling_ >= kUploadsInFlight) return {};
      TurnPtr turn = std::move(group.turns[group.sent]);
      ++group.sent;
      if (Status ok = send_turn(std::move(turn)); !ok) return ok;
    }
    groups_.pop_front();
  }
  return {};
}

// Sends (or queues) one turn, its note committed already.
Status NewUploads::send_turn(TurnPtr turn) {
  if (turn->kind != NewFileTurn::upload) {
    turns_.push_back(std::move(turn));
    return {};
  }
  // Its upload may end under the copy name of one travelling, or the other way round.
  const auto clashes = [&](const TurnPtr& other) {
    return other->travels && other->parent_rel == turn->parent_rel &&
           (conflict_copy_name(other->name, kLocalCopyLabel) == turn->name ||
            conflict_copy_name(turn->name, kLocalCopyLabel) == other->name);
  };
  const FileIdentity expected = turn->sent.identity();
  if (turn->sent.size > part_size() || std::any_of(turns_.begin(), turns_.end(), clashes) ||
      !pool_.start()) {
    // After every file before it, on this thread, as one at a time.
    if (Status ok = handle_all(); !ok) return ok;
    announce(*turn);
    turn->uploaded.emplace(upload_new_file(run_.client, run_.token, turn->parent_id, turn->path,
                                           turn->name, true, &expected));
    if (Status ok = record({turn.get()}); !ok) return ok;
    turns_.push_back(std::move(turn));
    return handle_all();
  }
  NewFileTurn* queued = turn.get();
  queued->travels = true;
  queued->ticket = pool_.add([this, queued, expected](HttpClient& worker) {
    queued->uploaded.emplace(upload_new_file(worker, run_.token, queued->parent_id, queued->path,
                                             queued->name, true, &expected));
    crash_point("upload answered");
  });
  by_ticket_.emplace(queued->ticket, queued);
  ++travelling_;
  turns_.push_back(std::move(turn));
  return {};
}

Status NewUploads::record_answered() {
  Status ok = record(answered_);
  answered_.clear();
  return ok;
}

// Records the answered uploads among `answered` together: each record, seen row and dropped
// note of one commit. An answer that is an error, lacks a hash or came back under another name
// records nothing here (its note stays for the next run to settle); finish reports it.
Status NewUploads::record(const std::vector<NewFileTurn*>& answered) {
  RecordRows rows;
  std::vector<SeenEntry> seen_rows;
  SentKeys sent_keys;
  const std::int64_t now = wall_clock_ms();
  for (NewFileTurn* turn : answered) {
    turn->recorded = true;
    const Result<RemoteNode>& uploaded = *turn->uploaded;
    if (!uploaded) continue;
    const RemoteNode& stored = *uploaded;
    if (!stored.sha256 || stored.sha256->empty() || !check_remote_id(stored.id) ||
        stored.name != turn->name) {
      continue;
    }
    const std::string& sha = *stored.sha256;
    rows.emplace_back(stored.id,
                      SyncRecord{turn->rel, sha, sha, sha}.awaiting(Unconfirmed::placed, now));
    seen_rows.push_back(SeenEntry{stored.id, turn->rel, "file"});
    sent_keys.emplace_back(turn->rel, turn->sent_sha);
  }
  if (Status ok = record_sent_content(run_.db, rows, seen_rows, sent_keys); !ok) return ok;
  for (auto& [id, record] : rows) {
    run_.ids_by_path[record.rel_path] = id;
    run_.seen[id] = record.rel_path;
    if (recorded_) recorded_->insert(record.rel_path);
    run_.records[id] = std::move(record);
  }
  return {};
}

Status NewUploads::handle_front() {
  NewFileTurn& turn = *turns_.front();
  // Answers that come in while the front one is awaited are recorded at once all the same.
  while (turn.travels && !turn.answered) {
    collect(true);
    if (!answered_.empty()) {
      if (Status ok = record_answered(); !ok) return ok;
    }
  }
  if (turn.travels && !turn.recorded) {
    if (Status ok = record_answered(); !ok) return ok;
  }
  Status ok = finish(turn);
  turns_.pop_front();
  return ok;
}

Status NewUploads::handle_all() {
  while (!turns_.empty()) {
    if (Status ok = handle_front(); !ok) return ok;
  }
  return {};
}

void NewUploads::announce(NewFileTurn& turn) {
  if (turn.announced) return;
  turn.announced = true;
  set_progress(total_ - turn.left, total_);
  if (turn.kind == NewFileTurn::upload || turn.kind == NewFileTurn::no_folder ||
      turn.kind == NewFileTurn::failed) {
    set_syncing(turn.name, turn.left);
  }
}

// What the user sees of a new file's turn, in the order files were taken; its record was
// written as its answer came in (record).
Status NewUploads::finish(NewFileTurn& turn) {
  announce(turn);
  const std::string& name = turn.name;
  // An error line names the file with its folders, so two files of one name can be told apart.
  const std::string& where = turn.rel;
  switch (turn.kind) {
    case NewFileTurn::skipped:
      return {};
    case NewFileTurn::bad_name:
      run_.log.line(shown_local_name(where), *turn.error);
      return {};
    case NewFileTurn::no_folder:
      run_.log.line(where, make_error(std::string(kFolderNotAvailable)));
      return {};
    case NewFileTurn::upload:
    case NewFileTurn::failed:
      break;
  }
  const Result<RemoteNode>& uploaded = *turn.uploaded;
  if (!uploaded) {
    run_.log.line(where, uploaded.failure());
    return {};
  }
  const RemoteNode& stored = *uploaded;
  if (!stored.sha256 || stored.sha256->empty()) {
    run_.log.line(where, store_failed_error());
    return {};
  }
  if (Status ok = check_remote_id(stored.id); !ok) {
    run_.log.line(where, ok.failure());
    return {};
  }
  if (stored.name != name) {
    // Stored under another name (the name was taken in the cloud meanwhile). When an earlier
    // run sent this very content there and never read the answer, what took the name is most
    // likely that upload, landed late: the copy, made just now of the file still here, goes
    // again, and the next run meets the two at the plain name (an upload of its own, or
    // another device's file kept apart from this one as on any first meeting).
    const bool sent_before =
        stored.sha256 == turn.sent_sha &&
        rules_.unsettled.count({turn.parent_id.value_or(std::string()), name, turn.sent_sha}) !=
            0;
    if (sent_before) {
      if (Status gone = remote_delete(run_.client, run_.token, stored.id); !gone) {
        run_.log.line(stored.name, gone.failure());
      }
      FOLLOW_UP_WANTED.exchange(true);
      return {};
    }
    if (Status ok = adopt_renamed_upload(turn.rel, stored); !ok) return ok;
    record_transfer(name);
    return {};
  }
  record_transfer(name);
  // The service hashed the bytes it received. A file that is still the one sent holds those
  // bytes: once its times were settled when it was read, the next run need not read it again.
  auto now = local_state_below(run_.root, turn.rel);
  if (now && *now == turn.sent) {
    remember_file_hash(stored.id, turn.sent, *stored.sha256, turn.looked_at_ms);
  }
  return {};
}

// The upload went up under another name than the local file's. Recording it at the local path
// would make the next run move the local file to that name, and then delete in the cloud
// whatever holds the local name. Instead the stored copy comes down under its own name, as a
// conflict's uploaded copy does, and the local file stays unrecorded: the node that took its
// name is reconciled with it in the next run.
Status NewUploads::adopt_renamed_upload(const std::string& rel, const RemoteNode& stored) {
  if (!check_cloud_name(stored.name)) return {};
  const auto parent = parent_rel_path(rel);
  const std::string copy = parent ? *parent + "/" + stored.name : stored.name;
  auto here = local_state_below(run_.root, copy);
  if (!here || here->exists) return {};
  auto fetched = download_file(run_.client, run_.token, stored.id, stored.size, run_.root, copy,
                               *here, stored.updatedAt);
  if (!fetched) {
    run_.log.line(stored.name, fetched.failure());
    return {};
  }
  SyncRecord record{copy, *fetched, *fetched, *fetched};
  if (Status ok = upsert_record(run_.db, stored.id, record); !ok) return ok;
  run_.records[stored.id] = std::move(record);
  run_.ids_by_path[copy] = stored.id;
  rules_.created.push_back(SeenEntry{stored.id, copy, "file"});
  return {};
}

}  // namespace

Status new_local_files(RunContext& run, const NewFileRules& rules, std::uint32_t total,
                       std::uint32_t& left, bool& stopped) {
  NewUploads uploads(run, rules, total);
  return uploads.send_all(left, stopped);
}

}  // namespace vesperon
