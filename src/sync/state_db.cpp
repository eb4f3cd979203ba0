#include "sync/state_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/folders.h"
#include "platform/os_error.h"
#include "sync/crash_point.h"
#include "sync/hash_cache.h"
#include "sync/safe_fs.h"
#include "sync/state_db_sql.h"

namespace vesperon {

namespace {

constexpr int kBusyTimeoutMs = 5000;

#ifdef VESPERON_TEST_SEAMS
std::atomic<std::uint64_t> COMMITS{0};

int count_commit(void*) {
  COMMITS.fetch_add(1);
  return 0;  // the commit goes ahead
}
#endif

// The notes' table's columns and key, as kSchema makes it and as an older file's table is
// reshaped to.
#define VESPERON_SENT_CONTENT_SHAPE                                                          \
  "(rel_path TEXT NOT NULL, "                                                                \
  "remote_id TEXT NOT NULL, sha256 TEXT NOT NULL, dev INTEGER NOT NULL, "                    \
  "inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "               \
  "ctime_ns INTEGER NOT NULL, looked_at_ms INTEGER NOT NULL, parent_id TEXT NOT NULL, "      \
  "PRIMARY KEY (rel_path, sha256)) WITHOUT ROWID"

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS profile (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "email TEXT NOT NULL, name TEXT NOT NULL, plan TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS record (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
    "base_sha TEXT NOT NULL, remote_sha TEXT NOT NULL, local_sha TEXT NOT NULL, "
    "unconfirmed INTEGER NOT NULL DEFAULT 0, unconfirmed_ms INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS seen (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
    "kind TEXT NOT NULL, dev INTEGER, inode INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS skipped (rel_path TEXT PRIMARY KEY);\n"
    "CREATE TABLE IF NOT EXISTS upload_part (part_key TEXT PRIMARY KEY, "
    "upload_id TEXT NOT NULL, part_offset INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS file_state (remote_id TEXT PRIMARY KEY, "
    "dev INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, settled INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, birth_ns INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS sent_content " VESPERON_SENT_CONTENT_SHAPE ";\n"
    "CREATE TABLE IF NOT EXISTS sent_change (seq INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
    "remote_id TEXT NOT NULL, from_path TEXT NOT NULL, to_path TEXT NOT NULL, dev INTEGER, "
    "inode INTEGER, noted_ms INTEGER NOT NULL);";

constexpr const char* kProfileRead = "SELECT email, name, plan FROM profile WHERE id = 1";
constexpr const char* kProfileUpsert =
    "INSERT INTO profile (id, email, name, plan) VALUES (1, ?1, ?2, ?3)\n"
    "         ON CONFLICT(id) DO UPDATE SET email = excluded.email, name = excluded.name, "
    "plan = excluded.plan";
constexpr const char* kRecordRead =
    "SELECT remote_id, rel_path, base_sha, remote_sha, local_sha, unconfirmed, unconfirmed_ms "
    "FROM record";
// Files made before writes awaited a confirming look gain the two columns: their records are
// all confirmed ones.
constexpr const char* kRecordUnconfirmedColumn =
    "SELECT 1 FROM pragma_table_info('record') WHERE name = 'unconfirmed_ms'";
constexpr const char* kRecordAddUnconfirmed =
    "ALTER TABLE record ADD COLUMN unconfirmed INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE record ADD COLUMN unconfirmed_ms INTEGER NOT NULL DEFAULT 0;";
constexpr const char* kRecordDelete = "DELETE FROM record WHERE remote_id = ?1";
constexpr const char* kSeenRead = "SELECT remote_id, rel_path FROM seen";
constexpr const char* kSeenFolderIdsRead =
    "SELECT remote_id, dev, inode FROM seen WHERE dev IS NOT NULL AND inode IS NOT NULL";
// Files made before the seen rows carried a folder's identity gain the two columns, empty.
constexpr const char* kSeenColumns = "SELECT name FROM pragma_table_info('seen')";
constexpr const char* kSeenAddDev = "ALTER TABLE seen ADD COLUMN dev INTEGER";
constexpr const char* kSeenAddInode = "ALTER TABLE seen ADD COLUMN inode INTEGER";
constexpr const char* kSeenPathUpdate = "UPDATE seen SET rel_path = ?1 WHERE remote_id = ?2";
constexpr const char* kSeenDelete = "DELETE FROM seen WHERE remote_id = ?1";
constexpr const char* kPartLookup =
    "SELECT upload_id, part_offset FROM upload_part WHERE part_key = ?1";
constexpr const char* kPartReset =
    "INSERT INTO upload_part (part_key, upload_id, part_offset) VALUES (?1, ?2, 0)\n"
    "         ON CONFLICT(part_key) DO UPDATE SET upload_id = excluded.upload_id, "
    "part_offset = 0";
constexpr const char* kPartStore =
    "INSERT INTO upload_part (part_key, upload_id, part_offset) VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(part_key) DO UPDATE SET upload_id = excluded.upload_id, "
    "part_offset = excluded.part_offset";
constexpr const char* kPartDelete = "DELETE FROM upload_part WHERE part_key = ?1";
// A NULL birth time is an unknown one.
constexpr const char* kFileHashRead =
    "SELECT remote_id, dev, inode, size, mtime_ns, ctime_ns, settled, sha256, "
    "ifnull(birth_ns, 0) FROM file_state";
constexpr const char* kFileHashUpsert =
    "INSERT INTO file_state (remote_id, dev, inode, size, mtime_ns, ctime_ns, settled, sha256, "
    "birth_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "         ON CONFLICT(remote_id) DO UPDATE SET dev = excluded.dev, inode = excluded.inode, "
    "size = excluded.size, mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns, "
    "settled = excluded.settled, sha256 = excluded.sha256, birth_ns = excluded.birth_ns";
// Files made before the birth time was kept gain its column, empty: their rows' files are
// told from a reused inode number by size and modification time until read again.
constexpr const char* kFileStateBirthColumn =
    "SELECT 1 FROM pragma_table_info('file_state') WHERE name = 'birth_ns'";
constexpr const char* kFileStateAddBirth = "ALTER TABLE file_state ADD COLUMN birth_ns INTEGER";
constexpr const char* kFileHashDelete = "DELETE FROM file_state WHERE remote_id = ?1";
// The notes' table as it is made now: one tree, keyed by path and content, so a note written
// or dropped touches no second index. Older files have it with a rowid, and the first shape
// held one content per path (a later transfer's note then took the place of one whose request
// may still land) and no cloud folder.
constexpr const char* kSentShaped =
    "SELECT wr FROM pragma_table_list('sent_content') WHERE schema = 'main'";
constexpr const char* kSentHasParent =
    "SELECT 1 FROM pragma_table_info('sent_content') WHERE name = 'parent_id'";
constexpr const char* kSentSetAside = "ALTER TABLE sent_content RENAME TO sent_content_before";
constexpr const char* kSentMake = "CREATE TABLE sent_content " VESPERON_SENT_CONTENT_SHAPE;
#undef VESPERON_SENT_CONTENT_SHAPE
// The rows set aside, into the new table; `parent` is the old table's cloud folder column, or
// '' where it had none.
#define VESPERON_SENT_CONTENT_COPY(parent)                                                   \
  "INSERT INTO sent_content SELECT rel_path, remote_id, sha256, dev, inode, size, mtime_ns, " \
  "ctime_ns, looked_at_ms, " parent " FROM sent_content_before;\n"                          \
  "DROP TABLE sent_content_before;"
constexpr const char* kSentCopyWithParent = VESPERON_SENT_CONTENT_COPY("parent_id");
constexpr const char* kSentCopyWithoutParent = VESPERON_SENT_CONTENT_COPY("''");
#undef VESPERON_SENT_CONTENT_COPY
// The table of hashes by modification time alone, which files made before the identity was
// kept have: its rows say nothing of which file had the hash, so they are dropped, and each
// file is read once more.
constexpr const char* kOldFileHashTable =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'file_hash'";
constexpr const char* kOldFileHashDrop = "DROP TABLE IF EXISTS file_hash";
// Reads every page and checks each table's structure (not the indexes against the rows), and
// stops at the first fault.
constexpr const char* kQuickCheck = "PRAGMA quick_check(1)";
constexpr const char* kJournalWal = "PRAGMA journal_mode = WAL";
constexpr const char* kJournalMode = "PRAGMA journal_mode";
constexpr const char* kSyncAtCheckpoints = "PRAGMA synchronous = NORMAL";
constexpr const char* kSyncEveryCommit = "PRAGMA synchronous = FULL";
// Run through a connection of its own: without shared memory, SQLite keeps a write-ahead
// journal's index in the memory of a connection that holds the file alone.
constexpr const char* kLockAlone = "PRAGMA locking_mode = EXCLUSIVE";
constexpr const char* kJournalRollback = "PRAGMA journal_mode = DELETE";
constexpr const char* kReadSchema = "SELECT count(*) FROM sqlite_master";
// Every table and column the file holds.
constexpr const char* kColumns =
    "SELECT m.name, c.name FROM sqlite_master AS m, pragma_table_info(m.name) AS c "
    "WHERE m.type = 'table'";

std::string file_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  return file != nullptr ? std::string(file) : std::string();
}

// Which of the file, its journals and its folder this process may not write, in a sentence.
std::string read_only_text(sqlite3* db, const std::string& name) {
  if (::access(name.c_str(), W_OK) != 0) return "The sync state " + name + " is read-only";
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = name + suffix;
    if (::access(side.c_str(), F_OK) == 0 && ::access(side.c_str(), W_OK) != 0) {
      return "The sync state " + name + " cannot be written: its journal " + side + " is " +
             "read-only (" + os_error_text(errno) + ")";
    }
  }
  const std::string folder = std::filesystem::path(name).parent_path().string();
  if (::access(folder.c_str(), W_OK) != 0) {
    return "The sync state " + name + " cannot be written: its folder " + folder + " is " +
           "read-only (" + os_error_text(errno) + ")";
  }
  return "The sync state " + name + " cannot be written (" + db_error_text(db) + ")";
}

}  // namespace

