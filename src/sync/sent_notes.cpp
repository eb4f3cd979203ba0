#include "sync/sent_notes.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/hash_cache.h"
#include "sync/move_passes.h"
#include "sync/safe_fs.h"

namespace vesperon {

bool note_may_still_land(std::int64_t noted_ms, std::int64_t now_ms) {
  return noted_ms <= now_ms && now_ms - noted_ms <= kUnansweredNoteMs;
}

Status drop_stale_notes(StateDb& db, std::int64_t now_ms) {
  return drop_notes_outside(db, now_ms - kUnansweredNoteMs, now_ms);
}

Status send_noted(StateDb& db, const std::vector<SentChange>& notes,
                  const std::function<Status()>& request, const std::function<Status()>& answered,
                  Status& sent) {
  auto noted = store_sent_changes(db, notes);
  if (!noted) return std::move(noted).take_error();
  sent = request();
  if (!sent) return drop_refused_changes(db, sent.kind(), *noted);
  if (Status ok = answered(); !ok) return ok;
  return drop_sent_changes(db, *noted);
}

namespace {

// Whether what a folder in the cloud holds is all this computer's doing: every item at any
// depth below it is known here at its place (a seen row or a record), moved there by a noted
// move, made by a noted folder, or a noted upload of that content. Only files and folders
// count. Built on first use: notes of folders made are rare.
class MadeFolderCheck {
 public:
  MadeFolderCheck(RunContext& run, const std::vector<SentChange>& changes)
      : run_(run), changes_(changes) {}

  bool explains_all_below(const RemoteNode& folder) {
    if (!built_) build();
    std::vector<const RemoteNode*> stack{&folder};
    for (std::size_t steps = 0; !stack.empty() && steps <= run_.nodes.size(); ++steps) {
      const RemoteNode* at = stack.back();
      stack.pop_back();
      const auto below = children_.find(at->id);
      if (below == children_.end()) continue;
      for (const RemoteNode* child : below->second) {
        if (!explained(*child)) return false;
        if (child->kind == "folder") stack.push_back(child);
      }
    }
    return stack.empty();
  }

 private:
  void build() {
    built_ = true;
    for (const auto& node : run_.nodes) {
      if (node.parentId && (node.kind == "file" || node.kind == "folder")) {
        children_[*node.parentId].push_back(&node);
      }
    }
    for (const SentChange& note : changes_) {
      if (note.kind == SentChange::Kind::move) moved_to_.emplace(note.remote_id, note.to_path);
      if (note.kind == SentChange::Kind::folder) made_at_.insert(note.to_path);
    }
    // Unreadable notes explain nothing: the folder is then taken for another device's.
    if (auto contents = load_sent_contents(run_.db)) {
      for (const SentContent& note : *contents) sent_at_.emplace(note.rel_path, note.sha256);
    }
  }

  bool explained(const RemoteNode& node) const {
    const auto at = run_.paths.find(node.id);
    if (at == run_.paths.end()) return false;
    const std::string& path = at->second;
    if (const auto seen = run_.seen.find(node.id); seen != run_.seen.end() && seen->second == path) {
      return true;
    }
    if (const auto record = run_.records.find(node.id);
        record != run_.records.end() && record->second.rel_path == path) {
      return true;
    }
    const auto [first, last] = moved_to_.equal_range(node.id);
    if (std::any_of(first, last, [&](const auto& move) { return move.second == path; })) return true;
    if (node.kind == "folder") return made_at_.count(path) != 0;
    const auto [sent, sent_end] = sent_at_.equal_range(path);
    return node.sha256 && std::any_of(sent, sent_end, [&](const auto& content) {
             return content.second == *node.sha256;
           });
  }

