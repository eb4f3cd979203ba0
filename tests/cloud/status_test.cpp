/*
 * Tests for the shared desktop status record: the default signed-out record and its JSON form, how
 * each setter changes phase, message, progress and error lines, how the end of a sync run is
 * reported, and how a poisoned record or concurrent threads behave. The fixture resets the record
 * around each test and installs two hooks that capture the fixture: a counter of working-folder
 * notifications and an atomic change count that finish_sync_status reads. A TempHome member
 * redirects the application folder, so write_device_token and remove_device_token touch only a
 * temporary token file. Tests that build a RunAccount check that its writes land only while that
 * file still holds the run's token.
 */
#include "cloud/status.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/folders.h"
#include "support/temp_home.h"

namespace vesperon {
namespace {

// A fixed 64-character token that tests store and build a RunAccount on; std::string(64, 'n')
// serves below as a different token of the same length.
const std::string kStatusToken(64, 't');

class StatusTest : public ::testing::Test {
 protected:
  // Resets before installing the hooks so no state from an earlier test reaches them; the working
  // hook counts each call, and the change-count source reads change_count_ at the moment it is
  // asked.
  void SetUp() override {
    reset_status();
    set_working_hook([this] { ++working_calls_; });
    set_change_count_source([this] { return change_count_.load(); });
  }
  // Clears both hooks before the fixture is destroyed, because their lambdas capture this and
  // would otherwise point at a dead fixture; the final reset leaves a default record for the next
  // test.
  void TearDown() override {
    set_working_hook(nullptr);
    set_change_count_source(nullptr);
    reset_status();
  }

  // Runs a writer that throws halfway through its change; EXPECT_THROW shows the exception passes
  // out of with_status_lock, and AFailedWriterPoisonsTheRecordForGood shows how the record behaves
  // afterwards.
  static void poison() {
    EXPECT_THROW(with_status_lock([](DesktopStatus& s) {
                   s.phase = "half written";
                   throw std::runtime_error("writer failed");
                 }),
                 std::runtime_error);
  }

  // Constructed before SetUp runs, so every token file a test writes lives under a temporary HOME
  // and XDG_DATA_HOME.
  testing::TempHome home_;
  // Atomic because hooks may run on other threads, as in the concurrency test; change_count_ is
  // what the source returns, so tests set it before calling finish_sync_status.
  std::atomic<int> working_calls_{0};
  std::atomic<std::uint64_t> change_count_{0};
};

TEST_F(StatusTest, DefaultIsSignedOutWithFullProgress) {
  DesktopStatus expected;
  expected.phase = "signedout";
  expected.message = "Not connected";
  expected.progress = 100;
  EXPECT_EQ(default_status(), expected);
  EXPECT_EQ(status_snapshot(), expected);
}

// Pins the exact member names and order written by write_desktop_status, so adding, renaming or
// reordering a member of the record breaks this string.
TEST_F(StatusTest, DefaultJsonHasAllMembersInOrder) {
  EXPECT_EQ(write_desktop_status(),
            R"({"signedIn":false,"email":"","name":"","plan":"","phase":"signedout",)"
            R"("message":"Not connected","pending":0,"active":"","errors":[],"done":[],)"
            R"("folder":"","devices":[],"usedBytes":0,"quotaBytes":0,"maxUsers":0,)"
            R"("members":[],"folders":[],"passwordNote":"","notice":"","shareNotice":"",)"
            R"("progress":100,"changes":0})");
}

TEST_F(StatusTest, SignedInStartsSyncingAndClearsErrors) {
  // The error is pushed first so the test can show that signing in empties the error list.
  push_status_error("a.txt", "broken");
  set_signed_in(UserBody{"Ann", "ann@example.com", "Pro"});
  DesktopStatus s = status_snapshot();
  EXPECT_TRUE(s.signedIn);
  EXPECT_EQ(s.name, "Ann");
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(s.plan, "Pro");
  EXPECT_EQ(s.phase, "syncing");
  EXPECT_EQ(s.message, "Synchronizing files");
  EXPECT_TRUE(s.errors.empty());
}

TEST_F(StatusTest, ErrorSignedReadsTheTokenFile) {
  // set_status_error_signed takes signedIn from whether a device token file exists: with none it
  // reports signed out, and after write_device_token the same call reports signed in. It also
  // clears the active file and the pending count.
  set_syncing("a.txt", 4);
  set_status_error_signed("Disk full");
  DesktopStatus s = status_snapshot();
  EXPECT_FALSE(s.signedIn);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, "Disk full");
  EXPECT_EQ(s.active, "");
  EXPECT_EQ(s.pending, 0u);

