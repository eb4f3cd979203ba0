#include "testserver/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "testserver/digest.h"

namespace vesperon::testserver {

namespace fs = std::filesystem;

namespace {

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

constexpr const char* node_columns =
    "id, parent, name, kind, size, sha256, updated_at, shared, writable, preview, trashed_at, blob";

constexpr std::int64_t link_lifetime_ms = 30LL * 24 * 3600 * 1000;
constexpr const char* palette[] = {"#2f6fde", "#e0683a", "#2fa866", "#9b51e0", "#d4a017", "#d6336c"};

const Refusal not_found{404, "The item was not found"};
const Refusal folder_not_found{404, "The folder was not found"};
const Refusal item_read_only{403, "This item is read only"};
const Refusal folder_read_only{403, "This folder is read only"};
const Refusal name_taken{409, "An item with this name already exists"};
const Refusal bad_name{400, "The name is not valid"};
const Refusal no_room{507, "There is not enough room in your VESPERON storage"};

Refusal database_failure(const Connection& db) { return Refusal{500, "Database error: " + db.error()}; }

std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool valid_utf8(const std::string& text) {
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

bool previewable(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  static const std::set<std::string> kinds{"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "tif", "tiff"};
  return kinds.count(lower_ascii(name.substr(dot + 1))) > 0;
}

// "stem (2).ext", "stem (3).ext", ... for a name that is taken.
std::string numbered_name(const std::string& name, int number) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  return stem + " (" + std::to_string(number) + ")" + ext;
}

Node read_node(const Statement& row, int first = 0) {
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

std::string select_nodes(const char* tail) { return std::string("SELECT ") + node_columns + " FROM node " + tail; }

std::optional<Node> query_node(const Connection& db, std::int64_t account, const std::string& id) {
  Statement q(db, select_nodes("WHERE account = ?1 AND id = ?2").c_str());
  q.bind(1, account).bind(2, id);
  if (!q.step()) return std::nullopt;
  return read_node(q);
}

std::optional<Node> query_live_child(const Connection& db, std::int64_t account, const std::string& parent,
                                     const std::string& name) {
  Statement q(db, select_nodes("WHERE account = ?1 AND parent = ?2 AND name = ?3 AND trashed_at IS NULL").c_str());
  q.bind(1, account).bind(2, parent).bind(3, name);
  if (!q.step()) return std::nullopt;
  return read_node(q);
}

std::optional<Account> query_account(const Connection& db, const char* where, const std::function<void(Statement&)>& binder) {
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
std::uint64_t query_used(const Connection& db, std::int64_t account) {
  Statement q(db, "SELECT used_bytes FROM account WHERE id = ?1");
  q.bind(1, account);
  return q.step() ? static_cast<std::uint64_t>(q.integer(0)) : 0;
}

bool add_used(const Connection& db, std::int64_t account, std::int64_t delta) {
  Statement q(db, "UPDATE account SET used_bytes = MAX(0, used_bytes + ?2) WHERE id = ?1");
  q.bind(1, account).bind(2, delta);
  return q.run();
}

std::string query_revision(const Connection& db, std::int64_t account) {
  Statement q(db, "SELECT revision FROM account WHERE id = ?1");
  q.bind(1, account);
  return q.step() ? "r" + std::to_string(q.integer(0)) : std::string();
}

std::vector<Device> query_devices(const Connection& db, std::int64_t account, std::int64_t current) {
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

std::vector<Notice> query_notices(const Connection& db, std::int64_t account) {
  Statement q(db, "SELECT folder_id, name, actor FROM notice WHERE account = ?1 ORDER BY seq");
  q.bind(1, account);
  std::vector<Notice> out;
  while (q.step()) out.push_back(Notice{q.text(0), q.text(1), q.text(2)});
  return out;
}

// Group folders are the live shared folders; each hangs below its nearest shared ancestor.
std::vector<GroupFolder> query_group_folders(const Connection& db, std::int64_t account) {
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
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string at = parents[i];
    for (int depth = 0; !at.empty() && depth < 4096; ++depth) {
      if (shared_ids.count(at)) {
        out[i].parent_id = at;
        break;
      }
      up.reset();
      up.bind(1, account).bind(2, at);
      if (!up.step()) break;
      at = up.text(0);
    }
  }
  return out;
}

Group query_group(const Connection& db, std::int64_t account) {
  Group g;
  auto acc = query_account(db, "WHERE id = ?1", [&](Statement& s) { s.bind(1, account); });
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
    const auto ids = nlohmann::json::parse(q.text(8), nullptr, false);
    if (ids.is_array())
      for (const auto& id : ids)
        if (id.is_string()) m.folder_ids.push_back(id.get<std::string>());
    if (m.you && acc->quota_bytes > 0)
      m.space_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, used * 100 / acc->quota_bytes));
    g.members.push_back(std::move(m));
  }
  g.folders = query_group_folders(db, account);
  return g;
}

bool bump_revision(const Connection& db, std::int64_t account) {
  Statement q(db, "UPDATE account SET revision = revision + 1 WHERE id = ?1");
  q.bind(1, account);
  return q.run();
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& db) : db_(db), open_(db.exec("BEGIN IMMEDIATE")) {}
  ~Transaction() {
    if (open_) db_.exec("ROLLBACK");
  }
  bool ok() const { return open_; }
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
std::vector<Node> live_descendants(const Connection& db, std::int64_t account, const std::string& id) {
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

bool is_live_folder(const std::optional<Node>& n) { return n && !n->trashed_at && n->is_folder(); }

void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return valid_utf8(name);
}

Store::Store(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

Outcome<std::unique_ptr<Store>> Store::open(const fs::path& data_dir) {
  std::error_code ec;
  for (const char* sub : {"blobs", "tmp", "uploads"}) {
    fs::create_directories(data_dir / sub, ec);
    if (ec) return Refusal{500, "Cannot create " + (data_dir / sub).string() + ": " + ec.message()};
  }
  // Staged bytes of an earlier run belong to no request any more.
  for (const auto& entry : fs::directory_iterator(data_dir / "tmp", ec)) remove_file_quietly(entry.path());

  std::unique_ptr<Store> store(new Store(data_dir));
  auto& db = store->db_;
  if (!db.open((data_dir / "store.db").string(), true)) return Refusal{500, "Cannot open the store: " + db.error()};
  if (!db.exec("PRAGMA journal_mode=WAL") || !db.exec("PRAGMA synchronous=NORMAL") || !db.exec(schema))
    return Refusal{500, "Cannot prepare the store: " + db.error()};
  return store;
}

// ---------------------------------------------------------------- accounts and devices

Outcome<Account> Store::ensure_account(const AccountSpec& seed) {
  const std::string email = lower_ascii(trim(seed.email));
  if (email.empty()) return Refusal{400, "An account needs an e-mail address"};
  const std::string password = hash_password(seed.password);
  if (password.empty()) return Refusal{500, "No random source for the password salt"};
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto existing = query_account(db_, "WHERE email = ?1", [&](Statement& s) { s.bind(1, email); });
  std::int64_t id = 0;
  if (existing) {
    id = existing->id;
    Statement u(db_, "UPDATE account SET name = ?2, plan = ?3, password = ?4, quota_bytes = ?5, max_users = ?6 "
                     "WHERE id = ?1");
    u.bind(1, id).bind(2, seed.name).bind(3, seed.plan).bind(4, password);
    u.bind(5, static_cast<std::int64_t>(seed.quota_bytes)).bind(6, static_cast<std::int64_t>(seed.max_users));
    if (!u.run()) return database_failure(db_);
    Statement m(db_, "UPDATE member SET name = ?2, email = ?3 WHERE account = ?1 AND you = 1");
    m.bind(1, id).bind(2, seed.name).bind(3, email);
    if (!m.run()) return database_failure(db_);
  } else {
    // A revision that starts at the clock never repeats one a client saw in an older store.
    Statement i(db_, "INSERT INTO account(email, name, plan, password, quota_bytes, max_users, revision) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    i.bind(1, email).bind(2, seed.name).bind(3, seed.plan).bind(4, password);
    i.bind(5, static_cast<std::int64_t>(seed.quota_bytes)).bind(6, static_cast<std::int64_t>(seed.max_users));
    i.bind(7, now_ms());
    if (!i.run()) return database_failure(db_);
    id = sqlite3_last_insert_rowid(db_.handle());
    Statement m(db_, "INSERT INTO member(id, account, name, email, role, you, color, access_mode, access_all, "
                     "folder_ids, password) VALUES(?1, ?2, ?3, ?4, 'Owner', 1, ?5, 'files', 1, '[]', '')");
    m.bind(1, random_text(16)).bind(2, id).bind(3, seed.name).bind(4, email).bind(5, palette[0]);
    if (!m.run()) return database_failure(db_);
  }
  if (!tx.commit()) return database_failure(db_);
  return *query_account(db_, "WHERE id = ?1", [&](Statement& s) { s.bind(1, id); });
}

std::optional<Account> Store::account(std::int64_t id) {
  std::lock_guard lock(mutex_);
  return query_account(db_, "WHERE id = ?1", [&](Statement& s) { s.bind(1, id); });
}

std::optional<Account> Store::account_by_email(const std::string& email) {
  std::lock_guard lock(mutex_);
  const auto key = lower_ascii(trim(email));
  return query_account(db_, "WHERE email = ?1", [&](Statement& s) { s.bind(1, key); });
}

std::optional<Account> Store::first_account() {
  std::lock_guard lock(mutex_);
  return query_account(db_, "ORDER BY id LIMIT 1", [](Statement&) {});
}

Outcome<LoginResult> Store::login(const std::string& email, const std::string& password,
                                  const std::string& device_label) {
  const auto key = lower_ascii(trim(email));
  std::string stored;
  std::optional<Account> acc;
  {
    std::lock_guard lock(mutex_);
    acc = query_account(db_, "WHERE email = ?1", [&](Statement& s) { s.bind(1, key); });
    if (acc) {
      Statement q(db_, "SELECT password FROM account WHERE id = ?1");
      q.bind(1, acc->id);
      if (q.step()) stored = q.text(0);
    }
  }
  // The slow check runs outside the lock, and for unknown addresses too, so timing tells nothing.
  static const std::string decoy = hash_password("decoy");
  const bool matches = password_matches(password, acc ? stored : decoy);
  if (!acc || !matches) return Refusal{401, "The e-mail address or the password is not correct"};

  const std::string token = random_text(64);
  if (token.size() != 64) return Refusal{500, "No random source for the device token"};
  std::lock_guard lock(mutex_);
  Statement i(db_, "INSERT INTO device(account, token_hash, kind, label, seen_at) VALUES(?1, ?2, 'desktop', ?3, ?4)");
  i.bind(1, acc->id).bind(2, sha256_hex(token)).bind(3, device_label.empty() ? "Computer" : device_label);
  i.bind(4, now_ms());
  if (!i.run()) return database_failure(db_);
  return LoginResult{token, *acc};
}

std::optional<Caller> Store::caller_for_token(const std::string& token) {
  if (token.size() != 64) return std::nullopt;
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT id, account, seen_at FROM device WHERE token_hash = ?1");
  q.bind(1, sha256_hex(token));
  if (!q.step()) return std::nullopt;
  Caller caller{q.integer(1), q.integer(0)};
  const auto now = now_ms();
  if (now - q.integer(2) > 60'000) {
    Statement u(db_, "UPDATE device SET seen_at = ?2 WHERE id = ?1");
    u.bind(1, caller.device).bind(2, now);
    u.run();
  }
  return caller;
}

void Store::logout(const Caller& caller) {
  std::lock_guard lock(mutex_);
  Statement d(db_, "DELETE FROM device WHERE id = ?1");
  d.bind(1, caller.device);
  d.run();
}

void Store::revoke_devices(std::int64_t account) {
  std::lock_guard lock(mutex_);
  Statement d(db_, "DELETE FROM device WHERE account = ?1");
  d.bind(1, account);
  d.run();
}

void Store::add_device(std::int64_t account, const std::string& kind, const std::string& label) {
  std::lock_guard lock(mutex_);
  Statement i(db_, "INSERT INTO device(account, token_hash, kind, label, seen_at) VALUES(?1, NULL, ?2, ?3, ?4)");
  i.bind(1, account).bind(2, kind).bind(3, label).bind(4, now_ms());
  i.run();
}

// ---------------------------------------------------------------- nodes

std::optional<Node> Store::node(std::int64_t account, const std::string& id) {
  std::lock_guard lock(mutex_);
  return query_node(db_, account, id);
}

std::optional<Node> Store::live_child(std::int64_t account, const std::string& parent_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  return query_live_child(db_, account, parent_id, name);
}

std::optional<Node> Store::node_at_path(std::int64_t account, const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string parent;
  std::optional<Node> at;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    at = query_live_child(db_, account, parent, part);
    if (!at) return std::nullopt;
    parent = at->id;
  }
  return at;
}

std::vector<std::pair<Node, std::string>> Store::all_nodes_with_paths(std::int64_t account) {
  std::lock_guard lock(mutex_);
  Statement q(db_, select_nodes("WHERE account = ?1 ORDER BY seq").c_str());
  q.bind(1, account);
  std::vector<Node> nodes;
  std::map<std::string, std::size_t> index;
  while (q.step()) {
    index[q.text(0)] = nodes.size();
    nodes.push_back(read_node(q));
  }
  std::vector<std::pair<Node, std::string>> out;
  for (const auto& n : nodes) {
    std::string path = n.name;
    std::string at = n.parent_id;
    for (int depth = 0; !at.empty() && depth < 4096; ++depth) {
      auto it = index.find(at);
      if (it == index.end()) break;
      path = nodes[it->second].name + "/" + path;
      at = nodes[it->second].parent_id;
    }
    out.emplace_back(n, path);
  }
  return out;
}

namespace {

// The folder a new item goes into: the top level, or a live folder the caller may write to.
Done check_target_folder(const Connection& db, std::int64_t account, const std::string& parent_id, Rights rights) {
  if (parent_id.empty()) return done();
  auto parent = query_node(db, account, parent_id);
  if (!is_live_folder(parent)) return folder_not_found;
  if (rights == Rights::client && !parent->writable) return folder_read_only;
  return done();
}

}  // namespace

Outcome<Node> Store::make_folder(std::int64_t account, const std::string& parent_id, const std::string& name,
                                 Rights rights) {
  if (!valid_name(name)) return bad_name;
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) return ok.refusal();
  if (auto existing = query_live_child(db_, account, parent_id, name)) {
    if (existing->is_folder()) return *existing;
    return name_taken;
  }
  Node n;
  n.id = random_text(20);
  n.parent_id = parent_id;
  n.name = name;
  n.kind = "folder";
  n.updated_at = now_ms();
  Statement i(db_, "INSERT INTO node(id, account, parent, name, kind, size, sha256, blob, updated_at, shared, "
                   "writable, preview) VALUES(?1, ?2, ?3, ?4, 'folder', 0, NULL, NULL, ?5, 0, 1, 0)");
  i.bind(1, n.id).bind(2, account).bind(3, parent_id).bind(4, name).bind(5, n.updated_at);
  if (!i.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  return n;
}

Done Store::check_new_file(std::int64_t account, const std::string& parent_id, const std::string& name,
                           std::uint64_t size, Rights rights) {
  if (!valid_name(name)) return bad_name;
  std::lock_guard lock(mutex_);
  if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) return ok;
  if (query_live_child(db_, account, parent_id, name)) return name_taken;
  auto acc = query_account(db_, "WHERE id = ?1", [&](Statement& s) { s.bind(1, account); });
  if (!acc) return not_found;
  if (query_used(db_, account) + size > acc->quota_bytes) return no_room;
  return done();
}

Done Store::check_replace(std::int64_t account, const std::string& id, std::uint64_t size, Rights rights) {
  std::lock_guard lock(mutex_);
  auto n = query_node(db_, account, id);
  if (!n || n->trashed_at) return not_found;
  if (n->is_folder()) return Refusal{400, "A folder has no content to replace"};
  if (rights == Rights::client && !n->writable) return item_read_only;
  auto acc = query_account(db_, "WHERE id = ?1", [&](Statement& s) { s.bind(1, account); });
  if (!acc) return not_found;
  if (query_used(db_, account) + size > acc->quota_bytes + n->size) return no_room;
  return done();
}

Outcome<Node> Store::add_file(std::int64_t account, const std::string& parent_id, const std::string& name,
                              Staged content, Rights rights) {
  auto discard = [&] { remove_file_quietly(content.path); };
  if (auto ok = check_new_file(account, parent_id, name, content.size, rights); !ok) {
    discard();
    return ok.refusal();
  }
  Node n;
  n.id = random_text(20);
  n.parent_id = parent_id;
  n.name = name;
  n.kind = "file";
  n.size = content.size;
  n.sha256 = content.sha256;
  n.updated_at = now_ms();
  n.preview = previewable(name);
  n.blob = random_text(24);

  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) {
    discard();
    return database_failure(db_);
  }
  // Checked again under the lock: another request may have taken the name meanwhile.
  if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) {
    discard();
    return ok.refusal();
  }
  if (query_live_child(db_, account, parent_id, name)) {
    discard();
    return name_taken;
  }
  std::error_code ec;
  fs::rename(content.path, data_dir_ / "blobs" / n.blob, ec);
  if (ec) {
    discard();
    return Refusal{500, "The file could not be kept: " + ec.message()};
  }
  Statement i(db_, "INSERT INTO node(id, account, parent, name, kind, size, sha256, blob, updated_at, shared, "
                   "writable, preview) VALUES(?1, ?2, ?3, ?4, 'file', ?5, ?6, ?7, ?8, 0, 1, ?9)");
  i.bind(1, n.id).bind(2, account).bind(3, parent_id).bind(4, name).bind(5, static_cast<std::int64_t>(n.size));
  i.bind(6, n.sha256).bind(7, n.blob).bind(8, n.updated_at).bind(9, std::int64_t{n.preview});
  if (!i.run() || !add_used(db_, account, static_cast<std::int64_t>(n.size)) || !bump_revision(db_, account) ||
      !tx.commit()) {
    remove_file_quietly(data_dir_ / "blobs" / n.blob);
    return database_failure(db_);
  }
  return n;
}

