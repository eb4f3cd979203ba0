/*
 * Tests the folder and device-token helpers against a throwaway home built by testing::TempHome.
 * The areas covered are reading, writing and removing the device token, making the private
 * application folder, finding and migrating the sync folder, and resolving user-given paths so
 * they must stay inside the sync folder. Each FoldersTest gets a fresh home_, so tests share no
 * files, and the parameterised suites reuse it through inheritance. Results are checked through
 * ok() and error() values, and OS failures are compared against os_error_text so the wording is
 * the system message plus its code.
 */
#include "cloud/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a test can drop a file deep inside a tree that does
// not exist yet; content is written byte for byte.
void put_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Reads the whole file in binary so line breaks and odd bytes come back unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks st_mode down to the permission bits, including setuid, setgid and sticky, so comparisons
// against 0700 or 0600 ignore the file-type bits; a failing stat is reported and the zeroed mode
// is returned.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Two valid 64-character tokens: one of a single letter, one covering digits, both letter cases
// and punctuation the reader must accept.
const std::string kFoldersToken(64, 'a');
const std::string kOtherToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789-_.~+/";

class FoldersTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
};

// The expected text is the system message followed by " (os error N)" with the numeric code; the
// raw errno overload and the error_code overload give the same shape.
TEST(OsErrorTest, SystemMessageWithCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

// ---- device token ----

struct TokenCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  // The token read_device_token should return, or none when the file must be rejected.
  std::optional<std::string> token;
};

class TokenFileTest : public FoldersTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenFileTest, ReadsOnlyAValidToken) {
  const TokenCase& c = GetParam();
  // The file is written only when the case has content, so the Missing case checks an absent file
  // rather than an empty one.
  if (c.file) put_file(home_.app_folder() / "device.token", *c.file);
  EXPECT_EQ(read_device_token(), c.token);
}

// Rows cover trimming at both ends, length 64 against 63 and 65, and bytes outside the accepted
// alphabet; each row's name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFileTest,
    ::testing::Values(
        TokenCase{"LineBreakAfter", kFoldersToken + "\n", kFoldersToken},
        TokenCase{"BlanksBothEnds", " \t\r\n" + kOtherToken + "\r\n ", kOtherToken},
        // No-break space and ideographic space are Unicode white space too.
        TokenCase{"UnicodeWhiteSpace", "\xC2\xA0" + kFoldersToken + "\xE3\x80\x80", kFoldersToken},
        TokenCase{"Exact", kFoldersToken, kFoldersToken},
        TokenCase{"Short", std::string(63, 'a') + "\n", std::nullopt},
        TokenCase{"Long", std::string(65, 'a') + "\n", std::nullopt},
        TokenCase{"Empty", "", std::nullopt},
        TokenCase{"OnlyWhiteSpace", " \n\n", std::nullopt},
        TokenCase{"Missing", std::nullopt, std::nullopt},
        TokenCase{"InvalidUtf8", kFoldersToken + "\n\xFF", std::nullopt},
        // 64 bytes but 32 characters: passes the length, not the header-safe alphabet.
        TokenCase{"NonAsciiText", [] {
                    // Builds 32 copies of a two-byte character, 64 bytes in all.
                    std::string s;
                    for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
                    return s;
                  }(),
                  std::nullopt},
        TokenCase{"ControlByte", std::string(63, 'a') + "\x01", std::nullopt},
        TokenCase{"InnerBlank", std::string(32, 'a') + " " + std::string(31, 'a'), std::nullopt}),
    [](const ::testing::TestParamInfo<TokenCase>& row) { return std::string(row.param.name); });

// A look at the token (the page's status polls) must not bring back a folder an uninstall
// removed; writing the program's data makes it, owner-only.
TEST_F(FoldersTest, ReadingTheTokenCreatesNothingAndTheAppFolderIsMadePrivate) {
  // The fresh home must not hold the folder yet, or the later absence check would prove nothing.
  ASSERT_FALSE(fs::exists(home_.app_folder()));
  EXPECT_EQ(read_device_token(), std::nullopt);
  // Removing a token that was never written must also leave the folder absent.
  remove_device_token();
  EXPECT_FALSE(fs::exists(home_.app_folder()));
  // Only app_folder() creates the folder, and it must come out with mode 0700.
  ASSERT_TRUE(app_folder().ok());
  ASSERT_TRUE(fs::is_directory(home_.app_folder()));
  EXPECT_EQ(mode_of(home_.app_folder()), 0700u);
}