  ASSERT_TRUE(write_device_token(kStatusToken).ok());
  set_status_error_signed("Disk full");
  EXPECT_TRUE(status_snapshot().signedIn);
}

TEST_F(StatusTest, PlainErrorTouchesOnlyPhaseAndMessage) {
  // Unlike set_status_error_signed, set_status_error keeps the active file and pending count that
  // set_syncing left.
  set_syncing("a.txt", 4);
  set_status_error("Not connected. Wait some minutes.");
  DesktopStatus s = status_snapshot();
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, "Not connected. Wait some minutes.");
  EXPECT_EQ(s.active, "a.txt");
  EXPECT_EQ(s.pending, 4u);
}

TEST_F(StatusTest, DeletingKeepsPendingAndBothMarkTheFolderWorking) {
  set_syncing("a.txt", 7);
  set_deleting("b.txt");
  DesktopStatus s = status_snapshot();
  EXPECT_EQ(s.changes, 1u);  // a deletion names nothing in `done`, so only the count shows it
  EXPECT_EQ(s.phase, "deleting");
  EXPECT_EQ(s.message, "Deleting files");
  EXPECT_EQ(s.active, "b.txt");
  EXPECT_EQ(s.pending, 7u);
  // One working-hook call from set_syncing and one from set_deleting.
  EXPECT_EQ(working_calls_, 2);
}

// A run goes on after a sign-out: what it lists or reports lands only while its token is the
// stored one. A sign-out removes it; a sign-in with another account's run in between replaces
// it. Neither the record nor the folder state hears from the old run then.
TEST_F(StatusTest, ARunWritesOnlyWhileItsTokenIsStored) {
  // Each row names what happened to the token file between building the RunAccount and the run's
  // writes, and whether those writes should change anything.
  const struct Row {
    const char* what;
    std::optional<std::string> stored;  // the token file when the run writes
    bool lands;
  } rows[] = {
      {"still stored", kStatusToken, true},
      {"signed out", std::nullopt, false},
      {"signed in again with a new token", std::string(64, 'n'), false},
  };
  WorkGroup group;
  group.maxUsers = 5;
  // A default member makes the member list non-empty, so apply_tree_to_status visibly changes the
  // record when its write lands.
  group.members.push_back(GroupMember{});
  const std::vector<AccountDevice> devices{{"web", "Browser", 1, false}};
  // Each write must change the record when it lands, because in the still-stored row the loop
  // expects every one to differ from the snapshot taken just before it.
  const std::vector<std::function<void()>> run_writes = {
      [&] { apply_tree_to_status(UserBody{"Ann", "ann@example.com", "Team"}, devices,
                                 SpaceInfo{123, 1000}, group); },
      [] { set_syncing("a.txt", 3); },
      [] { set_deleting("b.txt"); },
      [] { push_status_error("c.txt", "failed"); },
      [] { with_run_status_lock([](DesktopStatus& s) { s.notice = "rebuilt"; }); },
      [] { finish_stopped_sync_status(true); },
      [] { finish_sync_status(false, 0, true); },
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from a default record with the run's token stored, so the RunAccount is
    // built while its token is the stored one; the file is then changed as the row says.
    reset_status();
    working_calls_ = 0;
    ASSERT_TRUE(write_device_token(kStatusToken).ok());
    // The run lasts until this object leaves scope at the end of the row; every write in between
    // belongs to it.
    const RunAccount account(kStatusToken);
    if (row.stored) {
      ASSERT_TRUE(write_device_token(*row.stored).ok());
    } else {
      remove_device_token();
    }
    // Kept to show that a run whose writes never land leaves the whole record exactly as it was.
    const DesktopStatus before = status_snapshot();

    for (std::size_t i = 0; i < run_writes.size(); ++i) {
      SCOPED_TRACE(i);
      const DesktopStatus was = status_snapshot();
      run_writes[i]();
      EXPECT_EQ(status_snapshot() != was, row.lands);
    }
    // finish_sync_status reports whether its own write landed.
    EXPECT_EQ(finish_sync_status(true, 0, false), row.lands);
    // Two hook calls come from set_syncing and set_deleting; a run whose token is gone gives the
    // folder state no calls at all.
    EXPECT_EQ(working_calls_, row.lands ? 2 : 0);
    if (!row.lands) {
      EXPECT_EQ(status_snapshot(), before);
    }
  }
  // With the run over, writes land again whatever the token file says.
  set_syncing("d.txt", 1);
  EXPECT_EQ(status_snapshot().active, "d.txt");
}