  RunContext& run_;
  const std::vector<SentChange>& changes_;
  bool built_ = false;
  std::unordered_map<std::string, std::vector<const RemoteNode*>> children_;
  std::unordered_multimap<std::string, std::string> moved_to_;
  std::unordered_set<std::string> made_at_;
  std::unordered_multimap<std::string, std::string> sent_at_;
};

// Applied when the tree has the item at its new place: its rows go there, wherever they stand
// (a later move of this computer's, answered, may have taken them on before this one landed).
Result<bool> settle_sent_move(RunContext& run, const TreeIndex& tree, const SentChange& note) {
  const RemoteNode* node = tree.find(note.remote_id);
  const auto at = run.paths.find(note.remote_id);
  if (node == nullptr || at == run.paths.end() || at->second != note.to_path) return false;
  if (node->kind == "folder") {
    const auto was = run.seen.find(note.remote_id);
    if (was == run.seen.end()) return false;
    if (was->second == note.to_path) return true;
    const std::string from = was->second;
    if (Status ok = rebase_seen_paths(run.db, run.seen, run.records, from, note.to_path,
                                      run.listed_ms);
        !ok) {
      return std::move(ok).take_error();
    }
    return true;
  }
  const auto record = run.records.find(note.remote_id);
  if (record == run.records.end()) return false;
  if (record->second.rel_path == note.to_path) return true;
  if (Status ok = move_file_rows(run.db, run.seen, run.records, note.remote_id, note.to_path,
                                 run.listed_ms);
      !ok) {
    return std::move(ok).take_error();
  }
  return true;
}

// Applied when the tree has a folder at that place that holds nothing this computer cannot
// explain: one no seen row knows gets the row the answer would have written, with the identity
// the local folder had, so a rename made here since is sent as one.
Result<bool> settle_made_folder(RunContext& run, const TreeIndex& tree, MadeFolderCheck& made,
                                const SentChange& note) {
  const auto at = run.ids_by_path.find(note.to_path);
  if (at == run.ids_by_path.end()) return false;
  const RemoteNode* node = tree.find(at->second);
  if (node == nullptr || node->kind != "folder") return false;
  if (run.seen.count(at->second) != 0) return true;
  // Another device's folder of that name, holding its own items: not the one made here.
  if (!made.explains_all_below(*node)) return false;
  SeenEntry row{at->second, note.to_path, "folder"};
  // A folder that another seen row holds already (a later run made it again, under the name
  // the user gave it meanwhile) is not this one: the landed folder is then known without it,
  // and goes as a folder deleted here.
  const bool taken = note.folder && std::any_of(run.seen_folders.begin(), run.seen_folders.end(),
                                                [&](const auto& entry) {
                                                  return entry.second == *note.folder;
                                                });
  if (!taken) row.folder = note.folder;
  if (Status ok = upsert_seen(run.db, row); !ok) return std::move(ok).take_error();
  run.seen[row.remote_id] = row.rel_path;
  if (row.folder) run.seen_folders[row.remote_id] = *row.folder;
  return true;
}

// Applied when the item is gone from the tree: its rows, and those of everything below it,
// are forgotten, so what stands at those places now (a restore) is new to the cloud rather than
// a copy to remove for an item deleted there.
Result<bool> settle_sent_deletion(RunContext& run, const TreeIndex& tree, const SentChange& note) {
  if (tree.has(note.remote_id)) return false;
  std::string rel;
  if (const auto was = run.seen.find(note.remote_id); was != run.seen.end()) {
    rel = was->second;
  } else if (const auto recorded = run.records.find(note.remote_id); recorded != run.records.end()) {
    rel = recorded->second.rel_path;
  } else {
    return true;  // forgotten already
  }
  const auto gone_with_it = [&](const std::string& id, const std::string& path) {
    return (id == note.remote_id || is_at_or_below(path, rel)) && !tree.has(id);
  };
  std::vector<std::string> gone;
  for (const auto& [id, path] : run.seen) {
    if (gone_with_it(id, path)) gone.push_back(id);
  }
  for (const auto& [id, record] : run.records) {
    if (run.seen.count(id) == 0 && gone_with_it(id, record.rel_path)) gone.push_back(id);
  }
  if (Status ok = forget_remote_ids(run.db, gone); !ok) return std::move(ok).take_error();
  for (const auto& id : gone) {
    run.seen.erase(id);
    run.seen_folders.erase(id);
    run.records.erase(id);
  }
  return true;
}

}  // namespace

// Moves, made folders and deletes an earlier run sent without reading the answer (it ended, or
// the connection dropped). Where the cloud stands as the request would leave it, the request
// was applied: the rows follow as the answer would have had them. A later change here (an edit
// or a swap at the new place, a rename, a move back, a restore) is then met as a change to a
// known item, not as a stranger beside a cloud item this computer never agreed to. A note the
// cloud does not show yet is kept while its request may still land (a service finishes what it
// took in, answer or not).
Status settle_sent_changes(RunContext& run, const TreeIndex& tree) {
  auto notes = load_sent_changes(run.db);
  if (!notes) return std::move(notes).take_error();
  if (notes->empty()) return {};
  std::vector<std::int64_t> settled;
  const std::int64_t now = wall_clock_ms();
  MadeFolderCheck made(run, *notes);
  for (const SentChange& note : *notes) {
    // Too old, or dated ahead of this clock: whatever stands at its place is not its doing.
    if (!note_may_still_land(note.noted_ms, now)) {
      settled.push_back(note.seq);
      continue;
    }
    Result<bool> applied = false;
    switch (note.kind) {
      case SentChange::Kind::move:
        applied = settle_sent_move(run, tree, note);
        break;
      case SentChange::Kind::folder:
        applied = settle_made_folder(run, tree, made, note);
        break;
      case SentChange::Kind::deletion:
        applied = settle_sent_deletion(run, tree, note);
        break;
    }
    if (!applied) return std::move(applied).take_error();
    if (*applied) settled.push_back(note.seq);
  }
  return drop_sent_changes(run.db, settled);
}

// Contents an earlier run sent without reading the answer (it ended, or the connection
// dropped): where the cloud now holds, at that place, a version of the hash sent, it is that
// transfer's, and it is recorded as the answer would have been, with the local file as it was
// sent. The rest of the run then decides as for any recorded file: an undo, a swap back, a
// rename or a delete made here meanwhile goes up like any other change. A cloud version of
// another hash is another device's, or the transfer has not landed (yet): the note is kept
// while it may still land.
Status settle_sent_contents(RunContext& run, const TreeIndex& tree, UnsettledNewFiles& unsettled) {
  auto notes = load_sent_contents(run.db);
  if (!notes) return std::move(notes).take_error();
  if (notes->empty()) return {};
  RecordRows rows;
  std::vector<SeenEntry> seen_rows;
  SentKeys settled;
  std::vector<const SentContent*> ours;
  std::unordered_set<std::string> recorded_paths;
  for (const auto& [id, record] : run.records) recorded_paths.insert(record.rel_path);
  const std::int64_t now = wall_clock_ms();
  // New files by folder and name, for notes that name a folder: it may have moved since.
  std::map<std::pair<std::string, std::string>, const std::string*> by_folder;
  for (const SentContent& note : *notes) {
    if (note.remote_id.empty() && !note.parent_id.empty()) {
      by_folder.emplace(std::pair(note.parent_id, file_name_of(note.rel_path)), nullptr);
    }
  }
  if (!by_folder.empty()) {
    for (const auto& node : run.nodes) {
      if (!node.parentId) continue;
      const auto at = by_folder.find(std::pair(*node.parentId, node.name));
      if (at != by_folder.end()) at->second = &node.id;
    }
  }
  for (const SentContent& note : *notes) {
    if (!note_may_still_land(note.looked_at_ms, now)) {
      settled.emplace_back(note.rel_path, note.sha256);
      continue;
    }
    std::string id = note.remote_id;
    if (id.empty() && !note.parent_id.empty()) {
      const auto at = by_folder.find(std::pair(note.parent_id, file_name_of(note.rel_path)));
      if (at != by_folder.end() && at->second != nullptr) id = *at->second;
    } else if (id.empty()) {
      auto at = run.ids_by_path.find(note.rel_path);
      if (at != run.ids_by_path.end()) id = at->second;
    }
    const RemoteNode* node = id.empty() ? nullptr : tree.find(id);
    const bool shown = node != nullptr && node->kind == "file" && node->sha256 &&
                       *node->sha256 == note.sha256;
    // Not shown in the cloud (yet): kept while its request may still land.
    if (shown) {
      settled.emplace_back(note.rel_path, note.sha256);
    } else if (note.remote_id.empty()) {
      unsettled.insert({note.parent_id, file_name_of(note.rel_path), note.sha256});
    }
    if (!shown) continue;
    auto record = run.records.find(id);
    if (note.remote_id.empty()) {
      // A new file: the cloud's file is known to no record yet, and its place is free. Its
      // place is where the tree has it (its folder may have moved since).
      const auto at = run.paths.find(id);
      if (at == run.paths.end() || record != run.records.end() || recorded_paths.count(at->second) != 0) {
        continue;
      }
      // Landed by the listing at the latest; confirmed by a later look (unconfirmed.h).
      rows.emplace_back(id, SyncRecord{at->second, note.sha256, note.sha256, note.sha256}.awaiting(
                                Unconfirmed::placed, run.listed_ms));
      seen_rows.push_back(SeenEntry{id, at->second, "file"});
    } else {
      // A replacement: the record still holds the version before it.
      if (record == run.records.end() || record->second.base_sha == kConflictMarker ||
          record->second.remote_sha == note.sha256) {
        continue;
      }
      rows.emplace_back(id, SyncRecord{record->second.rel_path, note.sha256, note.sha256,
                                       note.sha256}
                                .awaiting(Unconfirmed::replaced, run.listed_ms));
    }
    ours.push_back(&note);
  }
  if (Status ok = record_sent_content(run.db, rows, seen_rows, settled); !ok) return ok;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& [id, record] = rows[i];
    const SentContent& note = *ours[i];
    // The file as it was sent: while it keeps that identity it holds the content sent.
    LocalState sent;
    sent.exists = true;
    sent.is_regular = true;
    sent.device = note.identity.device;
    sent.inode = note.identity.inode;
    sent.size = note.identity.size;
    sent.mtime_ns = note.identity.mtime_ns;
    sent.ctime_ns = note.identity.ctime_ns;
    sent.birth = note.identity.birth;
    sent.modified_ms =
        modified_ms_of(note.identity.mtime_ns / 1000000000, note.identity.mtime_ns % 1000000000);
    remember_file_hash(id, sent, note.sha256, note.looked_at_ms);
    run.records[id] = std::move(record);
  }
  for (const SeenEntry& row : seen_rows) run.seen[row.remote_id] = row.rel_path;
  return {};
}

}  // namespace vesperon