// The connection's last error with its kind: a file that is not a database, or a corrupt one,
// is damaged; everything else (a lock, a full disk, an I/O fault, a file it may not read or
// write) may pass, and says which file, as SQLite's own text names none.
Error db_error(sqlite3* db, const std::string& file) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  const std::string name = file.empty() ? file_of(db) : file;
  switch (code) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return make_error(ErrorKind::damaged_database, db_error_text(db));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return make_error("The sync state " + name + " is in use by another program (" +
                        db_error_text(db) + ")");
    case SQLITE_READONLY:
      return make_error(read_only_text(db, name));
    case SQLITE_FULL:
      return make_error("The sync state " + name + " cannot be written: " + db_error_text(db));
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_IOERR: {
      const int errnum = sqlite3_system_errno(db);
      return make_error("The sync state " + name + " cannot be " +
                        (code == SQLITE_IOERR ? "read or written: " : "opened: ") +
                        (errnum != 0 ? os_error_text(errnum) : db_error_text(db)));
    }
    default:
      return make_error(db_error_text(db));
  }
}

namespace {


// Which of the identity columns the table "seen" lacks.
struct MissingSeenColumns {
  bool dev = true;
  bool inode = true;
  bool any() const { return dev || inode; }
};

Result<MissingSeenColumns> missing_seen_columns(sqlite3* db) {
  Statement st(db, kSeenColumns);
  MissingSeenColumns missing;
  while (st.step()) {
    const std::string name = st.text(0);
    if (name == "dev") missing.dev = false;
    if (name == "inode") missing.inode = false;
  }
  if (!st.ok()) return st.error();
  return missing;
}

// Adds the identity columns to a file made before them. Looked at first without a write lock
// (the common case has them); another connection may add them in between, so the check is
// made again under the lock.
Status add_seen_identity_columns(sqlite3* db) {
  auto missing = missing_seen_columns(db);
  if (!missing) return std::move(missing).take_error();
  if (!missing->any()) return {};
  return in_transaction(db, [&]() -> Status {
    auto now = missing_seen_columns(db);
    if (!now) return std::move(now).take_error();
    if (now->dev) {
      if (Status ok = run_one(db, kSeenAddDev, {}); !ok) return ok;
    }
    if (now->inode) {
      if (Status ok = run_one(db, kSeenAddInode, {}); !ok) return ok;
    }
    return {};
  });
}

// Adds what `add` (statements without parameters) adds to a file made before it, unless
// `present` (a query) finds a row. Looked at first without a write lock, as the seen columns
// are.
Status add_once(sqlite3* db, const char* present_sql, const char* add) {
  const auto present = [&]() -> Result<bool> {
    Statement st(db, present_sql);
    const bool found = st.step();
    if (!st.ok()) return st.error();
    return found;
  };
  auto already = present();
  if (!already) return std::move(already).take_error();
  if (*already) return {};
  return in_transaction(db, [&]() -> Status {
    auto now = present();
    if (!now) return std::move(now).take_error();
    if (*now) return {};
    if (sqlite3_exec(db, add, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
    return {};
  });
}

// Gives the sent_content table of an older file the shape it is made with now, keeping its
// rows. Looked at first without a write lock.
Status reshape_sent_contents(sqlite3* db) {
  const auto shaped = [&]() -> Result<bool> {
    Statement st(db, kSentShaped);
    const bool found = st.step();
    const bool without_rowid = found && st.int64(0) != 0;
    if (!st.ok()) return st.error();
    return without_rowid;
  };
  auto already = shaped();
  if (!already) return std::move(already).take_error();
  if (*already) return {};
  return in_transaction(db, [&]() -> Status {
    auto now = shaped();
    if (!now) return std::move(now).take_error();
    if (*now) return {};
    bool has_parent = false;
    {
      // Finalized before the table is renamed.
      Statement parent(db, kSentHasParent);
      has_parent = parent.step();
      if (!parent.ok()) return parent.error();
    }
    const char* copy = has_parent ? kSentCopyWithParent : kSentCopyWithoutParent;
    for (const char* step : {kSentSetAside, kSentMake, copy}) {
      if (sqlite3_exec(db, step, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return make_error(db_error_text(db));
      }
    }
    return {};
  });
}

// Drops the old hash table when there is one. Looked at first without a write lock, as the
// seen columns are.
Status drop_old_file_hashes(sqlite3* db) {
  bool present = false;
  {
    Statement st(db, kOldFileHashTable);
    present = st.step();
    if (!st.ok()) return st.error();
  }
  if (!present) return {};
  return in_transaction(db, [&]() -> Status { return run_one(db, kOldFileHashDrop, {}); });
}

// Shared memory beside the file (the "-shm" file, mapped by every connection) that this file
// system does not give: some FUSE file systems, 9p, shared folders of virtual machines.
bool shared_memory_refused(sqlite3* db) {
  switch (sqlite3_extended_errcode(db)) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
    case SQLITE_IOERR_SHMLOCK:
      return true;
    default:
      return false;
  }
}

// Reads the file and takes its write lock, writing nothing: a journal that cannot be kept here,
// a file or journal that may not be written, another program's lock and a file that is not a
// database all show now rather than at the run's first write. False with the connection's
// error.
bool probe(sqlite3* db) {
  if (sqlite3_exec(db, kReadSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return true;
}

// A connection to a file found damaged lets go of it as it found it: its journal is not written
// into it, so that the copy set aside is what the run met.
Error leave_as_found(sqlite3* db, Error error) {
  if (error.kind == ErrorKind::damaged_database) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  return error;
}

// Files whose folder refused the write-ahead journal's shared memory in this process. They keep
// the rollback journal: no connection of the process turns one back to a journal that another
// of its connections could not read. The mutex also makes one connection at a time choose.
std::mutex JOURNAL_MUTEX;
std::set<std::string> NO_SHARED_MEMORY;

}  // namespace

namespace {

// One read-write connection (the file made when missing), not yet read.
Result<StateDb> connect(const std::string& name) {
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  StateDb db = StateDbAccess::make(raw);  // closes `raw` on every way out
  if (rc != SQLITE_OK) return db_error(raw, name);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
#ifdef VESPERON_TEST_SEAMS
  sqlite3_commit_hook(raw, count_commit, nullptr);
#endif
  // A file it may not write is opened for reading alone, and would fail only at the run's
  // first write, after the transfers.
  if (sqlite3_db_readonly(raw, "main") == 1) {
    return make_error("The sync state " + name + " is read-only");
  }
  return db;
}

// Turns a file kept with a write-ahead journal back to the rollback journal where the journal's
// shared memory is refused: a connection that holds the file alone reads the journal without
// it (what the journal holds goes into the file), then drops it.
Status leave_write_ahead_journal(const std::string& name) {
  auto db = connect(name);
  if (!db) return std::move(db).take_error();
  sqlite3* raw = StateDbAccess::handle(*db);
  if (Status alone = run_one(raw, kLockAlone, {}); !alone) return alone;
  Statement mode(raw, kJournalRollback);
  std::string answer;
  if (mode.step()) answer = mode.text(0);
  if (!mode.ok()) return mode.error();
  if (answer != "delete") {
    return make_error("The sync state " + name + " cannot leave its write-ahead journal here");
  }
  return {};
}

// The columns each table of ours has had from its first version on.
const std::map<std::string, std::vector<std::string>>& our_tables() {
  static const std::map<std::string, std::vector<std::string>> tables{
      {"profile", {"id", "email", "name", "plan"}},
      {"record", {"remote_id", "rel_path", "base_sha", "remote_sha", "local_sha"}},
      {"seen", {"remote_id", "rel_path", "kind"}},
      {"skipped", {"rel_path"}},
      {"upload_part", {"part_key", "upload_id", "part_offset"}},
      {"file_state",
       {"remote_id", "dev", "inode", "size", "mtime_ns", "ctime_ns", "settled", "sha256"}},
  };
  return tables;
}

// A database of another program, or ours read through another database's journal (a copy
// put back beside an old "-wal"): no statement of the run reads its tables, and creating the
// missing ones would write into it, so it is damaged. A file without tables is new.
Status check_tables_are_ours(sqlite3* db, const std::string& name) {
  std::map<std::string, std::set<std::string>> present;
  Statement st(db, kColumns);
  while (st.step()) {
    std::string table = st.text(0);
    std::string column = st.text(1);
    if (!st.ok()) break;
    present[std::move(table)].insert(std::move(column));
  }
  if (!st.ok()) return st.error();
  if (present.empty()) return {};
  const std::string not_ours = "The sync state " + name + " does not hold this program's tables";
  bool any_ours = false;
  for (const auto& [table, columns] : our_tables()) {
    const auto found = present.find(table);
    if (found == present.end()) continue;
    any_ours = true;
    for (const std::string& column : columns) {
      if (found->second.count(column) == 0) {
        return make_error(ErrorKind::damaged_database,
                          not_ours + " (" + table + " has no column " + column + ")");
      }
    }
  }
  if (!any_ours) return make_error(ErrorKind::damaged_database, not_ours);
  return {};
}

// A write-ahead journal synced at its checkpoints only: a commit then costs a write to the
// journal and no sync, so each transfer the service acknowledged is recorded on its own before
// the run goes on, and a killed process still loses no commit (what was written is the
// system's) nor ever leaves the file damaged; a power cut may lose the commits since the last
// checkpoint. SQLite answers that it keeps such a journal even where it cannot (its shared
// memory refused), and then fails at the first read: the file is read to know. There, the file
// goes back to the rollback journal, synced at every commit. A file that is not ours is left
// as it was found, in its own journal.
Result<StateDb> connect_with_journal(const std::string& name) {
  std::lock_guard lock(JOURNAL_MUTEX);
  auto db = connect(name);
  if (!db) return db;
  // Read in the journal it has; where that needs the refused shared memory, turned back first.
  const auto readable = [&]() -> Status {
    sqlite3* raw = StateDbAccess::handle(*db);
    if (probe(raw)) return {};
    if (!shared_memory_refused(raw)) return leave_as_found(raw, db_error(raw, name));
    NO_SHARED_MEMORY.insert(name);
    *db = StateDbAccess::make(nullptr);  // closed before the file changes journal
    if (Status back = leave_write_ahead_journal(name); !back) return back;
    db = connect(name);
    if (!db) return std::move(db).take_error();
    raw = StateDbAccess::handle(*db);
    if (!probe(raw)) return leave_as_found(raw, db_error(raw, name));
    return {};
  };
  if (Status ok = readable(); !ok) return std::move(ok).take_error();
  sqlite3* raw = StateDbAccess::handle(*db);
  if (Status ours = check_tables_are_ours(raw, name); !ours) {
    return leave_as_found(raw, std::move(ours).take_error());
  }
  const auto journal_mode = [&]() -> Result<std::string> {
    Statement current(StateDbAccess::handle(*db), kJournalMode);
    std::string mode;
    if (current.step()) mode = current.text(0);
    if (!current.ok()) return current.error();
    return mode;
  };
  auto mode = journal_mode();
  if (!mode) return std::move(mode).take_error();
  if (*mode != "wal" && NO_SHARED_MEMORY.count(name) == 0) {
    {
      Statement wal(raw, kJournalWal);
      (void)wal.step();  // busy: the file keeps its journal this time
    }
    if (Status ok = readable(); !ok) return std::move(ok).take_error();
    mode = journal_mode();
    if (!mode) return std::move(mode).take_error();
  }
  raw = StateDbAccess::handle(*db);
  if (Status ok = run_one(raw, *mode == "wal" ? kSyncAtCheckpoints : kSyncEveryCommit, {}); !ok) {
    return std::move(ok).take_error();
  }
  return db;
}

}  // namespace

void bind_record(Statement& st, const std::string& remote_id, const SyncRecord& record) {
  st.bind_text(1, remote_id);
  st.bind_text(2, record.rel_path);
  st.bind_text(3, record.base_sha);
  st.bind_text(4, record.remote_sha);
  st.bind_text(5, record.local_sha);
  st.bind_int64(6, static_cast<std::int64_t>(record.unconfirmed));
  st.bind_int64(7, record.unconfirmed_ms);
}

Status put_record_rows(StateDb& db, const RecordRows& rows) {
  if (rows.empty()) return {};
  Statement st(StateDbAccess::kept(db), kRecordUpsert);
  for (const auto& [remote_id, record] : rows) {
    bind_record(st, remote_id, record);
    if (auto ran = st.run(); !ran) return ran;
    st.reset();
  }
  return {};
}

namespace {

Status write_record_rows(StateDb& db, const RecordRows& rows) {
  if (rows.empty()) return {};
  Status done = in_transaction(StateDbAccess::handle(db),
                               [&]() -> Status { return put_record_rows(db, rows); });
  if (done) crash_point("records written");
  return done;
}

}  // namespace

StateDb::StateDb(sqlite3* db) : db_(db) {}

StateDb::StateDb(StateDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}

StateDb& StateDb::operator=(StateDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

// Every other statement is finalized by the call that made it, so once the kept ones are, plain
// close always succeeds. A connection to a file renamed meanwhile (set aside as damaged) neither
// writes its journal into it nor removes the journal files by their names, which are the new
// file's by then: SQLite sees that the file moved.
void StateDb::close() {
  kept_.reset();
  sqlite3_close(db_);
}

StateDb::~StateDb() { close(); }

std::string db_error_text(sqlite3* db) {
  const char* text = sqlite3_errmsg(db);  // a null handle reads as "out of memory"
  return text ? std::string(text) : std::string("unknown database error");
}

Result<StateDb> open_state_db() {
  auto folder = app_folder();
  if (!folder) return std::move(folder).take_error();
  return open_state_db_at(*folder / kStateDbFileName);
}

Result<StateDb> open_state_db_at(const std::filesystem::path& file) {
  // URI names are accepted, so the name must never start with "file:": an absolute path
  // cannot.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return make_error(error.message());
  const std::string name = absolute.string();
  // A pipe, a device or a folder is no state of ours, and SQLite could only fail on it (or wait
  // on a pipe for ever): damaged, so that it is set aside.
  if (struct stat st{}; ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return make_error(ErrorKind::damaged_database,
                      "The sync state " + name + " is not a regular file");
  }
  auto db = connect_with_journal(name);
  if (!db) return db;
  sqlite3* raw = StateDbAccess::handle(*db);
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db_error(raw, name);
  }
  if (Status ok = add_seen_identity_columns(raw); !ok) return std::move(ok).take_error();
  if (Status ok = drop_old_file_hashes(raw); !ok) return std::move(ok).take_error();
  if (Status ok = add_once(raw, kFileStateBirthColumn, kFileStateAddBirth); !ok) {
    return std::move(ok).take_error();
  }
  if (Status ok = add_once(raw, kRecordUnconfirmedColumn, kRecordAddUnconfirmed); !ok) {
    return std::move(ok).take_error();
  }
  if (Status ok = reshape_sent_contents(raw); !ok) return std::move(ok).take_error();
  return db;
}

Status check_state_db(StateDb& db) {
  sqlite3* handle = StateDbAccess::handle(db);
  Statement st(handle, kQuickCheck);
  std::string verdict;
  if (st.step()) verdict = st.text(0);
  if (!st.ok()) return leave_as_found(handle, st.error());
  if (verdict != "ok") {
    return leave_as_found(handle, make_error(ErrorKind::damaged_database, verdict));
  }
  return {};
}

namespace {

// stat of one file, links followed (a link to a device is no regular file); a file that is not
// there reads as all zero.
LocalState stamp_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return local_state_of(st);
}

// The file and its journals: while none of them changes, neither does the profile.
struct ProfileStamp {
  LocalState db;
  LocalState wal;
  LocalState journal;
  bool operator==(const ProfileStamp&) const = default;
};

ProfileStamp profile_stamp(const std::string& name) {
  return ProfileStamp{stamp_of(name), stamp_of(name + "-wal"), stamp_of(name + "-journal")};
}

// The last profile read, and the files it was read from.
struct ProfileCache {
  std::mutex mutex;
  std::string name;
  std::optional<ProfileStamp> stamp;
  std::optional<Profile> profile;
};

ProfileCache& profile_cache() {
  static ProfileCache cache;
  return cache;
}

#ifdef VESPERON_TEST_SEAMS
std::function<void()> WHILE_PROFILE_READ;
#endif

// A name SQLite takes as a URI: every byte but the plain ones written as %XX.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri;
}

// Reads the profile through a connection that writes nothing: it cannot checkpoint, so it never
// removes a journal as it closes. With `settled` (no journal beside the file, all of it is in
// the file) the file is read as it lies, without locks, and no journal file is made either;
// the caller makes sure that nothing changed meanwhile.
Result<std::optional<Profile>> read_profile(const std::string& name, bool settled) {
  sqlite3* raw = nullptr;
  const std::string uri = file_uri(name) + (settled ? "?immutable=1" : "");
  const int rc = sqlite3_open_v2(uri.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  StateDb db = StateDbAccess::make(raw);  // closes `raw` on every way out
  if (rc != SQLITE_OK) return db_error(raw, name);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  Statement st(raw, kProfileRead);
  std::optional<Profile> profile;
  if (st.step()) profile = Profile{st.text(0), st.text(1), st.text(2)};
  if (!st.ok()) return st.error();
#ifdef VESPERON_TEST_SEAMS
  if (WHILE_PROFILE_READ) WHILE_PROFILE_READ();
#endif
  return profile;
}

}  // namespace

std::optional<Profile> load_profile() {
  // Only an existing file: a look at the profile never makes the application folder or the
  // database (after an uninstall, the page's status polls would bring them back).
  auto folder = app_folder_location();
  if (!folder) return std::nullopt;
  const std::string name = (*folder / kStateDbFileName).string();
  ProfileCache& cache = profile_cache();
  std::lock_guard lock(cache.mutex);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ProfileStamp before = profile_stamp(name);
    if (cache.name == name && cache.stamp == before) return cache.profile;
    // A pipe would hold the open up for ever, and a device is no state.
    if (!before.db.is_regular) {
      cache.name = name;
      cache.stamp = before;
      cache.profile.reset();
      return std::nullopt;
    }
    const bool settled = !before.wal.exists && !before.journal.exists;
    auto read = read_profile(name, settled);
    if (!read) break;  // locked, unreadable: the last answer stands until a read succeeds
    if (profile_stamp(name) == before) {
      cache.name = name;
      cache.stamp = before;
      cache.profile = *read;
      return *read;
    }
    // Written meanwhile: what SQLite read under its locks holds; a file read as it lay may
    // have been read halfway through a write.
    if (!settled) return *read;
  }
  return cache.name == name ? cache.profile : std::nullopt;
}

#ifdef VESPERON_TEST_SEAMS
void TEST_while_profile_read(std::function<void()> hook) { WHILE_PROFILE_READ = std::move(hook); }
#endif

Status upsert_profile(const UserBody& user) {
  auto db = open_state_db();
  if (!db) return std::move(db).take_error();
  return run_one(StateDbAccess::handle(*db), kProfileUpsert, {user.email, user.name, user.plan});
}

Result<RecordMap> load_records(StateDb& db) {
  Statement st(StateDbAccess::handle(db), kRecordRead);
  RecordMap records;
  while (st.step()) {
    std::string id = st.text(0);
    SyncRecord record{st.text(1), st.text(2), st.text(3), st.text(4)};
    const std::int64_t unconfirmed = st.int64(5);
    record.unconfirmed_ms = st.int64(6);
    if (!st.ok()) break;
    // A kind this program does not know is awaited as a replacement: the cautious reading.
    record.unconfirmed = unconfirmed == 0 ? Unconfirmed::no
                         : unconfirmed == static_cast<std::int64_t>(Unconfirmed::placed)
                             ? Unconfirmed::placed
                             : Unconfirmed::replaced;
    records.insert_or_assign(std::move(id), std::move(record));
  }
  if (!st.ok()) return st.error();
  return records;
}

Status upsert_record(StateDb& db, const std::string& remote_id, const SyncRecord& record) {
  Statement st(StateDbAccess::kept(db), kRecordUpsert);
  bind_record(st, remote_id, record);
  Status done = st.run();
  if (done) crash_point("records written");
  return done;
}

Status upsert_records(StateDb& db, const RecordRows& rows) {
  return write_record_rows(db, rows);
}

Result<SeenMap> load_seen(StateDb& db) {
  Statement st(StateDbAccess::handle(db), kSeenRead);
  SeenMap seen;
  while (st.step()) {
    std::string id = st.text(0);
    std::string path = st.text(1);
    if (!st.ok()) break;
    seen.insert_or_assign(std::move(id), std::move(path));
  }
  if (!st.ok()) return st.error();
  return seen;
}

void bind_folder_identity(Statement& st, int first, const std::optional<FolderIdentity>& folder) {
  if (folder) {
    st.bind_int64(first, stored_number(folder->device));
    st.bind_int64(first + 1, stored_number(folder->inode));
  } else {
    st.bind_null(first);
    st.bind_null(first + 1);
  }
}

void bind_seen_entry(Statement& st, const SeenEntry& entry) {
  st.bind_text(1, entry.remote_id);
  st.bind_text(2, entry.rel_path);
  st.bind_text(3, entry.kind);
  bind_folder_identity(st, 4, entry.folder);
}

Result<FolderIdentities> load_seen_folder_ids(StateDb& db) {
  Statement st(StateDbAccess::handle(db), kSeenFolderIdsRead);
  FolderIdentities ids;
  while (st.step()) {
    std::string id = st.text(0);
    const FolderIdentity identity{loaded_number(st.int64(1)), loaded_number(st.int64(2))};
    if (!st.ok()) break;
    ids.insert_or_assign(std::move(id), identity);
  }
  if (!st.ok()) return st.error();
  return ids;
}

Status upsert_seen(StateDb& db, const SeenEntry& entry) {
  Statement st(StateDbAccess::kept(db), kSeenUpsert);
  bind_seen_entry(st, entry);
  return st.run();
}

Status upsert_seen_entries(StateDb& db, const std::vector<SeenEntry>& entries) {
  if (entries.empty()) return {};
  sqlite3* handle = StateDbAccess::handle(db);
  return in_transaction(handle, [&]() -> Status {
    Statement st(StateDbAccess::kept(db), kSeenUpsert);
    for (const SeenEntry& entry : entries) {
      bind_seen_entry(st, entry);
      if (auto done = st.run(); !done) return done;
      st.reset();
    }
    return {};
  });
}

Status forget_remote_id(StateDb& db, const std::string& remote_id) {
  return forget_remote_ids(db, {remote_id});
}

Status forget_remote_ids(StateDb& db, const std::vector<std::string>& remote_ids) {
  if (remote_ids.empty()) return {};
  sqlite3* handle = StateDbAccess::handle(db);
  Status done = in_transaction(handle, [&]() -> Status {
    Statement seen(handle, kSeenDelete);
    Statement hash(handle, kFileHashDelete);
    Statement record(handle, kRecordDelete);
    for (const std::string& id : remote_ids) {
      for (Statement* st : {&seen, &hash, &record}) {
        st->bind_text(1, id);
        if (auto gone = st->run(); !gone) return gone;
        st->reset();
      }
    }
    return {};
  });
  if (!done) return done;
  crash_point("rows forgotten");
  for (const std::string& id : remote_ids) forget_file_hash(id);
  return {};
}

Status move_rows(StateDb& db, const SeenPaths& seen_paths, const RecordRows& records) {
  if (seen_paths.empty() && records.empty()) return {};
  sqlite3* handle = StateDbAccess::handle(db);
  Status done = in_transaction(handle, [&]() -> Status {
    Statement st(handle, kSeenPathUpdate);
    for (const auto& [id, path] : seen_paths) {
      st.bind_text(1, path);
      st.bind_text(2, id);
      if (auto ran = st.run(); !ran) return ran;
      st.reset();
    }
    return put_record_rows(db, records);
  });
  if (done) crash_point("rows moved");
  return done;
}

Result<FileHashRows> load_file_hashes(StateDb& db) {
  Statement st(StateDbAccess::handle(db), kFileHashRead);
  FileHashRows rows;
  while (st.step()) {
    std::string id = st.text(0);
    FileHashEntry entry;
    entry.identity.device = loaded_number(st.int64(1));
    entry.identity.inode = loaded_number(st.int64(2));
    entry.identity.size = loaded_number(st.int64(3));
    entry.identity.mtime_ns = st.int64(4);
    entry.identity.ctime_ns = st.int64(5);
    entry.settled = st.int64(6) != 0;
    entry.sha256 = st.text(7);
    entry.identity.birth.ns = st.int64(8);
    if (!st.ok()) break;
    rows.emplace_back(std::move(id), std::move(entry));
  }
  if (!st.ok()) return st.error();
  return rows;
}

Status store_file_hashes(StateDb& db, const FileHashChanges& changes) {
  if (changes.empty()) return {};
  sqlite3* handle = StateDbAccess::handle(db);
  return in_transaction(handle, [&]() -> Status {
    Statement put(handle, kFileHashUpsert);
    Statement drop(handle, kFileHashDelete);
    for (const auto& [id, entry] : changes) {
      if (entry) {
        put.bind_text(1, id);
        put.bind_int64(2, stored_number(entry->identity.device));
        put.bind_int64(3, stored_number(entry->identity.inode));
        put.bind_int64(4, stored_number(entry->identity.size));
        put.bind_int64(5, entry->identity.mtime_ns);
        put.bind_int64(6, entry->identity.ctime_ns);
        put.bind_int64(7, entry->settled ? 1 : 0);
        put.bind_text(8, entry->sha256);
        if (entry->identity.birth.known()) {
          put.bind_int64(9, entry->identity.birth.ns);
        } else {
          put.bind_null(9);
        }
        if (auto done = put.run(); !done) return done;
        put.reset();
      } else {
        drop.bind_text(1, id);
        if (auto done = drop.run(); !done) return done;
        drop.reset();
      }
    }
    return {};
  });
}

#ifdef VESPERON_TEST_SEAMS
std::uint64_t TEST_state_db_commits() { return COMMITS.load(); }
#endif

Result<std::optional<UploadPartState>> find_upload_part(StateDb& db,
                                                        const std::string& part_key) {
  Statement st(StateDbAccess::handle(db), kPartLookup);
  st.bind_text(1, part_key);
  if (!st.step()) {
    if (!st.ok()) return st.error();
    return std::optional<UploadPartState>();
  }
  UploadPartState row;
  row.part_key = part_key;
  row.upload_id = st.text(0);
  row.part_offset = st.int64(1);
  if (!st.ok()) return st.error();
  return std::optional<UploadPartState>(std::move(row));
}

Status reset_upload_part(StateDb& db, const std::string& part_key, const std::string& upload_id) {
  return run_one(StateDbAccess::handle(db), kPartReset, {part_key, upload_id});
}

Status store_upload_part(StateDb& db, const std::string& part_key, const std::string& upload_id,
                         std::int64_t part_offset) {
  Statement st(StateDbAccess::handle(db), kPartStore);
  st.bind_text(1, part_key);
  st.bind_text(2, upload_id);
  st.bind_int64(3, part_offset);
  return st.run();
}

void delete_upload_part(const std::string& part_key) {
  auto db = open_state_db();
  if (!db) return;
  (void)run_one(StateDbAccess::handle(*db), kPartDelete, {part_key});
}

}  // namespace vesperon
