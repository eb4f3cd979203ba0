#include "shell/command_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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
        if (std::this_thread::get_id() == caller) off_caller = false;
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

// Jobs that stay in until the test lets each one go; records how many ran at once.
class Gates {
 public:
  explicit Gates(int count) : open_(static_cast<std::size_t>(count), false) {}

  CommandWorker::Job job(int index) {
    return [this, index] {
      std::unique_lock lock(mutex_);
      started_.push_back(index);
      ++running_;
      most_ = std::max(most_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_[static_cast<std::size_t>(index)]; });
      --running_;
      changed_.notify_all();
    };
  }
  void open(int index) {
    std::lock_guard lock(mutex_);
    open_[static_cast<std::size_t>(index)] = true;
    changed_.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mutex_);
    open_.assign(open_.size(), true);
    changed_.notify_all();
  }
  // Waits until `count` jobs have started; gives the order they started in.
  std::vector<int> started(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= count; });
    return started_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> open_;
  std::vector<int> started_;
  int running_ = 0;
  int most_ = 0;
};

TEST(CommandWorker, APoolRunsAtMostItsThreadsAtOnceAndStartsJobsInPostOrder) {
  Gates gates(5);
  {
    CommandWorker pool(3);
    ASSERT_TRUE(pool.start().ok());
    for (int i = 0; i < 5; ++i) pool.post(gates.job(i));
    // The first three start side by side, in any order; each later one waits for a free thread.
    std::vector<int> first = gates.started(3);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
    gates.open(1);
    EXPECT_EQ(gates.started(4).back(), 3);
    gates.open(0);
    EXPECT_EQ(gates.started(5).back(), 4);
    gates.open_all();
  }
  EXPECT_EQ(gates.most(), 3);
}

// Calls of a lane whose threads are all held (a service that never answers) hold no other
// lane: the status, Sign out and the local pictures still run, and Quit runs on the caller's
// thread before post returns.
TEST(CommandLanes, ALaneHeldFullHoldsNoOtherLane) {
  const int held = static_cast<int>(lane_threads(CommandLane::kNetwork) +
                                    lane_threads(CommandLane::kCloudPictures) + 4);
  Gates gates(held);
  {
    CommandLanes lanes;
    ASSERT_TRUE(lanes.start().ok());
    int index = 0;
    for (; index < held / 2; ++index) lanes.post(CommandLane::kNetwork, gates.job(index));
    for (; index < held; ++index) lanes.post(CommandLane::kCloudPictures, gates.job(index));
    const std::size_t running =
        lane_threads(CommandLane::kNetwork) + lane_threads(CommandLane::kCloudPictures);
    gates.started(running);

    for (const CommandLane lane : {CommandLane::kLocal, CommandLane::kLocalPictures,
                                   CommandLane::kChanges, CommandLane::kDownload}) {
      std::promise<void> ran;
      lanes.post(lane, [&ran] { ran.set_value(); });
      ran.get_future().get();
    }
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    lanes.post(CommandLane::kAtOnce, [&ran_on] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, caller);

    EXPECT_EQ(gates.started(0).size(), running) << "the held lanes started no more";
    gates.open_all();
  }
  EXPECT_EQ(gates.most(), static_cast<int>(lane_threads(CommandLane::kNetwork) +
                                           lane_threads(CommandLane::kCloudPictures)));
}

}  // namespace
}  // namespace vesperon