TEST_F(FoldersTest, TokenInAFolderTheAppFolderCannotBeMadeIsNone) {
  // A plain file sits where the data folder should be, so the app folder beneath it can never be
  // made; reading the token then gives none rather than failing.
  put_file(home_.data(), "a file where the data folder should be");
  EXPECT_EQ(read_device_token(), std::nullopt);
  EXPECT_FALSE(app_folder().ok());
}

TEST_F(FoldersTest, WriteTokenIsOwnerOnlyAndLeavesNoTemporaryFile) {
  // Writing twice checks that the second token replaces the first.
  ASSERT_TRUE(write_device_token(kFoldersToken).ok());
  ASSERT_TRUE(write_device_token(kOtherToken).ok());
  fs::path file = home_.app_folder() / "device.token";
  EXPECT_EQ(read_file(file), kOtherToken);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_device_token(), kOtherToken);
  // Exactly one entry proves no temporary file was left beside device.token after the replace.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home_.app_folder())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FoldersTest, RemoveTokenSignsOutAndIgnoresAMissingFile) {
  ASSERT_TRUE(write_device_token(kFoldersToken).ok());
  remove_device_token();
  EXPECT_EQ(read_device_token(), std::nullopt);
  remove_device_token();  // nothing there: no failure
  EXPECT_FALSE(fs::exists(home_.app_folder() / "device.token"));
}

// ---- application folder ----

TEST_F(FoldersTest, AppFolderFollowsXdgDataHome) {
  // With the fixture's XDG_DATA_HOME, the app folder is the one TempHome predicts.
  auto folder = app_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, home_.app_folder());
}

TEST_F(FoldersTest, AppFolderTightensALooseExistingFolder) {
  fs::create_directories(home_.app_folder());
  // The existing folder is widened to 0755 first, so the test shows app_folder() narrows a loose
  // folder back, not only that it creates new folders private.
  ASSERT_EQ(::chmod(home_.app_folder().c_str(), 0755), 0);
  ASSERT_TRUE(app_folder().ok());
  EXPECT_EQ(mode_of(home_.app_folder()), 0700u);
}

TEST_F(FoldersTest, RelativeOrEmptyXdgDataHomeIsIgnored) {
  // Both values fall back to HOME/.local/share, so neither a relative path nor an empty string is
  // taken as the data folder.
  for (const char* value : {"relative/data", ""}) {
    ::setenv("XDG_DATA_HOME", value, 1);
    auto folder = app_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, home_.home() / ".local" / "share" / "VESPERON") << "XDG_DATA_HOME=" << value;
  }
}

TEST_F(FoldersTest, RelativeHomeFallsBackToThePasswordDatabase) {
  ::setenv("HOME", "relative/home", 1);
  // The password database may yield no home, so only a found one is checked; either way a relative
  // HOME must not come back.
  auto home = home_folder();
  if (home) {
    EXPECT_TRUE(home->is_absolute()) << *home;
  }
}

TEST_F(FoldersTest, AFileAtTheAppFolderIsAnOsError) {
  // A regular file at the folder's path makes creation fail with EEXIST, and the error text is the
  // OS message for that code.
  put_file(home_.app_folder(), "x");
  auto folder = app_folder();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), os_error_text(EEXIST));
}

// ---- sync folder and its older name ----

struct MigrationCase {
  const char* name;
  bool old_folder;       // "My VESPERON Files" as a folder (false: as a file)
  bool target_folder;    // "Vesperon" already there
  // Whether the old folder should end up moved to the new name.
  bool expect_renamed;
};

class MigrationTest : public FoldersTest, public ::testing::WithParamInterface<MigrationCase> {};

