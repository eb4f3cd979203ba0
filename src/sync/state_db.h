// The state database "sync.db" in the application folder: the signed-in profile, one
// agreement record per synced remote file, the last known path of every remote node, the
// state of unfinished part uploads, and the file hash cache. This module owns every SQL statement run against the file;
// callers use the verbs below.
//
// Connections: a StateDb is one SQLite connection, opened read-write (created when missing),
// with extended result codes and a busy time-out of 5000 ms, and no mutex of its own: it must
// be used by one thread at a time; it closes when destroyed. Several connections of the process
// may be open on the file at once (the run's, the part uploads', the command threads'); a
// statement that meets another connection's lock waits up to 5 s before failing.
//
// Journal: write-ahead, synced at its checkpoints (set on every open): a commit costs no sync
// and survives a killed process, so a record is written the moment its transfer is
// acknowledged; a power cut may lose the last commits, never the file. Where the file system
// does not give the shared memory such a journal needs (found by reading the file at open),
// the file keeps (or goes back to) the rollback journal, synced at every commit.
//
// Statements: the writes made once per file (records, seen rows, notes) stay prepared on their
// connection until it closes, as preparing one costs more than running it; the others are
// prepared for each call and finalized before it returns. The only pragmas set are the
// journal's. Each verb commits on its own, before it returns; the list verbs (upsert_records,
// upsert_seen_entries, forget_remote_id(s), move_rows) run in one transaction each, so they
// land whole or not at all. Every outside text is bound as a parameter with its length (texts
// may hold any bytes, NUL included) and read back byte for byte; nothing is ever spliced into
// SQL.
//
// Errors: Result values holding the database's error text (db_error_text); a column that holds
// another type than the one read is an error too. When the file cannot be read as this
// program's state (SQLite finds it is not a database or is corrupt; it is not a regular file;
// its tables are another's, as when it is read through another database's "-wal"), the error
// is of kind damaged_database (damaged_state_db.h sets such a file aside). A file that cannot
// be opened, read or written, stays locked, or whose journal or folder may not be written gives
// a sentence that names the file and the reason, never of that kind. No verb throws.
//
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloud/records.h"
#include "platform/result.h"
#include "sync/folder_identity.h"
#include "sync/hash_cache.h"

struct sqlite3;

namespace vesperon {

inline constexpr const char* kStateDbFileName = "sync.db";

// The one row of `profile`.
struct Profile {
  std::string email;
  std::string name;
  std::string plan;
  bool operator==(const Profile&) const = default;
};

// A row of `record` without its key. Agreed: the three hashes hold the last common content.
// In conflict: base_sha is "conflict". Hold records (kept local-only copies) live under ids
// that begin with "hold:" (see hold_record_id in conflict_copies.h).
// A write of this computer that no look has confirmed yet (unconfirmed.h): a file's content
// replaced, or an item put in place (a new file, a move); or none.
enum class Unconfirmed : std::int64_t { no = 0, replaced = 1, placed = 2 };

struct SyncRecord {
  std::string rel_path;
  std::string base_sha;
  std::string remote_sha;
  std::string local_sha;
  // The record's write awaiting confirmation, and when the cloud answered it (wall clock, ms),
  // stored in the same commit as the answer; `no` and 0 for what the cloud sent, or once a
  // look confirmed it.
  Unconfirmed unconfirmed = Unconfirmed::no;
  std::int64_t unconfirmed_ms = 0;
  bool operator==(const SyncRecord&) const = default;

  // This record as the answer of a write made at `answered_ms`.
  SyncRecord awaiting(Unconfirmed what, std::int64_t answered_ms) const {
    SyncRecord record = *this;
    record.unconfirmed = what;
    record.unconfirmed_ms = answered_ms;
    return record;
  }
};

// A row of `seen`. `kind` is written and never read back. A folder's row also keeps the
// identity its local folder had when the row was written (none for files, and for rows of
// files made before the columns existed), so a folder renamed here is found again even when
// its contents changed meanwhile.
struct SeenEntry {
  std::string remote_id;
  std::string rel_path;
  std::string kind;
  std::optional<FolderIdentity> folder = std::nullopt;
  bool operator==(const SeenEntry&) const = default;
};

// A row of `upload_part`.
struct UploadPartState {
  std::string part_key;
  std::string upload_id;
  std::int64_t part_offset = 0;
  bool operator==(const UploadPartState&) const = default;
};

inline constexpr const char* kConflictMarker = "conflict";
inline constexpr const char* kHoldIdPrefix = "hold:";

// remote_id -> record; remote_id -> rel_path. Unordered: callers that need an order sort.
using RecordMap = std::unordered_map<std::string, SyncRecord>;
using SeenMap = std::unordered_map<std::string, std::string>;
using RecordRows = std::vector<std::pair<std::string, SyncRecord>>;

class KeptStatements;

class StateDb {
 public:
  StateDb(StateDb&& other) noexcept;
  StateDb& operator=(StateDb&& other) noexcept;
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;
  ~StateDb();

