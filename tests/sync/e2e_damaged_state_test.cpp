// End-to-end: a "sync.db" that cannot be read as the program's state (SQLite finds it damaged,
// before a run or while one is under way; it is no regular file; it is read through another
// database's journal) is set aside and made anew, and the run goes on as a first sync with both
// sides full; one that is only locked, unreadable or read-only (the file, its journal, the
// whole file system) stops the run with an error that names the file, and stays where it is.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cloud/status.h"
#include "support/rerun_in_child.h"
#include "support/unprivileged.h"
#include "sync/run_control.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/wait_until.h"
#include "sync/sync_run.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAsidePrefix = "sync.db.damaged-";

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What lies at `path`, without opening anything but a regular file: a pipe or a device would
// hold the read up or never end it.
std::string what_lies_at(const fs::path& path) {
  std::error_code error;
  switch (fs::symlink_status(path, error).type()) {
    case fs::file_type::not_found:
      return "nothing";
    case fs::file_type::regular:
      return "bytes " + read_bytes(path);
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(path, error).string();
    case fs::file_type::fifo:
      return "pipe";
    default:
      return "something else";
  }
}

fs::path beside(const fs::path& file, const char* suffix) {
  return fs::path(file.string() + suffix);
}

// Leaves what a connection committed in the journal ("-wal"), as a cut run does: the journal
// is not written into the file as the connection closes.
void commit_into_journal(const fs::path& db_file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
  ASSERT_GT(fs::file_size(beside(db_file, "-wal")), 0u);
}

void write_at(const fs::path& file, std::uintmax_t offset, const std::string& bytes) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

