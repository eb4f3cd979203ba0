/*
 * Tests the tray's text: format_size writes decimal units with at most one decimal and a point
 * whatever the process locale, and tray_lines_for turns a DesktopStatus into account, plan, space
 * and activity lines. The last test checks that tray_status_lines and current_phase read the
 * shared status record written by set_signed_in and set_progress.
 */
#include "cloud/tray_lines.h"

#include <clocale>
#include <limits>

#include <gtest/gtest.h>

#include "cloud/status.h"

namespace vesperon {
namespace {

// The placeholder tray_lines_for writes for plan and space when there is nothing to show.
const std::string kEmDash = "\xE2\x80\x94";

TEST(FormatSizeTest, DecimalUnitsWithOneDecimalAtMost) {
  // Units step by 1000 and stop at TB. The unit is chosen from the raw count, then the value is
  // rounded to one decimal and a trailing .0 dropped: 999950 stays in KB as 999.95, which rounds
  // to 1000 KB, and the largest uint64 is 18446744.07 TB, shown as 18446744.1 TB.
  struct Row {
    std::uint64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1500, "1.5 KB"},
      {10000, "10 KB"},
      {100000, "100 KB"},
      {2000000, "2 MB"},
      {1500000, "1.5 MB"},
      {1000000, "1 MB"},
      // The unit is fixed before rounding.
      {999999, "1000 KB"},
      {999950, "1000 KB"},
      {999949, "999.9 KB"},
      {999999999, "1000 MB"},
      // Rounded from the double's exact value: 1.05 is stored a little above, 1.45 a little
      // below, 1.25 exactly (a tie, which goes to the even digit).
      {1050, "1.1 KB"},
      {1049, "1 KB"},
      {1450, "1.4 KB"},
      {1250, "1.2 KB"},
      {1350, "1.4 KB"},
      {3'000'000'000, "3 GB"},
      {1'000'000'000'000'000, "1000 TB"},
      {1'000'000'000'000'000'000, "1000000 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744.1 TB"},
  };
  for (const Row& row : rows) EXPECT_EQ(format_size(row.bytes), row.text) << row.bytes;
}

TEST(FormatSizeTest, IgnoresTheProcessLocale) {
  // The desktop toolkit sets the user's locale; a decimal comma must not reach the tray.
  bool comma = false;
  // setlocale returns null for locales that are not installed; the loop stops at the first one
  // whose decimal point really is a comma.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr &&
        std::string(std::localeconv()->decimal_point) == ",") {
      comma = true;
      break;
    }
  }
  // Formatted while that locale is active; the C locale is restored before any skip or assertion
  // so later tests do not inherit the comma.
  std::string text = format_size(1500);
  std::setlocale(LC_NUMERIC, "C");
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(text, "1.5 KB");
}

// A signed-in, synced record built on the default, for tests to change one field at a time.
DesktopStatus signed_in_status() {
  DesktopStatus s = default_status();
  s.signedIn = true;
  s.email = "ann@example.com";
  s.plan = "Pro";
  s.phase = "ready";
  s.message = "Synced";
  return s;
}

TEST(TrayLinesTest, AccountPlanAndSpace) {
  DesktopStatus s = signed_in_status();
  s.usedBytes = 1'500'000;
  s.quotaBytes = 2'000'000'000;
  TrayLines lines = tray_lines_for(s);
  EXPECT_EQ(lines.account_line, "ann@example.com");
  EXPECT_EQ(lines.plan_line, "Pro");
  // Both amounts go through format_size and are joined with of.
  EXPECT_EQ(lines.space_line, "1.5 MB of 2 GB");
  EXPECT_TRUE(lines.signed_in);

  TrayLines empty = tray_lines_for(default_status());
  EXPECT_EQ(empty.account_line, "Not signed in");
  EXPECT_EQ(empty.plan_line, kEmDash);
  EXPECT_EQ(empty.space_line, kEmDash);
  EXPECT_FALSE(empty.signed_in);

  s.quotaBytes = 0;  // bytes used but no quota
  EXPECT_EQ(tray_lines_for(s).space_line, kEmDash);
}

TEST(TrayLinesTest, ActivityLine) {
  // Signed out wins over any phase; an error shows its message, with the offline message shortened
  // to Not connected; syncing and deleting both read Synchronizing, with a percent only strictly
  // between 0 and 100; ready and signedout read 100% Sync while signed in, unless a share notice
  // replaces it.
  struct Row {
    const char* name;
    bool signed_in;
    const char* phase;
    const char* message;
    std::uint8_t progress;
    const char* share_notice;
    const char* activity;
  } rows[] = {
      {"SignedOutWhateverThePhase", false, "syncing", "Synchronizing files", 42, "", "Not signed in"},
      {"OfflineError", true, "error", "Not connected. Wait some minutes.", 100, "", "Not connected"},
      {"OtherError", true, "error", "Disk full", 100, "", "Disk full"},
      {"SyncingAtZero", true, "syncing", "Synchronizing files", 0, "", "Synchronizing"},
      {"SyncingMidway", true, "syncing", "Synchronizing files", 42, "", "Synchronizing 42%"},
      {"SyncingAtOne", true, "syncing", "Synchronizing files", 1, "", "Synchronizing 1%"},
      {"SyncingAtHundred", true, "syncing", "Synchronizing files", 100, "", "Synchronizing"},
      {"DeletingMidway", true, "deleting", "Deleting files", 99, "", "Synchronizing 99%"},
      {"ReadyPlain", true, "ready", "Synced", 100, "", "100% Sync"},
      {"ReadyWithNotice", true, "ready", "Synced", 100, "Ann changed 2 files", "Ann changed 2 files"},
      {"SignedOutPhaseButToken", true, "signedout", "Not connected", 100, "", "100% Sync"},
  };
  for (const Row& row : rows) {
    DesktopStatus s = signed_in_status();
    s.signedIn = row.signed_in;
    s.phase = row.phase;
    s.message = row.message;
    s.progress = row.progress;
    s.shareNotice = row.share_notice;
    EXPECT_EQ(tray_lines_for(s).activity_line, row.activity) << row.name;
  }
}

TEST(TrayLinesTest, ReadsTheStatusRecord) {
  // A plain TEST has no fixture to reset the shared record, so it resets it itself;
  // set_progress(1, 4) gives 25, hence 25% on the activity line.
  reset_status();
  set_signed_in(UserBody{"Ann", "ann@example.com", "Pro"});
  set_progress(1, 4);
  TrayLines lines = tray_status_lines();
  EXPECT_EQ(lines.account_line, "ann@example.com");
  EXPECT_EQ(lines.activity_line, "Synchronizing 25%");
  EXPECT_EQ(current_phase(), "syncing");
  // Reset again so later tests find a default record.
  reset_status();
  EXPECT_EQ(current_phase(), "signedout");
}

}  // namespace
}  // namespace vesperon
