#include "sync/state_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <thread>

#include "support/scratch_tree.h"
#include "sync/damaged_state_db.h"
#include "sync/hash_cache.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

// A raw second connection, for arranging rows and locks the verbs cannot make.
class RawDb {
 public:
  explicit RawDb(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const char* sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  // The first column of every row, as text.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>",
                       static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// HOME and XDG_DATA_HOME inside a scratch folder, so the application folder is ours.
class StateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("HOME");
    save("XDG_DATA_HOME");
    setenv("HOME", scratch_.root().c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_.root() / "data").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  fs::path app_db_file() const { return scratch_.root() / "data" / "VESPERON" / "sync.db"; }
  fs::path db_file() const { return scratch_.root() / "state.db"; }

  StateDb open() {
    auto db = open_state_db_at(db_file());
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
  }

  vesperon::testing::ScratchTree scratch_;

 private:
  void save(const std::string& name) {
    const char* value = getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::vector<std::string> kTables = {"file_state",   "profile", "record",     "seen",
                                          "sent_change", "sent_content", "skipped", "upload_part"};

TEST_F(StateDbTest, OpenCreatesEveryTableInTheApplicationFolder) {
  auto db = open_state_db();
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(fs::exists(app_db_file()));
  RawDb raw(app_db_file());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            kTables);
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE name = 'upload_part'"),
            std::vector<std::string>{"CREATE TABLE upload_part (part_key TEXT PRIMARY KEY, "
                                     "upload_id TEXT NOT NULL, part_offset INTEGER NOT NULL)"});
}

TEST_F(StateDbTest, OpeningAnOlderFileAddsMissingTablesAndKeepsRows) {
  {
    RawDb raw(db_file());
    raw.exec(
        "CREATE TABLE record (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
        "base_sha TEXT NOT NULL, remote_sha TEXT NOT NULL, local_sha TEXT NOT NULL);"
        "INSERT INTO record VALUES ('id1', 'a/b.txt', 'b', 'r', 'l');");
  }
  StateDb db = open();
  auto records = load_records(db);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(*records, (RecordMap{{"id1", {"a/b.txt", "b", "r", "l"}}}));
  RawDb raw(db_file());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            kTables);
  // Reopening keeps everything.
  StateDb again = open();
  EXPECT_EQ(load_records(again).value(), *records);
}

// A file from before folder identities were kept: its seen rows stay, the two columns come
// empty (those folders are matched by their child names until a run records them), and a
// second open finds nothing left to add.
TEST_F(StateDbTest, OpeningAFileFromBeforeFolderIdentitiesAddsTheirColumns) {
  {
    RawDb raw(db_file());
    raw.exec(
        "CREATE TABLE seen (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
        "kind TEXT NOT NULL);"
        "INSERT INTO seen VALUES ('f', 'Docs', 'folder'), ('a', 'Docs/a.txt', 'file');");
  }
  StateDb db = open();
  EXPECT_EQ(load_seen(db).value(), (SeenMap{{"f", "Docs"}, {"a", "Docs/a.txt"}}));
  EXPECT_TRUE(load_seen_folder_ids(db).value().empty());

  // Numbers beyond the signed range come back bit for bit.
  const FolderIdentity identity{0xFFFF'FFFF'FFFF'FF01ull, 0x8000'0000'0000'0002ull};
  ASSERT_TRUE(upsert_seen_entries(db, {{"f", "Papers", "folder", identity},
                                       {"a", "Papers/a.txt", "file"}})
                  .ok());
  StateDb again = open();
  EXPECT_EQ(load_seen(again).value(), (SeenMap{{"f", "Papers"}, {"a", "Papers/a.txt"}}));
  EXPECT_EQ(load_seen_folder_ids(again).value(), (FolderIdentities{{"f", identity}}));
  // A row written without an identity drops the one it had.
  ASSERT_TRUE(upsert_seen(again, {"f", "Papers", "folder"}).ok());
  EXPECT_TRUE(load_seen_folder_ids(again).value().empty());
}

