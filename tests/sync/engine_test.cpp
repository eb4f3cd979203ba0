#include "sync/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/change_notice.h"
#include "sync/folder_state.h"
#include "sync/hash_cache.h"
#include "sync/revision_marker.h"
#include "sync/run_flags.h"
#include "support/temp_home.h"
#include "sync/support/gate.h"
#include "sync/support/wait_until.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

// The engine with its threads counted (started, and bodies that returned), a run body that can
// be held in the middle of a run, and a watch loop with short waits and a fake change check.
class SyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.sync_folder());
    TEST_set_notice_display([](const std::string&, const std::string&) {});
  }
  void TearDown() override {
    release();
    ping_gate_.open();
    engine_.reset();
    EXPECT_EQ(threads_started_.load(), threads_ended_.load());
    TEST_set_notice_display(nullptr);
    reset_sync_state();
  }

  SyncEngine& engine() {
    if (!engine_) {
      RunControlSeams seams;
      seams.run = [this]() -> Status {
        runs_.fetch_add(1);
        user_asked_.store(USER_SYNC_REQUESTED.exchange(false));
        gate_.pass();
        return {};
      };
      seams.start_thread = [this](std::function<void()> body) {
        threads_started_.fetch_add(1);
        return std::thread([this, body = std::move(body)] {
          body();
          threads_ended_.fetch_add(1);
        });
      };
      engine_ = std::make_unique<SyncEngine>(std::move(seams));
    }
    return *engine_;
  }
  Status start_watch_loop() {
    WatchLoopSettings settings;
    settings.wait = 50ms;
    settings.settle = 10ms;
    settings.ping = [this]() -> Result<PeekBody> {
      pings_.fetch_add(1);
      ping_gate_.pass();
      return PeekBody{"r1", {}};
    };
    return engine().start_watch_loop(std::move(settings));
  }
  void hold() { gate_.close(); }
  void release() { gate_.open(); }
  static void sign_in() { ASSERT_TRUE(write_device_token(std::string(64, 'a')).ok()); }

  testing::TempHome home_;
  std::atomic<int> runs_{0};
  std::atomic<bool> user_asked_{false};
  std::atomic<int> pings_{0};
  std::atomic<int> threads_started_{0};
  std::atomic<int> threads_ended_{0};
  testing::Gate gate_;
  testing::Gate ping_gate_;  // holds the watch loop inside a change check
  std::unique_ptr<SyncEngine> engine_;
};

// Requests from the caller and from the watch loop (a local change) make runs; stop() comes
// back with the watch loop and every worker ended, not merely told to end.
TEST_F(SyncEngineTest, StopJoinsTheWatchLoopAndTheWorker) {
  engine();  // first: a new engine forgets the revision
  sign_in();
  set_remote_marker("r1");
  ASSERT_TRUE(start_watch_loop().ok());
  ASSERT_TRUE(wait_until([&] { return pings_.load() >= 1; }));
  EXPECT_EQ(runs_.load(), 0);

  engine().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.load() == 1 && !engine().busy(); }));
  std::ofstream(home_.sync_folder() / "new.txt") << "x";
  ASSERT_TRUE(wait_until([&] { return runs_.load() >= 2; }));
  // A change check comes only in a cycle without changes: the file's events are all taken.
  const int pings_before = pings_.load();
  ASSERT_TRUE(wait_until([&] { return pings_.load() > pings_before && !engine().busy(); }));
  const int runs_before = runs_.load();
  hold();
  engine().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.load() == runs_before + 1; }));
  release();

  engine().stop();
  EXPECT_GE(threads_started_.load(), 2);  // the watch loop and at least one worker
  EXPECT_EQ(threads_ended_.load(), threads_started_.load());
  EXPECT_FALSE(engine().busy());
  EXPECT_TRUE(QUIT_REQUESTED.load());

  // Nothing of the engine runs any more: no change check, no run, no thread.
  const int pings = pings_.load();
  const int started = threads_started_.load();
  std::ofstream(home_.sync_folder() / "later.txt") << "x";
  engine().request_sync();
  engine().request_user_sync();
  EXPECT_TRUE(start_watch_loop().ok());
  EXPECT_EQ(threads_started_.load(), started);
  EXPECT_EQ(pings_.load(), pings);
  EXPECT_EQ(runs_.load(), runs_before + 1);
  EXPECT_FALSE(USER_SYNC_REQUESTED.load());
}

