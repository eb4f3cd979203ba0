// Thin RAII wrappers over the SQLite C API for the test service's store.
//
// Connection owns one sqlite3 handle; Statement owns one prepared statement and binds by number
// ("?1", "?2"), never by splicing text into SQL. Neither is synchronised: the store guards its
// connection with its own mutex, and each tree listing opens a connection of its own. Failures
// come back as false / empty values plus the database's message from Connection::error().
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesperon::testserver {

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when asked) with a 5 s busy wait; false with error() set on failure.
  bool open(const std::string& path, bool create);
  bool exec(const char* sql);
  sqlite3* handle() const { return db_; }
  std::string error() const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(const Connection& connection, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return stmt_ != nullptr; }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // True while a row is available; check done() afterwards to tell the end from an error.
  bool step();
  bool done() const { return last_ == SQLITE_DONE; }
  // Runs a statement that returns no rows; true on success.
  bool run() { return !step() && done(); }
  void reset();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int last_ = SQLITE_OK;
};

}  // namespace vesperon::testserver