Outcome<Node> Store::replace_content(std::int64_t account, const std::string& id, Staged content, Rights rights) {
  auto discard = [&] { remove_file_quietly(content.path); };
  if (auto ok = check_replace(account, id, content.size, rights); !ok) {
    discard();
    return ok.refusal();
  }
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  auto n = query_node(db_, account, id);
  if (!tx.ok() || !n || n->trashed_at || n->is_folder() || (rights == Rights::client && !n->writable)) {
    discard();
    return tx.ok() ? not_found : database_failure(db_);
  }
  const std::string old_blob = n->blob;
  const auto old_size = static_cast<std::int64_t>(n->size);
  n->blob = random_text(24);
  n->size = content.size;
  n->sha256 = content.sha256;
  n->updated_at = now_ms();
  std::error_code ec;
  fs::rename(content.path, data_dir_ / "blobs" / n->blob, ec);
  if (ec) {
    discard();
    return Refusal{500, "The file could not be kept: " + ec.message()};
  }
  Statement u(db_, "UPDATE node SET size = ?3, sha256 = ?4, blob = ?5, updated_at = ?6 WHERE account = ?1 AND id = ?2");
  u.bind(1, account).bind(2, id).bind(3, static_cast<std::int64_t>(n->size)).bind(4, n->sha256).bind(5, n->blob);
  u.bind(6, n->updated_at);
  if (!u.run() || !add_used(db_, account, static_cast<std::int64_t>(n->size) - old_size) ||
      !bump_revision(db_, account) || !tx.commit()) {
    remove_file_quietly(data_dir_ / "blobs" / n->blob);
    return database_failure(db_);
  }
  // A download that already opened the old blob keeps reading it; unlinking is safe.
  if (!old_blob.empty()) remove_file_quietly(data_dir_ / "blobs" / old_blob);
  return *n;
}

