#include "sync/watch_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/change_notice.h"
#include "sync/revision_marker.h"
#include "sync/run_control.h"
#include "support/temp_home.h"
#include "sync/support/wait_until.h"

namespace vesperon {
namespace {

// A device token of the accepted form, so the program counts as signed in.
void sign_in() { ASSERT_TRUE(write_device_token(std::string(64, 'a')).ok()); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

// Runs the loop on its own thread with short waits; the service's change check answers with
// `revision` (or `ping_error`) and counts its calls, and requests are counted instead of run.
class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_status();
    reset_remote_marker();
    reset_last_notice();
    TEST_set_notice_display([](const std::string&, const std::string&) {});
    fs::create_directories(home_.sync_folder());
  }
  void TearDown() override {
    stop_loop();
    TEST_set_notice_display(nullptr);
    reset_last_notice();
    reset_remote_marker();
    reset_status();
  }

  void start_loop(std::function<void()> request = nullptr) {
    WatchLoopSettings settings;
    settings.wait = 100ms;
    settings.settle = 20ms;
    settings.should_stop = [this] {
      cycles_.fetch_add(1);
      return stop_.load();
    };
    settings.ping = [this]() -> Result<PeekBody> {
      pings_.fetch_add(1);
      std::lock_guard lock(mutex_);
      if (!ping_error_.message.empty()) return ping_error_;
      return PeekBody{revision_, notices_};
    };
    settings.request = request ? std::move(request) : [this] { requests_.fetch_add(1); };
    loop_ = std::thread([settings] { run_watch_loop(settings); });
  }
  void stop_loop() {
    stop_.store(true);
    if (loop_.joinable()) loop_.join();
  }
  // Lets `n` more change checks pass, so whatever came before them has been handled.
  bool pass_pings(int n) {
    const int target = pings_.load() + n;
    return wait_until([&] { return pings_.load() >= target; });
  }
  bool pass_cycles(int n) {
    const int target = cycles_.load() + n;
    return wait_until([&] { return cycles_.load() >= target; });
  }
  void set_revision(std::string revision) {
    std::lock_guard lock(mutex_);
    revision_ = std::move(revision);
  }
  void write(const fs::path& file) { std::ofstream(file) << "x"; }