// The page number where a table's (or an index's) rows start, and the file's page size.
std::pair<std::uintmax_t, std::uintmax_t> table_page(const fs::path& file, const char* table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::uintmax_t root = 0;
  std::uintmax_t page_size = 0;
  sqlite3_stmt* st = nullptr;
  const std::string sql =
      std::string("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master "
                  "WHERE name = '") +
      table + "'";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    root = static_cast<std::uintmax_t>(sqlite3_column_int64(st, 0));
    page_size = static_cast<std::uintmax_t>(sqlite3_column_int64(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_GT(root, 1u);
  return {root, page_size};
}

struct Damage {
  const char* name;
  void (*apply)(const fs::path& db);
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

const Damage kDamages[] = {
    // A disk fault or a bad copy: other bytes where the database was. Found at the first
    // statement ("file is not a database").
    {"JunkBytes",
     [](const fs::path& db) { write_at(db, 0, sample_bytes(fs::file_size(db), 7)); }},
    // A copy cut short: the tables past the cut read as zeros ("malformed").
    {"Truncated",
     [](const fs::path& db) {
       const auto [root, page_size] = table_page(db, "record");
       fs::resize_file(db, page_size * 2);
       ASSERT_GT(root, 2u);
     }},
    // One page overwritten: only the records' table is hit; the schema and every other table
    // still read.
    {"BadRecordPage",
     [](const fs::path& db) {
       const auto [root, page_size] = table_page(db, "record");
       write_at(db, (root - 1) * page_size, sample_bytes(page_size, 11));
     }},
    // An index no load reads: the run would meet it only when it writes the seen rows at its
    // end, and stop there every time.
    {"BadSeenIndexPage",
     [](const fs::path& db) {
       const auto [root, page_size] = table_page(db, "sqlite_autoindex_seen_1");
       write_at(db, (root - 1) * page_size, sample_bytes(page_size, 13));
     }},
    // A pipe where the file was: SQLite can only fail on it, and a reader would wait on it for
    // ever.
    {"Pipe",
     [](const fs::path& db) {
       fs::remove(db);
       ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
     }},
    // A device that reads as zeros and swallows every write.
    {"LinkToDevZero",
     [](const fs::path& db) {
       fs::remove(db);
       fs::create_symlink("/dev/zero", db);
     }},
    // A copy put back beside the journal of another database: read through it, the file holds
    // that database's tables ("no such column: remote_id").
    {"OtherDatabasesJournal",
     [](const fs::path& db) {
       const fs::path other = db.parent_path().parent_path() / "other.db";
       commit_into_journal(other,
                           "PRAGMA journal_mode = WAL; CREATE TABLE seen (path TEXT); "
                           "CREATE TABLE record (path TEXT, sha TEXT); "
                           "INSERT INTO seen VALUES ('x')");
       fs::copy_file(beside(other, "-wal"), beside(db, "-wal"));
     }},
};

// The state database of the test's home and the copies set aside beside it.
class StateDbFileTest : public EngineTest {
 protected:
  fs::path db_file() const { return home_->app_folder() / "sync.db"; }

  // The copies set aside, without their journal files.
  std::vector<fs::path> kept_copies() const {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(home_->app_folder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kAsidePrefix, 0) == 0 && !name.ends_with("-wal") &&
          !name.ends_with("-shm") && !name.ends_with("-journal")) {
        kept.push_back(entry.path());
      }
    }
    return kept;
  }
};

class E2eDamagedStateDb : public StateDbFileTest, public ::testing::WithParamInterface<Damage> {};
class E2eDamagedStateDbMidRun : public StateDbFileTest {};

INSTANTIATE_TEST_SUITE_P(Kinds, E2eDamagedStateDb, ::testing::ValuesIn(kDamages),
                         [](const auto& param) { return std::string(param.param.name); });

// What was synced stays one copy on each side, what changed while the state was lost travels
// (a file edited here meets the cloud's version as a conflict: both are kept), the damaged
// file is kept aside byte for byte, and one notice says so.
TEST_P(E2eDamagedStateDb, IsSetAsideAndTheRunSyncsByContent) {
  put_remote({{"Docs/", ""},
              {"Docs/same.txt", "same on both sides"},
              {"Docs/edited.txt", "before"},
              {"top.txt", "top"}});
  write_local({{"Photos/", ""}, {"Photos/a.jpg", sample_bytes(5000, 3)}});
  ASSERT_TRUE(sync().result.ok());
  start_fresh_process();

  write_local("Docs/edited.txt", "edited here");
  write_local("Docs/new-here.txt", "made here");
  write_remote("Photos/new-there.jpg", "made there");
  GetParam().apply(db_file());
  const std::string damaged = what_lies_at(db_file());
  const fs::path journal = beside(db_file(), "-wal");
  const std::string damaged_journal = fs::exists(journal) ? read_bytes(journal) : "";

  const std::vector<std::string> unchanged_ids{remote_id("Docs/same.txt"), remote_id("top.txt"),
                                               remote_id("Photos/a.jpg")};
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.status.phase, "ready");
  const std::vector<fs::path> kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(what_lies_at(kept[0]), damaged);
  const fs::path kept_journal = beside(kept[0], "-wal");
  EXPECT_EQ(fs::exists(kept_journal) ? read_bytes(kept_journal) : "", damaged_journal);
  EXPECT_EQ(run.status.notice, "The sync state was damaged and has been rebuilt; the damaged "
                               "copy was kept as " +
                                   kept[0].string() + ".");
  // What both sides hold is matched, not sent again: no folder made, no upload of it under
  // any name and no download of it.
  EXPECT_EQ(run.count("mkdir"), 0u);
  EXPECT_EQ(run.count("upload"), 2u);
  for (const auto& request : service_->request_log()) {
    const std::string action = request.value("action", std::string());
    if (action == "upload") {
      for (const auto& field : request.at("fields")) {
        if (field.at("name") != "name") continue;
        const std::string name = field.at("value");
        EXPECT_TRUE(name == "new-here.txt" || name == "edited (this computer).txt") << name;
      }
    }
    if (action == "download") {
      for (const auto& pair : request.at("query")) {
        if (pair.at(0) != "id") continue;
        EXPECT_EQ(std::count(unchanged_ids.begin(), unchanged_ids.end(), pair.at(1)), 0)
            << pair.at(1);
      }
    }
  }
  const Tree both{{"Docs/", ""},
                  {"Docs/same.txt", "same on both sides"},
                  {"Docs/edited.txt", "edited here"},
                  {"Docs/edited (this computer).txt", "edited here"},
                  {"Docs/new-here.txt", "made here"},
                  {"top.txt", "top"},
                  {"Photos/", ""},
                  {"Photos/a.jpg", sample_bytes(5000, 3)},
                  {"Photos/new-there.jpg", "made there"}};
  Tree local = both;
  local["Docs/edited (vesperon).txt"] = "before";
  Tree remote = both;
  remote["Docs/edited.txt"] = "before";
  EXPECT_TRUE(same_tree(local_tree(), local));
  EXPECT_TRUE(same_tree(remote_tree(), remote));
  expect_converged();

  // The new state carries on: a later file goes up, and the notice stays until another
  // text takes its place.
  write_local("later.txt", "later");
  const RunReport later = sync();
  ASSERT_TRUE(later.result.ok()) << later.result.error();
  EXPECT_EQ(later.count("upload"), 1u);
  EXPECT_EQ(remote_tree().at("later.txt"), "later");
  EXPECT_EQ(kept_copies().size(), 1u);
}

