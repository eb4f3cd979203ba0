// The rows of the notes: contents and changes sent whose answers may not have been recorded.
#include "sync/state_db.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/crash_point.h"
#include "sync/state_db_sql.h"

namespace vesperon {

namespace {

// The columns come back in this order, and load_sent_contents reads them by index 0 to 9, so a
// column added or moved here must move there too.
constexpr const char* kSentRead =
    "SELECT rel_path, remote_id, sha256, dev, inode, size, mtime_ns, ctime_ns, looked_at_ms, "
    "parent_id FROM sent_content";
// A note is keyed by path and hash together: noting the same path and hash again overwrites the
// other columns in place, while the same path with a new hash adds a second row.
constexpr const char* kSentUpsert =
    "INSERT INTO sent_content (rel_path, remote_id, sha256, dev, inode, size, mtime_ns, "
    "ctime_ns, looked_at_ms, parent_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "         ON CONFLICT(rel_path, sha256) DO UPDATE SET remote_id = excluded.remote_id, "
    "dev = excluded.dev, inode = excluded.inode, "
    "size = excluded.size, mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns, "
    "looked_at_ms = excluded.looked_at_ms, parent_id = excluded.parent_id";
// Removes only the note whose hash matches, so a newer note for the same path with another hash
// survives.
constexpr const char* kSentDelete =
    "DELETE FROM sent_content WHERE rel_path = ?1 AND sha256 = ?2";
// The seventh column is computed, 1 only when both dev and inode are non-null, and tells the
// loader whether a folder identity was stored; rows come back in seq order.
constexpr const char* kChangeRead =
    "SELECT kind, remote_id, from_path, to_path, dev, inode, dev IS NOT NULL AND inode IS NOT "
    "NULL, noted_ms, seq FROM sent_change ORDER BY seq";
constexpr const char* kChangeInsert =
    "INSERT INTO sent_change (kind, remote_id, from_path, to_path, dev, inode, noted_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kChangeDrop = "DELETE FROM sent_change WHERE seq = ?1";
// Keeps notes whose time lies within the bounds, both ends included: with bounds 1000 and 5000,
// rows at 999 and 5001 go while 1000 and 5000 stay.
constexpr const char* kChangeDropOutside =
    "DELETE FROM sent_change WHERE noted_ms < ?1 OR noted_ms > ?2";
constexpr const char* kSentDropOutside =
    "DELETE FROM sent_content WHERE looked_at_ms < ?1 OR looked_at_ms > ?2";

}  // namespace

// Every accessor returns empty or zero once the statement has failed, so the whole row is read
// first and checked once; any failure yields the error, never a partial list.
Result<std::vector<SentContent>> load_sent_contents(StateDb& db) {
  Statement st(StateDbAccess::handle(db), kSentRead);
  std::vector<SentContent> rows;
  while (st.step()) {
    SentContent row;
    row.rel_path = st.text(0);
    row.remote_id = st.text(1);
    row.sha256 = st.text(2);
    // Unsigned values were stored bit for bit as signed, so one above the signed maximum comes
    // back negative from the column and this cast restores it.
    row.identity.device = static_cast<std::uint64_t>(st.int64(3));
    row.identity.inode = static_cast<std::uint64_t>(st.int64(4));
    row.identity.size = static_cast<std::uint64_t>(st.int64(5));
    row.identity.mtime_ns = st.int64(6);
    row.identity.ctime_ns = st.int64(7);
    row.looked_at_ms = st.int64(8);
    row.parent_id = st.text(9);
    if (!st.ok()) break;
    rows.push_back(std::move(row));
  }
  if (!st.ok()) return st.error();
  return rows;
}

namespace {

// Opens no transaction of its own and stops at the first failing row; rows before it stay written
// unless the caller's transaction rolls back. The kept statement is prepared once for the
// connection and reused by later calls.
Status put_sent_rows(StateDb& db, const std::vector<SentContent>& rows) {
  if (rows.empty()) return {};
  Statement st(StateDbAccess::kept(db), kSentUpsert);
  for (const SentContent& row : rows) {
    st.bind_text(1, row.rel_path);
    st.bind_text(2, row.remote_id);
    st.bind_text(3, row.sha256);
    st.bind_int64(4, stored_number(row.identity.device));
    st.bind_int64(5, stored_number(row.identity.inode));
    st.bind_int64(6, stored_number(row.identity.size));
    st.bind_int64(7, row.identity.mtime_ns);
    st.bind_int64(8, row.identity.ctime_ns);
    st.bind_int64(9, row.looked_at_ms);
    st.bind_text(10, row.parent_id);
    if (auto done = st.run(); !done) return done;
    st.reset();
  }
  return {};
}

}  // namespace

// One row is written alone; several share one transaction, so either all of them land or none do.
Status store_sent_contents(StateDb& db, const std::vector<SentContent>& rows) {
  if (rows.empty()) return {};
  sqlite3* handle = StateDbAccess::handle(db);
  return in_transaction_if_several(handle, rows.size(),
                                   [&]() -> Status { return put_sent_rows(db, rows); });
}

// Record rows, seen rows, deletions of answered notes and new notes commit together, so none of
// them can be stored without the others.
Status record_sent_content(StateDb& db, const RecordRows& records,
                           const std::vector<SeenEntry>& seen, const SentKeys& sent,
                           const std::vector<SentContent>& noted) {
  if (records.empty() && seen.empty() && sent.empty() && noted.empty()) return {};
  sqlite3* handle = StateDbAccess::handle(db);
  Status done = in_transaction(handle, [&]() -> Status {
    if (Status ok = put_record_rows(db, records); !ok) return ok;
    if (!seen.empty()) {
      Statement row(StateDbAccess::kept(db), kSeenUpsert);
      for (const SeenEntry& entry : seen) {
        bind_seen_entry(row, entry);
        if (auto ok = row.run(); !ok) return ok;
        row.reset();
      }
    }
    if (!sent.empty()) {
      Statement sent_row(StateDbAccess::kept(db), kSentDelete);
      for (const auto& [rel, sha] : sent) {
        sent_row.bind_text(1, rel);
        sent_row.bind_text(2, sha);
        if (auto ok = sent_row.run(); !ok) return ok;
        sent_row.reset();
      }
    }
    // After the deletes, so that none of them takes a note made here.
    return put_sent_rows(db, noted);
  });
  // Reached only after a successful commit that included record rows; a failed transaction or one
  // without records skips it.
  if (done && !records.empty()) crash_point("records written");
  return done;
}

namespace {

// The text stored for each kind; storing and loading both translate through this one table.
constexpr std::pair<SentChange::Kind, std::string_view> kChangeKinds[] = {
    {SentChange::Kind::move, "move"},
    {SentChange::Kind::folder, "folder"},
    {SentChange::Kind::deletion, "deletion"},
};

}  // namespace

Result<std::vector<SentChange>> load_sent_changes(StateDb& db) {
  Statement st(StateDbAccess::handle(db), kChangeRead);
  std::vector<SentChange> rows;
  while (st.step()) {
    const std::string kind = st.text(0);
    const auto known = std::find_if(std::begin(kChangeKinds), std::end(kChangeKinds),
                                    [&](const auto& entry) { return entry.second == kind; });
    SentChange row;
    row.remote_id = st.text(1);
    row.from_path = st.text(2);
    row.to_path = st.text(3);
    // When that flag is 0, `folder` stays unset, so a row with only one of dev and inode loads
    // without a folder.
    if (st.int64(6) != 0) {
      row.folder = FolderIdentity{loaded_number(st.int64(4)), loaded_number(st.int64(5))};
    }
    row.noted_ms = st.int64(7);
    row.seq = st.int64(8);
    if (!st.ok()) break;
    // A kind this program does not know says nothing it could act on.
    if (known == std::end(kChangeKinds)) continue;
    row.kind = known->first;
    rows.push_back(std::move(row));
  }
  if (!st.ok()) return st.error();
  return rows;
}

// Returns the seq of each inserted row in input order, so seqs[i] belongs to rows[i]; on failure
// it returns only the error.
Result<std::vector<std::int64_t>> store_sent_changes(StateDb& db,
                                                     const std::vector<SentChange>& rows) {
  std::vector<std::int64_t> seqs;
  if (rows.empty()) return seqs;
  sqlite3* handle = StateDbAccess::handle(db);
  const auto write = [&]() -> Status {
    seqs.clear();
    Statement st(handle, kChangeInsert);
    for (const SentChange& row : rows) {
      for (const auto& [kind, name] : kChangeKinds) {
        if (kind == row.kind) st.bind_text(1, name);
      }
      st.bind_text(2, row.remote_id);
      st.bind_text(3, row.from_path);
      st.bind_text(4, row.to_path);
      bind_folder_identity(st, 5, row.folder);
      st.bind_int64(7, row.noted_ms);
      if (auto done = st.run(); !done) return done;
      // Read straight after this insert, before the next one can replace the connection's last
      // rowid.
      seqs.push_back(sqlite3_last_insert_rowid(handle));
      st.reset();
    }
    return {};
  };
  Status done = in_transaction_if_several(handle, rows.size(), write);
  if (!done) return std::move(done).take_error();
  return seqs;
}

// A seq with no row deletes nothing and is not an error.
Status drop_sent_changes(StateDb& db, const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return {};
  sqlite3* handle = StateDbAccess::handle(db);
  const auto drop = [&]() -> Status {
    Statement st(handle, kChangeDrop);
    for (const std::int64_t seq : seqs) {
      st.bind_int64(1, seq);
      if (auto done = st.run(); !done) return done;
      st.reset();
    }
    return {};
  };
  return in_transaction_if_several(handle, seqs.size(), drop);
}

// Only a read-only refusal drops the changes; any other kind returns success and keeps the rows.
Status drop_refused_changes(StateDb& db, ErrorKind kind, const std::vector<std::int64_t>& seqs) {
  return kind == ErrorKind::read_only ? drop_sent_changes(db, seqs) : Status();
}

// Runs two separate deletes, changes first, without a shared transaction: if the second fails, the
// first has already taken effect.
Status drop_notes_outside(StateDb& db, std::int64_t oldest_ms, std::int64_t newest_ms) {
  sqlite3* handle = StateDbAccess::handle(db);
  for (const char* sql : {kChangeDropOutside, kSentDropOutside}) {
    Statement st(handle, sql);
    st.bind_int64(1, oldest_ms);
    st.bind_int64(2, newest_ms);
    if (Status done = st.run(); !done) return done;
  }
  return {};
}

}  // namespace vesperon
