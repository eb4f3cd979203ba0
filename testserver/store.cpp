/*
 * Keeps the test service's accounts, devices, notices, work-group members, share links, upload
 * sessions and release setting in a SQLite database in the data folder, with "blobs", "tmp" and
 * "uploads" folders beside it. Store methods serialise on mutex_ over the single connection db_.
 * Notice and work-group changes run in a Transaction and bump the account's revision before
 * committing. TreeListing opens a connection of its own and holds one read transaction for its
 * whole life, so a long listing streams nodes from one snapshot while the store keeps writing.
 * Upload parts are appended to a per-session file whose size on disk is the offset clients resume
 * from.
 */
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
#include "testserver/store_rows.h"

namespace vesperon::testserver {

namespace fs = std::filesystem;


// Wall-clock milliseconds since the epoch, used for revisions, link expiry and seen_at times.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The limit of 255 counts bytes, not characters; "a/b", ".." and names that are not valid UTF-8
// are all refused.
bool valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return valid_utf8(name);
}

Store::Store(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

Outcome<std::unique_ptr<Store>> Store::open(const fs::path& data_dir) {
  std::error_code ec;
  // create_directories succeeds on folders that already exist, so reopening a data folder keeps
  // its content.
  for (const char* sub : {"blobs", "tmp", "uploads"}) {
    fs::create_directories(data_dir / sub, ec);
    if (ec) return Refusal{500, "Cannot create " + (data_dir / sub).string() + ": " + ec.message()};
  }
  // Staged bytes of an earlier run belong to no request any more.
  for (const auto& entry : fs::directory_iterator(data_dir / "tmp", ec)) remove_file_quietly(entry.path());

  // The constructor is private, so the store is made with new rather than make_unique.
  std::unique_ptr<Store> store(new Store(data_dir));
  auto& db = store->db_;
  if (!db.open((data_dir / "store.db").string(), true)) return Refusal{500, "Cannot open the store: " + db.error()};
  // WAL lets a TreeListing's read snapshot on its own connection stand while this connection
  // writes. The schema runs on every open.
  if (!db.exec("PRAGMA journal_mode=WAL") || !db.exec("PRAGMA synchronous=NORMAL") || !db.exec(schema))
    return Refusal{500, "Cannot prepare the store: " + db.error()};
  return store;
}

// ---------------------------------------------------------------- accounts and devices

Outcome<Account> Store::ensure_account(const AccountSpec& seed) {
  const std::string email = lower_ascii(trim(seed.email));
  if (email.empty()) return Refusal{400, "An account needs an e-mail address"};
  // Hashing happens before the lock so the slow work does not hold up other requests; an empty
  // hash means no random salt could be drawn.
  const std::string password = hash_password(seed.password);
  if (password.empty()) return Refusal{500, "No random source for the password salt"};
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto existing = query_account(db_, "WHERE email = ?1", [&](Statement& s) { s.bind(1, email); });
  std::int64_t id = 0;
  // Seeding an existing address updates it in place and keeps its id, revision and devices. The
  // owner member (you = 1) takes the new name and address too.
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
    // The row id is read while the mutex is still held, so no other insert on this connection can
    // come in between.
    id = sqlite3_last_insert_rowid(db_.handle());
    Statement m(db_, "INSERT INTO member(id, account, name, email, role, you, color, access_mode, access_all, "
                     "folder_ids, password) VALUES(?1, ?2, ?3, ?4, 'Owner', 1, ?5, 'files', 1, '[]', '')");
    // The owner member gets a random 16-character id, the first palette colour, access to all
    // files and no chosen folders.
    m.bind(1, random_text(16)).bind(2, id).bind(3, seed.name).bind(4, email).bind(5, palette[0]);
    if (!m.run()) return database_failure(db_);
  }
  if (!tx.commit()) return database_failure(db_);
  // The row was just committed under the same lock, so the lookup finds it.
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
      // The stored hash is read with a separate query while the lock is still held, so it belongs
      // to the account just found.
      if (q.step()) stored = q.text(0);
    }
  }
  // The slow check runs outside the lock, and for unknown addresses too, so timing tells nothing.
  static const std::string decoy = hash_password("decoy");
  const bool matches = password_matches(password, acc ? stored : decoy);
  if (!acc || !matches) return Refusal{401, "The e-mail address or the password is not correct"};

  // Only the digest of the token is stored, and the raw token is returned just this once. A token
  // of any length other than 64 is treated as a failed random source.
  const std::string token = random_text(64);
  if (token.size() != 64) return Refusal{500, "No random source for the device token"};
  std::lock_guard lock(mutex_);
  Statement i(db_, "INSERT INTO device(account, token_hash, kind, label, seen_at) VALUES(?1, ?2, 'desktop', ?3, ?4)");
  // An empty device label is stored as "Computer".
  i.bind(1, acc->id).bind(2, sha256_hex(token)).bind(3, device_label.empty() ? "Computer" : device_label);
  i.bind(4, now_ms());
  if (!i.run()) return database_failure(db_);
  return LoginResult{token, *acc};
}

