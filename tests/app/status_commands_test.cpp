/*
 * Checks desktop_status_body, which refreshes the process-wide DesktopStatus that tests change
 * through with_status_lock and read through status_snapshot. The token file decides signedIn and
 * moves an idle phase between "signedout" and "ready", while a "syncing" phase is left as it is.
 * The folder path and any stored profile are copied in. Reading the status must create neither the
 * application folder nor its database.
 */
#include "app/status_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/folders.h"
#include "cloud/status.h"
#include "support/temp_home.h"
#include "sync/state_db.h"

namespace vesperon {
namespace {

class DesktopStatusBodyTest : public ::testing::Test {
 protected:
  // The status is shared by the whole process, so it is reset on the way in and on the way out;
  // otherwise a state left by one test would leak into the next.
  DesktopStatusBodyTest() { reset_status(); }
  ~DesktopStatusBodyTest() override { reset_status(); }

  // Writes under the same lock the body takes, as a sync run reporting its phase would.
  static void set_phase(bool signed_in, const std::string& phase, const std::string& message) {
    with_status_lock([&](DesktopStatus& status) {
      status.signedIn = signed_in;
      status.phase = phase;
      status.message = message;
    });
  }

  testing::TempHome home_;
};

// The token file decides signedIn and moves the phase between "signedout" and "ready"; a run
// that is going keeps its phase either way.
TEST_F(DesktopStatusBodyTest, TokenAndPhaseDecideTheSignedInState) {
  // Each row gives the token file's presence, the status before the call and the status expected
  // after. For example, with no token and "syncing", signedIn stays true; with no token and
  // "Syncing", the phase becomes "signedout", since the phase is matched with its case.
  const struct Row {
    bool token;
    bool signed_in_before;
    const char* phase_before;
    const char* message_before;
    bool signed_in;
    const char* phase;
    const char* message;
  } rows[] = {
      {true, false, "signedout", "Not connected", true, "ready", "Signed in"},
      {true, true, "error", "Disk full", true, "error", "Disk full"},
      {true, true, "syncing", "Synchronizing files", true, "syncing", "Synchronizing files"},
      {true, true, "ready", "Done", true, "ready", "Done"},
      {false, true, "syncing", "Synchronizing files", true, "syncing", "Synchronizing files"},
      {false, true, "ready", "Signed in", false, "signedout", "Not connected"},
      {false, true, "error", "Disk full", false, "signedout", "Not connected"},
      {false, true, "deleting", "Deleting", false, "signedout", "Not connected"},
      {false, true, "Syncing", "x", false, "signedout", "Not connected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.token ? "token, " : "no token, ") + row.phase_before);
    if (row.token) {
      // The rows care only whether the token file exists; any 64-character token will do.
      ASSERT_TRUE(write_device_token(std::string(64, 'f')).ok());
    } else {
      remove_device_token();
    }
    set_phase(row.signed_in_before, row.phase_before, row.message_before);
    // The body's reply is not used; its effect is read back from the shared status.
    desktop_status_body();
    const DesktopStatus status = status_snapshot();
    EXPECT_EQ(status.signedIn, row.signed_in);
    EXPECT_EQ(status.phase, row.phase);
    EXPECT_EQ(status.message, row.message);
  }
}

// The page asks every second, also after an uninstall removed the application folder.
TEST_F(DesktopStatusBodyTest, ReadingTheStatusCreatesNeitherTheAppFolderNorTheDatabase) {
  // A fresh temporary home has no application folder, and the status body must not make one, with
  // or without a token.
  ASSERT_FALSE(std::filesystem::exists(home_.app_folder()));
  desktop_status_body();
  EXPECT_FALSE(std::filesystem::exists(home_.app_folder()));
  ASSERT_TRUE(write_device_token(std::string(64, 'f')).ok());
  desktop_status_body();
  EXPECT_TRUE(status_snapshot().signedIn);
  EXPECT_FALSE(std::filesystem::exists(home_.app_folder() / kStateDbFileName));
}

TEST_F(DesktopStatusBodyTest, FolderAndStoredProfileAreCarriedIntoTheStatus) {
  // Preset values show which fields the body replaces: the e-mail only once a profile is stored,
  // and the share notice never.
  with_status_lock([](DesktopStatus& status) {
    status.email = "old@example.com";
    status.shareNotice = "Bob changed a.txt";
  });
  desktop_status_body();
  DesktopStatus status = status_snapshot();
  EXPECT_EQ(status.folder, home_.sync_folder().string());
  // The path is reported even though the folder does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(home_.sync_folder())) << "the folder is not made here";
  EXPECT_EQ(status.email, "old@example.com") << "no profile stored: the e-mail stays";

  ASSERT_TRUE(upsert_profile(UserBody{"Ann", "ann@example.com", "Pro"}).ok());
  desktop_status_body();
  status = status_snapshot();
  EXPECT_EQ(status.email, "ann@example.com");
  EXPECT_EQ(status.name, "Ann");
  EXPECT_EQ(status.plan, "Pro");
  EXPECT_EQ(status.shareNotice, "Bob changed a.txt");
}

TEST_F(DesktopStatusBodyTest, FolderNameThatIsNotUtf8IsShownWithReplacementCharacters) {
  // A home whose own name holds a byte that is not UTF-8.
  const std::filesystem::path odd_home = home_.root() / "h\xFFome";
  // HOME is pointed at a directory whose name holds the byte 0xFF, so the sync folder is derived
  // beneath it.
  std::filesystem::create_directories(odd_home);
  ::setenv("HOME", odd_home.c_str(), 1);
  desktop_status_body();
  const std::string folder = status_snapshot().folder;
  // Each invalid byte must appear as U+FFFD, whose UTF-8 form is EF BF BD, and the raw 0xFF must
  // be gone.
  EXPECT_NE(folder.find("h\xEF\xBF\xBDome"), std::string::npos) << folder;
  EXPECT_EQ(folder.find('\xFF'), std::string::npos);
}

}  // namespace
}  // namespace vesperon
