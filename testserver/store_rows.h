// The store's schema, refusals and the queries its sources share; for store.cpp and
// store_nodes.cpp only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testserver/store.h"

namespace vesperon::testserver {

namespace fs = std::filesystem;


// Every statement uses IF NOT EXISTS, so running the script on an existing database leaves it as
// it is. The partial unique index node_live_name allows only one live node per name in a folder,
// while trashed nodes (trashed_at set) may share a name with a live node or with each other.
// node.seq gives the order used by ORDER BY seq, while node.id is the text id callers pass around;
// used_bytes starts at 0 and is moved by add_used.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS account(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  plan TEXT NOT NULL,
  password TEXT NOT NULL,
  quota_bytes INTEGER NOT NULL,
  max_users INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  used_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS node(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  account INTEGER NOT NULL,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT,
  blob TEXT,
  updated_at INTEGER NOT NULL,
  shared INTEGER NOT NULL,
  writable INTEGER NOT NULL,
  preview INTEGER NOT NULL,
  trashed_at INTEGER,
  trash_root TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS node_live_name ON node(account, parent, name) WHERE trashed_at IS NULL;
CREATE INDEX IF NOT EXISTS node_parent ON node(account, parent);
CREATE INDEX IF NOT EXISTS node_trash_root ON node(account, trash_root) WHERE trash_root IS NOT NULL;
CREATE TABLE IF NOT EXISTS device(
  id INTEGER PRIMARY KEY,
  account INTEGER NOT NULL,
  token_hash TEXT UNIQUE,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  seen_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS member(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  account INTEGER NOT NULL,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  role TEXT NOT NULL,
  you INTEGER NOT NULL,
  color TEXT NOT NULL,
  access_mode TEXT NOT NULL,
  access_all INTEGER NOT NULL,
  folder_ids TEXT NOT NULL,
  password TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS notice(
  seq INTEGER PRIMARY KEY,
  account INTEGER NOT NULL,
  folder_id TEXT NOT NULL,
  name TEXT NOT NULL,
  actor TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS link(
  token TEXT PRIMARY KEY,
  account INTEGER NOT NULL,
  node TEXT NOT NULL,
  email TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS upload(
  account INTEGER NOT NULL,
  upload_id TEXT NOT NULL,
  file TEXT NOT NULL,
  total INTEGER NOT NULL,
  mode TEXT NOT NULL,
  name TEXT NOT NULL,
  parent TEXT NOT NULL,
  node TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(account, upload_id));
CREATE TABLE IF NOT EXISTS setting(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// The order must match read_node's offsets: id is column 0, trashed_at column 10 and blob column
// 11.
constexpr const char* node_columns =
    "id, parent, name, kind, size, sha256, updated_at, shared, writable, preview, trashed_at, blob";

// 30 days in milliseconds, 30 × 24 × 3600 × 1000 = 2,592,000,000, computed in 64 bits because the
// first factor is a long long literal.
constexpr std::int64_t link_lifetime_ms = 30LL * 24 * 3600 * 1000;
constexpr const char* palette[] = {"#2f6fde", "#e0683a", "#2fa866", "#9b51e0", "#d4a017", "#d6336c"};

// Each refusal pairs an HTTP status with the sentence given back; 507 is the insufficient-storage
// status.
const Refusal not_found{404, "The item was not found"};
const Refusal folder_not_found{404, "The folder was not found"};
const Refusal item_read_only{403, "This item is read only"};
const Refusal folder_read_only{403, "This folder is read only"};
const Refusal name_taken{409, "An item with this name already exists"};
const Refusal bad_name{400, "The name is not valid"};
const Refusal no_room{507, "There is not enough room in your VESPERON storage"};

// A 500 refusal carrying the connection's current error text after a fixed prefix.
inline Refusal database_failure(const Connection& db) { return Refusal{500, "Database error: " + db.error()}; }

// Changes only the bytes A to Z, so bytes of multibyte UTF-8 characters pass through untouched.
inline std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Strips spaces, tabs, returns and newlines at both ends: " a b \n" gives "a b", and text made
// only of those characters gives an empty string.
inline std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Decodes each sequence and rejects truncated sequences, stray continuation bytes, lead bytes 0xF8
// and above, overlong forms, surrogates and code points above 0x10FFFF. For é as C3 A9, code
// starts at 0x03, becomes (0x03 << 6) | 0x29 = 0xE9, which is not below 0x80, so it passes.
inline bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must be below the size.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Case-insensitive check of the text after the last dot: "Photo.JPG" passes, while
// "archive.jpg.zip" and a name with no dot do not.
inline bool previewable(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  static const std::set<std::string> kinds{"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "tif", "tiff"};
  return kinds.count(lower_ascii(name.substr(dot + 1))) > 0;
}

// "stem (2).ext", "stem (3).ext", ... for a name that is taken.
inline std::string numbered_name(const std::string& name, int number) {
  // dot > 0 keeps a leading dot in the stem: ".env" with 2 gives ".env (2)", and "a.tar.gz" gives
  // "a.tar (2).gz".
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  return stem + " (" + std::to_string(number) + ")" + ext;
}

// first lets a caller read the node columns after other leading columns of its query. A NULL
// trashed_at leaves trashed_at unset, which is what marks a node live elsewhere in this header.
inline Node read_node(const Statement& row, int first = 0) {
  Node n;
  n.id = row.text(first + 0);
  n.parent_id = row.text(first + 1);
  n.name = row.text(first + 2);
  n.kind = row.text(first + 3);
  n.size = static_cast<std::uint64_t>(row.integer(first + 4));
  n.sha256 = row.text(first + 5);
  n.updated_at = row.integer(first + 6);
  n.shared = row.integer(first + 7) != 0;
  n.writable = row.integer(first + 8) != 0;
  n.preview = row.integer(first + 9) != 0;
  if (!row.is_null(first + 10)) n.trashed_at = row.integer(first + 10);
  n.blob = row.text(first + 11);
  return n;
}

inline std::string select_nodes(const char* tail) { return std::string("SELECT ") + node_columns + " FROM node " + tail; }

// Finds the node whether or not it is trashed, unlike query_live_child.
inline std::optional<Node> query_node(const Connection& db, std::int64_t account, const std::string& id) {
  Statement q(db, select_nodes("WHERE account = ?1 AND id = ?2").c_str());
  q.bind(1, account).bind(2, id);
  if (!q.step()) return std::nullopt;
  return read_node(q);
}

// Only live nodes match, and node_live_name allows at most one such row.
inline std::optional<Node> query_live_child(const Connection& db, std::int64_t account, const std::string& parent,
                                     const std::string& name) {
  Statement q(db, select_nodes("WHERE account = ?1 AND parent = ?2 AND name = ?3 AND trashed_at IS NULL").c_str());
  q.bind(1, account).bind(2, parent).bind(3, name);
  if (!q.step()) return std::nullopt;
  return read_node(q);
}

// where is appended to the query as given and binder binds its parameters; no matching row gives
// nullopt.
inline std::optional<Account> query_account(const Connection& db, const char* where, const std::function<void(Statement&)>& binder) {
  Statement q(db, (std::string("SELECT id, email, name, plan, quota_bytes, max_users FROM account ") + where).c_str());
  binder(q);
  if (!q.step()) return std::nullopt;
  Account a;
  a.id = q.integer(0);
  a.email = q.text(1);
  a.name = q.text(2);
  a.plan = q.text(3);
  a.quota_bytes = static_cast<std::uint64_t>(q.integer(4));
  a.max_users = static_cast<std::uint32_t>(q.integer(5));
  return a;
}

// Kept as a running total: summing a large tree on every upload would make uploads slow.
inline std::uint64_t query_used(const Connection& db, std::int64_t account) {
  Statement q(db, "SELECT used_bytes FROM account WHERE id = ?1");
  q.bind(1, account);
  return q.step() ? static_cast<std::uint64_t>(q.integer(0)) : 0;
}

// delta may be negative; MAX(0, ...) clamps so freeing more than the total leaves 0 rather than a
// negative count.
inline bool add_used(const Connection& db, std::int64_t account, std::int64_t delta) {
  Statement q(db, "UPDATE account SET used_bytes = MAX(0, used_bytes + ?2) WHERE id = ?1");
  q.bind(1, account).bind(2, delta);
  return q.run();
}

// A revision of 7 reads as "r7"; an unknown account gives an empty string.
inline std::string query_revision(const Connection& db, std::int64_t account) {
  Statement q(db, "SELECT revision FROM account WHERE id = ?1");
  q.bind(1, account);
  return q.step() ? "r" + std::to_string(q.integer(0)) : std::string();
}

// current is the caller's device id; only the row with that id gets current set.
inline std::vector<Device> query_devices(const Connection& db, std::int64_t account, std::int64_t current) {
  Statement q(db, "SELECT id, kind, label, seen_at FROM device WHERE account = ?1 ORDER BY id");
  q.bind(1, account);
  std::vector<Device> out;
  while (q.step()) {
    Device d;
    d.id = q.integer(0);
    d.kind = q.text(1);
    d.label = q.text(2);
    d.seen_at = q.integer(3);
    d.current = d.id == current;
    out.push_back(std::move(d));
  }
  return out;
}

inline std::vector<Notice> query_notices(const Connection& db, std::int64_t account) {
  Statement q(db, "SELECT folder_id, name, actor FROM notice WHERE account = ?1 ORDER BY seq");
  q.bind(1, account);
  std::vector<Notice> out;
  while (q.step()) out.push_back(Notice{q.text(0), q.text(1), q.text(2)});
  return out;
}

// Group folders are the live shared folders; each hangs below its nearest shared ancestor.
inline std::vector<GroupFolder> query_group_folders(const Connection& db, std::int64_t account) {
  // Only live shared folders are listed, in seq order; parents[i] holds the parent id of out[i].
  Statement q(db, "SELECT id, parent, name FROM node WHERE account = ?1 AND kind = 'folder' AND shared = 1 "
                  "AND trashed_at IS NULL ORDER BY seq");
  q.bind(1, account);
  std::vector<GroupFolder> out;
  std::vector<std::string> parents;
  std::set<std::string> shared_ids;
  while (q.step()) {
    out.push_back(GroupFolder{q.text(0), std::nullopt, q.text(2)});
    parents.push_back(q.text(1));
    shared_ids.insert(q.text(0));
  }
  Statement up(db, "SELECT parent FROM node WHERE account = ?1 AND id = ?2");
  // Each folder climbs from its parent one node at a time until it meets another listed folder,
  // reaches the top (empty parent), meets a missing node, or takes 4096 steps, which ends any
  // cycle in the parent links. Unshared and trashed ancestors are passed through. Example: shared
  // A holds plain B holding shared C, so C gets parent A, while A at the top keeps none.
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string at = parents[i];
    for (int depth = 0; !at.empty() && depth < 4096; ++depth) {
      if (shared_ids.count(at)) {
        out[i].parent_id = at;
        break;
      }
      // One prepared statement serves every step, so it is reset before each rebind.
      up.reset();
      up.bind(1, account).bind(2, at);
      if (!up.step()) break;
      at = up.text(0);
    }
  }
  return out;
}

inline Group query_group(const Connection& db, std::int64_t account) {
  Group g;
  auto acc = query_account(db, "WHERE id = ?1", [&](Statement& s) { s.bind(1, account); });
  // A missing account gives an empty Group.
  if (!acc) return g;
  g.max_users = acc->max_users;
  const auto used = query_used(db, account);
  Statement q(db, "SELECT id, name, email, role, you, color, access_mode, access_all, folder_ids FROM member "
                  "WHERE account = ?1 ORDER BY seq");
  q.bind(1, account);
  while (q.step()) {
    Member m;
    m.id = q.text(0);
    m.name = q.text(1);
    m.email = q.text(2);
    m.role = q.text(3);
    m.you = q.integer(4) != 0;
    m.color = q.text(5);
    m.access_mode = q.text(6);
    m.access_all = q.integer(7) != 0;
    // Parsed with exceptions off: a column that is not a JSON array gives no ids, and entries that
    // are not strings are skipped.
    const auto ids = nlohmann::json::parse(q.text(8), nullptr, false);
    if (ids.is_array())
      for (const auto& id : ids)
        if (id.is_string()) m.folder_ids.push_back(id.get<std::string>());
    // Only the member marked you gets a share of the account's use, capped at 100: 750 of 1000
    // bytes used gives 75. A zero quota leaves the field at its default.
    if (m.you && acc->quota_bytes > 0)
      m.space_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, used * 100 / acc->quota_bytes));
    g.members.push_back(std::move(m));
  }
  g.folders = query_group_folders(db, account);
  return g;
}

inline bool bump_revision(const Connection& db, std::int64_t account) {
  Statement q(db, "UPDATE account SET revision = revision + 1 WHERE id = ?1");
  q.bind(1, account);
  return q.run();
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so a busy database shows up here as ok()
  // false rather than at a later write. If BEGIN fails, open_ is false and the destructor issues
  // no ROLLBACK.
  explicit Transaction(Connection& db) : db_(db), open_(db.exec("BEGIN IMMEDIATE")) {}
  ~Transaction() {
    if (open_) db_.exec("ROLLBACK");
  }
  bool ok() const { return open_; }
  // open_ is cleared before COMMIT, so after a commit attempt, successful or not, the destructor
  // issues no ROLLBACK.
  bool commit() {
    if (!open_) return false;
    open_ = false;
    return db_.exec("COMMIT");
  }

 private:
  Connection& db_;
  bool open_;
};

// Live descendants of a folder, breadth first (the folder itself not included).
inline std::vector<Node> live_descendants(const Connection& db, std::int64_t account, const std::string& id) {
  // queue grows while it is read by index, which gives the breadth-first order, and the one
  // statement is reset and rebound for each folder. Trashed children are skipped together with
  // everything below them.
  std::vector<Node> out;
  std::vector<std::string> queue{id};
  Statement q(db, select_nodes("WHERE account = ?1 AND parent = ?2 AND trashed_at IS NULL").c_str());
  for (std::size_t i = 0; i < queue.size(); ++i) {
    q.reset();
    q.bind(1, account).bind(2, queue[i]);
    while (q.step()) {
      auto n = read_node(q);
      if (n.is_folder()) queue.push_back(n.id);
      out.push_back(std::move(n));
    }
  }
  return out;
}

// False for a missing node, a trashed node or a file.
inline bool is_live_folder(const std::optional<Node>& n) { return n && !n->trashed_at && n->is_folder(); }

inline void remove_file_quietly(const fs::path& path) {
  // The error_code overload reports failure there instead of throwing, and the code ignores it, so
  // a missing file is no error.
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace vesperon::testserver