// Files from before the notes' table took its present shape: the first held one content per
// path and no cloud folder, the next kept a rowid beside its key. Each keeps its row (one with
// no cloud folder is then looked for by its path), takes the one-tree shape, and keeps a second
// content of the same path beside the first rather than in its place.
TEST_F(StateDbTest, OpeningAFileWithAnOlderSentContentTableKeepsItsRowsInTheNewShape) {
  struct OldShape {
    const char* table;
    const char* row;
    std::string parent_id;
  };
  const OldShape shapes[] = {
      {"CREATE TABLE sent_content (rel_path TEXT PRIMARY KEY, "
       "remote_id TEXT NOT NULL, sha256 TEXT NOT NULL, dev INTEGER NOT NULL, "
       "inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
       "ctime_ns INTEGER NOT NULL, looked_at_ms INTEGER NOT NULL);",
       "INSERT INTO sent_content VALUES ('Docs/a.txt', 'n1', 'sha-one', 7, 8, 9, 10, 11, 12);",
       ""},
      {"CREATE TABLE sent_content (rel_path TEXT NOT NULL, "
       "remote_id TEXT NOT NULL, sha256 TEXT NOT NULL, dev INTEGER NOT NULL, "
       "inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
       "ctime_ns INTEGER NOT NULL, looked_at_ms INTEGER NOT NULL, parent_id TEXT NOT NULL, "
       "PRIMARY KEY (rel_path, sha256));",
       "INSERT INTO sent_content VALUES "
       "('Docs/a.txt', 'n1', 'sha-one', 7, 8, 9, 10, 11, 12, 'docs-id');",
       "docs-id"},
  };
  for (const OldShape& shape : shapes) {
    SCOPED_TRACE(shape.table);
    fs::remove(db_file());
    {
      RawDb raw(db_file());
      raw.exec(
          "CREATE TABLE record (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
          "base_sha TEXT NOT NULL, remote_sha TEXT NOT NULL, local_sha TEXT NOT NULL);");
      raw.exec(shape.table);
      raw.exec(shape.row);
    }
    const SentContent old{"Docs/a.txt", "n1", "sha-one", {7, 8, 9, 10, 11, {}}, 12,
                          shape.parent_id};
    {
      StateDb db = open();
      EXPECT_EQ(load_sent_contents(db).value(), std::vector<SentContent>{old});
      const SentContent next{"Docs/a.txt", "n1", "sha-two", {7, 8, 3, 20, 21, {}}, 22, "folder"};
      ASSERT_TRUE(store_sent_contents(db, {next}).ok());
      StateDb again = open();
      auto rows = load_sent_contents(again).value();
      std::sort(rows.begin(), rows.end(),
                [](const SentContent& a, const SentContent& b) { return a.sha256 < b.sha256; });
      EXPECT_EQ(rows, (std::vector<SentContent>{old, next}));
    }
    RawDb raw(db_file());
    EXPECT_EQ(raw.column("SELECT wr FROM pragma_table_list('sent_content')"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE tbl_name = 'sent_content'"),
              std::vector<std::string>{"sent_content"});
  }
}

// A file out of reach is named with the reason; only a damaged one is of kind damaged_database.
TEST_F(StateDbTest, OpenFailuresSayWhichFileAndWhetherItIsDamaged) {
  const fs::path missing = fs::absolute(scratch_.root() / "no" / "such" / "sync.db");
  auto missing_folder = open_state_db_at(missing);
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error(),
            "The sync state " + missing.string() +
                " cannot be opened: No such file or directory (os error 2)");
  EXPECT_EQ(missing_folder.kind(), ErrorKind::other);

  scratch_.write_file("junk.db", std::string(4096, 'j'));
  auto junk = open_state_db_at(scratch_.path("junk.db"));
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), "file is not a database");
  EXPECT_EQ(junk.kind(), ErrorKind::damaged_database);

  // Not waited on, never written to.
  const fs::path pipe = fs::absolute(scratch_.path("pipe.db"));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = open_state_db_at(pipe);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error(), "The sync state " + pipe.string() + " is not a regular file");
  EXPECT_EQ(piped.kind(), ErrorKind::damaged_database);

  // Another program's database keeps its tables: none of ours is made in it.
  const fs::path other = fs::absolute(scratch_.path("other.db"));
  { RawDb(other).exec("CREATE TABLE record (path TEXT, sha TEXT)"); }
  auto foreign = open_state_db_at(other);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "The sync state " + other.string() +
                                 " does not hold this program's tables (record has no column "
                                 "remote_id)");
  EXPECT_EQ(foreign.kind(), ErrorKind::damaged_database);
  EXPECT_EQ(RawDb(other).column("SELECT name FROM sqlite_master"),
            std::vector<std::string>{"record"});
}