// The old folder moves only when it is a real folder and nothing is at the new name; otherwise
// both stay as they are and the new path is still returned.
TEST_P(MigrationTest, OlderFolderMovesOnlyIntoAnEmptyPlace) {
  const MigrationCase& c = GetParam();
  fs::path older = home_.home() / "My VESPERON Files";
  if (c.old_folder) {
    put_file(older / "old.txt", "old");
  } else {
    put_file(older, "a file, not a folder");
  }
  // Putting a file inside creates the target folder and makes it non-empty.
  if (c.target_folder) put_file(home_.sync_folder() / "new.txt", "new");

  auto path = sync_folder_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, home_.sync_folder());
  if (c.expect_renamed) {
    EXPECT_FALSE(fs::exists(older));
    EXPECT_EQ(read_file(home_.sync_folder() / "old.txt"), "old");
  } else {
    EXPECT_TRUE(fs::exists(older));
    // In the no-move cases the target exists only if the row made it, which shows the lookup
    // itself created nothing.
    EXPECT_EQ(fs::exists(home_.sync_folder()), c.target_folder);
    EXPECT_FALSE(fs::exists(home_.sync_folder() / "old.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationTest,
    ::testing::Values(MigrationCase{"OnlyOldFolder", true, false, true},
                      MigrationCase{"BothExist", true, true, false},
                      MigrationCase{"OldIsAFile", false, false, false}),
    [](const ::testing::TestParamInfo<MigrationCase>& row) { return std::string(row.param.name); });

// sync_folder_path only computes the path; ensure_sync_folder creates the folder and accepts one
// that already exists.
TEST_F(FoldersTest, SyncFolderPathDoesNotCreateButEnsureDoes) {
  ASSERT_TRUE(sync_folder_path().ok());
  EXPECT_FALSE(fs::exists(home_.sync_folder()));
  auto made = ensure_sync_folder();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(fs::is_directory(home_.sync_folder()));
  EXPECT_TRUE(ensure_sync_folder().ok());  // existing folder is fine
}

TEST_F(FoldersTest, AFileAtTheSyncFolderFailsEnsureWithTheOsError) {
  // With a file at the sync path the path still resolves, but creating the folder fails with
  // EEXIST.
  put_file(home_.sync_folder(), "not a folder");
  auto path = sync_folder_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, home_.sync_folder());
  auto made = ensure_sync_folder();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), os_error_text(EEXIST));
}

TEST_F(FoldersTest, SyncFolderStringReplacesInvalidUtf8) {
  // The home name holds a byte that is not valid UTF-8: the returned text must carry replacement
  // bytes instead, while the real folder is made under the raw name, so sync_folder_string also
  // creates the folder.
  fs::path odd_home = home_.root() / "h\xFFme";
  fs::create_directories(odd_home);
  ::setenv("HOME", odd_home.c_str(), 1);
  auto text = sync_folder_string();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, (home_.root() / "h\xEF\xBF\xBDme" / "Vesperon").native());
  EXPECT_TRUE(fs::is_directory(odd_home / "Vesperon"));
}

// ---- resolving paths inside the sync folder ----

class ResolveTest : public FoldersTest {
 protected:
  // Builds a sync folder with a real file, a sibling Vesperon2 whose name shares the prefix, a
  // file beside them, and three symlinks: one leading out, one staying in, and one pointing at
  // nothing.
  void SetUp() override {
    put_file(home_.sync_folder() / "docs" / "a.txt", "a");
    put_file(home_.home() / "Vesperon2" / "b.txt", "b");
    put_file(home_.home() / "outside.txt", "o");
    fs::create_symlink(home_.home() / "outside.txt", home_.sync_folder() / "link-out");
    fs::create_symlink(home_.sync_folder() / "docs" / "a.txt", home_.sync_folder() / "link-in");
    fs::create_symlink(home_.home() / "gone.txt", home_.sync_folder() / "dangling");
  }
  // Absolute text under the home, as a user would pass it.
  std::string in_home(const std::string& rel) { return (home_.home() / rel).native(); }
};

