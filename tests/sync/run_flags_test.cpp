/*
 * Tests the transfer bookkeeping behind the desktop status. record_transfer raises CHANGE_COUNT
 * and puts the name at the front of a done list capped at forty. Once hooks are installed,
 * finish_sync_status gives the already-synchronized notice when nothing was counted and none after
 * a transfer. A status lock poisoned by a throwing with_status_lock leaves the snapshot at its
 * defaults while counting goes on.
 */
#include "sync/run_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "cloud/status.h"

namespace vesperon {
namespace {

class RunFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_status();
    // Zeroed with the status so each test counts from 0; forty-one transfers then read 41.
    CHANGE_COUNT.exchange(0);
  }
  void TearDown() override { reset_status(); }
};

TEST_F(RunFlagsTest, DoneListKeepsTheFortyNewestFirst) {
  // Forty-one transfers overflow the list by one, so "item 1" drops off, leaving "item 41" down to
  // "item 2".
  for (int i = 1; i <= 41; ++i) record_transfer("item " + std::to_string(i));
  EXPECT_EQ(CHANGE_COUNT.load(), 41u);
  const auto done = status_snapshot().done;
  ASSERT_EQ(done.size(), 40u);
  EXPECT_EQ(done.front(), "item 41");
  EXPECT_EQ(done[1], "item 40");
  EXPECT_EQ(done.back(), "item 2");
  EXPECT_EQ(status_snapshot().changes, 41u);  // goes on counting once the list is full
}

TEST_F(RunFlagsTest, RepeatedNamesAreListedAgain) {
  record_transfer("a.txt");
  record_transfer("b.txt");
  record_transfer("a.txt");
  EXPECT_EQ(status_snapshot().done, (std::vector<std::string>{"a.txt", "b.txt", "a.txt"}));
}

TEST_F(RunFlagsTest, FinishReadsTheChangeCountOnceInstalled) {
  install_run_flags_hooks();
  install_run_flags_hooks();  // a second call is harmless
  finish_sync_status(false, 0, true);
  EXPECT_EQ(status_snapshot().notice, "Your files are already synchronized.");
  record_transfer("x");
  finish_sync_status(false, 0, true);
  EXPECT_EQ(status_snapshot().notice, "");
}

// Poisoning is for the rest of the process, so it happens in a child.
TEST_F(RunFlagsTest, PoisonedStatusStillCountsTheChange) {
  // The threadsafe style runs the child by re-executing the test binary instead of forking a
  // process that may hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        record_transfer("before");
        try {
          // The throw escapes while the lock is held; the child then expects the snapshot to stay
          // at default_status while the count still reaches 2.
          with_status_lock([](DesktopStatus&) { throw std::runtime_error("poison"); });
        } catch (const std::runtime_error&) {
        }
        record_transfer("after");
        const bool counted = CHANGE_COUNT.load() == 2;
        const bool untouched = status_snapshot() == default_status();
        std::exit(counted && untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesperon
