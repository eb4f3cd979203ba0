/*
 * Tests the tray's menu logic: the entries built from a TrayLines value, the mapping from a chosen
 * item id or an icon event to a TrayAction, the tooltip text and the online address taken from
 * VESPERON_SERVICE_ORIGIN. Each case compares against literal expectations, and the environment
 * test restores the variable it changes.
 */
#include "tray/tray_menu.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace vesperon {
namespace {

const std::string kEmDash = "\xE2\x80\x94";

TEST(TrayMenuTest, FirstMenuHasThirteenEntriesWithTheirIdsTextsAndStates) {
  // Rows with the leading flag set have no id or text and divide the menu. Before sign-in, the
  // information rows and sign-out are disabled, and plan and space show a dash.
  const std::vector<TrayMenuEntry> expected = {
      {false, "account-email", "Not signed in", false},
      {false, "account-plan", kEmDash, false},
      {false, "account-space", kEmDash, false},
      {true, "", "", false},
      {false, "online", "Vesperon Online", true},
      {false, "open-folder", "View local files", true},
      {false, "sync-status", "Not signed in", false},
      {true, "", "", false},
      {false, "show", "Open App", true},
      {false, "sign-out", "Sign out", false},
      {false, "uninstall", "Uninstall", true},
      {true, "", "", false},
      {false, "quit", "Quit", true},
  };
  EXPECT_EQ(tray_menu_entries(initial_tray_lines()), expected);
}

TEST(TrayMenuTest, LinesFillTheInformationItemsWhichStayDisabled) {
  const TrayLines lines{"ann@example.com", "Pro", "1.5 GB of 10 GB", "Synchronizing 40%", true};
  const auto entries = tray_menu_entries(lines);
  // A missing id records a failure and returns a default entry, so the lambda always has something
  // to hand back and the checks that follow simply fail.
  auto find = [&](std::string_view id) {
    for (const auto& entry : entries) {
      if (entry.id == id) return entry;
    }
    ADD_FAILURE() << "no item " << id;
    return TrayMenuEntry{};
  };
  EXPECT_EQ(find("account-email").text, "ann@example.com");
  EXPECT_EQ(find("account-plan").text, "Pro");
  EXPECT_EQ(find("account-space").text, "1.5 GB of 10 GB");
  EXPECT_EQ(find("sync-status").text, "Synchronizing 40%");
  // Filled with text, the four information rows stay disabled; with the final flag of the lines
  // set, sign-out becomes enabled, unlike in the first menu.
  for (auto id : {"account-email", "account-plan", "account-space", "sync-status"}) {
    EXPECT_FALSE(find(id).enabled) << id;
  }
  EXPECT_TRUE(find("sign-out").enabled);
}

TEST(TrayMenuTest, ChosenItemsMapToTheirActionsByExactId) {
  const struct {
    const char* id;
    TrayAction action;
  } rows[] = {
      {"show", TrayAction::kShowWindow},
      {"quit", TrayAction::kQuit},
      {"online", TrayAction::kOpenOnline},
      {"sign-out", TrayAction::kSignOut},
      {"uninstall", TrayAction::kShowUninstall},
      {"open-folder", TrayAction::kOpenFolder},
      // Information lines and anything not matching byte for byte do nothing.
      {"account-email", TrayAction::kNone},
      {"sync-status", TrayAction::kNone},
      {"Quit", TrayAction::kNone},
      {"quit ", TrayAction::kNone},
      {"sign_out", TrayAction::kNone},
      {"", TrayAction::kNone},
  };
  // Matching is exact: another case, a trailing space or an underscore gives kNone.
  for (const auto& row : rows) EXPECT_EQ(tray_menu_action(row.id), row.action) << row.id;
}

TEST(TrayMenuTest, OnlyALeftButtonReleaseOnTheIconShowsTheWindow) {
  using K = TrayIconEventKind;
  using B = TrayMouseButton;
  const struct {
    TrayIconEvent event;
    TrayAction action;
  } rows[] = {
      {{K::kClick, B::kLeft, true}, TrayAction::kShowWindow},
      {{K::kClick, B::kLeft, false}, TrayAction::kNone},
      {{K::kClick, B::kRight, true}, TrayAction::kNone},
      {{K::kClick, B::kMiddle, true}, TrayAction::kNone},
      {{K::kDoubleClick, B::kLeft, true}, TrayAction::kNone},
      {{K::kEnter, B::kLeft, false}, TrayAction::kNone},
      {{K::kMove, B::kLeft, false}, TrayAction::kNone},
      {{K::kLeave, B::kLeft, false}, TrayAction::kNone},
  };
  // Only a left-button click with the third field set shows the window; the same click without it,
  // double clicks, hover events and other buttons do nothing.
  for (const auto& row : rows) EXPECT_EQ(tray_icon_action(row.event), row.action);
}

TEST(TrayMenuTest, TooltipIsTheProductWordAMiddleDotAndTheActivity) {
  EXPECT_EQ(tray_tooltip("100% Sync"), "VESPERON \xC2\xB7 100% Sync");
}

TEST(TrayMenuTest, OnlineAddressFollowsTheServiceOrigin) {
  std::optional<std::string> saved;
  if (const char* value = ::getenv("VESPERON_SERVICE_ORIGIN")) saved = value;
  ::setenv("VESPERON_SERVICE_ORIGIN", "https://files.example.com", 1);
  // The address is the origin with /app/ appended.
  EXPECT_EQ(online_app_address(), "https://files.example.com/app/");
  // An origin that would send the user elsewhere in the clear is refused: the item does nothing.
  ::setenv("VESPERON_SERVICE_ORIGIN", "http://files.example.com", 1);
  EXPECT_EQ(online_app_address(), std::nullopt);
  // EXPECT failures do not end the test, so this restore always runs.
  if (saved) {
    ::setenv("VESPERON_SERVICE_ORIGIN", saved->c_str(), 1);
  } else {
    ::unsetenv("VESPERON_SERVICE_ORIGIN");
  }
}

}  // namespace
}  // namespace vesperon