// The quick check finds a fault in a page that opening and the schema never read.
TEST_F(StateDbTest, CheckFindsADamagedPageThatOpeningDoesNotRead) {
  {
    auto db = open_state_db();
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(upsert_record(*db, "r1", {"a.txt", "b", "r", "l"}).ok());
    EXPECT_TRUE(check_state_db(*db).ok());
  }
  std::int64_t root = 0, page_size = 0;
  {
    RawDb raw(app_db_file());
    root = std::stoll(raw.column("SELECT rootpage FROM sqlite_master WHERE name = 'upload_part'")
                          .at(0));
    page_size = std::stoll(raw.column("PRAGMA page_size").at(0));
  }
  {
    std::fstream file(app_db_file(), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp((root - 1) * page_size);
    const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto db = open_state_db();
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(load_records(*db).ok());
  const Status checked = check_state_db(*db);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.kind(), ErrorKind::damaged_database);
}

TEST_F(StateDbTest, ProfileHasOneRowThatUpsertsReplace) {
  EXPECT_EQ(load_profile(), std::nullopt);
  ASSERT_TRUE(upsert_profile({"Ann", "ann@example.test", "free"}).ok());
  ASSERT_TRUE(upsert_profile({"Bo", "bo@example.test", "pro"}).ok());
  EXPECT_EQ(load_profile(), (Profile{"bo@example.test", "Bo", "pro"}));
  RawDb raw(app_db_file());
  EXPECT_EQ(raw.column("SELECT count(*) FROM profile"), std::vector<std::string>{"1"});
}

// The names of the files of `folder` made, removed, renamed or written while `body` ran.
std::vector<std::string> files_changed_in(const fs::path& folder,
                                          const std::function<void()>& body) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, folder.c_str(),
                                IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO),
            0);
  body();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      names.emplace_back(event->len > 0 ? event->name : "");
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  return names;
}