// A conflict settled before the loss keeps its copies: the cloud's version kept here is found
// again by its content instead of being fetched once more under a numbered name, and it stays
// a copy of this computer only.
TEST_P(E2eDamagedStateDb, KeptConflictCopiesAreFoundAgainNotDoubled) {
  put_remote({{"Dir/report.txt", "first"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("Dir/report.txt", "edited here");
  write_remote("Dir/report.txt", "edited in the cloud");
  ASSERT_TRUE(sync().result.ok());
  const Tree local{{"Dir/", ""},
                   {"Dir/report.txt", "edited here"},
                   {"Dir/report (vesperon).txt", "edited in the cloud"},
                   {"Dir/report (this computer).txt", "edited here"}};
  const Tree remote{{"Dir/", ""},
                    {"Dir/report.txt", "edited in the cloud"},
                    {"Dir/report (this computer).txt", "edited here"}};
  ASSERT_TRUE(same_tree(local_tree(), local));
  ASSERT_TRUE(same_tree(remote_tree(), remote));
  start_fresh_process();
  GetParam().apply(db_file());

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(kept_copies().size(), 1u);
  EXPECT_EQ(run.count("upload"), 0u);
  EXPECT_EQ(run.count("download"), 0u);
  EXPECT_TRUE(same_tree(local_tree(), local));
  EXPECT_TRUE(same_tree(remote_tree(), remote));
  expect_converged();
}

// Damaged while a run is under way (after its check): a run that meets the damage ends, and
// the worker runs once more at once; the run that sets the file aside finds the uploaded file
// on both sides, once.
TEST_F(E2eDamagedStateDbMidRun, IsSetAsideByTheRunThatFollowsAtOnce) {
  put_remote({{"a.txt", "a"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("new.txt", "made here");
  inject({{"kind", "delay"}, {"match", {"upload"}}, {"ms", 60000}});

  std::atomic<int> runs{0};
  std::atomic<bool> first_failed{false};
  {
    RunControlSeams seams;
    seams.run = [&] {
      const Status done = sync_once(limits_);
      if (runs.fetch_add(1) == 0) first_failed.exchange(!done.ok());
      return done;
    };
    RunControl worker(std::move(seams));
    worker.request_sync();
    wait_for_fault_on("upload");
    write_at(db_file(), 0, sample_bytes(fs::file_size(db_file()), 17));
    ASSERT_TRUE(service_->control("let-go", nlohmann::json::object()).ok());
    ASSERT_TRUE(wait_until([&] { return !worker.busy(); }, std::chrono::seconds(120)));
  }
  // The write-ahead journal may take the run's last writes without reading a damaged page;
  // then the check of the next run finds the damage.
  if (first_failed.load()) {
    EXPECT_EQ(runs.load(), 2);
  } else {
    EXPECT_EQ(runs.load(), 1);
    ASSERT_TRUE(sync().result.ok());
  }
  const DesktopStatus status = status_snapshot();
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.errors, std::vector<std::string>{});
  const std::vector<fs::path> kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(status.notice, "The sync state was damaged and has been rebuilt; the damaged copy "
                           "was kept as " +
                               kept[0].string() + ".");
  clear_faults();
  const Tree both{{"a.txt", "a"}, {"new.txt", "made here"}};
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  expect_converged();
}

// A state that is only out of reach is never taken for damaged: the run ends with a sentence
// that names the file and the reason, and the file stays as it was.
class E2eUnreachableStateDb : public StateDbFileTest {
 protected:
  void expect_kept_in_place(const std::string& before) {
    EXPECT_EQ(read_bytes(db_file()), before);
    EXPECT_EQ(kept_copies(), std::vector<fs::path>{});
  }
};

TEST_F(E2eUnreachableStateDb, LockedByAnotherProgramIsAClearErrorAndStays) {
  put_remote({{"a.txt", "a"}});
  ASSERT_TRUE(sync().result.ok());
  const std::string before = read_bytes(db_file());

  // Another program holds the file for longer than a run waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_file().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  write_local("b.txt", "b");
  const RunReport run = sync();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "The sync state " + db_file().string() +
                                    " is in use by another program (database is locked)");
  EXPECT_EQ(run.count("upload"), 0u);
  expect_kept_in_place(before);

  const RunReport after = sync();
  ASSERT_TRUE(after.result.ok()) << after.result.error();
  EXPECT_EQ(after.count("upload"), 1u);
  EXPECT_EQ(after.status.notice, "");
}

struct Access {
  const char* name;
  const char* file;  // beside "sync.db": "" for the file itself, "-wal" for its journal
  mode_t mode;
  const char* reason;  // after "The sync state <path>"; "{journal}" stands for the journal's path
};

void PrintTo(const Access& access, std::ostream* out) { *out << access.name; }

class E2eStateDbAccess : public E2eUnreachableStateDb,
                         public ::testing::WithParamInterface<Access> {};

INSTANTIATE_TEST_SUITE_P(
    Modes, E2eStateDbAccess,
    ::testing::Values(
        Access{"Unreadable", "", 0, " cannot be opened: Permission denied (os error 13)"},
        // Opened for reading alone, it would fail only at the first write, after the transfers.
        Access{"ReadOnly", "", 0400, " is read-only"},
        // A journal left by a cut run that may no longer be written: the file reads, and
        // no write would go through.
        Access{"ReadOnlyJournal", "-wal", 0400,
               " cannot be written: its journal {journal} is read-only (Permission denied (os "
               "error 13))"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_P(E2eStateDbAccess, IsAClearErrorBeforeAnyTransferAndStays) {
  if (rerun_unprivileged()) return;
  put_remote({{"a.txt", "a"}});
  ASSERT_TRUE(sync().result.ok());
  const fs::path journal = beside(db_file(), "-wal");
  if (std::string(GetParam().file) == "-wal") {
    commit_into_journal(db_file(),
                        "INSERT INTO upload_part VALUES ('no file has this key', 'id', 0)");
  }
  const std::string before = read_bytes(db_file());

  const fs::path target = beside(db_file(), GetParam().file);
  ASSERT_EQ(::chmod(target.c_str(), GetParam().mode), 0);
  write_local("b.txt", "b");
  const RunReport run = sync();
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_FALSE(run.result.ok());
  std::string reason = GetParam().reason;
  if (const auto at = reason.find("{journal}"); at != std::string::npos) {
    reason.replace(at, 9, journal.string());
  }
  EXPECT_EQ(run.result.error(), "The sync state " + db_file().string() + reason);
  EXPECT_EQ(run.count("upload"), 0u);
  expect_kept_in_place(before);

  const RunReport after = sync();
  ASSERT_TRUE(after.result.ok()) << after.result.error();
  EXPECT_EQ(after.count("upload"), 1u);
}

// On a file system mounted read-only the run stops before any transfer, naming the first file
// it could not write, and the state stays as it was for when the file system is writable again.
TEST_F(E2eUnreachableStateDb, OnAReadOnlyFileSystemIsAClearErrorAndStays) {
  if (rerun_in_own_mount_namespace()) return;
  put_remote({{"a.txt", "a"}});
  ASSERT_TRUE(sync().result.ok());
  const std::string before = read_bytes(db_file());

  const fs::path app = home_->app_folder();
  ASSERT_EQ(::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
  ASSERT_EQ(::mount(nullptr, app.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << errno;
  write_local("b.txt", "b");
  const RunReport run = sync();
  ASSERT_EQ(::umount2(app.c_str(), MNT_DETACH), 0) << errno;
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "The sync lock " + (app / "sync.lock").string() +
                                    " cannot be opened: Read-only file system (os error 30)");
  EXPECT_EQ(run.count("upload"), 0u);
  expect_kept_in_place(before);

  const RunReport after = sync();
  ASSERT_TRUE(after.result.ok()) << after.result.error();
  EXPECT_EQ(after.count("upload"), 1u);
}

}  // namespace
}  // namespace vesperon::testing
