// End-to-end: a "sync.db" that SQLite finds damaged (before a run, or while one is under way)
// is set aside and made anew, and the run goes on as a first sync with both sides full; one
// that is only locked, unreadable or read-only stops the run with a clear error and stays
// where it is.
#include <gtest/gtest.h>
#include <sqlite3.h>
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
};

// The state database of the test's home and the copies set aside beside it.
class StateDbFileTest : public EngineTest {
 protected:
  fs::path db_file() const { return home_->app_folder() / "sync.db"; }

  std::vector<fs::path> kept_copies() const {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(home_->app_folder())) {
      if (entry.path().filename().string().rfind(kAsidePrefix, 0) == 0) {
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
  const std::string damaged = read_bytes(db_file());

  const std::vector<std::string> unchanged_ids{remote_id("Docs/same.txt"), remote_id("top.txt"),
                                               remote_id("Photos/a.jpg")};
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.status.phase, "ready");
  const std::vector<fs::path> kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_bytes(kept[0]), damaged);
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
  mode_t mode;
  const char* name;
  const char* reason;  // after the file's path
};

void PrintTo(const Access& access, std::ostream* out) { *out << access.name; }

class E2eStateDbAccess : public E2eUnreachableStateDb,
                         public ::testing::WithParamInterface<Access> {};

INSTANTIATE_TEST_SUITE_P(
    Modes, E2eStateDbAccess,
    ::testing::Values(Access{0, "Unreadable", " cannot be opened: Permission denied (os error 13)"},
                      // Opened for reading alone, it would fail only at the first write, after
                      // the transfers.
                      Access{0400, "ReadOnly", " is read-only"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_P(E2eStateDbAccess, IsAClearErrorBeforeAnyTransferAndStays) {
  if (rerun_unprivileged()) return;
  put_remote({{"a.txt", "a"}});
  ASSERT_TRUE(sync().result.ok());
  const std::string before = read_bytes(db_file());

  ASSERT_EQ(::chmod(db_file().c_str(), GetParam().mode), 0);
  write_local("b.txt", "b");
  const RunReport run = sync();
  ASSERT_EQ(::chmod(db_file().c_str(), 0600), 0);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "The sync state " + db_file().string() + GetParam().reason);
  EXPECT_EQ(run.count("upload"), 0u);
  expect_kept_in_place(before);

  const RunReport after = sync();
  ASSERT_TRUE(after.result.ok()) << after.result.error();
  EXPECT_EQ(after.count("upload"), 1u);
}

}  // namespace
}  // namespace vesperon::testing