 private:
  friend struct StateDbAccess;
  explicit StateDb(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  // Made at the first write that keeps its statement; finalized before the connection closes.
  std::unique_ptr<KeptStatements> kept_;
};

// The database's text for the connection's last error ("database is locked", ...).
std::string db_error_text(sqlite3* db);

// app_folder()/"sync.db" with every table present. A file made before the seen rows had
// identity columns gains them (empty) on open, in one transaction, as one whose stored file
// hashes lack the birth time gains that column; one that still has the file hashes by
// modification time loses that table (see load_file_hashes). The file is read
// and its write lock taken (nothing written) before the tables are made, so what would stop
// the run shows here. The error of app_folder comes back unchanged; a file that cannot be
// opened, may not be written or stays locked gives "The sync state <path> cannot be opened:
// <reason>", "The sync state <path> is read-only", "The sync state <path> cannot be written:
// its journal <path>-wal is read-only (<reason>)" (or its folder) or "The sync state <path> is
// in use by another program (<reason>)"; other failures to create the tables or to add the
// columns give the database's text.
Result<StateDb> open_state_db();
// The same for a file of the caller's choice (tests, tools).
Result<StateDb> open_state_db_at(const std::filesystem::path& file);
// Reads the whole file and checks its structure (SQLite's quick check): a fault is an error of
// kind damaged_database. Costs one read of the file; the run does it once, while the tree
// listing travels.
Status check_state_db(StateDb& db);

// Profile. Each opens and closes a connection of its own.
// None without a report when there is no application folder, no database (or no regular file)
// or no row. Reads an existing file only, makes and removes no file (the window's status asks
// about once a second), never writes or checkpoints it (it takes no run lock: a file set aside
// meanwhile keeps its journal, and the new file keeps its own), and never waits for another
// program's lock. The answer is kept while the file and its journals are unchanged; a read that
// fails (a lock, a non-text column) gives the last answer (none at first).
std::optional<Profile> load_profile();
#ifdef VESPERON_TEST_SEAMS
// Test seam: runs inside load_profile while its connection to the file is open.
void TEST_while_profile_read(std::function<void()> hook);
#endif
// Creates or overwrites the one row with the account's email, name and plan.
Status upsert_profile(const UserBody& user);

// Records. A failed read gives the error and no partial map.
Result<RecordMap> load_records(StateDb& db);
Status upsert_record(StateDb& db, const std::string& remote_id, const SyncRecord& record);
// upsert_record for each (remote id, record), in one transaction: one commit for all,
// and a failure leaves none of them written.
Status upsert_records(StateDb& db, const RecordRows& rows);

// Seen paths.
Result<SeenMap> load_seen(StateDb& db);
// Remote id -> the local folder identity of every seen row that holds one.
Result<FolderIdentities> load_seen_folder_ids(StateDb& db);
// Creates or replaces one row, its identity columns included.
Status upsert_seen(StateDb& db, const SeenEntry& entry);
// upsert_seen for each entry, in one transaction: a failure leaves none of them written.
Status upsert_seen_entries(StateDb& db, const std::vector<SeenEntry>& entries);

// Drops the id's seen row, its record row and its stored file hash in one transaction, then its
// file hash cache entry. An id without rows succeeds.
Status forget_remote_id(StateDb& db, const std::string& remote_id);
// forget_remote_id for every id, all in one transaction (one journal sync for a whole folder);
// a failure leaves every row and cache entry in place.
Status forget_remote_ids(StateDb& db, const std::vector<std::string>& remote_ids);

// (remote id, new rel_path) of seen rows.
using SeenPaths = std::vector<std::pair<std::string, std::string>>;
// The rows of a folder that changed place: each seen row of `seen_paths` moved to its new path
// (an id without a row changes nothing and is no error) and upsert_record for each record, in
// one transaction; a failure leaves none of them written.
Status move_rows(StateDb& db, const SeenPaths& seen_paths, const RecordRows& records);

// Stored file hashes (table file_state: remote id, the file's identity, whether it was settled,
// content hash), the file hash cache as a new process takes it in (hash_cache.h). A file made
// when the hashes were kept by modification time alone loses that table on open: its rows
// cannot say which file they spoke of. One made before the birth time was kept gains its
// column on open, empty: those rows load with an unknown birth time.
using FileHashRows = std::vector<std::pair<std::string, FileHashEntry>>;
using FileHashChanges = std::vector<std::pair<std::string, std::optional<FileHashEntry>>>;
Result<FileHashRows> load_file_hashes(StateDb& db);
// Writes each entry and drops each id without one, in one transaction.
Status store_file_hashes(StateDb& db, const FileHashChanges& changes);

#ifdef VESPERON_TEST_SEAMS
// Test seam: transactions committed on every connection of the process so far (a statement
// outside a transaction counts as one).
std::uint64_t TEST_state_db_commits();
#endif

// Contents on their way to the cloud (table sent_content), by local path and content: written
// and committed before an upload or a replacement is sent, dropped once its answer is recorded,
// once a later run finds it applied, or once it is too old for its request to land still. A
// later run that finds such a row knows a cloud version of that hash at that place for the
// run's own transfer, whose answer never came.
struct SentContent {
  std::string rel_path;
  std::string remote_id;  // the node replaced; empty for a new file
  std::string sha256;
  FileIdentity identity;  // the local file as it was hashed
  std::int64_t looked_at_ms = 0;  // when that identity was read (hash_cache.h)
  // A new file's folder in the cloud (empty at the top): it is looked for there by name, as
  // the folder may have moved since.
  std::string parent_id;
  bool operator==(const SentContent&) const = default;
};
Result<std::vector<SentContent>> load_sent_contents(StateDb& db);
// Creates or replaces the row of each path, in one transaction.
Status store_sent_contents(StateDb& db, const std::vector<SentContent>& rows);
// (path, content hash) of sent_content rows.
using SentKeys = std::vector<std::pair<std::string, std::string>>;
// What an answered transfer leaves: the records, the seen rows, and the sent rows of those
// keys dropped, all in one transaction; with `noted`, the notes of the contents about to be
// sent next are stored in it too.
Status record_sent_content(StateDb& db, const RecordRows& records,
                           const std::vector<SeenEntry>& seen, const SentKeys& sent,
                           const std::vector<SentContent>& noted = {});

// Changes other than content on their way to the cloud (table sent_change): a move or rename,
// a folder made, an item deleted. Written and committed before the request is sent, and
// dropped once its answer is in (or refused). A later run that finds the cloud as the request
// left it knows the change for its own, whose answer never came; a note is kept until then, or
// until it is too old for its request to land still.
struct SentChange {
  enum class Kind { move, folder, deletion };
  Kind kind = Kind::move;
  std::string remote_id;  // the item moved or deleted; empty for a folder made
  std::string from_path;  // a move's or a deletion's path in the rows when it was sent
  std::string to_path;    // a move's new path; a made folder's path
  std::optional<FolderIdentity> folder;  // a made folder's local identity, when known
  std::int64_t noted_ms = 0;  // wall clock when noted
  std::int64_t seq = 0;       // its row, as loaded
  bool operator==(const SentChange&) const = default;

