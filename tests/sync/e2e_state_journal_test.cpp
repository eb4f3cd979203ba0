// End-to-end: on a file system that gives no shared memory (the sync tool runs with a preloaded
// library that makes every shared mapping of a "-shm" file fail), "sync.db" keeps the rollback
// journal and every run goes on; a state made with the write-ahead journal elsewhere, even one
// whose journal still holds the last run's records, is turned back without losing them. Back
// on an ordinary file system, the write-ahead journal returns.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "sync/support/child_process.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;


class E2eNoSharedMemory : public EngineTest {
 protected:
  fs::path db_file() const { return home_->app_folder() / "sync.db"; }

  // The journal the file says it keeps: 1 rollback, 2 write-ahead (byte 18 of its header).
  int journal_kind() const {
    std::ifstream in(db_file(), std::ios::binary);
    const std::string head(std::istreambuf_iterator<char>(in), {});
    return head.size() > 18 ? head[18] : -1;
  }

  // One run of the tool where the file system gives no shared memory; its exit code, and the
  // error it printed in `said`.
  int run_tool(const std::string& label, std::string& said) {
    ScopedEnv preload("LD_PRELOAD", VESPERON_REFUSE_SHARED_SHM);
    // An instrumented tool checks that its sanitizer's library is loaded first.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    ScopedEnv asan("ASAN_OPTIONS",
                   std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0");
    ChildProcess tool(VESPERON_SYNC_BIN, {}, home_->root() / (label + ".out"));
    EXPECT_TRUE(tool.started()) << "cannot start " << VESPERON_SYNC_BIN;
    if (!wait_until([&] { return tool.poll().has_value(); }, kChildGiveUp)) {
      ADD_FAILURE() << "the tool did not finish";
      tool.kill();
    }
    const int code = tool.wait();
    said = tool.output();
    return code;
  }
};

// What the application folder holds when the tool first runs without shared memory.
struct Start {
  const char* name;
  bool synced_before;           // a run on an ordinary file system made the state
  bool records_in_the_journal;  // and its records are still in its journal, not in the file
};

void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

class E2eNoSharedMemoryStart : public E2eNoSharedMemory,
                               public ::testing::WithParamInterface<Start> {};

INSTANTIATE_TEST_SUITE_P(States, E2eNoSharedMemoryStart,
                         ::testing::Values(Start{"NoStateYet", false, false},
                                           Start{"MadeWithTheWriteAheadJournal", true, false},
                                           Start{"RecordsLeftInItsJournal", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_P(E2eNoSharedMemoryStart, RunsKeepTheRollbackJournalAndLoseNoRecord) {
  const Start& start = GetParam();
  put_remote({{"Docs/", ""}, {"Docs/edited.txt", "before"}, {"top.txt", "top"}});
  Tree both{{"Docs/", ""}, {"Docs/edited.txt", "before"}, {"top.txt", "top"}};
  if (start.synced_before) {
    // A second connection open across the run keeps the run from writing its journal into the
    // file as it ends; it then lets go without doing so either.
    sqlite3* holder = nullptr;
    if (start.records_in_the_journal) {
      ASSERT_TRUE(sync().result.ok());  // makes the file
      ASSERT_EQ(sqlite3_open(db_file().c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM record", nullptr, nullptr, nullptr),
                SQLITE_OK);
      write_local("Docs/edited.txt", "second");
      both["Docs/edited.txt"] = "second";
    }
    const RunReport made = sync();
    ASSERT_TRUE(made.result.ok()) << made.result.error();
    if (holder != nullptr) {
      sqlite3_db_config(holder, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close(holder);
      ASSERT_GT(fs::file_size(db_file().string() + "-wal"), 0u);
    }
    ASSERT_EQ(journal_kind(), 2);
    start_fresh_process();
    // Known from the records alone: were they lost, the edit would meet the cloud's version as
    // a conflict and both would be kept.
    write_local("Docs/edited.txt", "edited here");
    both["Docs/edited.txt"] = "edited here";
  }
  write_local("new-here.txt", "made here");
  write_remote("new-there.txt", "made there");
  both["new-here.txt"] = "made here";
  both["new-there.txt"] = "made there";

  std::string said;
  ASSERT_EQ(run_tool("first", said), 0) << said;
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  EXPECT_EQ(journal_kind(), 1);

  // A later process finds the file so and keeps it so.
  write_remote("later.txt", "later");
  both["later.txt"] = "later";
  ASSERT_EQ(run_tool("second", said), 0) << said;
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_EQ(journal_kind(), 1);

  // On an ordinary file system again.
  start_fresh_process();
  const RunReport back = sync();
  ASSERT_TRUE(back.result.ok()) << back.result.error();
  EXPECT_EQ(back.count("upload") + back.count("download"), 0u);
  EXPECT_EQ(journal_kind(), 2);
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
