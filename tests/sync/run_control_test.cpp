#include "sync/run_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cloud/status.h"
#include "sync/folder_state.h"
#include "sync/run_flags.h"
#include "support/temp_home.h"
#include "sync/support/gate.h"
#include "sync/support/wait_until.h"

namespace vesperon {
namespace {

using testing::wait_until;

// A run body that counts its runs and, while held, keeps each run going until let go.
class FakeRuns {
 public:
  Status run() {
    started_.fetch_add(1);
    gate_.pass();
    if (holding_back_.load() > 0) {
      holding_back_.fetch_sub(1);
      FOLLOW_UP_WANTED.exchange(true);
    }
    std::lock_guard lock(mutex_);
    if (throws_) throw std::runtime_error("disk on fire");
    return outcome_;
  }
  // The next `runs` runs each hold items back for a later run.
  void hold_back(int runs) { holding_back_.store(runs); }
  void hold() { gate_.close(); }
  void release() { gate_.open(); }
  void fail_with(const std::string& text) {
    std::lock_guard lock(mutex_);
    outcome_ = make_error(text);
  }
  void throw_next(bool on) {
    std::lock_guard lock(mutex_);
    throws_ = on;
  }
  int started() const { return started_.load(); }

 private:
  std::atomic<int> started_{0};
  std::atomic<int> holding_back_{0};
  testing::Gate gate_;
  std::mutex mutex_;
  bool throws_ = false;
  Status outcome_;
};

// Starts worker threads like the program does, counts those started and those whose body
// returned, and can refuse the next start as a system without threads would.
class CountingStarter {
 public:
  ThreadStarter starter() {
    return [this](std::function<void()> body) {
      if (refuse_next_.exchange(false)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      started_.fetch_add(1);
      return std::thread([this, body = std::move(body)] {
        body();
        ended_.fetch_add(1);
      });
    };
  }
  void refuse_next() { refuse_next_.store(true); }
  int started() const { return started_.load(); }
  int ended() const { return ended_.load(); }

 private:
  std::atomic<bool> refuse_next_{false};
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
};

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_status(); }
  void TearDown() override {
    runs_.release();
    control_.reset();  // stops and joins
    EXPECT_EQ(threads_.started(), threads_.ended());
    reset_status();
  }

  RunControl& control() {
    if (!control_) {
      RunControlSeams seams;
      seams.run = [this] { return runs_.run(); };
      seams.start_thread = threads_.starter();
      seams.before_release = [this] {
        std::function<void()> hook;
        {
          std::lock_guard lock(hook_mutex_);
          hook = before_release_;
        }
        if (hook) hook();
      };
      control_ = std::make_unique<RunControl>(std::move(seams));
    }
    return *control_;
  }
  bool idle() { return !control().busy(); }
  void set_before_release(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    before_release_ = std::move(hook);
  }

  testing::TempHome home_;
  FakeRuns runs_;
  CountingStarter threads_;
  std::mutex hook_mutex_;
  std::function<void()> before_release_;
  std::unique_ptr<RunControl> control_;
};

TEST_F(RunControlTest, RequestWhileIdleStartsARunAtOnce) {
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 1; }));
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(runs_.started(), 1);
  EXPECT_FALSE(control().again_wanted());
}

TEST_F(RunControlTest, RequestsDuringARunMergeIntoOneMoreRun) {
  for (int requests : {1, 3}) {
    SCOPED_TRACE(requests);
    const int before = runs_.started();
    runs_.hold();
    control().request_sync();
    ASSERT_TRUE(wait_until([&] { return runs_.started() == before + 1; }));
    for (int i = 0; i < requests; ++i) control().request_sync();
    EXPECT_TRUE(control().again_wanted());
    runs_.release();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(runs_.started(), before + 2);
  }
  // One worker for each burst: a request while a worker runs starts no thread.
  EXPECT_EQ(threads_.started(), 2);
}

