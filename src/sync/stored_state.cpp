#include "sync/stored_state.h"

#include <string>
#include <utility>

#include "sync/damaged_state_db.h"
#include "sync/sent_notes.h"

namespace vesperon {

namespace {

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

}  // namespace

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

}  // namespace vesperon
