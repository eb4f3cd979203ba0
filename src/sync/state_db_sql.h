// What the sources of "sync.db" share: one prepared statement, transactions, the connection's
// errors, and the statements and binders that more than one of them runs. For state_db.cpp and
// the files beside it that read and write its tables; nothing else includes it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "sync/state_db.h"

namespace vesperon {

// Statements a connection keeps prepared, each told apart by the address of its text (one of
// the constants below). One user at a time each: while one is out, a second user of the same
// text prepares a statement of its own.
class KeptStatements {
 public:
  explicit KeptStatements(sqlite3* db) : db_(db) {}
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;
  ~KeptStatements() {
    for (const Kept& kept : kept_) sqlite3_finalize(kept.stmt);
  }

  sqlite3* db() const { return db_; }
  // The statement of `sql`, now out; null when it is out already or cannot be prepared (the
  // caller then prepares its own, and meets the error there).
  sqlite3_stmt* take(const char* sql) {
    for (Kept& kept : kept_) {
      if (kept.sql != sql) continue;
      if (kept.out) return nullptr;
      kept.out = true;
      return kept.stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    kept_.push_back(Kept{sql, stmt, true});
    return stmt;
  }
  // Back from its user, reset and with no value bound.
  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (Kept& kept : kept_) {
      if (kept.stmt == stmt) kept.out = false;
    }
  }

 private:
  struct Kept {
    const char* sql;
    sqlite3_stmt* stmt;
    bool out;
  };
  sqlite3* db_;
  std::vector<Kept> kept_;
};

// The connection handle stays private to the state's sources.
struct StateDbAccess {
  static StateDb make(sqlite3* db) { return StateDb(db); }
  static sqlite3* handle(StateDb& db) { return db.db_; }
  static KeptStatements& kept(StateDb& db) {
    if (!db.kept_) db.kept_ = std::make_unique<KeptStatements>(db.db_);
    return *db.kept_;
  }
};

// The connection's last error with its kind: a file that is not a database, or a corrupt one,
// is damaged; everything else may pass, and says which file (`file`, else the connection's).
Error db_error(sqlite3* db, const std::string& file = std::string());

// One prepared statement, finalized when it goes out of scope, or given back to the connection
// that keeps it. Failures keep the connection's error text at the moment they happen, before
// finalize could change it.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { prepare(sql); }
  // The statement of `sql` that `kept` holds prepared (one of its own when that one is out).
  Statement(KeptStatements& kept, const char* sql) : db_(kept.db()), kept_(&kept) {
    stmt_ = kept.take(sql);
    if (stmt_ != nullptr) return;
    kept_ = nullptr;
    prepare(sql);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (kept_ != nullptr) {
      kept_->give_back(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }

  bool ok() const { return !failed_; }
  Error error() const { return make_error(kind_, error_); }

  // Parameters are numbered from 1. SQLITE_TRANSIENT: SQLite copies the bytes.
  void bind_text(int index, std::string_view text) {
    if (failed_) return;
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
      fail();
    }
  }
  void bind_int64(int index, std::int64_t value) {
    if (failed_) return;
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
  }
  void bind_null(int index) {
    if (failed_) return;
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
  }

  // True for a row, false when done or failed (see ok()).
  bool step() {
    if (failed_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }

  // Runs a statement without result rows to its end.
  Status run() {
    while (step()) {
    }
    if (failed_) return error();
    return {};
  }

  // For running the same statement again with new parameters.
  void reset() {
    if (failed_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // The column as text, byte for byte; a column of another type is a failure.
  std::string text(int column) {
    if (failed_) return {};
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
      fail_with_type(column, "text");
      return {};
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
  }
  std::int64_t int64(int column) {
    if (failed_) return 0;
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
      fail_with_type(column, "an integer");
      return 0;
    }
    return sqlite3_column_int64(stmt_, column);
  }

 private:
  void fail() {
    failed_ = true;
    Error error = db_error(db_);
    error_ = std::move(error.message);
    kind_ = error.kind;
  }
  void fail_with_type(int column, const char* type) {
    failed_ = true;
    const char* name = sqlite3_column_name(stmt_, column);
    error_ = std::string("column ") + (name ? name : std::to_string(column)) + " is not " + type;
  }

  void prepare(const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }

  sqlite3* db_;
  KeptStatements* kept_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
  std::string error_;
  ErrorKind kind_ = ErrorKind::other;
};

inline Status run_one(sqlite3* db, const char* sql, std::initializer_list<std::string_view> texts) {
  Statement st(db, sql);
  int index = 1;
  for (const std::string_view text : texts) st.bind_text(index++, text);
  return st.run();
}

// Runs `body` inside one write transaction: all of it lands with one journal sync, or none of
// it when the body or the commit fails.
template <typename Body>
Status in_transaction(sqlite3* db, Body&& body) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db_error(db);
  }
  Status done = body();
  if (done && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    done = db_error(db);
  }
  if (!done && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return done;
}

// A writer of note rows: one row lands by itself, several in one transaction.
template <typename Body>
Status in_transaction_if_several(sqlite3* db, std::size_t rows, Body&& body) {
  return rows == 1 ? body() : in_transaction(db, std::forward<Body>(body));
}

// SQLite keeps signed 64-bit integers; the numbers travel bit for bit.
inline std::int64_t stored_number(std::uint64_t value) { return static_cast<std::int64_t>(value); }
inline std::uint64_t loaded_number(std::int64_t value) { return static_cast<std::uint64_t>(value); }

inline constexpr const char* kRecordUpsert =
    "INSERT INTO record (remote_id, rel_path, base_sha, remote_sha, local_sha, unconfirmed, "
    "unconfirmed_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "         ON CONFLICT(remote_id) DO UPDATE SET rel_path = excluded.rel_path, "
    "base_sha = excluded.base_sha, remote_sha = excluded.remote_sha, "
    "local_sha = excluded.local_sha, unconfirmed = excluded.unconfirmed, "
    "unconfirmed_ms = excluded.unconfirmed_ms";
inline constexpr const char* kSeenUpsert =
    "INSERT INTO seen (remote_id, rel_path, kind, dev, inode) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "                 ON CONFLICT(remote_id) DO UPDATE SET rel_path = excluded.rel_path, "
    "kind = excluded.kind, dev = excluded.dev, inode = excluded.inode";

// One record into kRecordUpsert's parameters.
void bind_record(Statement& st, const std::string& remote_id, const SyncRecord& record);
// The record upserts of `rows`, inside a transaction the caller holds.
Status put_record_rows(StateDb& db, const RecordRows& rows);
// A folder's identity into the columns `first` (device) and `first + 1` (inode); none as NULLs.
void bind_folder_identity(Statement& st, int first, const std::optional<FolderIdentity>& folder);
// A seen row into the columns 1 to 5 of kSeenUpsert.
void bind_seen_entry(Statement& st, const SeenEntry& entry);

}  // namespace vesperon