// The window asks for the status about once a second: a look at the profile makes and removes
// no file, whether or not a run holds the state, and still sees every change.
TEST_F(StateDbTest, ProfileLooksTouchNoFileAndSeeEveryChange) {
  ASSERT_TRUE(upsert_profile({"Ann", "ann@example.test", "free"}).ok());
  const fs::path folder = app_db_file().parent_path();
  const Profile ann{"ann@example.test", "Ann", "free"};
  EXPECT_EQ(files_changed_in(folder,
                             [&] {
                               for (int i = 0; i < 3; ++i) EXPECT_EQ(load_profile(), ann);
                             }),
            std::vector<std::string>{});

  ASSERT_TRUE(upsert_profile({"Bo", "bo@example.test", "pro"}).ok());
  EXPECT_EQ(load_profile(), (Profile{"bo@example.test", "Bo", "pro"}));

  {
    // A run holds the file: its journal files are there, and go when it lets go.
    auto run = open_state_db();
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(upsert_profile({"Cy", "cy@example.test", "team"}).ok());
    EXPECT_EQ(files_changed_in(folder,
                               [&] {
                                 for (int i = 0; i < 3; ++i) {
                                   EXPECT_EQ(load_profile(),
                                             (Profile{"cy@example.test", "Cy", "team"}));
                                 }
                               }),
              std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(app_db_file().string() + "-wal"));
  EXPECT_FALSE(fs::exists(app_db_file().string() + "-shm"));
}

// How the state is held when a look at the profile is cut in by a run that sets the file aside
// and makes a new one.
struct LookCutIn {
  const char* name;
  bool run_holds_old;      // a run's connection holds the old file when the look starts
  bool run_lets_go_first;  // it lets go before the look does (else after the new file is made)
};

void PrintTo(const LookCutIn& row, std::ostream* out) { *out << row.name; }

class StateDbLookCutIn : public StateDbTest, public ::testing::WithParamInterface<LookCutIn> {};

INSTANTIATE_TEST_SUITE_P(
    Ways, StateDbLookCutIn,
    ::testing::Values(LookCutIn{"NothingElseHoldsTheFile", false, false},
                      LookCutIn{"TheLookLetsGoLast", true, true},
                      LookCutIn{"TheOldConnectionLetsGoLast", true, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The last connection to a file removes its journal by name: whichever connection to the old
// file lets go last, the new file keeps its journal, and what was written there is read back.
TEST_P(StateDbLookCutIn, TheNewFileKeepsItsJournal) {
  ASSERT_TRUE(upsert_profile({"Ann", "ann@example.test", "free"}).ok());
  std::optional<StateDb> old_run;
  if (GetParam().run_holds_old) old_run.emplace(open_state_db().value());
  std::optional<StateDb> new_run;
  TEST_while_profile_read([&] {
    ASSERT_TRUE(set_aside_damaged_state_db().ok());
    if (GetParam().run_lets_go_first) old_run.reset();
    auto made = open_state_db();
    ASSERT_TRUE(made.ok()) << made.error();
    new_run.emplace(std::move(*made));
    ASSERT_TRUE(upsert_record(*new_run, "r1", {"a.txt", "b", "r", "l"}).ok());
  });
  (void)load_profile();
  TEST_while_profile_read(nullptr);
  old_run.reset();
  ASSERT_TRUE(new_run.has_value());

  EXPECT_TRUE(fs::exists(app_db_file().string() + "-wal"));
  // What another connection reads now, as the next run would.
  auto other = open_state_db();
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(load_records(*other).value(), (RecordMap{{"r1", {"a.txt", "b", "r", "l"}}}));
}

TEST_F(StateDbTest, WithoutAnApplicationFolder) {
  // The data folder is a file, so the application folder cannot be made.
  scratch_.write_file("blocker");
  setenv("XDG_DATA_HOME", scratch_.path("blocker").c_str(), 1);
  EXPECT_EQ(load_profile(), std::nullopt);
  EXPECT_FALSE(upsert_profile({"Ann", "a@example.test", "free"}).ok());
  EXPECT_FALSE(open_state_db().ok());
  delete_upload_part("key");  // ignored
}

TEST_F(StateDbTest, RecordsUpsertAndLoad) {
  StateDb db = open();
  EXPECT_TRUE(load_records(db).value().empty());
  ASSERT_TRUE(upsert_record(db, "n1", {"a.txt", "b1", "r1", "l1"}).ok());
  ASSERT_TRUE(upsert_record(db, "hold:abc", {"a (vesperon).txt", "abc", "abc", "abc"}).ok());
  ASSERT_TRUE(upsert_record(db, "n1", {"b.txt", "conflict", "r2", "l2"}).ok());
  EXPECT_EQ(load_records(db).value(),
            (RecordMap{{"n1", {"b.txt", "conflict", "r2", "l2"}},
                       {"hold:abc", {"a (vesperon).txt", "abc", "abc", "abc"}}}));
}

// A write awaiting its confirming look keeps what it was and when it was answered, and loses
// both once confirmed.
TEST_F(StateDbTest, RecordsKeepTheirUnconfirmedWrite) {
  StateDb db = open();
  const SyncRecord plain{"a.txt", "s", "s", "s"};
  const RecordRows rows{{"r", plain.awaiting(Unconfirmed::replaced, 1'700'000'000'123)},
                        {"p", plain.awaiting(Unconfirmed::placed, 42)}};
  ASSERT_TRUE(upsert_records(db, rows).ok());
  StateDb again = open();
  EXPECT_EQ(load_records(again).value(), (RecordMap(rows.begin(), rows.end())));
  ASSERT_TRUE(upsert_record(again, "r", plain).ok());
  EXPECT_EQ(load_records(again).value().at("r"), plain);
}

// The writes repeated per file keep their statements prepared on the connection. However it
// ends, it must still close whole: a statement left unfinalized keeps it open, and with it the
// journal, which the last connection to close folds into the file and removes.
TEST_F(StateDbTest, AConnectionThatKeptItsStatementsClosesWhole) {
  for (const bool moved_over : {false, true}) {
    SCOPED_TRACE(moved_over ? "another connection moved over it" : "destroyed");
    fs::remove(db_file());
    {
      StateDb db = open();
      const SentContent note{"a.txt", "", "sha-a", {1, 2, 3, 4, 5, {}}, 6, "folder"};
      SentContent other = note;
      other.rel_path = "b.txt";
      ASSERT_TRUE(store_sent_contents(db, {note, other}).ok());
      // Twice, so that the second time takes the statements the first one kept.
      for (const char* id : {"n1", "n2"}) {
        ASSERT_TRUE(record_sent_content(db, {{id, {"a.txt", "s", "s", "s"}}},
                                        {SeenEntry{id, "a.txt", "file"}}, {{"a.txt", "sha-a"}})
                        .ok());
      }
      ASSERT_TRUE(upsert_record(db, "n3", {"c.txt", "s", "s", "s"}).ok());
      ASSERT_TRUE(fs::exists(db_file().string() + "-wal"));
      if (moved_over) db = open();
    }
    EXPECT_FALSE(fs::exists(db_file().string() + "-wal"));
    RawDb raw(db_file());
    EXPECT_EQ(raw.column("SELECT remote_id FROM record ORDER BY remote_id"),
              (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(raw.column("SELECT rel_path FROM sent_content"), std::vector<std::string>{"b.txt"});
  }
}

TEST_F(StateDbTest, TextsAreStoredVerbatim) {
  StateDb db = open();
  const std::vector<std::string> texts = {
      "x'); DROP TABLE record; --",
      "\"; DELETE FROM seen WHERE 1=1; SELECT \"",
      "?1 ?2 :name @x $y",
      std::string("nul\0inside", 10),
      "Müller/ファイル 😀.txt",
      "",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(upsert_record(db, text, {text, text, text, text}).ok());
    ASSERT_TRUE(upsert_seen(db, {text, text, text}).ok());
  }
  const RecordMap records = load_records(db).value();
  const SeenMap seen = load_seen(db).value();
  ASSERT_EQ(records.size(), texts.size());
  ASSERT_EQ(seen.size(), texts.size());
  for (const std::string& text : texts) {
    EXPECT_EQ(records.at(text), (SyncRecord{text, text, text, text}));
    EXPECT_EQ(seen.at(text), text);
  }
  RawDb raw(db_file());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            kTables);
}

TEST_F(StateDbTest, SeenRowsRebaseAndForget) {
  StateDb db = open();
  ASSERT_TRUE(upsert_seen_entries(db, {{"f", "old", "folder"},
                                       {"a", "old/a.txt", "file"},
                                       {"s", "old/sub", "folder"},
                                       {"b", "old/sub/b.txt", "file"},
                                       {"o", "other", "folder"}})
                  .ok());
  // A folder moved from old to new/place: every path below it moves along.
  const SeenMap before = load_seen(db).value();
  SeenPaths moved;
  for (const auto& [id, path] : before) {
    if (path == "old" || path.starts_with("old/")) moved.emplace_back(id, "new/place" + path.substr(3));
  }
  moved.emplace_back("no-such-id", "nowhere");
  ASSERT_TRUE(move_rows(db, moved, {}).ok());
  EXPECT_EQ(load_seen(db).value(), (SeenMap{{"f", "new/place"},
                                            {"a", "new/place/a.txt"},
                                            {"s", "new/place/sub"},
                                            {"b", "new/place/sub/b.txt"},
                                            {"o", "other"}}));

  // A repeated upsert replaces path and kind.
  ASSERT_TRUE(upsert_seen(db, {"o", "renamed", "file"}).ok());
  RawDb raw(db_file());
  EXPECT_EQ(raw.column("SELECT rel_path || '|' || kind FROM seen WHERE remote_id = 'o'"),
            std::vector<std::string>{"renamed|file"});

  ASSERT_TRUE(upsert_record(db, "a", {"new/place/a.txt", "h", "h", "h"}).ok());
  ASSERT_TRUE(forget_remote_id(db, "a").ok());
  ASSERT_TRUE(forget_remote_id(db, "never-stored").ok());
  EXPECT_FALSE(load_seen(db).value().contains("a"));
  EXPECT_TRUE(load_records(db).value().empty());
  EXPECT_EQ(raw.column("SELECT count(*) FROM skipped"), std::vector<std::string>{"0"});
}

TEST_F(StateDbTest, ForgetDropsTheHashCacheEntry) {
  StateDb db = open();
  scratch_.write_file("f.txt", "x");
  const std::string hash(64, 'a');
  remember_file_hash("cached", scratch_.path("f.txt"), hash);
  remember_file_hash("no-rows", scratch_.path("f.txt"), hash);
  ASSERT_TRUE(lookup_file_hash("cached").has_value());
  ASSERT_TRUE(upsert_seen(db, {"cached", "f.txt", "file"}).ok());
  ASSERT_TRUE(forget_remote_id(db, "cached").ok());
  ASSERT_TRUE(forget_remote_id(db, "no-rows").ok());
  EXPECT_FALSE(lookup_file_hash("cached").has_value());
  EXPECT_FALSE(lookup_file_hash("no-rows").has_value());
}

// A record is in the file once upsert_record returns: a process killed right after it keeps
// the row. The file keeps a write-ahead journal, so that costs no sync per row.
TEST_F(StateDbTest, ARecordWrittenSurvivesAProcessKilledRightAfter) {
  { StateDb made = open(); }
  RawDb raw(db_file());
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto db = open_state_db_at(db_file());
    const bool stored = db.ok() && upsert_record(*db, "n1", {"a.txt", "b", "r", "l"}).ok();
    const char done = stored ? 'y' : 'n';
    (void)!::write(ready[1], &done, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char done = 0;
  EXPECT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(done, 'y');
  StateDb after = open();
  EXPECT_EQ(load_records(after).value(), (RecordMap{{"n1", {"a.txt", "b", "r", "l"}}}));
}

// The file hash cache as a new process finds it: what was stored, without what was dropped,
// each part of the identity bit for bit (an unknown birth time stays unknown).
TEST_F(StateDbTest, FileHashesStoredDroppedAndForgotten) {
  StateDb db = open();
  const std::string a(64, 'a'), b(64, 'b');
  const auto entry = [](std::int64_t mtime_ns, const std::string& sha, bool settled) {
    return FileHashEntry{FileIdentity{0xFFFF'FFFF'FFFF'FF01ull, 0x8000'0000'0000'0002ull,
                                      0xFFFF'FFFF'FFFF'FFFFull, mtime_ns, ~mtime_ns,
                                      BirthTime{mtime_ns == INT64_MIN ? 0 : mtime_ns - 7}},
                         sha, settled};
  };
  ASSERT_TRUE(store_file_hashes(db, {{"id1", entry(1000, a, true)},
                                     {"id2", entry(2000, b, true)},
                                     {"id3", entry(3000, a, false)}})
                  .ok());
  ASSERT_TRUE(
      store_file_hashes(db, {{"id1", entry(1001, b, false)}, {"id2", std::nullopt}}).ok());
  ASSERT_TRUE(store_file_hashes(db, {{"id4", entry(INT64_MIN, a, true)}}).ok());
  ASSERT_TRUE(forget_remote_id(db, "id3").ok());
  StateDb fresh = open();
  auto rows = load_file_hashes(fresh);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::sort(rows->begin(), rows->end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].first, "id1");
  EXPECT_EQ((*rows)[0].second.identity, entry(1001, b, false).identity);
  EXPECT_EQ((*rows)[0].second.identity.birth.ns, 994);
  EXPECT_EQ((*rows)[0].second.sha256, b);
  EXPECT_FALSE((*rows)[0].second.settled);
  EXPECT_EQ((*rows)[1].first, "id4");
  EXPECT_EQ((*rows)[1].second.identity, entry(INT64_MIN, a, true).identity);
  EXPECT_FALSE((*rows)[1].second.identity.birth.known());
  EXPECT_TRUE((*rows)[1].second.settled);
}

// A file from before birth times were kept: its stored hashes stay and load with an unknown
// birth time; the column it gains then keeps one.
TEST_F(StateDbTest, OpeningAFileFromBeforeBirthTimesKeepsItsHashes) {
  {
    RawDb raw(db_file());
    raw.exec(
        "CREATE TABLE file_state (remote_id TEXT PRIMARY KEY, "
        "dev INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, "
        "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, settled INTEGER NOT NULL, "
        "sha256 TEXT NOT NULL);"
        "INSERT INTO file_state VALUES ('id1', 7, 8, 9, 10, 11, 1, 'sha-one');");
  }
  StateDb db = open();
  auto rows = load_file_hashes(db);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const FileIdentity old{7, 8, 9, 10, 11, {}};
  EXPECT_EQ((*rows)[0].second.identity, old);
  EXPECT_FALSE((*rows)[0].second.identity.birth.known());
  EXPECT_EQ((*rows)[0].second.sha256, "sha-one");

  FileHashEntry born = (*rows)[0].second;
  born.identity.birth.ns = 1'700'000'000'123'456'789;
  ASSERT_TRUE(store_file_hashes(db, {{"id1", born}}).ok());
  StateDb again = open();
  EXPECT_EQ(load_file_hashes(again).value().at(0).second.identity.birth.ns,
            1'700'000'000'123'456'789);
}

// A file from when hashes were kept by modification time alone: those rows cannot say which
// file they spoke of, so the table goes and each file is read once more; the rest stays.
TEST_F(StateDbTest, OpeningAFileWithHashesByTimeAloneDropsThem) {
  {
    RawDb raw(db_file());
    raw.exec(
        "CREATE TABLE record (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
        "base_sha TEXT NOT NULL, remote_sha TEXT NOT NULL, local_sha TEXT NOT NULL);"
        "INSERT INTO record VALUES ('id1', 'a.txt', 'b', 'r', 'l');"
        "CREATE TABLE file_hash (remote_id TEXT PRIMARY KEY, modified_ms INTEGER NOT NULL, "
        "sha256 TEXT NOT NULL);"
        "INSERT INTO file_hash VALUES ('id1', 1700000000000, 'l');");
  }
  StateDb db = open();
  EXPECT_TRUE(load_file_hashes(db).value().empty());
  EXPECT_EQ(load_records(db).value(), (RecordMap{{"id1", {"a.txt", "b", "r", "l"}}}));
  RawDb raw(db_file());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            kTables);
  StateDb again = open();
  EXPECT_TRUE(load_file_hashes(again).value().empty());
}

TEST_F(StateDbTest, UploadPartRows) {
  StateDb db = open();
  const std::string key = "|parent|big.bin|10000000";
  EXPECT_EQ(find_upload_part(db, key).value(), std::nullopt);

  ASSERT_TRUE(reset_upload_part(db, key, "id-one").ok());
  EXPECT_EQ(find_upload_part(db, key).value(), (UploadPartState{key, "id-one", 0}));
  ASSERT_TRUE(store_upload_part(db, key, "id-one", 4194304).ok());
  EXPECT_EQ(find_upload_part(db, key).value(), (UploadPartState{key, "id-one", 4194304}));
  // A reset starts over with the new id, whatever was stored.
  ASSERT_TRUE(reset_upload_part(db, key, "id-two").ok());
  EXPECT_EQ(find_upload_part(db, key).value(), (UploadPartState{key, "id-two", 0}));
  // Offsets are signed 64-bit both ways; judging them is the uploader's business.
  ASSERT_TRUE(store_upload_part(db, key, "id-two", -5).ok());
  EXPECT_EQ(find_upload_part(db, key)->value().part_offset, -5);
  ASSERT_TRUE(store_upload_part(db, "other", "id-3", INT64_MAX).ok());
  EXPECT_EQ(find_upload_part(db, "other")->value().part_offset, INT64_MAX);
}

TEST_F(StateDbTest, DeleteUploadPartUsesTheApplicationDatabase) {
  {
    auto db = open_state_db();
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(store_upload_part(*db, "k1", "id", 7).ok());
    ASSERT_TRUE(store_upload_part(*db, "k2", "id", 8).ok());
  }
  delete_upload_part("k1");
  delete_upload_part("never stored");
  auto db = open_state_db();
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(find_upload_part(*db, "k1").value(), std::nullopt);
  EXPECT_EQ(find_upload_part(*db, "k2").value(), (UploadPartState{"k2", "id", 8}));
}

TEST_F(StateDbTest, ColumnsOfAnotherTypeAreErrorsNotPartialMaps) {
  StateDb db = open();
  ASSERT_TRUE(upsert_record(db, "good", {"a", "b", "c", "d"}).ok());
  {
    RawDb raw(db_file());
    raw.exec("INSERT INTO record (remote_id, rel_path, base_sha, remote_sha, local_sha) "
             "VALUES ('bad', x'00ff', 'b', 'r', 'l');"
             "INSERT INTO seen (remote_id, rel_path, kind) VALUES ('bad', x'00', 'file');"
             "INSERT INTO upload_part VALUES ('k', x'01', 3);"
             "INSERT INTO upload_part VALUES ('k2', 'id', 'not a number');");
  }
  auto records = load_records(db);
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error(), "column rel_path is not text");
  EXPECT_FALSE(load_seen(db).ok());
  EXPECT_FALSE(find_upload_part(db, "k").ok());
  auto offset = find_upload_part(db, "k2");
  ASSERT_FALSE(offset.ok());
  EXPECT_EQ(offset.error(), "column part_offset is not an integer");
}

// A statement that meets another connection's lock waits for it instead of failing at once.
TEST_F(StateDbTest, WaitsForALockHeldByAnotherConnection) {
  StateDb db = open();
  ASSERT_TRUE(upsert_record(db, "before", {"p", "b", "r", "l"}).ok());

  RawDb holder(db_file());
  holder.exec(
      "BEGIN EXCLUSIVE; "
      "INSERT INTO seen (remote_id, rel_path, kind) VALUES ('held', 'h', 'file');");
  std::promise<void> released;
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    holder.exec("COMMIT");
    released.set_value();
  });

  // Both a write and a read find the file locked when they start.
  const Status written = upsert_record(db, "during", {"q", "b", "r", "l"});
  auto seen = load_seen(db);
  committer.join();
  released.get_future().get();
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_EQ(seen->at("held"), "h");
  EXPECT_EQ(load_records(db).value().size(), 2u);
}

TEST_F(StateDbTest, ASecondOpenWaitsForALockToo) {
  StateDb db = open();
  RawDb holder(db_file());
  holder.exec("BEGIN EXCLUSIVE; INSERT INTO skipped VALUES ('x');");
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("ROLLBACK");
  });
  auto second = open_state_db_at(db_file());
  committer.join();
  EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error());
}

}  // namespace
}  // namespace vesperon