TEST_F(ResolveTest, PathsInsideResolveToTheirCanonicalForm) {
  // Expected paths are canonical, since results come back with symlinks and dot segments gone, as
  // the link-in and docs/../docs rows show.
  fs::path folder = fs::canonical(home_.sync_folder());
  struct Row {
    std::string given;
    fs::path expected;
  } rows[] = {
      {in_home("Vesperon"), folder},
      {in_home("Vesperon/docs/a.txt"), folder / "docs" / "a.txt"},
      {in_home("Vesperon/docs/../docs/a.txt"), folder / "docs" / "a.txt"},
      {in_home("Vesperon/link-in"), folder / "docs" / "a.txt"},
  };
  for (const Row& row : rows) {
    auto resolved = resolve_in_sync_folder(row.given);
    ASSERT_TRUE(resolved.ok()) << row.given << ": " << resolved.error();
    EXPECT_EQ(*resolved, row.expected) << row.given;
  }
}

// The Vesperon2 rows show the inside check compares whole path parts, not a string prefix.
TEST_F(ResolveTest, PathsOutsideOrMissingAreRefused) {
  struct Row {
    std::string given;
    std::string error;
  } rows[] = {
      {in_home("Vesperon2/b.txt"), "That file is outside the Vesperon folder."},
      {in_home("Vesperon2"), "That file is outside the Vesperon folder."},
      {in_home("Vesperon/link-out"), "That file is outside the Vesperon folder."},
      {in_home("Vesperon/.."), "That file is outside the Vesperon folder."},
      {in_home("Vesperon/docs/missing.txt"), "This file is not on this computer yet."},
      {"", "This file is not on this computer yet."},
      // Missing comes first: a missing item outside is "not on this computer" too.
      {in_home("Vesperon2/missing.txt"), "This file is not on this computer yet."},
      {"/nonexistent-vesperon-test/a.txt", "This file is not on this computer yet."},
      {in_home("Vesperon/dangling"), "This file is not on this computer yet."},
      // The system would see only the part before the NUL, an existing file.
      {in_home("Vesperon/docs/a.txt") + std::string(1, '\0') + "/x",
       "This file is not on this computer yet."},
  };
  for (const Row& row : rows) {
    auto resolved = resolve_in_sync_folder(row.given);
    ASSERT_FALSE(resolved.ok()) << row.given;
    EXPECT_EQ(resolved.error(), row.error) << row.given;
  }
}

// A relative text is taken from the working folder, never from the sync folder.
TEST_F(ResolveTest, RelativePathsCountFromTheWorkingFolder) {
  // The working folder is restored right after each call, before any assertion can leave the loop.
  const fs::path before = fs::current_path();
  fs::path folder = fs::canonical(home_.sync_folder());
  struct Row {
    fs::path working;
    std::string given;
    std::optional<fs::path> expected;  // none: refused as outside
  } rows[] = {
      {home_.home(), "Vesperon/docs/a.txt", folder / "docs" / "a.txt"},
      {home_.sync_folder(), "docs/a.txt", folder / "docs" / "a.txt"},
      {home_.sync_folder(), ".", folder},
      {home_.sync_folder() / "docs", "../../outside.txt", std::nullopt},
      {home_.home(), "Vesperon2/b.txt", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.working.string() + " + " + row.given);
    // Relative text is joined to this working folder, so the same docs/a.txt would name nothing
    // from elsewhere.
    fs::current_path(row.working);
    auto resolved = resolve_in_sync_folder(row.given);
    fs::current_path(before);
    if (row.expected) {
      ASSERT_TRUE(resolved.ok()) << resolved.error();
      EXPECT_EQ(*resolved, *row.expected);
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error(), "That file is outside the Vesperon folder.");
    }
  }
  // From anywhere else the same relative text names nothing.
  fs::current_path(home_.root());
  // From the temporary root docs/a.txt does not exist, so the missing check answers before the
  // outside check.
  auto elsewhere = resolve_in_sync_folder("docs/a.txt");
  fs::current_path(before);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), "This file is not on this computer yet.");
}

}  // namespace
}  // namespace vesperon