Outcome<Node> Store::rename(std::int64_t account, const std::string& id, const std::string& parent_id,
                            const std::string& name, Rights rights) {
  if (!valid_name(name)) return bad_name;
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n || n->trashed_at) return not_found;
  if (rights == Rights::client && !n->writable) return item_read_only;
  if (n->parent_id == parent_id && n->name == name) return *n;
  if (parent_id != n->parent_id) {
    if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) return ok.refusal();
    // A folder cannot go below itself.
    std::string at = parent_id;
    for (int depth = 0; !at.empty() && depth < 4096; ++depth) {
      if (at == id) return Refusal{400, "A folder cannot be moved into itself"};
      auto up = query_node(db_, account, at);
      if (!up) break;
      at = up->parent_id;
    }
  }
  if (auto other = query_live_child(db_, account, parent_id, name); other && other->id != id) return name_taken;
  Statement u(db_, "UPDATE node SET parent = ?3, name = ?4 WHERE account = ?1 AND id = ?2");
  u.bind(1, account).bind(2, id).bind(3, parent_id).bind(4, name);
  if (!u.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  n->parent_id = parent_id;
  n->name = name;
  return *n;
}

Done Store::trash(std::int64_t account, const std::string& id, Rights rights) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n || n->trashed_at) return not_found;
  if (rights == Rights::client && !n->writable) return item_read_only;
  auto below = n->is_folder() ? live_descendants(db_, account, id) : std::vector<Node>{};
  if (rights == Rights::client)
    for (const auto& d : below)
      if (!d.writable) return Refusal{403, "This folder holds items that are read only"};
  const auto now = now_ms();
  Statement u(db_, "UPDATE node SET trashed_at = ?3, trash_root = ?4 WHERE account = ?1 AND id = ?2");
  below.push_back(*n);
  for (const auto& d : below) {
    u.reset();
    u.bind(1, account).bind(2, d.id).bind(3, now).bind(4, id);
    if (!u.run()) return database_failure(db_);
  }
  if (!bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  return done();
}

Outcome<Node> Store::restore(std::int64_t account, const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n || !n->trashed_at) return Refusal{404, "The item is not in the trash"};
  std::string root;
  {
    Statement q(db_, "SELECT trash_root FROM node WHERE account = ?1 AND id = ?2");
    q.bind(1, account).bind(2, id);
    if (q.step()) root = q.text(0);
  }
  // The item and what went to the trash with it below it.
  std::vector<std::string> batch{id};
  Statement kids(db_, "SELECT id FROM node WHERE account = ?1 AND parent = ?2 AND trash_root = ?3");
  for (std::size_t i = 0; i < batch.size(); ++i) {
    kids.reset();
    kids.bind(1, account).bind(2, batch[i]).bind(3, root);
    while (kids.step()) batch.push_back(kids.text(0));
  }
  std::string parent = n->parent_id;
  if (!parent.empty() && !is_live_folder(query_node(db_, account, parent))) parent.clear();
  std::string name = n->name;
  for (int number = 2; query_live_child(db_, account, parent, name); ++number) name = numbered_name(n->name, number);

  Statement top(db_, "UPDATE node SET parent = ?3, name = ?4 WHERE account = ?1 AND id = ?2");
  top.bind(1, account).bind(2, id).bind(3, parent).bind(4, name);
  if (!top.run()) return database_failure(db_);
  Statement u(db_, "UPDATE node SET trashed_at = NULL, trash_root = NULL WHERE account = ?1 AND id = ?2");
  for (const auto& item : batch) {
    u.reset();
    u.bind(1, account).bind(2, item);
    if (!u.run()) return database_failure(db_);
  }
  if (!bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  n->parent_id = parent;
  n->name = name;
  n->trashed_at.reset();
  return *n;
}