  static SentChange moved(std::string id, std::string from, std::string to, std::int64_t now) {
    return {Kind::move, std::move(id), std::move(from), std::move(to), std::nullopt, now, 0};
  }
  static SentChange made(std::string rel, std::optional<FolderIdentity> identity,
                         std::int64_t now) {
    return {Kind::folder, std::string(), std::string(), std::move(rel), identity, now, 0};
  }
  static SentChange deleted(std::string id, std::string rel, std::int64_t now) {
    return {Kind::deletion, std::move(id), std::move(rel), std::string(), std::nullopt, now, 0};
  }
};
// In the order they were written.
Result<std::vector<SentChange>> load_sent_changes(StateDb& db);
// Adds the rows in one transaction; gives their row numbers, in order.
Result<std::vector<std::int64_t>> store_sent_changes(StateDb& db,
                                                     const std::vector<SentChange>& rows);
// Drops the rows of these numbers, in one transaction.
Status drop_sent_changes(StateDb& db, const std::vector<std::int64_t>& seqs);
// drop_sent_changes after a request failed with `kind`: only a refusal (the service answered
// and changed nothing) drops them; after any other failure the service may have applied what
// it never answered.
Status drop_refused_changes(StateDb& db, ErrorKind kind, const std::vector<std::int64_t>& seqs);
// Drops the sent_change and sent_content rows noted before `oldest_ms` or after `newest_ms`
// (sent_content by the moment its file was looked at).
Status drop_notes_outside(StateDb& db, std::int64_t oldest_ms, std::int64_t newest_ms);

// Part uploads.
// The stored row for `part_key`, or none when there is none.
Result<std::optional<UploadPartState>> find_upload_part(StateDb& db, const std::string& part_key);
// Creates or replaces the row with `upload_id` at offset 0.
Status reset_upload_part(StateDb& db, const std::string& part_key, const std::string& upload_id);
// Creates or replaces the row with `upload_id` at `part_offset`.
Status store_upload_part(StateDb& db, const std::string& part_key, const std::string& upload_id,
                         std::int64_t part_offset);
// Drops the row for `part_key` through a connection of its own; every failure is ignored.
void delete_upload_part(const std::string& part_key);

}  // namespace vesperon
