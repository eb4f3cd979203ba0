#include "tray/tray_ticker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "cloud/status.h"

namespace vesperon {
namespace {

const std::string kDash = "\xE2\x80\x94";
const std::string kTooltipPrefix = "VESPERON \xC2\xB7 ";

DesktopStatus signed_out() { return default_status(); }

// What sign-out leaves: the account's texts stay, the rest is reset.
DesktopStatus after_sign_out(DesktopStatus status) {
  status.signedIn = false;
  status.phase = "signedout";
  status.usedBytes = 0;
  status.quotaBytes = 0;
  return status;
}

DesktopStatus signed_in(std::string phase, std::uint8_t progress = 0) {
  DesktopStatus status = default_status();
  status.signedIn = true;
  status.email = "ann@example.com";
  status.plan = "Pro";
  status.usedBytes = 1500;
  status.quotaBytes = 2000000;
  status.phase = std::move(phase);
  status.progress = progress;
  return status;
}

TEST(TrayTickerTest, SignedOutFirstTickSetsEveryLineAndTheTooltipButNotSignOut) {
  const auto updates = tray_updates_for(std::vector<DesktopStatus>{signed_out()});
  TrayUpdate expected;
  expected.account_text = "Not signed in";
  expected.plan_text = kDash;
  expected.space_text = kDash;
  expected.activity_text = "Not signed in";
  expected.tooltip = kTooltipPrefix + "Not signed in";
  EXPECT_EQ(updates.at(0), expected);
}

TEST(TrayTickerTest, SignedInAndReadyEnablesSignOutAtTheFirstTick) {
  const auto updates = tray_updates_for(std::vector<DesktopStatus>{signed_in("ready")});
  TrayUpdate expected;
  expected.account_text = "ann@example.com";
  expected.plan_text = "Pro";
  expected.space_text = "1.5 KB of 2 MB";
  expected.activity_text = "100% Sync";
  expected.tooltip = kTooltipPrefix + "100% Sync";
  expected.sign_out_enabled = true;
  EXPECT_EQ(updates.at(0), expected);
}

// One sign-in, a run with progress, a deletion, the end of the run, idle ticks, a second run
// and a sign-out, tick by tick.
TEST(TrayTickerTest, SequenceOfStatusesSetsOnlyWhatChanged) {
  const std::vector<DesktopStatus> statuses = {
      signed_out(),               // 0
      signed_in("syncing", 0),    // 1 signed in, run starts
      signed_in("syncing", 40),   // 2
      signed_in("syncing", 40),   // 3 same percentage
      signed_in("deleting", 40),  // 4 deleting animates as well
      signed_in("ready"),         // 5 run ended
      signed_in("ready"),         // 6 idle
      signed_in("syncing", 0),    // 7 second run
      after_sign_out(signed_in("syncing")),  // 8 signed out
  };
  const auto u = tray_updates_for(statuses);
  ASSERT_EQ(u.size(), statuses.size());

  // Tick 1: the account lines and Sign out follow the sign-in; frame 0 shows.
  EXPECT_EQ(u[1].account_text, "ann@example.com");
  EXPECT_EQ(u[1].activity_text, "Synchronizing");
  EXPECT_EQ(u[1].tooltip, kTooltipPrefix + "Synchronizing");
  EXPECT_EQ(u[1].sign_out_enabled, true);
  EXPECT_EQ(u[1].picture, TrayPicture::kSpinnerFrame);
  EXPECT_EQ(u[1].frame, 0u);

  // Tick 2: the percentage changes the activity line and the tooltip, nothing else textual.
  EXPECT_EQ(u[2].activity_text, "Synchronizing 40%");
  EXPECT_EQ(u[2].tooltip, kTooltipPrefix + "Synchronizing 40%");
  EXPECT_FALSE(u[2].account_text || u[2].plan_text || u[2].space_text || u[2].sign_out_enabled);
  EXPECT_EQ(u[2].frame, 1u);

  // Tick 3: unchanged status: only the next frame.
  TrayUpdate only_frame;
  only_frame.picture = TrayPicture::kSpinnerFrame;
  only_frame.frame = 2;
  EXPECT_EQ(u[3], only_frame);

  // Tick 4: deleting shows the same activity text, so only the frame moves on.
  only_frame.frame = 3;
  EXPECT_EQ(u[4], only_frame);

  // Tick 5: the idle icon comes back once, with the new activity line.
  EXPECT_EQ(u[5].picture, TrayPicture::kIdle);
  EXPECT_EQ(u[5].activity_text, "100% Sync");

  // Tick 6: idle and unchanged: nothing at all.
  EXPECT_TRUE(u[6].empty());

  // Tick 7: the counter was never reset, so the second run goes on from frame 4.
  EXPECT_EQ(u[7].picture, TrayPicture::kSpinnerFrame);
  EXPECT_EQ(u[7].frame, 4u);

  // Tick 8: signed out: e-mail and plan stay, the space line empties, Sign out is disabled and
  // the idle icon is back.
  EXPECT_EQ(u[8].account_text, std::nullopt);
  EXPECT_EQ(u[8].plan_text, std::nullopt);
  EXPECT_EQ(u[8].space_text, kDash);
  EXPECT_EQ(u[8].activity_text, "Not signed in");
  EXPECT_EQ(u[8].sign_out_enabled, false);
  EXPECT_EQ(u[8].picture, TrayPicture::kIdle);
}

TEST(TrayTickerTest, FramesWrapAroundAfterEightBusyTicks) {
  const std::vector<DesktopStatus> statuses(10, signed_in("syncing", 50));
  const auto updates = tray_updates_for(statuses);
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i].picture, TrayPicture::kSpinnerFrame);
    EXPECT_EQ(updates[i].frame, i % 8) << "tick " << i;
  }
}