// Writes that landed vouch for no later one: whatever becomes of the token file after them,
// by this program or another, the next write of the run sees it.
TEST_F(StatusTest, ARunSeesTheTokenFileChangeAfterItsWritesLanded) {
  namespace fs = std::filesystem;
  const fs::path file = home_.app_folder() / "device.token";
  // Opens the existing file and truncates it, so the file keeps its path while its content changes
  // underneath the run.
  const auto write_in_place = [&](const std::string& text) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::trunc);
    out << text;
  };
  const struct Row {
    const char* what;
    std::function<void()> change;
    bool lands;
  } rows[] = {
      {"left alone", [] {}, true},
      {"stored again", [] { ASSERT_TRUE(write_device_token(kStatusToken).ok()); }, true},
      {"removed by a sign-out", [] { remove_device_token(); }, false},
      {"replaced by a sign-in with a new token",
       [] { ASSERT_TRUE(write_device_token(std::string(64, 'n')).ok()); }, false},
      {"removed by another program", [&] { fs::remove(file); }, false},
      {"another token written over it in place", [&] { write_in_place(std::string(64, 'n')); },
       false},
      {"emptied in place", [&] { write_in_place(""); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reset_status();
    ASSERT_TRUE(write_device_token(kStatusToken).ok());
    // Stored a while before the run, as by its sign-in: a write in place shows in the file's
    // times.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
    // The run starts after the backdated store, and the two set_syncing writes that follow must
    // land, proving the run was live before the change.
    const RunAccount account(kStatusToken);
    set_syncing("a.txt", 2);
    set_syncing("b.txt", 1);
    ASSERT_EQ(status_snapshot().active, "b.txt");

    // The change comes after writes that landed; the next write has to look at the file again
    // instead of trusting them. Storing the same token again keeps the run live, while removing,
    // replacing or emptying the file ends it.
    row.change();
    set_syncing("c.txt", 0);
    // Only the active name is compared, since b.txt stays active when this write is dropped.
    EXPECT_EQ(status_snapshot().active == "c.txt", row.lands);
    // finish_sync_status gives the same answer as the write just before it.
    EXPECT_EQ(finish_sync_status(false, 0, false), row.lands);
  }
}

TEST_F(StatusTest, TreeAndGroupReplaceAccountFieldsAndClearThePasswordNote) {
  // Set beforehand so the test can show that apply_tree_to_status clears it.
  with_status_lock([](DesktopStatus& s) { s.passwordNote = "new password: x"; });
  WorkGroup group;
  group.maxUsers = 5;
  group.members.push_back(GroupMember{"m1", "Ann", "ann@example.com", "owner", true, "#fff", 40,
                                      "all", true, {"f1"}});
  group.folders.push_back(GroupFolder{"f1", std::nullopt, "Team"});
  std::vector<AccountDevice> devices{{"desktop", "Laptop", 1700000000000, true}};
  // Copies the user fields, the device list, the used and quota bytes from SpaceInfo, and the
  // group's user limit, members and folders into the record.
  apply_tree_to_status(UserBody{"Ann", "ann@example.com", "Team"}, devices, SpaceInfo{123, 1000},
                       group);
  DesktopStatus s = status_snapshot();
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(s.plan, "Team");
  EXPECT_EQ(s.devices, devices);
  EXPECT_EQ(s.usedBytes, 123u);
  EXPECT_EQ(s.quotaBytes, 1000u);
  EXPECT_EQ(s.maxUsers, 5u);
  EXPECT_EQ(s.members, group.members);
  EXPECT_EQ(s.folders, group.folders);
  EXPECT_EQ(s.passwordNote, "");
}

TEST_F(StatusTest, OnlyTheFirstThirtyErrorLinesStay) {
  // Thirty-five errors are pushed; the list keeps the first thirty and drops the rest, rather than
  // keeping the latest.
  for (int i = 0; i < 35; ++i) push_status_error("f" + std::to_string(i), "failed");
  std::vector<std::string> errors = status_snapshot().errors;
  ASSERT_EQ(errors.size(), 30u);
  // Each line is the file name, a colon and a space, then the message.
  EXPECT_EQ(errors.front(), "f0: failed");
  EXPECT_EQ(errors.back(), "f29: failed");
}

TEST_F(StatusTest, ProgressRules) {
  // Progress is the floor of done * 100 / total, capped at 99 so only a finished run shows 100:
  // 1/3 gives 33, 2/3 gives 66, and 10/10 or 20/10 give 99. A zero total leaves the earlier 37
  // untouched rather than dividing by zero.
  struct Row {
    std::uint32_t done, total;
    std::uint8_t expected;  // starting from 37
  } rows[] = {
      {0, 10, 0}, {1, 3, 33}, {2, 3, 66}, {10, 10, 99}, {20, 10, 99}, {5, 0, 37},
      // done * 100 would overflow 32 bits
      {4000000000u, 4000000000u, 99}, {2000000000u, 4000000000u, 50},
  };
  for (const Row& row : rows) {
    // Reset to 37 before each row so a row that leaves progress alone can be told apart from one
    // that sets it.
    with_status_lock([](DesktopStatus& s) { s.progress = 37; });
    set_progress(row.done, row.total);
    EXPECT_EQ(status_snapshot().progress, row.expected) << row.done << "/" << row.total;
  }
}

// One set of finish_sync_status inputs and the record it should leave; the expected notice is
// either unchanged, cleared, or the already-synchronized text.
struct FinishCase {
  const char* name;
  bool offline;
  std::size_t errors;
  bool user_asked;
  std::uint64_t changes;
  const char* phase;
  const char* message;
  std::uint8_t progress;  // starting from 37
  const char* notice;     // starting from "old notice"
};

// Inherits the StatusTest fixture so each case gets the same reset record, hooks and temporary
// home.
class FinishTest : public StatusTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishTest, EndsTheRun) {
  const FinishCase& c = GetParam();
  // set_syncing leaves an active file and three pending, so each case can show that finishing
  // clears both.
  set_syncing("a.txt", 3);
  with_status_lock([](DesktopStatus& s) {
    s.progress = 37;
    s.notice = "old notice";
  });
  // The change count finish_sync_status reads through the source installed in SetUp.
  change_count_ = c.changes;
  finish_sync_status(c.offline, c.errors, c.user_asked);
  DesktopStatus s = status_snapshot();
  EXPECT_EQ(s.phase, c.phase);
  EXPECT_EQ(s.message, c.message);
  EXPECT_EQ(s.progress, c.progress);
  EXPECT_EQ(s.notice, c.notice);
  EXPECT_EQ(s.active, "");
  EXPECT_EQ(s.pending, 0u);
}

// Offline ends in error with progress left at 37; otherwise the phase is ready with progress 100,
// and the message is Finished with errors when any error was counted. The notice changes only when
// the user asked: the already-synchronized text when nothing changed and no error was counted,
// otherwise empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinishTest,
    ::testing::Values(
        FinishCase{"AskedNothingChanged", false, 0, true, 0, "ready", "Synced", 100,
                   "Your files are already synchronized."},
        FinishCase{"NotAskedNothingChanged", false, 0, false, 0, "ready", "Synced", 100,
                   "old notice"},
        FinishCase{"AskedWithChanges", false, 0, true, 3, "ready", "Synced", 100, ""},
        FinishCase{"AskedWithErrors", false, 2, true, 0, "ready", "Finished with errors", 100, ""},
        FinishCase{"AskedOffline", true, 1, true, 0, "error",
                   "Not connected. Wait some minutes.", 37, ""},
        FinishCase{"NotAskedOffline", true, 1, false, 0, "error",
                   "Not connected. Wait some minutes.", 37, "old notice"}),
    [](const ::testing::TestParamInfo<FinishCase>& row) { return std::string(row.param.name); });

// With the source removed, finish_sync_status counts zero changes, so an asked run still gets the
// already-synchronized notice.
TEST_F(StatusTest, WithoutAChangeCountSourceTheCountIsZero) {
  set_change_count_source(nullptr);
  finish_sync_status(false, 0, true);
  EXPECT_EQ(status_snapshot().notice, "Your files are already synchronized.");
}

TEST_F(StatusTest, AFailedWriterPoisonsTheRecordForGood) {
  // A token is stored so set_signed_in and set_status_error_signed below would show a change if
  // the record still accepted writes.
  ASSERT_TRUE(write_device_token(kStatusToken).ok());
  set_signed_in(UserBody{"Ann", "ann@example.com", "Pro"});
  poison();

  // Every writer after the poison is ignored, whether it signs in, reports an error, sets progress
  // or finishes the run.
  set_signed_in(UserBody{"Bob", "bob@example.com", "Pro"});
  set_status_error_signed("Disk full");
  push_status_error("a.txt", "failed");
  set_progress(1, 2);
  finish_sync_status(false, 0, true);
  bool ran = false;
  // with_status_lock no longer even runs its callback.
  with_status_lock([&](DesktopStatus&) { ran = true; });

  EXPECT_FALSE(ran);
  // A poisoned record reads as the default signed-out record, not as the half-written one.
  EXPECT_EQ(status_snapshot(), default_status());
  EXPECT_EQ(status_snapshot().phase, "signedout");
  EXPECT_EQ(status_snapshot().message, "Not connected");

  // The folder state still follows the engine.
  set_syncing("a.txt", 1);
  set_deleting("b.txt");
  // The working hook still runs once per set_syncing and set_deleting although the record stays
  // default.
  EXPECT_EQ(working_calls_, 2);
  EXPECT_EQ(status_snapshot(), default_status());
}

// The engine, the refresh thread and command bodies use the record at once: every snapshot is
// one whole record, and hooks may be swapped while the engine runs them.
TEST_F(StatusTest, ThreadsWritingAndReadingAtOnceSeeWholeRecords) {
  // The test asserts only on invariants of whole records, never on how the threads interleave.
  constexpr int kRounds = 2000;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  // set_signed_in writes name and email together, so any snapshot with a name must carry the
  // matching email.
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "user" + std::to_string(i);
      set_signed_in(UserBody{name, name + "@example.com", "Pro"});
    }
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      set_syncing("file" + std::to_string(i), static_cast<std::uint32_t>(i));
      set_progress(static_cast<std::uint32_t>(i), kRounds);
      push_status_error("file", "failed");
      if (i % 100 == 0) finish_sync_status(false, 1, true);
    }
  });
  // No count is asserted for working_calls_: whether a given engine write finds a hook installed
  // depends on the interleaving.
  threads.emplace_back([this] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) set_working_hook(nullptr);
      else set_working_hook([this] { ++working_calls_; });
    }
  });
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&torn] {
      for (int i = 0; i < kRounds; ++i) {
        const DesktopStatus status = status_snapshot();
        // A default record has empty name and email, so whole records always pass; a mismatched
        // email, more than thirty errors or progress above 100 would mean a write was seen
        // halfway.
        if (status.email != (status.name.empty() ? "" : status.name + "@example.com") ||
            status.errors.size() > 30 || status.progress > 100)
          torn = true;
        if (write_desktop_status().empty()) torn = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  // No engine write in this test touches the account fields, so the signer's last user is the one
  // left.
  EXPECT_EQ(status_snapshot().email, "user" + std::to_string(kRounds - 1) + "@example.com");
}

TEST_F(StatusTest, SnapshotsAreCopies) {
  push_status_error("a.txt", "failed");
  DesktopStatus copy = status_snapshot();
  copy.errors.clear();
  EXPECT_EQ(status_snapshot().errors.size(), 1u);
}

}  // namespace
}  // namespace vesperon
