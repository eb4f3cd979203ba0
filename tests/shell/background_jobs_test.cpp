// Jobs nobody waits for but the end of the program: the one that starts a job goes on at once,
// the end waits while one runs, and gives up at its deadline.
#include "shell/background_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace vesperon {
namespace {

using Clock = std::chrono::steady_clock;

TEST(BackgroundJobs, TheEndWaitsForAJobUnderWayUpToItsDeadline) {
  BackgroundJobs jobs;
  EXPECT_TRUE(jobs.wait_until(Clock::now())) << "nothing started, nothing to wait for";

  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::promise<void> began;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(jobs.start([&, released] {
    began.set_value();
    released.wait();
    finished = true;
  }));
  began.get_future().wait();  // started, and the caller is back while it runs

  EXPECT_FALSE(jobs.wait_until(Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(finished.load());

  std::future<bool> waited = std::async(std::launch::async, [&] {
    return jobs.wait_until(Clock::now() + std::chrono::seconds(60));
  });
  let_go.set_value();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(finished.load());
}

TEST(BackgroundJobs, EveryJobStartedCounts) {
  BackgroundJobs jobs;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(jobs.start([released, &ended] {
      released.wait();
      ++ended;
    }));
  }
  ASSERT_TRUE(jobs.start([&ended] { ++ended; }));
  EXPECT_FALSE(jobs.wait_until(Clock::now() + std::chrono::milliseconds(20)));
  let_go.set_value();
  EXPECT_TRUE(jobs.wait_until(Clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace vesperon