Done Store::purge(std::int64_t account, const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n) return not_found;
  // What lies below it in the same state: live items with a live node, its trash batch with a
  // trashed one. Items trashed on their own earlier stay in the trash.
  std::string root;
  if (n->trashed_at) {
    Statement r(db_, "SELECT trash_root FROM node WHERE account = ?1 AND id = ?2");
    r.bind(1, account).bind(2, id);
    if (r.step()) root = r.text(0);
  }
  std::vector<Node> all{*n};
  Statement q(db_, select_nodes("WHERE account = ?1 AND parent = ?2 AND "
                                "((?3 = '' AND trashed_at IS NULL) OR trash_root = ?3)").c_str());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].is_folder()) continue;
    q.reset();
    q.bind(1, account).bind(2, all[i].id).bind(3, root);
    while (q.step()) all.push_back(read_node(q));
  }
  Statement d(db_, "DELETE FROM node WHERE account = ?1 AND id = ?2");
  std::int64_t freed = 0;
  for (const auto& item : all) {
    d.reset();
    d.bind(1, account).bind(2, item.id);
    if (!d.run()) return database_failure(db_);
    if (!item.is_folder()) freed += static_cast<std::int64_t>(item.size);
  }
  if (!add_used(db_, account, -freed) || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  for (const auto& item : all)
    if (!item.blob.empty()) remove_file_quietly(data_dir_ / "blobs" / item.blob);
  return done();
}

Outcome<Node> Store::set_flags(std::int64_t account, const std::string& id, const NodeFlags& flags) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n) return not_found;
  if (flags.shared) n->shared = *flags.shared;
  if (flags.writable) n->writable = *flags.writable;
  if (flags.preview) n->preview = *flags.preview;
  if (flags.updated_at) n->updated_at = *flags.updated_at;
  Statement u(db_, "UPDATE node SET shared = ?3, writable = ?4, preview = ?5, updated_at = ?6 WHERE account = ?1 AND id = ?2");
  u.bind(1, account).bind(2, id).bind(3, std::int64_t{n->shared}).bind(4, std::int64_t{n->writable});
  u.bind(5, std::int64_t{n->preview}).bind(6, n->updated_at);
  if (!u.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  return *n;
}

Outcome<std::uint64_t> Store::populate(std::int64_t account, const std::string& parent_id, const std::string& prefix,
                                       std::uint64_t folders, std::uint64_t files_per_folder, std::uint64_t file_size) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  if (auto ok = check_target_folder(db_, account, parent_id, Rights::admin); !ok) return ok.refusal();
  Statement insert(db_, "INSERT INTO node(id, account, parent, name, kind, size, sha256, blob, updated_at, shared, "
                        "writable, preview) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 1, 0)");
  std::vector<std::string> blobs;
  auto undo = [&] {
    for (const auto& blob : blobs) remove_file_quietly(data_dir_ / "blobs" / blob);
  };
  const auto now = now_ms();
  std::uint64_t made = 0;
  std::string content;
  for (std::uint64_t f = 0; f < folders; ++f) {
    const std::string folder_id = random_text(20);
    const std::string folder_name = prefix + " " + std::to_string(f + 1);
    if (query_live_child(db_, account, parent_id, folder_name)) {
      undo();
      return name_taken;
    }
    insert.reset();
    insert.bind(1, folder_id).bind(2, account).bind(3, parent_id).bind(4, folder_name).bind(5, "folder");
    insert.bind(6, std::int64_t{0}).bind_null(7).bind_null(8).bind(9, now);
    if (!insert.run()) {
      undo();
      return database_failure(db_);
    }
    ++made;
    for (std::uint64_t i = 0; i < files_per_folder; ++i) {
      const std::string name = "file " + std::to_string(i + 1) + ".txt";
      content.clear();
      const std::string seed = folder_id + "/" + name + "\n";
      while (content.size() < file_size) content += seed;
      content.resize(file_size);
      Node n;
      n.blob = random_text(24);
      const auto path = data_dir_ / "blobs" / n.blob;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      if (fd >= 0) ::close(fd);
      blobs.push_back(n.blob);
      if (!written) {
        undo();
        return Refusal{500, "Cannot write a file of the tree"};
      }
      insert.reset();
      insert.bind(1, random_text(20)).bind(2, account).bind(3, folder_id).bind(4, name).bind(5, "file");
      insert.bind(6, static_cast<std::int64_t>(file_size)).bind(7, sha256_hex(content)).bind(8, n.blob).bind(9, now);
      if (!insert.run()) {
        undo();
        return database_failure(db_);
      }
      ++made;
    }
  }
  if (!add_used(db_, account, static_cast<std::int64_t>(folders * files_per_folder * file_size)) ||
      !bump_revision(db_, account) || !tx.commit()) {
    undo();
    return database_failure(db_);
  }
  return made;
}

std::vector<TrashItem> Store::trash_items(std::int64_t account) {
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT id, name, kind, size, trashed_at FROM node WHERE account = ?1 AND trashed_at IS NOT NULL "
                   "AND trash_root = id ORDER BY trashed_at DESC, seq DESC");
  q.bind(1, account);
  std::vector<TrashItem> out;
  while (q.step())
    out.push_back(TrashItem{q.text(0), q.text(1), q.text(2), static_cast<std::uint64_t>(q.integer(3)), q.integer(4)});
  return out;
}

std::string Store::revision(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return query_revision(db_, account);
}

std::uint64_t Store::used_bytes(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return query_used(db_, account);
}

// ---------------------------------------------------------------- notices

void Store::add_notice(std::int64_t account, const Notice& notice) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Statement i(db_, "INSERT INTO notice(account, folder_id, name, actor, created_at) VALUES(?1, ?2, ?3, ?4, ?5)");
  i.bind(1, account).bind(2, notice.folder_id).bind(3, notice.name).bind(4, notice.actor).bind(5, now_ms());
  if (i.run() && bump_revision(db_, account)) tx.commit();
}

void Store::clear_notices(std::int64_t account) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Statement d(db_, "DELETE FROM notice WHERE account = ?1");
  d.bind(1, account);
  if (d.run() && bump_revision(db_, account)) tx.commit();
}

std::vector<Notice> Store::notices(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return query_notices(db_, account);
}

// ---------------------------------------------------------------- work group

Group Store::group(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return query_group(db_, account);
}