// Quit while a run is going: stop() waits for that run, the run wanted meanwhile is not made.
TEST_F(SyncEngineTest, QuitDuringARunWaitsForItAndStartsNoFurtherRun) {
  hold();
  engine().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.load() == 1; }));
  engine().request_sync();

  std::atomic<bool> stopped{false};
  std::thread quitter([&] {
    engine().stop();
    stopped.store(true);
  });
  ASSERT_TRUE(wait_until([&] { return engine().stopped(); }));
  EXPECT_TRUE(QUIT_REQUESTED.load());
  EXPECT_FALSE(stopped.load());  // the run is still held
  release();
  quitter.join();

  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(threads_ended_.load(), threads_started_.load());
  engine().request_sync();
  EXPECT_FALSE(engine().busy());
  EXPECT_EQ(runs_.load(), 1);
}

// A thread held where no quit reaches it (a pass on a file system that stops answering, a
// change check that hangs): the bounded stop gives up and says so while it holds, leaves the
// thread owned, and a later one finds it ended and joined.
TEST_F(SyncEngineTest, BoundedStopGivesUpOnAHeldThreadAndALaterOneJoinsIt) {
  const struct Row {
    const char* name;
    bool in_a_run;  // else in the watch loop's change check
  } rows[] = {{"a run", true}, {"a change check", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine();
    sign_in();
    set_remote_marker("r1");
    if (row.in_a_run) {
      hold();
      engine().request_sync();
      ASSERT_TRUE(wait_until([&] { return runs_.load() == 1; }));
    } else {
      ping_gate_.close();
      ASSERT_TRUE(start_watch_loop().ok());
      ASSERT_TRUE(wait_until([&] { return pings_.load() == 1; }));
    }

    EXPECT_FALSE(engine().stop_within(50ms));
    EXPECT_TRUE(QUIT_REQUESTED.load());
    EXPECT_EQ(threads_ended_.load(), threads_started_.load() - 1);
    EXPECT_FALSE(engine().stop_within(0ms));

    release();
    ping_gate_.open();
    EXPECT_TRUE(engine().stop_within(60s));
    EXPECT_EQ(threads_ended_.load(), threads_started_.load());
    EXPECT_EQ(runs_.load(), row.in_a_run ? 1 : 0);

    engine_.reset();
    runs_.store(0);
    pings_.store(0);
  }
}

TEST_F(SyncEngineTest, UsersSyncIsMarkedForTheRunItStarts) {
  engine().request_user_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.load() == 1 && !engine().busy(); }));
  EXPECT_TRUE(user_asked_.load());
  engine().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.load() == 2 && !engine().busy(); }));
  EXPECT_FALSE(user_asked_.load());
}

// What one engine leaves behind does not reach the next: each starts from the same state.
TEST_F(SyncEngineTest, EnginesOneAfterAnotherStartFromTheSameState) {
  const fs::path file = home_.sync_folder() / "a.txt";
  std::ofstream(file) << "a";
  {
    SyncEngine first;
    set_remote_marker("r7");
    remember_file_hash("id-1", file, std::string(64, 'b'));
    set_status_error("Not connected. Wait some minutes.");
    set_folder_status("synced");
    show_change_notice({ShareNotice{"f", "a.txt", "Ann"}});
    USER_SYNC_REQUESTED.exchange(true);
    CHANGE_COUNT.exchange(5);
    first.stop();
    ASSERT_TRUE(QUIT_REQUESTED.load());
  }
  SyncEngine second;
  EXPECT_FALSE(QUIT_REQUESTED.load());
  EXPECT_FALSE(USER_SYNC_REQUESTED.load());
  EXPECT_EQ(CHANGE_COUNT.load(), 0u);
  EXPECT_EQ(last_remote_marker(), "");
  EXPECT_EQ(lookup_file_hash("id-1"), std::nullopt);
  EXPECT_EQ(current_folder_mark(), "");
  const DesktopStatus status = status_snapshot();
  EXPECT_EQ(status.phase, default_status().phase);
  EXPECT_EQ(status.shareNotice, "");
  // The same notice counts as new again, as in a new process.
  int shown = 0;
  TEST_set_notice_display([&](const std::string&, const std::string&) { ++shown; });
  show_change_notice({ShareNotice{"f", "a.txt", "Ann"}});
  TEST_set_notice_display([](const std::string&, const std::string&) {});
  EXPECT_EQ(shown, 1);
}

TEST_F(SyncEngineTest, StatusGoingToWorkSetsTheFolderStateWorking) {
  engine();
  set_syncing("a.txt", 1);
  EXPECT_EQ(current_folder_mark(), "working");
  set_folder_status("synced");
  set_deleting("b.txt");
  EXPECT_EQ(current_folder_mark(), "working");
}

}  // namespace
}  // namespace vesperon
