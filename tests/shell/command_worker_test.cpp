#include "shell/command_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vesperon {
namespace {

TEST(CommandWorker, RunsJobsOneAtATimeInPostOrderOffTheCallersThread) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<bool> off_caller{true};
  const auto caller = std::this_thread::get_id();
  std::promise<void> done;
  {
    CommandWorker worker;
    ASSERT_TRUE(worker.start().ok());
    for (int i = 0; i < 20; ++i) {
      worker.post([&, i] {
        if (running.fetch_add(1) != 0) overlap.fetch_add(1);
        if (std::this_thread::get_id() == caller || !CommandWorker::on_worker_thread())
          off_caller = false;
        // An early job that takes longer must still not be overtaken.
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
  }  // the destructor lets queued jobs finish
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_TRUE(off_caller.load());
  EXPECT_FALSE(CommandWorker::on_worker_thread());
}

TEST(CommandWorker, JobsPostedBeforeStartRunOnceStarted) {
  std::promise<int> result;
  CommandWorker worker;
  worker.post([&] { result.set_value(7); });
  auto value = result.get_future();
  EXPECT_EQ(value.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(worker.start().ok());
  EXPECT_EQ(value.get(), 7);
  EXPECT_FALSE(worker.start().ok());
}

}  // namespace
}  // namespace vesperon