Outcome<std::string> Store::change_group(std::int64_t account, const MemberChange& change) {
  if (change.op != "add" && change.op != "update" && change.op != "remove")
    return Refusal{400, "Unknown work group operation"};
  std::string hashed;
  if (!change.password.empty() && change.op != "remove") {
    if (change.password.size() < 8) return Refusal{400, "The password must have at least 8 characters"};
    hashed = hash_password(change.password);
  }
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  const Group current = query_group(db_, account);
  const Member* target = nullptr;
  for (const auto& m : current.members)
    if (m.id == change.id) target = &m;

  if (change.op == "remove") {
    if (!target) return Refusal{404, "This person is not in your work group"};
    if (target->you) return Refusal{403, "You cannot remove yourself from your work group"};
    Statement d(db_, "DELETE FROM member WHERE account = ?1 AND id = ?2");
    d.bind(1, account).bind(2, change.id);
    if (!d.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
    return std::string();
  }

  const std::string name = trim(change.name);
  const std::string email = lower_ascii(trim(change.email));
  if (name.empty() || email.empty()) return Refusal{400, "Name and e-mail address are required"};
  if (email.find('@') == std::string::npos) return Refusal{400, "The e-mail address is not valid"};
  if (change.access_mode != "files" && change.access_mode != "folders" && change.access_mode != "pick")
    return Refusal{400, "Choose which files this person may open"};
  if (change.access_mode == "pick" && change.folder_ids.empty()) return Refusal{400, "Choose at least one folder"};
  for (const auto& id : change.folder_ids) {
    const bool known = std::any_of(current.folders.begin(), current.folders.end(),
                                   [&](const GroupFolder& f) { return f.id == id; });
    if (!known) return Refusal{400, "A chosen folder is not shared with the work group"};
  }
  for (const auto& m : current.members)
    if (m.email == email && m.id != change.id) return Refusal{409, "This person is already in your work group"};
  const std::string role = trim(change.role).empty() ? "Collaborator" : change.role;
  const std::string folders = nlohmann::json(change.folder_ids).dump();
  std::string note;

  if (change.op == "add") {
    if (current.members.size() >= current.max_users) return Refusal{403, "Your work group is full"};
    if (hashed.empty()) return Refusal{400, "The password must have at least 8 characters"};
    Statement i(db_, "INSERT INTO member(id, account, name, email, role, you, color, access_mode, access_all, "
                     "folder_ids, password) VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?10)");
    i.bind(1, random_text(16)).bind(2, account).bind(3, name).bind(4, email).bind(5, role);
    i.bind(6, palette[current.members.size() % std::size(palette)]).bind(7, change.access_mode);
    i.bind(8, std::int64_t{change.access_all}).bind(9, folders).bind(10, hashed);
    if (!i.run()) return database_failure(db_);
    note = name + " can sign in with the password you chose.";
  } else {
    if (!target) return Refusal{404, "This person is not in your work group"};
    Statement u(db_, "UPDATE member SET name = ?3, email = ?4, role = ?5, access_mode = ?6, access_all = ?7, "
                     "folder_ids = ?8 WHERE account = ?1 AND id = ?2");
    u.bind(1, account).bind(2, change.id).bind(3, name).bind(4, email).bind(5, target->you ? target->role : role);
    u.bind(6, change.access_mode).bind(7, std::int64_t{change.access_all}).bind(8, folders);
    if (!u.run()) return database_failure(db_);
    if (!hashed.empty()) {
      Statement p(db_, "UPDATE member SET password = ?3 WHERE account = ?1 AND id = ?2");
      p.bind(1, account).bind(2, change.id).bind(3, hashed);
      if (!p.run()) return database_failure(db_);
      note = "The password of " + name + " was changed.";
    }
  }
  if (!bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  return note;
}

// ---------------------------------------------------------------- links

Outcome<Link> Store::create_link(std::int64_t account, const std::string& node_id, const std::string& email) {
  std::lock_guard lock(mutex_);
  auto n = query_node(db_, account, node_id);
  if (!n || n->trashed_at) return not_found;
  Link link;
  link.token = random_text(32);
  link.expires_at = now_ms() + link_lifetime_ms;
  const std::string address = lower_ascii(trim(email));
  if (!address.empty()) {
    if (address.find('@') == std::string::npos)
      link.mail_error = "The e-mail address is not valid";
    else if (address.rfind("fail@", 0) == 0)
      link.mail_error = "The e-mail could not be sent";
  }
  Statement i(db_, "INSERT INTO link(token, account, node, email, created_at, expires_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  i.bind(1, link.token).bind(2, account).bind(3, node_id).bind(4, address).bind(5, now_ms()).bind(6, link.expires_at);
  if (!i.run()) return database_failure(db_);
  return link;
}

std::optional<Node> Store::link_target(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT account, node FROM link WHERE token = ?1 AND expires_at > ?2");
  q.bind(1, token).bind(2, now_ms());
  if (!q.step()) return std::nullopt;
  auto node = query_node(db_, q.integer(0), q.text(1));
  if (!node || node->trashed_at) return std::nullopt;
  return node;
}

// ---------------------------------------------------------------- uploads

namespace {

UploadSession read_session(const Statement& q, const fs::path& uploads) {
  UploadSession s;
  s.upload_id = q.text(0);
  s.file = uploads / q.text(1);
  s.total = static_cast<std::uint64_t>(q.integer(2));
  s.mode = q.text(3);
  s.name = q.text(4);
  s.parent_id = q.text(5);
  s.node_id = q.text(6);
  std::error_code ec;
  const auto size = fs::file_size(s.file, ec);
  s.stored = ec ? 0 : size;
  return s;
}

}  // namespace

std::optional<UploadSession> Store::upload_session(std::int64_t account, const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT upload_id, file, total, mode, name, parent, node FROM upload WHERE account = ?1 AND upload_id = ?2");
  q.bind(1, account).bind(2, upload_id);
  if (!q.step()) return std::nullopt;
  return read_session(q, data_dir_ / "uploads");
}

Outcome<UploadSession> Store::begin_upload(std::int64_t account, UploadSession session) {
  std::lock_guard lock(mutex_);
  const std::string file = std::to_string(account) + "-" + sha256_hex(session.upload_id).substr(0, 40);
  session.file = data_dir_ / "uploads" / file;
  session.stored = 0;
  const int fd = ::open(session.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Refusal{500, std::string("The upload could not be started: ") + std::strerror(errno)};
  ::close(fd);
  Statement i(db_, "INSERT OR REPLACE INTO upload(account, upload_id, file, total, mode, name, parent, node, created_at) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  i.bind(1, account).bind(2, session.upload_id).bind(3, file).bind(4, static_cast<std::int64_t>(session.total));
  i.bind(5, session.mode).bind(6, session.name).bind(7, session.parent_id).bind(8, session.node_id).bind(9, now_ms());
  if (!i.run()) {
    remove_file_quietly(session.file);
    return database_failure(db_);
  }
  return session;
}

Outcome<Store::PartProgress> Store::append_part(std::int64_t account, const std::string& upload_id,
                                               std::uint64_t offset, const Staged& part) {
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT upload_id, file, total, mode, name, parent, node FROM upload WHERE account = ?1 AND upload_id = ?2");
  q.bind(1, account).bind(2, upload_id);
  if (!q.step()) return PartProgress{0, false};
  const auto session = read_session(q, data_dir_ / "uploads");
  if (offset != session.stored) return PartProgress{session.stored, false};
  const Refusal failed{500, "The part could not be stored"};
  const int in = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(session.file.c_str(), O_WRONLY | O_CLOEXEC);
  auto close_both = [&] {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  };
  if (in < 0 || out < 0) {
    close_both();
    return failed;
  }
  std::uint64_t copied = 0;
  auto at = static_cast<off64_t>(session.stored);
  while (copied < part.size) {
    const auto n = ::copy_file_range(in, nullptr, out, &at, part.size - copied, 0);
    if (n <= 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied != part.size) {
    // Never keep half a part: the stored size is where clients resume.
    const bool truncated = ::ftruncate(out, static_cast<off_t>(session.stored)) == 0;
    close_both();
    if (!truncated) forget_upload_locked(account, upload_id);
    return failed;
  }
  close_both();
  return PartProgress{session.stored + copied, true};
}

void Store::forget_upload_locked(std::int64_t account, const std::string& upload_id) {
  Statement q(db_, "SELECT file FROM upload WHERE account = ?1 AND upload_id = ?2");
  q.bind(1, account).bind(2, upload_id);
  if (q.step()) remove_file_quietly(data_dir_ / "uploads" / q.text(0));
  Statement d(db_, "DELETE FROM upload WHERE account = ?1 AND upload_id = ?2");
  d.bind(1, account).bind(2, upload_id);
  d.run();
}

void Store::forget_upload(std::int64_t account, const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  forget_upload_locked(account, upload_id);
}

void Store::forget_all_uploads() {
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT file FROM upload");
  while (q.step()) remove_file_quietly(data_dir_ / "uploads" / q.text(0));
  db_.exec("DELETE FROM upload");
}

// ---------------------------------------------------------------- release

std::string Store::release() {
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT value FROM setting WHERE key = 'release'");
  return q.step() ? q.text(0) : std::string();
}

void Store::set_release(const std::string& json_text) {
  std::lock_guard lock(mutex_);
  Statement i(db_, "INSERT INTO setting(key, value) VALUES('release', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1");
  i.bind(1, json_text);
  i.run();
}

// ---------------------------------------------------------------- tree listing

Outcome<std::unique_ptr<TreeListing>> TreeListing::open(Store& store, const Caller& caller) {
  std::unique_ptr<TreeListing> listing(new TreeListing());
  auto& db = listing->db_;
  if (!db.open((store.data_dir() / "store.db").string(), false) || !db.exec("BEGIN"))
    return database_failure(db);
  // BEGIN defers: this first read takes the snapshot, and the transaction holds it to COMMIT.
  auto acc = query_account(db, "WHERE id = ?1", [&](Statement& s) { s.bind(1, caller.account); });
  if (!acc) return Refusal{401, "This device is signed out. Sign in again."};
  listing->account = *acc;
  listing->devices = query_devices(db, caller.account, caller.device);
  listing->used_bytes = query_used(db, caller.account);
  listing->group = query_group(db, caller.account);
  listing->revision = query_revision(db, caller.account);
  listing->notices = query_notices(db, caller.account);
  listing->rows_ = std::make_unique<Statement>(
      db, select_nodes("WHERE account = ?1 AND trashed_at IS NULL ORDER BY seq").c_str());
  if (!listing->rows_->prepared()) return database_failure(db);
  listing->rows_->bind(1, caller.account);
  return listing;
}

TreeListing::~TreeListing() {
  rows_.reset();
  db_.exec("COMMIT");
}

bool TreeListing::next(std::vector<Node>& out, std::size_t budget) {
  std::size_t used = 0;
  while (used < budget) {
    if (!rows_->step()) return false;
    out.push_back(read_node(*rows_));
    used += 160 + out.back().name.size();
  }
  return true;
}

}  // namespace vesperon::testserver