std::optional<Caller> Store::caller_for_token(const std::string& token) {
  // Tokens of any other length are refused before any hashing or locking.
  if (token.size() != 64) return std::nullopt;
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT id, account, seen_at FROM device WHERE token_hash = ?1");
  q.bind(1, sha256_hex(token));
  if (!q.step()) return std::nullopt;
  // The account comes from column 1 and the device row id from column 0.
  Caller caller{q.integer(1), q.integer(0)};
  const auto now = now_ms();
  // seen_at is written at most once a minute per device: last seen 30 s ago means no write, 61 s
  // means an update. A failed update is ignored.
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
  // With its row gone, the device's token no longer finds a caller.
  d.run();
}

void Store::revoke_devices(std::int64_t account) {
  std::lock_guard lock(mutex_);
  // This signs out every device of the account at once.
  Statement d(db_, "DELETE FROM device WHERE account = ?1");
  d.bind(1, account);
  d.run();
}

void Store::add_device(std::int64_t account, const std::string& kind, const std::string& label) {
  std::lock_guard lock(mutex_);
  // The token hash is NULL, and NULL equals nothing in SQL, so these devices show in listings but
  // no token can ever sign in as them.
  Statement i(db_, "INSERT INTO device(account, token_hash, kind, label, seen_at) VALUES(?1, NULL, ?2, ?3, ?4)");
  i.bind(1, account).bind(2, kind).bind(3, label).bind(4, now_ms());
  i.run();
}

// ---------------------------------------------------------------- notices

void Store::add_notice(std::int64_t account, const Notice& notice) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Statement i(db_, "INSERT INTO notice(account, folder_id, name, actor, created_at) VALUES(?1, ?2, ?3, ?4, ?5)");
  i.bind(1, account).bind(2, notice.folder_id).bind(3, notice.name).bind(4, notice.actor).bind(5, now_ms());
  // The notice and the revision bump commit together. If either step fails, nothing is committed.
  if (i.run() && bump_revision(db_, account)) tx.commit();
}