// A run that held items back is followed by one more at once; that one asks for no further
// run even when it holds items back as well, so a hold that lasts never keeps the worker going.
TEST_F(RunControlTest, RunThatHeldItemsBackIsFollowedByOneMore) {
  runs_.hold_back(1);
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(runs_.started(), 2);

  runs_.hold_back(1000);
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(runs_.started(), 4);
  EXPECT_FALSE(FOLLOW_UP_WANTED.load());
  runs_.hold_back(0);
}

TEST_F(RunControlTest, FailedRunIsReportedAndAPendingRunStillFollows) {
  set_folder_status("synced");
  runs_.fail_with("Sign in to VESPERON Desktop");
  runs_.hold();
  ::testing::internal::CaptureStderr();
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 1; }));
  control().request_sync();
  runs_.release();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(runs_.started(), 2);
  EXPECT_EQ(err,
            "VESPERON sync: Sign in to VESPERON Desktop\n"
            "VESPERON sync: Sign in to VESPERON Desktop\n");
  const DesktopStatus status = status_snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.message, "Sign in to VESPERON Desktop");
  EXPECT_FALSE(status.signedIn);
  EXPECT_EQ(current_folder_mark(), "plain");
  EXPECT_TRUE(std::filesystem::is_directory(home_.sync_folder()));
}

TEST_F(RunControlTest, ThrowingRunLeavesTheEngineFreeAndIsReported) {
  runs_.throw_next(true);
  ::testing::internal::CaptureStderr();
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 1 && idle(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "VESPERON sync: disk on fire\n");
  EXPECT_EQ(status_snapshot().phase, "error");
  EXPECT_EQ(status_snapshot().message, "disk on fire");

  runs_.throw_next(false);
  control().request_sync();
  EXPECT_TRUE(wait_until([&] { return runs_.started() == 2; }));
}

TEST_F(RunControlTest, WorkerThatCannotStartFreesTheEngine) {
  threads_.refuse_next();
  ::testing::internal::CaptureStderr();
  control().request_sync();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(idle());
  EXPECT_EQ(err.rfind("VESPERON sync: ", 0), 0u) << err;

  control().request_sync();
  EXPECT_TRUE(wait_until([&] { return runs_.started() == 1; }));
}

// A request that comes after the worker's last look at the again mark, just before it lets go
// of the engine, still gets its run.
TEST_F(RunControlTest, RequestWhileTheWorkerFinishesIsNotLost) {
  std::atomic<bool> requested{false};
  set_before_release([&] {
    if (!requested.exchange(true)) control().request_sync();
  });
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 2; }));
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  set_before_release(nullptr);
  EXPECT_EQ(runs_.started(), 2);
}

// Quit during a run: stop() waits for that run, makes none of the runs wanted meanwhile, and
// returns with the worker joined; requests after it start nothing.
TEST_F(RunControlTest, StopWaitsForTheRunGoingAndNothingRunsAfterIt) {
  runs_.hold();
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 1; }));
  control().request_sync();  // one more run wanted

  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    control().stop();
    stop_returned.store(true);
  });
  ASSERT_TRUE(wait_until([&] { return control().stopped(); }));
  // The run is still held, so stop() cannot have come back.
  EXPECT_FALSE(stop_returned.load());
  EXPECT_TRUE(control().busy());
  runs_.release();
  stopper.join();

  EXPECT_TRUE(stop_returned.load());
  EXPECT_EQ(threads_.started(), 1);
  EXPECT_EQ(threads_.ended(), 1);  // joined, not merely told to end
  EXPECT_EQ(runs_.started(), 1);
  EXPECT_FALSE(control().busy());

  control().request_sync();
  EXPECT_FALSE(control().busy());
  EXPECT_EQ(threads_.started(), 1);
  EXPECT_EQ(runs_.started(), 1);
}

TEST_F(RunControlTest, StopWhileIdleAndTwiceIsHarmless) {
  control().request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 1 && idle(); }));
  control().stop();
  control().stop();
  EXPECT_EQ(threads_.started(), threads_.ended());
  control().request_sync();
  EXPECT_EQ(threads_.started(), 1);
}

}  // namespace
}  // namespace vesperon