  testing::TempHome home_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cycles_{0};
  std::atomic<int> pings_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> runs_{0};  // sync runs, where the real request_sync is used
  std::mutex mutex_;
  std::string revision_ = "r1";
  Error ping_error_;
  std::vector<ShareNotice> notices_;
};

TEST_F(WatchLoopTest, FoldersMadeAfterTheStartAreWatched) {
  sign_in();
  set_remote_marker("r1");
  start_loop();
  ASSERT_TRUE(pass_pings(1));
  EXPECT_EQ(requests_.load(), 0);

  for (const char* folders : {"A", "B/C/D"}) {
    SCOPED_TRACE(folders);
    const int before = requests_.load();
    fs::create_directories(home_.sync_folder() / folders);
    ASSERT_TRUE(wait_until([&] { return requests_.load() > before; }));
    // A change check runs only in a cycle without changes: the folders' events are all taken.
    ASSERT_TRUE(pass_pings(1));
    const int after = requests_.load();
    // Only a watch on the new folder itself sees this.
    write(home_.sync_folder() / folders / "note.txt");
    ASSERT_TRUE(wait_until([&] { return requests_.load() > after; }));
  }
}

TEST_F(WatchLoopTest, PartialFilesAndSkippedNamesAreNoChange) {
  sign_in();
  set_remote_marker("r1");
  fs::create_directories(home_.sync_folder() / "Docs");
  start_loop();
  ASSERT_TRUE(pass_pings(1));
  for (const char* name : {"Docs/a.txt.vesprpart", "Docs/.hidden", "desktop.ini", "Thumbs.db",
                           "VESPERON.ICO", ".cache/deep"}) {
    const fs::path file = home_.sync_folder() / name;
    fs::create_directories(file.parent_path());
    write(file);
    fs::remove(file);
    ASSERT_TRUE(pass_pings(2));
    EXPECT_EQ(requests_.load(), 0) << name;
  }
  // The final rename of a download is a change.
  write(home_.sync_folder() / "Docs/b.txt.vesprpart");
  fs::rename(home_.sync_folder() / "Docs/b.txt.vesprpart", home_.sync_folder() / "Docs/b.txt");
  EXPECT_TRUE(wait_until([&] { return requests_.load() == 1; }));
}

// Many ignored events while the loop is busy overflow the kernel's queue; the overflow itself
// is the change.
TEST_F(WatchLoopTest, QueueOverflowCountsAsAChange) {
  std::size_t limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit == 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;

  sign_in();
  set_remote_marker("r1");
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<bool> blocking{false};
  WatchLoopSettings settings;
  settings.wait = 100ms;
  settings.settle = 20ms;
  settings.should_stop = [this] { return stop_.load(); };
  settings.ping = [&, gate]() -> Result<PeekBody> {
    pings_.fetch_add(1);
    blocking.store(true);
    gate.wait();
    return PeekBody{"r1", {}};
  };
  settings.request = [this] { requests_.fetch_add(1); };
  loop_ = std::thread([settings] { run_watch_loop(settings); });

  const bool busy = wait_until([&] { return blocking.load(); });
  if (busy) {
    const fs::path folder = home_.sync_folder();
    for (std::size_t i = 0; i <= limit + 16; ++i) {
      std::ofstream(folder / ("f" + std::to_string(i) + ".vesprpart"));
    }
  }
  go.set_value();
  EXPECT_TRUE(busy);
  EXPECT_TRUE(wait_until([&] { return requests_.load() >= 1; }));
  stop_loop();  // before the locals the loop uses go away
}

TEST_F(WatchLoopTest, ChangeCheckStartsARunOnlyForANewRevision) {
  sign_in();
  set_remote_marker("r1");
  // Like a real run, the run remembers the revision it saw.
  RunControlSeams seams;
  seams.run = [this]() -> Status {
    runs_.fetch_add(1);
    set_remote_marker("r2");
    return {};
  };
  RunControl control(std::move(seams));
  start_loop([&control] { control.request_sync(); });
  ASSERT_TRUE(pass_pings(3));
  EXPECT_EQ(runs_.load(), 0);

  set_revision("r2");
  ASSERT_TRUE(wait_until([&] { return runs_.load() == 1; }));
  ASSERT_TRUE(pass_pings(3));
  EXPECT_EQ(runs_.load(), 1);
  stop_loop();  // before the run control it calls goes away
}

TEST_F(WatchLoopTest, EmptyRevisionFromTheServiceDiffersFromAStoredOne) {
  sign_in();
  set_remote_marker("r1");
  set_revision("");
  start_loop();
  EXPECT_TRUE(wait_until([&] { return requests_.load() >= 2; }));
}

TEST_F(WatchLoopTest, WithoutAStoredRevisionEveryCycleAsksForARun) {
  sign_in();
  start_loop();
  ASSERT_TRUE(wait_until([&] { return requests_.load() >= 3; }));
  EXPECT_EQ(pings_.load(), 0);
}

TEST_F(WatchLoopTest, WithoutATokenNothingHappens) {
  set_remote_marker("r1");
  start_loop();
  write(home_.sync_folder() / "a.txt");
  ASSERT_TRUE(pass_cycles(4));
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(pings_.load(), 0);
  EXPECT_EQ(status_snapshot().phase, default_status().phase);
}

TEST_F(WatchLoopTest, ChangeCheckErrors) {
  sign_in();
  set_remote_marker("r1");
  // Only a lost connection is shown; the service's own words are not one, whatever they say.
  const struct {
    Error error;
    bool shown;
  } rows[] = {
      {make_error(std::string(kSignInRequired)), false},
      {make_error("File not found"), false},
      {make_error(std::string(kNotConnected)), false},
      {not_connected_error(), true},
  };
  start_loop();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.message);
    reset_status();
    {
      std::lock_guard lock(mutex_);
      ping_error_ = row.error;
    }
    ASSERT_TRUE(pass_pings(2));
    const DesktopStatus status = status_snapshot();
    EXPECT_EQ(status.phase == "error" && status.message == row.error.message, row.shown);
    EXPECT_EQ(requests_.load(), 0);
  }
}

TEST_F(WatchLoopTest, NoticesOfEveryChangeCheckReachTheStatus) {
  sign_in();
  set_remote_marker("r1");
  notices_ = {ShareNotice{"f", "a.txt", "Ann"}};
  start_loop();
  ASSERT_TRUE(wait_until([] { return status_snapshot().shareNotice == "Ann changed a.txt"; }));
  {
    std::lock_guard lock(mutex_);
    notices_.clear();
  }
  EXPECT_TRUE(wait_until([] { return status_snapshot().shareNotice.empty(); }));
  EXPECT_EQ(requests_.load(), 0);
}

// The owner's stop request cuts the wait for a change short: a loop waiting a minute ends as
// soon as the signal is raised, without another cycle.
TEST_F(WatchLoopTest, StopSignalEndsTheLoopInTheMiddleOfAWait) {
  sign_in();
  set_remote_marker("r1");
  StopSignal stop;
  std::atomic<bool> ended{false};
  WatchLoopSettings settings;
  settings.wait = 60000ms;
  settings.stop = &stop;
  settings.ping = [this]() -> Result<PeekBody> {
    pings_.fetch_add(1);
    return PeekBody{"r1", {}};
  };
  settings.request = [this] { requests_.fetch_add(1); };
  std::thread loop([&] {
    run_watch_loop(settings);
    ended.store(true);
  });
  stop.raise();
  // Far below the minute of the wait.
  EXPECT_TRUE(wait_until([&] { return ended.load(); }, 5000ms));
  loop.join();
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(pings_.load(), 0);
}

// The pause after a change uses the same signal.
TEST(StopSignalTest, WaitEndsWhenRaisedAndNotBefore) {
  StopSignal stop;
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(1)));
  std::thread raiser([&] { stop.raise(); });
  EXPECT_TRUE(stop.wait_for(std::chrono::minutes(1)));
  raiser.join();
  EXPECT_TRUE(stop.raised());
  EXPECT_TRUE(stop.wait_for(std::chrono::minutes(1)));  // stays raised
  stop.raise();                                          // a second raise changes nothing
  EXPECT_TRUE(stop.raised());
}

}  // namespace
}  // namespace vesperon