void Store::clear_notices(std::int64_t account) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Statement d(db_, "DELETE FROM notice WHERE account = ?1");
  d.bind(1, account);
  // Clearing also bumps the revision, even when the account had no notices.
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
  // The operation is checked before any hashing or locking.
  if (change.op != "add" && change.op != "update" && change.op != "remove")
    return Refusal{400, "Unknown work group operation"};
  std::string hashed;
  // A remove ignores the password. On add or update, a password shorter than 8 characters is
  // refused. An empty password on update keeps the old one.
  if (!change.password.empty() && change.op != "remove") {
    if (change.password.size() < 8) return Refusal{400, "The password must have at least 8 characters"};
    hashed = hash_password(change.password);
  }
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  // The group is read inside the transaction, so every check below and the write that follows see
  // the same members and folders.
  const Group current = query_group(db_, account);
  const Member* target = nullptr;
  for (const auto& m : current.members)
    if (m.id == change.id) target = &m;

  if (change.op == "remove") {
    if (!target) return Refusal{404, "This person is not in your work group"};
    // The owner (you) can never be removed.
    if (target->you) return Refusal{403, "You cannot remove yourself from your work group"};
    Statement d(db_, "DELETE FROM member WHERE account = ?1 AND id = ?2");
    d.bind(1, account).bind(2, change.id);
    if (!d.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
    // A removal gives an empty note.
    return std::string();
  }

  const std::string name = trim(change.name);
  const std::string email = lower_ascii(trim(change.email));
  if (name.empty() || email.empty()) return Refusal{400, "Name and e-mail address are required"};
  if (email.find('@') == std::string::npos) return Refusal{400, "The e-mail address is not valid"};
  if (change.access_mode != "files" && change.access_mode != "folders" && change.access_mode != "pick")
    return Refusal{400, "Choose which files this person may open"};
  // "pick" needs at least one folder, and every listed id must be a folder of the group whatever
  // the mode.
  if (change.access_mode == "pick" && change.folder_ids.empty()) return Refusal{400, "Choose at least one folder"};
  for (const auto& id : change.folder_ids) {
    const bool known = std::any_of(current.folders.begin(), current.folders.end(),
                                   [&](const GroupFolder& f) { return f.id == id; });
    if (!known) return Refusal{400, "A chosen folder is not shared with the work group"};
  }
  // The address clash check skips the member being changed, so an update may keep its own address.
  for (const auto& m : current.members)
    if (m.email == email && m.id != change.id) return Refusal{409, "This person is already in your work group"};
  // A blank role becomes "Collaborator".
  const std::string role = trim(change.role).empty() ? "Collaborator" : change.role;
  const std::string folders = nlohmann::json(change.folder_ids).dump();
  std::string note;

  if (change.op == "add") {
    // The owner counts toward the limit: with max_users 3 and three members, adding is refused.
    if (current.members.size() >= current.max_users) return Refusal{403, "Your work group is full"};
    // A new member always needs a password.
    if (hashed.empty()) return Refusal{400, "The password must have at least 8 characters"};
    Statement i(db_, "INSERT INTO member(id, account, name, email, role, you, color, access_mode, access_all, "
                     "folder_ids, password) VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?10)");
    i.bind(1, random_text(16)).bind(2, account).bind(3, name).bind(4, email).bind(5, role);
    // Colours cycle through the palette by member count, so the fourth member takes palette[3 %
    // size].
    i.bind(6, palette[current.members.size() % std::size(palette)]).bind(7, change.access_mode);
    i.bind(8, std::int64_t{change.access_all}).bind(9, folders).bind(10, hashed);
    if (!i.run()) return database_failure(db_);
    note = name + " can sign in with the password you chose.";
  } else {
    if (!target) return Refusal{404, "This person is not in your work group"};
    Statement u(db_, "UPDATE member SET name = ?3, email = ?4, role = ?5, access_mode = ?6, access_all = ?7, "
                     "folder_ids = ?8 WHERE account = ?1 AND id = ?2");
    // The owner's role is kept, whatever role the change asks for.
    u.bind(1, account).bind(2, change.id).bind(3, name).bind(4, email).bind(5, target->you ? target->role : role);
    u.bind(6, change.access_mode).bind(7, std::int64_t{change.access_all}).bind(8, folders);
    if (!u.run()) return database_failure(db_);
    // A note is made only when the password changes; a plain update returns an empty note.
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
  // Trashed nodes cannot be linked, the same as unknown ones.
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
  // Expired links stay in the table; the time comparison alone hides them.
  Statement q(db_, "SELECT account, node FROM link WHERE token = ?1 AND expires_at > ?2");
  q.bind(1, token).bind(2, now_ms());
  if (!q.step()) return std::nullopt;
  auto node = query_node(db_, q.integer(0), q.text(1));
  if (!node || node->trashed_at) return std::nullopt;
  return node;
}

// ---------------------------------------------------------------- uploads

namespace {

// The column order must match the SELECTs in upload_session and append_part. stored comes from the
// file's size on disk, and a missing file counts as 0.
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
  // The file name is the account plus the first 40 hex characters of the id's digest, so a
  // client's id never becomes part of a path. The same id always maps to the same file.
  const std::string file = std::to_string(account) + "-" + sha256_hex(session.upload_id).substr(0, 40);
  session.file = data_dir_ / "uploads" / file;
  session.stored = 0;
  // O_TRUNC and INSERT OR REPLACE mean that starting an existing id again restarts that upload
  // from zero.
  const int fd = ::open(session.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Refusal{500, std::string("The upload could not be started: ") + std::strerror(errno)};
  ::close(fd);
  Statement i(db_, "INSERT OR REPLACE INTO upload(account, upload_id, file, total, mode, name, parent, node, created_at) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  i.bind(1, account).bind(2, session.upload_id).bind(3, file).bind(4, static_cast<std::int64_t>(session.total));
  i.bind(5, session.mode).bind(6, session.name).bind(7, session.parent_id).bind(8, session.node_id).bind(9, now_ms());
  if (!i.run()) {
    // If the row cannot be stored, the empty file is removed as well.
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
  // An unknown session gives {0, false}.
  if (!q.step()) return PartProgress{0, false};
  const auto session = read_session(q, data_dir_ / "uploads");
  // A mismatched offset is refused with the real stored size, so the client can resume there:
  // stored 1000 and offset 500 give {1000, false}.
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
  // copy_file_range writes at the explicit offset `at` and advances it. The input file is read
  // from its own position.
  auto at = static_cast<off64_t>(session.stored);
  while (copied < part.size) {
    const auto n = ::copy_file_range(in, nullptr, out, &at, part.size - copied, 0);
    // A zero or failed copy ends the loop, and the size check below catches the shortfall.
    if (n <= 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied != part.size) {
    // Never keep half a part: the stored size is where clients resume.
    const bool truncated = ::ftruncate(out, static_cast<off_t>(session.stored)) == 0;
    close_both();
    // If the file cannot be cut back, its size no longer shows where to resume, so the whole
    // session, file and row, is dropped.
    if (!truncated) forget_upload_locked(account, upload_id);
    return failed;
  }
  close_both();
  return PartProgress{session.stored + copied, true};
}

// The caller must hold mutex_.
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

// This drops the sessions of every account, files first and then all rows.
void Store::forget_all_uploads() {
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT file FROM upload");
  while (q.step()) remove_file_quietly(data_dir_ / "uploads" / q.text(0));
  db_.exec("DELETE FROM upload");
}

// ---------------------------------------------------------------- release

std::string Store::release() {
  // An empty string means no release has been set.
  std::lock_guard lock(mutex_);
  Statement q(db_, "SELECT value FROM setting WHERE key = 'release'");
  return q.step() ? q.text(0) : std::string();
}

void Store::set_release(const std::string& json_text) {
  std::lock_guard lock(mutex_);
  // The setting table keeps a single 'release' row, which this inserts or overwrites.
  Statement i(db_, "INSERT INTO setting(key, value) VALUES('release', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1");
  i.bind(1, json_text);
  i.run();
}

// ---------------------------------------------------------------- tree listing

Outcome<std::unique_ptr<TreeListing>> TreeListing::open(Store& store, const Caller& caller) {
  // The listing's own connection does not create the file, so it needs the store's database to
  // exist already.
  std::unique_ptr<TreeListing> listing(new TreeListing());
  auto& db = listing->db_;
  if (!db.open((store.data_dir() / "store.db").string(), false) || !db.exec("BEGIN"))
    return database_failure(db);
  // BEGIN defers: this first read takes the snapshot, and the transaction holds it to COMMIT.
  auto acc = query_account(db, "WHERE id = ?1", [&](Statement& s) { s.bind(1, caller.account); });
  // An account that has gone is treated as a signed-out device.
  if (!acc) return Refusal{401, "This device is signed out. Sign in again."};
  listing->account = *acc;
  listing->devices = query_devices(db, caller.account, caller.device);
  listing->used_bytes = query_used(db, caller.account);
  listing->group = query_group(db, caller.account);
  listing->revision = query_revision(db, caller.account);
  listing->notices = query_notices(db, caller.account);
  // The node query is prepared on the listing's connection, so its rows come from the same
  // snapshot as the figures above.
  listing->rows_ = std::make_unique<Statement>(
      db, select_nodes("WHERE account = ?1 AND trashed_at IS NULL ORDER BY seq").c_str());
  if (!listing->rows_->prepared()) return database_failure(db);
  listing->rows_->bind(1, caller.account);
  return listing;
}

TreeListing::~TreeListing() {
  // The row statement is finalized first, so nothing is still stepping when COMMIT ends the read
  // transaction.
  rows_.reset();
  db_.exec("COMMIT");
}

// budget is an estimate in bytes: each node counts 160 plus its name length. With budget 1000 and
// 10-byte names, 6 nodes are added (850 used after 5, then 1020). True means the budget filled and
// more rows may follow; false means the rows ended, leaving a batch that may be short or empty.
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
