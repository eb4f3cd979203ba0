#include "sync/run_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cloud/status.h"
#include "sync/folder_state.h"
#include "sync/run_flags.h"
#include "support/temp_home.h"
#include "sync/support/wait_until.h"

namespace vesperon {
namespace {

using testing::wait_until;

// A run body that counts its runs and, while held, keeps each run going until let go.
class FakeRuns {
 public:
  Status run() {
    started_.fetch_add(1);
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_; });
    return outcome_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  void fail_with(const std::string& text) {
    std::lock_guard lock(mutex_);
    outcome_ = make_error(text);
  }
  int started() const { return started_.load(); }

 private:
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  Status outcome_;
};

bool idle() { return !SYNC_RUNNING.load(); }

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_reset_status();
    SYNC_AGAIN.exchange(false);
    TEST_set_run_body([this] { return runs_.run(); });
  }
  void TearDown() override {
    runs_.release();
    EXPECT_TRUE(wait_until(idle));
    TEST_set_run_body(nullptr);
    TEST_reset_status();
  }

  testing::TempHome home_;
  FakeRuns runs_;
};

TEST_F(RunControlTest, RequestWhileIdleStartsARunAtOnce) {
  request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 1; }));
  ASSERT_TRUE(wait_until(idle));
  EXPECT_EQ(runs_.started(), 1);
  EXPECT_FALSE(SYNC_AGAIN.load());
}

TEST_F(RunControlTest, RequestsDuringARunMergeIntoOneMoreRun) {
  for (int requests : {1, 3}) {
    SCOPED_TRACE(requests);
    const int before = runs_.started();
    runs_.hold();
    request_sync();
    ASSERT_TRUE(wait_until([&] { return runs_.started() == before + 1; }));
    for (int i = 0; i < requests; ++i) request_sync();
    EXPECT_TRUE(SYNC_AGAIN.load());
    runs_.release();
    ASSERT_TRUE(wait_until(idle));
    EXPECT_EQ(runs_.started(), before + 2);
  }
}

TEST_F(RunControlTest, FailedRunIsReportedAndAPendingRunStillFollows) {
  set_folder_status("synced");
  runs_.fail_with("Sign in to VESPERON Desktop");
  runs_.hold();
  ::testing::internal::CaptureStderr();
  request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 1; }));
  request_sync();
  runs_.release();
  ASSERT_TRUE(wait_until(idle));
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
  TEST_set_run_body([]() -> Status { throw std::runtime_error("disk on fire"); });
  ::testing::internal::CaptureStderr();
  request_sync();
  ASSERT_TRUE(wait_until(idle));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "VESPERON sync: disk on fire\n");
  EXPECT_EQ(status_snapshot().phase, "error");
  EXPECT_EQ(status_snapshot().message, "disk on fire");

  TEST_set_run_body([this] { return runs_.run(); });
  request_sync();
  EXPECT_TRUE(wait_until([&] { return runs_.started() == 1; }));
}

TEST_F(RunControlTest, WorkerThatCannotStartFreesTheEngine) {
  TEST_fail_next_worker_start();
  ::testing::internal::CaptureStderr();
  request_sync();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(idle());
  EXPECT_EQ(err.rfind("VESPERON sync: ", 0), 0u) << err;

  request_sync();
  EXPECT_TRUE(wait_until([&] { return runs_.started() == 1; }));
}

// A request that comes after the worker's last look at SYNC_AGAIN, just before it lets go of
// the engine, still gets its run.
TEST_F(RunControlTest, RequestWhileTheWorkerFinishesIsNotLost) {
  std::atomic<bool> requested{false};
  TEST_set_before_release_hook([&] {
    if (!requested.exchange(true)) request_sync();
  });
  request_sync();
  ASSERT_TRUE(wait_until([&] { return runs_.started() == 2; }));
  ASSERT_TRUE(wait_until(idle));
  TEST_set_before_release_hook(nullptr);
  EXPECT_EQ(runs_.started(), 2);
}

TEST_F(RunControlTest, AfterQuitNothingStartsAndNoFurtherRunIsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runs_.hold();
        request_sync();
        if (!wait_until([&] { return runs_.started() == 1; })) std::_Exit(2);
        request_sync();  // one more run wanted
        QUIT_REQUESTED.exchange(true);
        runs_.release();
        if (!wait_until(idle)) std::_Exit(3);
        request_sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::_Exit(runs_.started() == 1 && idle() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RunControlTest, StartUpResetAndWorkingHook) {
  std::filesystem::remove_all(home_.sync_folder());
  reset_folder_status();
  EXPECT_EQ(current_folder_mark(), "plain");
  EXPECT_TRUE(std::filesystem::is_directory(home_.sync_folder()));
  EXPECT_TRUE(std::filesystem::is_directory(home_.app_folder()));

  install_sync_hooks();
  set_syncing("a.txt", 1);
  EXPECT_EQ(current_folder_mark(), "working");
  set_folder_status("synced");
  set_deleting("b.txt");
  EXPECT_EQ(current_folder_mark(), "working");
}

}  // namespace
}  // namespace vesperon
