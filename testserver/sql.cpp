/*
 * Implements the SQLite connection and statement wrappers: a Connection opens one handle with a
 * busy timeout, and each Statement is prepared on that handle, binds numbered parameters, steps
 * through rows and reads columns. A statement that failed to prepare keeps a null handle. Every
 * later bind, step and reset on it then does nothing, and step reports no row.
 */
#include "testserver/sql.h"

namespace vesperon::testserver {

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

bool Connection::open(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  // SQLITE_OPEN_NOMUTEX means SQLite does no locking of its own on this handle, so calls on one
  // Connection must be serialised by the caller. On failure SQLite may still hand back a handle;
  // the destructor closes it, and error() reports its message.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) return false;
  // A lock held by another connection is retried for up to 5000 ms before the call fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  return true;
}

bool Connection::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Connection::error() const { return db_ ? sqlite3_errmsg(db_) : "database not open"; }

Statement::Statement(const Connection& connection, const char* sql) {
  // Length -1 makes SQLite read the SQL up to its terminating NUL.
  if (sqlite3_prepare_v2(connection.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    stmt_ = nullptr;
    // With last_ at SQLITE_ERROR, done() and run() report failure for a statement that never
    // prepared.
    last_ = SQLITE_ERROR;
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text need not outlive this call.
  if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Statement::step() {
  if (!stmt_) return false;
  // The code is kept so that, once step returns false, done() can tell the end of the rows from an
  // error.
  last_ = sqlite3_step(stmt_);
  return last_ == SQLITE_ROW;
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // Clearing the bindings sets every parameter back to NULL, so a reused statement carries no
  // values from its previous run.
  sqlite3_clear_bindings(stmt_);
  last_ = SQLITE_OK;
}

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  // A NULL column comes back as an empty string; optional_text tells NULL apart from empty.
  if (!p) return {};
  // The byte count is taken after the text call, so text with embedded NUL bytes is kept whole.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace vesperon::testserver