TEST(TrayTickerTest, OnlyTheExactPhasesAnimate) {
  for (const char* phase : {"Syncing", "syncing ", " deleting", "DELETING", "ready", "error",
                            "signedout", ""}) {
    TrayTicker ticker;
    EXPECT_EQ(ticker.tick(signed_in(phase)).picture, TrayPicture::kUnchanged) << phase;
    EXPECT_EQ(ticker.tick(signed_in(phase)).picture, TrayPicture::kUnchanged) << phase;
  }
}

TEST(TrayTickerTest, ErrorPhaseShowsNotConnectedOrTheMessage) {
  DesktopStatus offline = signed_in("error");
  offline.message = "Not connected. Wait some minutes.";
  DesktopStatus failed = signed_in("error");
  failed.message = "Disk full";
  const auto updates = tray_updates_for(std::vector<DesktopStatus>{offline, failed});
  EXPECT_EQ(updates[0].activity_text, "Not connected");
  EXPECT_EQ(updates[1].activity_text, "Disk full");
  EXPECT_EQ(updates[1].tooltip, kTooltipPrefix + "Disk full");
}

TEST(TrayRefreshThreadTest, AppliesTheTicksOfTheStatusSourceUntilStopped) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TrayUpdate> applied;
  std::atomic<int> reads{0};

  TrayRefreshThread thread;
  Status started = thread.start(
      [&](const TrayUpdate& update) {
        std::lock_guard lock(mutex);
        applied.push_back(update);
        changed.notify_all();
      },
      std::chrono::milliseconds(1),
      [&] {
        ++reads;
        return signed_in("syncing", 10);
      });
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(thread.start([](const TrayUpdate&) {}).ok()) << "a second start must fail";
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return applied.size() >= 3; }));
  }
  thread.stop();
  const int reads_at_stop = reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reads.load(), reads_at_stop) << "no tick after stop()";

  std::lock_guard lock(mutex);
  EXPECT_EQ(applied[0].activity_text, "Synchronizing 10%");
  for (std::size_t i = 0; i < applied.size(); ++i) EXPECT_EQ(applied[i].frame, i % 8);
}

}  // namespace
}  // namespace vesperon
