#include "shell/command_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/support/fake_app.h"
#include "app/uninstall_command.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "support/temp_home.h"
#include "sync/run_flags.h"
#include "sync/support/wait_until.h"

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

// A bounded job runs itself, or its stand-in once its bound has passed, never both and never
// neither, whichever thread reaches it first: here the jobs wait for start(), so some bounds
// pass in the queue.
TEST(CommandWorker, ABoundedJobPastItsBoundRunsOnlyItsStandIn) {
  using WorkerClock = CommandWorker::Clock;
  const struct Row {
    const char* what;
    bool bounded;                     // the worker has its watch thread
    WorkerClock::duration bound;      // from the post
    bool job_runs;
  } rows[] = {
      {"past, watched", true, -std::chrono::seconds(1), false},
      {"past, reached by the job's thread", false, -std::chrono::seconds(1), false},
      {"far ahead, watched", true, std::chrono::hours(1), true},
      {"far ahead, unwatched", false, std::chrono::hours(1), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<int> jobs{0};
    std::atomic<int> stand_ins{0};
    std::promise<void> done;
    {
      CommandWorker worker(1, row.bounded);
      for (int i = 0; i < 3; ++i) {
        worker.post([&] { jobs.fetch_add(1); }, [&] { stand_ins.fetch_add(1); },
                    WorkerClock::now() + row.bound);
      }
      worker.post([&] { done.set_value(); });
      ASSERT_TRUE(worker.start().ok());
      done.get_future().get();
    }  // joined: whatever was queued has run
    EXPECT_EQ(jobs.load(), row.job_runs ? 3 : 0);
    EXPECT_EQ(stand_ins.load(), row.job_runs ? 0 : 3);
  }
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

// The update check never waits for a free thread behind listings the service holds.
TEST(CommandLanes, TheUpdateCheckRunsWhileEveryListingIsHeld) {
  const int held = static_cast<int>(lane_threads(command_lane("list_files", "{}"))) + 7;
  Gates gates(held);
  CommandLanes lanes;
  ASSERT_TRUE(lanes.start().ok());
  for (int i = 0; i < held; ++i) lanes.post(command_lane("list_files", "{}"), gates.job(i));
  gates.started(lane_threads(command_lane("list_files", "{}")));
  std::promise<void> ran;
  lanes.post(command_lane("check_update", "{}"), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  gates.open_all();
}

// A desktop that never lets its caller go: each request waits until the test ends it.
class StuckDesktop : public DesktopLauncher {
 public:
  Status open_path(const std::filesystem::path&) override { return stuck(); }
  Status show_item(const std::filesystem::path&) override { return stuck(); }
  Status open_address(const std::string&) override { return stuck(); }

  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  Status stuck() {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.wait(lock, [this] { return let_go_; });
    return {};
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool let_go_ = false;
};

// The program's hold points, held by the test: the desktop, a sync run that does not stop, and
// the background threads (the logouts) that have not got anywhere yet.
class HeldApp : public testing::FakeApp {
 public:
  DesktopLauncher& launcher() override { return desktop_; }
  // A held run does not stop in time: the uninstall then refuses.
  bool stop_sync(std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    ++stops_;
    const bool held = hold_run_;
    changed_.wait(lock, [this] { return !hold_run_; });
    return !held;
  }
  void in_background(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    held_jobs_.push_back(std::move(job));
  }

  StuckDesktop& desktop() { return desktop_; }
  int stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  void hold_run(bool hold) {
    std::lock_guard lock(mutex_);
    hold_run_ = hold;
    changed_.notify_all();
  }
  // The logouts never run: let go unrun, they answer whoever waits for them at once.
  void drop_background() {
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(held_jobs_);
  }

 private:
  StuckDesktop desktop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int stops_ = 0;
  bool hold_run_ = false;
  std::vector<std::function<void()>> held_jobs_;
};

// As the shell serves a call (shell_app.cpp): on the lane command_lane names, ordered when it is
// asked; a desktop call that waited too long is answered with the timed-out launcher in place of
// the desktop.
class LanesTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kDesktopBound{500};

  LanesTest() {
    reset_status();
    lanes_.emplace(kDesktopBound);
    EXPECT_TRUE(lanes_->start().ok());
  }
  ~LanesTest() override {
    app_.desktop().let_go();
    app_.hold_run(false);
    app_.drop_background();
    // Joined before the flags go back, so that nothing still running sees them change.
    lanes_.reset();
    UNINSTALL_STARTED.store(false);
    QUIT_REQUESTED.store(false);
    reset_status();
  }

  class LateApp : public testing::FakeApp {
   public:
    DesktopLauncher& launcher() override { return timed_out_launcher(); }
  };

  std::future<CommandReply> ask(const std::string& name, const std::string& args = "{}") {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    std::future<CommandReply> future = answer->get_future();
    post_call(name, args, [answer](CommandReply reply) { answer->set_value(std::move(reply)); });
    return future;
  }

  struct Answered {
    CommandReply reply;
    std::chrono::steady_clock::time_point at;
  };
  // As ask, with the moment the answer was made.
  std::future<Answered> ask_timed(const std::string& name, const std::string& args) {
    auto answer = std::make_shared<std::promise<Answered>>();
    std::future<Answered> future = answer->get_future();
    post_call(name, args, [answer](CommandReply reply) {
      answer->set_value({std::move(reply), std::chrono::steady_clock::now()});
    });
    return future;
  }

  void post_call(const std::string& name, const std::string& args,
                 std::function<void(CommandReply)> answer) {
    const std::uint64_t asked = next_call_order();
    auto serve = [this, name, args, asked, answer](AppHandle& app) {
      auto reply = dispatch_command(name, args, app, asked);
      answer(reply.value_or(CommandReply{}));
    };
    lanes_->post(command_lane(name, args), [serve, this] { serve(app_); },
                 [serve, this] { serve(late_app_); });
  }

  // The answer within a second, as the page needs its status.
  static CommandReply within_a_second(std::future<CommandReply>& answer, const char* what) {
    const auto asked = std::chrono::steady_clock::now();
    if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << what << " was not answered within a second";
      return {};
    }
    const CommandReply reply = answer.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << what;
    EXPECT_TRUE(reply.resolved) << what << ": " << reply.json;
    return reply;
  }

  void expect_status_and_sign_out_answer(const char* behind) {
    SCOPED_TRACE(behind);
    for (int poll = 0; poll < 3; ++poll) {
      auto status = ask("desktop_status");
      within_a_second(status, "desktop_status");
    }
    auto signed_out = ask("sign_out");
    const CommandReply reply = within_a_second(signed_out, "sign_out");
    if (reply.resolved) {
      EXPECT_EQ(nlohmann::json::parse(reply.json)["signedIn"], false);
    }
    auto status = ask("desktop_status");
    const CommandReply after = within_a_second(status, "desktop_status after the sign-out");
    if (after.resolved) {
      EXPECT_EQ(nlohmann::json::parse(after.json)["signedIn"], false);
    }
  }

  void sign_in() {
    ASSERT_TRUE(write_device_token(std::string(64, 'a')).ok());
    auto status = ask("desktop_status");
    ASSERT_EQ(nlohmann::json::parse(status.get().json)["signedIn"], true);
  }

  testing::TempHome home_;
  HeldApp app_;
  LateApp late_app_;
  std::optional<CommandLanes> lanes_;
};

// Three calls into a desktop whose file manager never answers (a D-Bus activation that never
// completes): the status and Sign out answer at once all the same, and the calls queued behind
// the stuck one are answered without the desktop once they have waited their bound, while the
// stuck one still holds the lane.
TEST_F(LanesTest, StatusAndSignOutAnswerBehindADesktopThatNeverAnswers) {
  sign_in();
  std::vector<std::future<CommandReply>> desktop;
  desktop.push_back(ask("reveal_sync_folder"));
  ASSERT_TRUE(testing::wait_until([&] { return app_.desktop().calls() == 1; }));
  desktop.push_back(ask("reveal_sync_folder"));
  desktop.push_back(ask("open_item", R"({"path":"/nowhere"})"));

  expect_status_and_sign_out_answer("a desktop call that never answers");

  const CommandReply late = desktop[1].get();
  EXPECT_FALSE(late.resolved);
  EXPECT_EQ(nlohmann::json::parse(late.json), "Connection timed out (os error 110)");
  EXPECT_FALSE(desktop[2].get().resolved);
  app_.desktop().let_go();
  EXPECT_TRUE(desktop[0].get().resolved);
  EXPECT_EQ(app_.desktop().calls(), 1) << "a late call still went to the desktop";
}

// A burst of calls behind a "show in folder" that the desktop never lets go: each is answered
// with its time-out answer once it has waited its own bound, while the stuck call still holds
// the lane, and none of them reaches the desktop afterwards. The second wave is asked only once
// the first is answered, so it can only be answered at a bound of its own.
TEST_F(LanesTest, EachDesktopCallBehindAStuckOneIsAnsweredAtItsOwnBound) {
  std::filesystem::create_directories(home_.sync_folder());
  const std::filesystem::path item = home_.sync_folder() / "notes.txt";
  std::ofstream(item) << "notes";
  const std::string item_args = nlohmann::json{{"path", item.string()}}.dump();
  const struct Call {
    const char* name;
    std::string args;
    const char* late_answer;
  } calls[] = {
      {"reveal_item", item_args, "This file could not be shown"},
      {"open_item", item_args, "This file could not be opened"},
      {"reveal_sync_folder", "{}", "Connection timed out (os error 110)"},
  };
  // Far more than the bound, far less than a stuck call that is never let go.
  constexpr auto kLeeway = std::chrono::seconds(5);

  auto stuck = ask("reveal_item", item_args);
  ASSERT_TRUE(testing::wait_until([&] { return app_.desktop().calls() == 1; }));
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    const auto asked = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> asked_at;
    std::vector<std::future<Answered>> burst;
    for (std::size_t i = 0; i < 10; ++i) {
      const Call& call = calls[i % std::size(calls)];
      asked_at.push_back(std::chrono::steady_clock::now());
      burst.push_back(ask_timed(call.name, call.args));
    }
    std::chrono::steady_clock::time_point last{};
    for (std::size_t i = 0; i < burst.size(); ++i) {
      const Call& call = calls[i % std::size(calls)];
      ASSERT_EQ(burst[i].wait_until(asked + kDesktopBound + kLeeway), std::future_status::ready)
          << call.name << " #" << i << " was not answered at its bound";
      const Answered answered = burst[i].get();
      EXPECT_GE(answered.at - asked_at[i], kDesktopBound) << call.name << " #" << i;
      EXPECT_GE(answered.at, last) << "answered out of turn: " << call.name << " #" << i;
      last = answered.at;
      EXPECT_FALSE(answered.reply.resolved);
      EXPECT_EQ(nlohmann::json::parse(answered.reply.json), call.late_answer) << call.name;
    }
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the stuck call was let go";
    EXPECT_EQ(app_.desktop().calls(), 1);
  }

  app_.desktop().let_go();
  EXPECT_TRUE(stuck.get().resolved);
  // The lane is free again: the next call goes to the desktop, the answered ones never did.
  auto next = ask("reveal_sync_folder");
  EXPECT_TRUE(next.get().resolved);
  EXPECT_EQ(app_.desktop().calls(), 2);
}

// An uninstall held by a sync run that does not stop, then one held by a logout the service
// does not answer: the status and Sign out answer at once from what is known, signed out.
TEST_F(LanesTest, StatusAndSignOutAnswerBehindAnUninstallHeldByItsRunOrItsLogout) {
  {
    sign_in();
    app_.hold_run(true);
    auto uninstall = ask("uninstall", R"({"deleteFiles":false})");
    ASSERT_TRUE(testing::wait_until([&] { return app_.stops() == 1; }));
    expect_status_and_sign_out_answer("an uninstall with a held run");
    app_.hold_run(false);
    EXPECT_EQ(nlohmann::json::parse(uninstall.get().json), std::string(kSyncStillRunning));
  }
  {
    UNINSTALL_STARTED.store(false);
    QUIT_REQUESTED.store(false);
    reset_status();
    sign_in();
    auto uninstall = ask("uninstall", R"({"deleteFiles":false})");
    // Removed, and now waiting for the logout the test holds.
    ASSERT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(home_.app_folder()); },
                                    std::chrono::seconds(10)));
    expect_status_and_sign_out_answer("an uninstall with a held logout");
    EXPECT_EQ(uninstall.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the uninstall did not wait for its logout";
    app_.drop_background();
    EXPECT_TRUE(uninstall.get().resolved);
    EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
  }
}

}  // namespace
}  // namespace vesperon
