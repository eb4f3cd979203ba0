/*
 * Tests e-mail preparation, device naming, and the sign-in and sign-out commands against a local
 * test service. Table cases run each Row under SCOPED_TRACE. The AccountCommandsTest fixture
 * starts a testserver::Service in a temporary home and points VESPERON_SERVICE_ORIGIN at it. It
 * resets the shared status around each test and reads the service's request log to check what went
 * over the wire. Commands go through dispatch_command with a FakeApp that records sync requests
 * and held background jobs. Concurrent cases hold a service reply with an injected delay, act in
 * the meantime, then release the reply with "let-go".
 */
#include "app/account_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/prepared_email.h"
#include "app/uninstall_command.h"
#include "app/support/fake_app.h"
#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "platform/device_name.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"
#include "sync/support/wait_until.h"
#include "sync/folder_state.h"
#include "sync/run_flags.h"
#include "sync/sync_run.h"
#include "sync/state_db.h"
#include "testserver/digest.h"
#include "testserver/service.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::wait_until;

// The sentence for a sign-in whose e-mail prepares to nothing or fails to prepare, or whose
// password is empty, as the first four rows below expect.
constexpr const char* kRequired = "Email and password are required";
// The refusal when a stored profile's e-mail differs from the prepared typed one. The "differs
// only in case" row shows that the stored address is compared without lower-casing it.
constexpr const char* kOtherAccount = "This folder already belongs to another VESPERON account";

// --- E-mail and device name ----------------------------------------------------------------

TEST(PreparedEmailTest, BlanksGoAndLettersAreLowerCasedByTheFullMapping) {
  // prepared none means prepare_email refuses the input, as with invalid or cut UTF-8.
  const struct Row {
    const char* what;
    std::string input;
    std::optional<std::string> prepared;
  } rows[] = {
      {"ASCII blanks and capitals", "  Ann.Lee@Example.COM \t\n", "ann.lee@example.com"},
      {"ideographic space, no-break space, line separator",
       "\u3000ann@example.com\u00A0\u2028", "ann@example.com"},
      {"blanks inside stay", "a b@example.com", "a b@example.com"},
      {"final capital sigma becomes final small sigma", "ΟΔΥΣΣΕΥΣ@EXAMPLE.GR",
       "οδυσσευς@example.gr"},
      {"full mapping: dotted capital I gains a combining dot", "İLKER@X.TR", "i̇lker@x.tr"},
      {"non-ASCII letters", "ÅSA@DÖMÄN.SE", "åsa@dömän.se"},
      {"already prepared", "ann@example.com", "ann@example.com"},
      {"only blanks", " \u3000\u00A0\t", ""},
      {"empty", "", ""},
      {"not UTF-8", "ann\xFF@example.com", std::nullopt},
      {"a cut sequence at the end", "ann@example.com\xE2\x82", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(prepare_email(row.input), row.prepared);
  }
}

class DeviceNameTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary home, so the machine-info file or folder made below is
  // private to it.
  testing::TempHome home_;
};

// The pretty name wins when it says something, then the kernel's host name, then "Linux".
TEST_F(DeviceNameTest, PrettyNameThenHostNameThenLinux) {
  // The rows also show that the host name is trimmed, and that bytes that are not valid UTF-8 in
  // the pretty name become the replacement character.
  const struct Row {
    const char* what;
    std::optional<std::string> machine_info;  // none: no file
    std::optional<std::string> host;          // none: gethostname fails
    std::string name;
  } rows[] = {
      {"double-quoted pretty name", "PRETTY_HOSTNAME=\"Ann's Laptop\"\n", "box", "Ann's Laptop"},
      {"single-quoted, blanks trimmed", "PRETTY_HOSTNAME='  Büro PC  '\n", "box", "Büro PC"},
      {"bare value with an escaped blank", "PRETTY_HOSTNAME=Work\\ PC   \n", "box", "Work PC"},
      {"escapes inside double quotes", "PRETTY_HOSTNAME=\"A \\\"B\\\" \\\\ C\\d\"", "box",
       "A \"B\" \\ C\\d"},
      {"among other keys and comments, last one wins",
       "# PRETTY_HOSTNAME=Comment\nICON_NAME=computer-laptop\n  PRETTY_HOSTNAME = First\n"
       "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Second\"\nDEPLOYMENT=production\n",
       "box", "Second"},
      {"no-break spaces around the name", "PRETTY_HOSTNAME=\"\u00A0Studio\u3000\"", "box",
       "Studio"},
      {"bytes that are not UTF-8", "PRETTY_HOSTNAME=\"Caf\xE9\"\n", "box", "Caf\uFFFD"},
      {"only blanks: host name", "PRETTY_HOSTNAME=\"   \"\n", "  box1\n", "box1"},
      {"empty: host name", "PRETTY_HOSTNAME=\n", "box2", "box2"},
      {"commented out: host name", "#PRETTY_HOSTNAME=Old\n", "box3", "box3"},
      {"other keys only: host name", "ICON_NAME=computer\n", "box4", "box4"},
      {"no file: host name", std::nullopt, "box5", "box5"},
      {"host name of blanks: Linux", std::nullopt, " \t ", "Linux"},
      {"no host name: Linux", "PRETTY_HOSTNAME=''\n", std::nullopt, "Linux"},
  };
  const fs::path file = home_.root() / "machine-info";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The file is removed first so a row that has no file does not see the previous row's file;
    // removing a missing file is not an error.
    fs::remove(file);
    if (row.machine_info) std::ofstream(file, std::ios::binary) << *row.machine_info;
    DeviceNameSources sources;
    sources.machine_info = file;
    // The lambda captures the row by reference; it is only called inside this iteration's
    // device_name call.
    sources.host_name = [&row] { return row.host; };
    EXPECT_EQ(device_name(sources), row.name);
  }
}

// A folder at the machine-info path is treated like a missing file, so the host name is used.
TEST_F(DeviceNameTest, MachineInfoThatIsNotAFileCountsAsNone) {
  const fs::path folder = home_.root() / "machine-info";
  fs::create_directories(folder);
  DeviceNameSources sources;
  sources.machine_info = folder;
  sources.host_name = [] { return std::optional<std::string>("box"); };
  EXPECT_EQ(device_name(sources), "box");
}

// --- Sign-in and sign-out against the test service ------------------------------------------

class AccountCommandsTest : public ::testing::Test {
 protected:
  // The status is reset before the service starts, so each test begins from the default shared
  // status. The origin override lives in a ScopedEnv for the whole test.
  void SetUp() override {
    reset_status();
    service_ = std::make_unique<testserver::Service>(home_.root() / "service");
    auto started = service_->start();
    ASSERT_TRUE(started.ok()) << started.refusal().error;
    origin_.emplace("VESPERON_SERVICE_ORIGIN", service_->origin());
  }

  // The service is destroyed before the environment override is undone, the reverse of SetUp's
  // order.
  void TearDown() override {
    service_.reset();
    origin_.reset();
    reset_status();
  }

  fs::path token_file() const { return home_.app_folder() / "device.token"; }

  // The service's requests of one kind, in the order they came.
  std::vector<json> requests(const std::string& action) const {
    std::vector<json> found;
    for (const auto& entry : service_->request_log()) {
      // Entries are matched on their "action" field, with a missing field counting as empty. Each
      // match is copied by a dump and a parse.
      if (entry.value("action", "") == action) found.push_back(json::parse(entry.dump()));
    }
    return found;
  }

  // Header names are compared case-insensitively, as HTTP treats them. name is taken by value so
  // it can be lowered in place.
  static bool has_header(const json& entry, std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& header : entry["headers"]) {
      std::string seen = header.get<std::string>();
      std::transform(seen.begin(), seen.end(), seen.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (seen == name) return true;
    }
    return false;
  }

  json call(std::string_view command, std::string_view args) {
    auto reply = dispatch_command(command, args, app_);
    EXPECT_TRUE(reply.has_value()) << command;
    // With no reply the result is null. A reply that is not resolved still gets parsed after the
    // failed expectation, so its JSON stays visible.
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->resolved) << command << ": " << reply->json;
    return json::parse(reply->json);
  }

  static std::string sign_in_args(const std::string& email, const std::string& password) {
    // Builds the command's JSON argument from the two strings, with no preparation of either.
    return json{{"email", email}, {"password", password}}.dump();
  }

  // A status that a sign-in failure must leave exactly as it is.
  static void set_some_status() {
    // Sets values here so that comparing write_desktop_status output before and after shows
    // whether a failed call changed any field.
    with_status_lock([](DesktopStatus& status) {
      status.phase = "signedout";
      status.message = "Not connected";
      status.email = "earlier@example.com";
      status.errors = {"a.txt: Disk full"};
      status.notice = "Your files are already synchronized.";
    });
  }

  testing::TempHome home_;
  std::unique_ptr<testserver::Service> service_;
  std::optional<testing::ScopedEnv> origin_;
  testing::FakeApp app_;
};

// Every refusal of sign-in, and what each leaves: nothing written, the status as it was, no
// run asked for, and no login request where the refusal comes before it.
TEST_F(AccountCommandsTest, SignInFailuresLeaveEverythingAsItWas) {
  // The user object shared by the token rows; it is spliced into the login body right after the
  // token.
  const std::string user =
      R"("user":{"email":"user@example.com","name":"Test User","plan":"Pro"})";
  // Builds an injected login reply that differs from a good one only in its token.
  const auto reply_with_token = [&](const std::string& token) {
    return json{{"kind", "body"}, {"match", "login"},
                {"body", R"({"token":")" + token + R"(",)" + user + "}"}};
  };
  const struct Row {
    const char* what;
    std::string email;
    std::string password;
    // When fault is none, the service answers normally (a row with the password "wrong" is refused
    // by the service itself).
    std::optional<json> fault;
    std::optional<UserBody> profile;  // stored before the call
    // When origin is set, it overrides the service origin for that row only.
    std::optional<std::string> origin;
    std::string sentence;
    // logins is the number of login requests the service must log, 0 where the refusal comes
    // before any request. The token rows show a token must be exactly 64 bytes, with no blank, no
    // line end and no non-ASCII letter.
    std::size_t logins;
  } rows[] = {
      {"empty e-mail", "", "password", {}, {}, {}, kRequired, 0},
      {"e-mail of blanks only", " \u3000\u00A0", "password", {}, {}, {}, kRequired, 0},
      {"empty password", "user@example.com", "", {}, {}, {}, kRequired, 0},
      {"e-mail that is not UTF-8", "user\xFF@example.com", "password", {}, {}, {}, kRequired, 0},
      {"folder of another account", "user@example.com", "password", {},
       UserBody{"Ann", "ann@example.com", "Free"}, {}, kOtherAccount, 0},
      {"stored address differs only in case", "user@example.com", "password", {},
       UserBody{"Test User", "User@example.com", "Pro"}, {}, kOtherAccount, 0},
      {"wrong password: the service's sentence", "user@example.com", "wrong", {}, {}, {},
       "The e-mail address or the password is not correct", 1},
      {"error reply with a text", "user@example.com", "password",
       json{{"kind", "error"}, {"match", "login"}, {"status", 401}, {"error", "Account locked"}},
       {}, {}, "Account locked", 1},
      {"error reply that is not JSON", "user@example.com", "password",
       json{{"kind", "error"}, {"match", "login"}, {"status", 502}, {"body", "<html>"},
            {"contentType", "text/html"}},
       {}, {}, std::string(kNotConnected), 1},
      {"connection dropped", "user@example.com", "password",
       json{{"kind", "drop"}, {"match", "login"}}, {}, {}, std::string(kNotConnected), 1},
      {"service origin refused: nothing sent", "user@example.com", "password", {}, {},
       "ftp://127.0.0.1", std::string(kNotConnected), 0},
      {"success reply without user", "user@example.com", "password",
       json{{"kind", "body"}, {"match", "login"}, {"body", R"({"token":")" +
                                                              std::string(64, 'a') + "\"}"}},
       {}, {}, std::string(kNotConnected), 1},
      {"success reply that is not JSON", "user@example.com", "password",
       json{{"kind", "body"}, {"match", "login"}, {"body", "OK"}}, {}, {},
       std::string(kNotConnected), 1},
      // A token the program could never count as signed in is refused, not written.
      {"token of 63 bytes", "user@example.com", "password", reply_with_token(std::string(63, 'a')),
       {}, {}, std::string(kNotConnected), 1},
      {"token of 65 bytes", "user@example.com", "password", reply_with_token(std::string(65, 'a')),
       {}, {}, std::string(kNotConnected), 1},
      {"token with a blank", "user@example.com", "password",
       reply_with_token(std::string(32, 'a') + " " + std::string(31, 'a')), {}, {},
       std::string(kNotConnected), 1},
      {"token of 64 bytes with a non-ASCII letter", "user@example.com", "password",
       reply_with_token(std::string(62, 'a') + "é"), {}, {}, std::string(kNotConnected), 1},
      {"token with a line end", "user@example.com", "password",
       reply_with_token(std::string(64, 'a') + "\\n"), {}, {}, std::string(kNotConnected), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Faults, the request log and the status are reset for each row, so one row's leftovers cannot
    // change the next.
    service_->clear_faults();
    service_->clear_request_log();
    reset_status();
    set_some_status();
    if (row.profile) {
      ASSERT_TRUE(upsert_profile(*row.profile).ok());
    }
    if (row.fault) {
      ASSERT_TRUE(service_->inject(*row.fault).ok());
    }
    // Declared inside the loop so the origin override ends with the row.
    std::optional<testing::ScopedEnv> origin;
    if (row.origin) origin.emplace("VESPERON_SERVICE_ORIGIN", *row.origin);
    // These snapshots are taken after all set-up, so the comparison covers only what sign_in_body
    // does.
    const std::optional<Profile> profile_before = load_profile();
    const std::string status_before = write_desktop_status();

    // sign_in_body is called directly so its failure sentence can be read. next_call_order gives
    // the call a fresh order number, newer than any earlier sign-in or sign-out.
    auto signed_in = sign_in_body(row.email, row.password, [this] { app_.request_sync(false); },
                                  next_call_order());

    ASSERT_FALSE(signed_in.ok());
    EXPECT_EQ(signed_in.error(), row.sentence);
    EXPECT_EQ(requests("login").size(), row.logins);
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(load_profile(), profile_before);
    EXPECT_EQ(write_desktop_status(), status_before);
    EXPECT_TRUE(app_.sync_requests.empty());

    // sync.db is removed after each row, so a profile stored by one row does not bind the folder
    // for the next.
    fs::remove(home_.app_folder() / "sync.db");
  }
}

// The login request in its wire form; on success the token, the profile, the status and one
// sync run follow.
TEST_F(AccountCommandsTest, SignInSendsTheLoginAndSignsIn) {
  // The password is hashed with its blanks kept: the wire carries "sha256:" plus the hex SHA-256
  // of this exact string.
  const std::string password = "  pass word ";  // sent exactly as typed
  // Registers the account at the test service with this password.
  ASSERT_TRUE(
      service_->control("account", {{"email", "user@example.com"}, {"password", password}}).ok());
  // The stored profile matches once the typed address is prepared.
  ASSERT_TRUE(upsert_profile(UserBody{"Old Name", "user@example.com", "Free"}).ok());
  set_some_status();

  const json status = call("sign_in", sign_in_args("\u3000 User@EXAMPLE.com\u00A0", password));

  const std::vector<json> logins = requests("login");
  ASSERT_EQ(logins.size(), 1u);
  const json& login = logins[0];
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["path"], "/api/desktop.php");
  EXPECT_NE(login["contentType"].get<std::string>().find("application/json"), std::string::npos);
  // The login carries no token header, since no token exists yet.
  EXPECT_FALSE(has_header(login, std::string(kTokenHeader)));
  std::vector<std::string> keys;
  for (const auto& [key, value] : login["body"].items()) keys.push_back(key);
  // nlohmann::json objects iterate their keys in sorted order, so this checks which keys were
  // sent, not the order they were sent in.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "device", "email", "password"}));
  EXPECT_EQ(login["body"]["action"], "login");
  // With no argument, device_name uses its default sources, so it names the machine running the
  // test.
  EXPECT_EQ(login["body"]["device"], device_name());
  EXPECT_EQ(login["body"]["email"], "user@example.com");
  EXPECT_EQ(login["body"]["password"], "sha256:" + testserver::sha256_hex(password));

  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["phase"], "syncing");
  EXPECT_EQ(status["message"], "Synchronizing files");
  EXPECT_EQ(status["email"], "user@example.com");
  EXPECT_EQ(status["name"], "Test User");
  EXPECT_EQ(status["plan"], "Pro");
  EXPECT_EQ(status["errors"], json::array());
  EXPECT_EQ(status["notice"], "Your files are already synchronized.") << "stays";
  // Exactly one sync run is asked for, with false as its argument.
  EXPECT_EQ(app_.sync_requests, std::vector<bool>{false});

  // The stored name and plan are replaced by the service's, so "Old Name" and "Free" are gone.
  EXPECT_EQ(load_profile(), (Profile{"user@example.com", "Test User", "Pro"}));
  struct stat info {};
  ASSERT_EQ(::stat(token_file().c_str(), &info), 0);
  // The token file is readable and writable by its owner only and holds exactly the 64-byte token.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 64);
  EXPECT_TRUE(ping_server().ok()) << "the stored token is the one the service gave";
}

// A stored profile with an empty e-mail refuses no sign-in; the sign-in fills in the service's
// address.
TEST_F(AccountCommandsTest, ProfileWithoutEmailBindsNothing) {
  ASSERT_TRUE(upsert_profile(UserBody{"", "", ""}).ok());
  const json status = call("sign_in", sign_in_args("user@example.com", "password"));
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(load_profile()->email, "user@example.com");
}

// The profile is stored before the token: when it cannot be, the program stays signed out.
TEST_F(AccountCommandsTest, FailedProfileWriteLeavesNoToken) {
  // A sound database that may not be written: only a user without privileges is refused.
  if (testing::rerun_unprivileged()) return;
  ASSERT_TRUE(upsert_profile(UserBody{"", "", ""}).ok());
  // Making the database owner-read-only causes the profile write to fail after the login.
  fs::permissions(home_.app_folder() / "sync.db", fs::perms::owner_read);
  set_some_status();
  const std::string status_before = write_desktop_status();

  auto signed_in = sign_in_body(
      "user@example.com", "password", [this] { app_.request_sync(false); }, next_call_order());

  ASSERT_FALSE(signed_in.ok());
  EXPECT_FALSE(signed_in.error().empty());
  // The failure is the database's own sentence, not the connection sentence, even though the login
  // did go out.
  EXPECT_NE(signed_in.error(), kNotConnected);
  EXPECT_EQ(requests("login").size(), 1u);
  EXPECT_FALSE(fs::exists(token_file()));
  // Neither the file nor a readable token exists, so the program counts as signed out.
  EXPECT_FALSE(read_device_token().has_value());
  EXPECT_EQ(write_desktop_status(), status_before);
  EXPECT_TRUE(app_.sync_requests.empty());
}

// A damaged state is set aside and made anew rather than keeping every sign-in out; the
// window says so.
TEST_F(AccountCommandsTest, SignInOverADamagedStateRebuildsIt) {
  // 8192 bytes that are not a database, written where the sync state is kept.
  const std::string junk(8192, 'j');
  fs::create_directories(home_.app_folder());
  std::ofstream(home_.app_folder() / "sync.db", std::ios::binary) << junk;

  const json status = call("sign_in", sign_in_args("user@example.com", "password"));

  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(app_.sync_requests, std::vector<bool>{false});
  EXPECT_EQ(load_profile(), (Profile{"user@example.com", "Test User", "Pro"}));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(home_.app_folder())) {
    // rfind at position 0 is a starts-with test for the name of the kept copy.
    if (entry.path().filename().string().rfind("sync.db.damaged-", 0) == 0) {
      kept.push_back(entry.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0], std::ios::binary);
  // The kept copy holds the original bytes unchanged.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  // The notice names the kept copy's full path.
  EXPECT_EQ(status["notice"], "The sync state was damaged and has been rebuilt; the damaged copy "
                              "was kept as " +
                                  kept[0].string() + ".");
}

// The account the service vouched for keeps the folder; nothing else changes.
TEST_F(AccountCommandsTest, FailedTokenWriteKeepsTheStatusAndAsksForNoRun) {
  // A folder at the token's path makes the final rename fail after the temporary file has been
  // written.
  fs::create_directories(token_file());  // the rename onto it fails
  set_some_status();
  const std::string status_before = write_desktop_status();

  auto signed_in = sign_in_body(
      "user@example.com", "password", [this] { app_.request_sync(false); }, next_call_order());

  ASSERT_FALSE(signed_in.ok());
  // The sentence has the system's "(os error N)" form.
  EXPECT_NE(signed_in.error().find("os error"), std::string::npos) << signed_in.error();
  EXPECT_FALSE(read_device_token().has_value());
  EXPECT_EQ(write_desktop_status(), status_before);
  EXPECT_TRUE(app_.sync_requests.empty());
  // The profile from the service stays stored, so that account still owns the folder.
  EXPECT_EQ(load_profile(), (Profile{"user@example.com", "Test User", "Pro"}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_.app_folder())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // Only the token-path folder and the database remain; the temporary token file is gone.
  EXPECT_EQ(left, (std::vector<std::string>{"device.token", "sync.db"})) << "no temporary file";
}

TEST_F(AccountCommandsTest, SignInThenSignOutThroughTheDispatcher) {
  // Signs in first so a real token exists at the service for the logout to drop.
  call("sign_in", sign_in_args("user@example.com", "password"));
  const std::string token = read_device_token().value();
  // What a run would have filled in meanwhile.
  with_status_lock([](DesktopStatus& status) {
    status.phase = "ready";
    status.pending = 3;
    status.active = "a.txt";
    status.errors = {"b.txt: Disk full"};
    status.done = {"c.txt"};
    status.devices = {AccountDevice{"desktop", "Test PC", 1, true}};
    status.usedBytes = 10;
    status.quotaBytes = 100;
    status.maxUsers = 5;
    status.members = {GroupMember{}};
    status.folders = {GroupFolder{}};
    status.passwordNote = "note";
    status.notice = "notice";
    status.shareNotice = "Bob changed d.txt";
    status.progress = 42;
  });
  const json before = call("desktop_status", "{}");
  EXPECT_EQ(before["signedIn"], true);
  EXPECT_EQ(before["phase"], "ready");

  const json after = call("sign_out", "{}");

  EXPECT_EQ(after["signedIn"], false);
  EXPECT_EQ(after["phase"], "signedout");
  EXPECT_EQ(after["message"], "Not connected");
  // Counts, lists and per-run texts are reset. Account identity, folder, share notice and progress
  // are kept, as the loop after these shows.
  for (const char* key : {"pending", "usedBytes", "quotaBytes", "maxUsers"}) {
    EXPECT_EQ(after[key], 0) << key;
  }
  for (const char* key : {"active", "passwordNote", "notice"}) EXPECT_EQ(after[key], "") << key;
  for (const char* key : {"errors", "done", "devices", "members", "folders"}) {
    EXPECT_EQ(after[key], json::array()) << key;
  }
  for (const char* key : {"email", "name", "plan", "folder", "shareNotice", "progress"}) {
    EXPECT_EQ(after[key], before[key]) << key << " stays";
  }
  EXPECT_EQ(after["email"], "user@example.com");

  const std::vector<json> logouts = requests("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_TRUE(has_header(logouts[0], std::string(kTokenHeader)));
  EXPECT_EQ(logouts[0]["body"].dump(), R"({"action":"logout"})");
  // The logout reached the service and was answered with 200.
  EXPECT_EQ(logouts[0]["status"], 200);
  HttpClient client = api_client();
  // The old token no longer works at the service.
  EXPECT_FALSE(check_changes(client, token).ok()) << "the service dropped the token";
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(current_folder_mark(), "plain");

  const json refreshed = call("desktop_status", "{}");
  EXPECT_EQ(refreshed["signedIn"], false);
  EXPECT_EQ(refreshed["email"], "user@example.com") << "the profile outlives sign-out";

  // Without a token nothing is sent, and the answer is the same.
  service_->clear_request_log();
  // A second sign-out with no token sends no request and gives the same signed-out answer.
  const json again = call("sign_out", "{}");
  EXPECT_TRUE(service_->request_log().empty());
  EXPECT_EQ(again["phase"], "signedout");
  // The list still holds only the sign-in's run; neither sign-out added one.
  EXPECT_EQ(app_.sync_requests, std::vector<bool>{false}) << "sign-out asks for no run";
}

// The logout's outcome is ignored: the token goes and the status is reset whatever the service
// does.
TEST_F(AccountCommandsTest, SignOutIgnoresAFailedLogout) {
  // Both a dropped connection and an error status at logout leave the same local result.
  const struct Row {
    const char* what;
    json fault;
  } rows[] = {
      {"connection dropped", json{{"kind", "drop"}, {"match", "logout"}}},
      {"error reply", json{{"kind", "error"}, {"match", "logout"}, {"status", 500}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A 64-byte token written directly stands for a signed-in device without any login.
    ASSERT_TRUE(write_device_token(std::string(64, 'a')).ok());
    // Setting signedIn with phase "error" shows that the reset happens whatever the phase was.
    with_status_lock([](DesktopStatus& status) {
      status.signedIn = true;
      status.phase = "error";
    });
    ASSERT_TRUE(service_->inject(row.fault).ok());
    service_->clear_request_log();

    const json status = call("sign_out", "{}");

    EXPECT_EQ(requests("logout").size(), 1u);
    EXPECT_EQ(status["signedIn"], false);
    EXPECT_EQ(status["phase"], "signedout");
    EXPECT_FALSE(fs::exists(token_file()));
  }
}

// The sign-out is done before the service hears of it: a service that never answers cannot
// hold it. The logout, sent later, still carries the token that was forgotten.
TEST_F(AccountCommandsTest, SignOutIsDoneBeforeItsLogoutIsSent) {
  call("sign_in", sign_in_args("user@example.com", "password"));
  const std::string token = read_device_token().value();
  // hold_background keeps background jobs queued in app_.background instead of running them, so
  // the logout can be run by hand later.
  app_.hold_background = true;
  service_->clear_request_log();

  const json status = call("sign_out", "{}");

  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["phase"], "signedout");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_TRUE(requests("logout").empty()) << "the answer waited for the logout";
  ASSERT_EQ(app_.background.size(), 1u);

  // Runs the held logout job now; it sends the token that was in place before the sign-out.
  app_.background.front()();
  ASSERT_EQ(requests("logout").size(), 1u);
  HttpClient client = api_client();
  EXPECT_FALSE(check_changes(client, token).ok()) << "the service dropped the token";
}

// A sign-out never waits for the service, so it can come while a login is under way: it
// stands, as it did when sign-outs waited their turn behind the sign-in.
TEST_F(AccountCommandsTest, ASignOutDuringTheLoginStands) {
  // A 600000 ms delay holds the login reply until "let-go" releases it.
  ASSERT_TRUE(service_->inject(json{{"kind", "delay"}, {"match", "login"}, {"ms", 600000}}).ok());
  std::optional<CommandReply> reply;
  std::thread signing_in([&] {
    reply = dispatch_command("sign_in", sign_in_args("user@example.com", "password"), app_);
  });
  // Waits up to a minute for the login to reach the service before signing out.
  EXPECT_TRUE(wait_until([&] { return !requests("login").empty(); }, std::chrono::minutes(1)));
  EXPECT_EQ(call("sign_out", "{}")["signedIn"], false);
  ASSERT_TRUE(service_->control("let-go", json::object()).ok());
  signing_in.join();

  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->resolved) << reply->json;
  // The sign-in, released after the sign-out, answers signed out and keeps no token.
  EXPECT_EQ(json::parse(reply->json)["signedIn"], false);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(call("desktop_status", "{}")["signedIn"], false);
  EXPECT_EQ(requests("logout").size(), 1u) << "the new token was given back";
  EXPECT_TRUE(app_.sync_requests.empty());
}

// The lanes may run a sign-in and a sign-out in another order than they were asked (a sign-in
// waits behind a slow work-group save, a sign-out never waits): the one asked last stands.
TEST_F(AccountCommandsTest, TheSignInOrSignOutAskedLastStandsWhateverOrderTheyRun) {
  const std::string sign_in = sign_in_args("user@example.com", "password");
  {
    SCOPED_TRACE("a sign-out asked after the sign-in runs first");
    // Takes the sign-in's order number first, then lets a newer sign-out run. The sign-in that
    // runs afterwards carries the older number.
    const std::uint64_t sign_in_asked = next_call_order();
    EXPECT_EQ(call("sign_out", "{}")["signedIn"], false);
    service_->clear_request_log();
    auto reply = dispatch_command("sign_in", sign_in, app_, sign_in_asked);
    ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
    // The older sign-in still logs in, but then gives its token back and reports signed out.
    EXPECT_EQ(json::parse(reply->json)["signedIn"], false);
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(requests("login").size(), 1u);
    EXPECT_EQ(requests("logout").size(), 1u) << "the new token was given back";
    EXPECT_TRUE(app_.sync_requests.empty());
    EXPECT_EQ(call("desktop_status", "{}")["signedIn"], false);
  }
  {
    SCOPED_TRACE("a sign-out asked before the sign-in runs after it");
    // This number is older than the sign-in's, so a sign-out that runs later with it loses to the
    // sign-in.
    const std::uint64_t sign_out_asked = next_call_order();
    EXPECT_EQ(call("sign_in", sign_in)["signedIn"], true);
    const std::string token = read_device_token().value();
    service_->clear_request_log();
    auto reply = dispatch_command("sign_out", "{}", app_, sign_out_asked);
    ASSERT_TRUE(reply && reply->resolved) << reply->json;
    // The stale sign-out changes nothing: the token is kept and no logout is sent.
    EXPECT_EQ(json::parse(reply->json)["signedIn"], true);
    EXPECT_EQ(read_device_token(), token);
    EXPECT_TRUE(requests("logout").empty());
    EXPECT_EQ(call("desktop_status", "{}")["signedIn"], true);
  }
}

// A sign-in whose login was under way when an uninstall began writes nothing of what the
// uninstall removes, and gives the token it was issued back to the service.
TEST_F(AccountCommandsTest, SignInDuringAnUninstallWritesNothing) {
  ASSERT_TRUE(service_->inject(json{{"kind", "delay"}, {"match", "login"}, {"ms", 600000}}).ok());
  std::optional<CommandReply> reply;
  std::thread signing_in([&] {
    reply = dispatch_command("sign_in", sign_in_args("user@example.com", "password"), app_);
  });
  EXPECT_TRUE(wait_until([&] { return !requests("login").empty(); }, std::chrono::minutes(1)));
  // The uninstall flag is set while the login is held and cleared once the sign-in has finished,
  // so later tests do not see it.
  UNINSTALL_STARTED.store(true);
  ASSERT_TRUE(service_->control("let-go", json::object()).ok());
  signing_in.join();
  UNINSTALL_STARTED.store(false);

  ASSERT_TRUE(reply.has_value());
  // The reply is unresolved, and its JSON is the kUninstalling sentence as a string.
  EXPECT_FALSE(reply->resolved);
  EXPECT_EQ(json::parse(reply->json), std::string(kUninstalling));
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_FALSE(load_profile().has_value());
  const auto logouts = requests("logout");
  ASSERT_EQ(logouts.size(), 1u) << "the issued token stays live at the service";
  EXPECT_TRUE(has_header(logouts[0], "X-Vesperon-Token"));
}


// A run's tree listing that is on its way when the user signs out lands afterwards: nothing of
// the account comes back with it, nor a phase or notice of the run's, and a sign-in with a new
// token meanwhile does not get the old run's listing either. The run is the user's "Sync now",
// with another device listed at the service and a file that fills the space.
TEST_F(AccountCommandsTest, AListingLandingAfterASignOutBringsNothingBack) {
  const struct Row {
    const char* what;
    bool sign_in_again;
  } rows[] = {
      {"signed out", false},
      {"signed out and in again", true},
  };
  // Adds another device and a file at the service, so a listing that landed would bring devices,
  // space use and a pending file.
  ASSERT_TRUE(service_->control("device", {{"kind", "web"}, {"label", "Browser"}}).ok());
  ASSERT_TRUE(service_->control("file", {{"path", "Docs/a.txt"}, {"content", "hello"}}).ok());
  const std::string sign_in = sign_in_args("user@example.com", "password");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reset_status();
    QUIT_REQUESTED.store(false);
    ASSERT_EQ(call("sign_in", sign_in)["signedIn"], true);
    service_->clear_faults();
    service_->clear_request_log();
    // Holds the tree reply part of the way through its body for up to 600000 ms.
    ASSERT_TRUE(service_
                    ->inject(json{{"kind", "delay"}, {"match", "tree"}, {"ms", 600000},
                                  {"midBody", true}})
                    .ok());
    // Marks the run as the user's own "Sync now" before it starts.
    USER_SYNC_REQUESTED.store(true);
    // sync_once runs on its own thread because it blocks on the held listing; its result is
    // ignored.
    std::thread run([] { (void)sync_once(); });
    // The listing's snapshot is taken and half of it is out; the run waits for the rest.
    const bool held = wait_until(
        [&] {
          for (const json& entry : requests("tree")) {
            // A tree entry that has both "fault" and "status" marks the held reply whose body has
            // begun.
            if (entry.contains("fault") && entry.contains("status")) return true;
          }
          return false;
        },
        std::chrono::minutes(1));
    EXPECT_TRUE(held) << "the tree listing was never held";
    EXPECT_EQ(call("sign_out", "{}")["signedIn"], false);
    if (row.sign_in_again) {
      EXPECT_EQ(call("sign_in", sign_in)["signedIn"], true);
    }
    ASSERT_TRUE(service_->control("let-go", json::object()).ok());
    run.join();

    // What the tray reads, and what the page's next poll answers.
    const json raw = json::parse(write_desktop_status());
    const json polled = call("desktop_status", "{}");
    // The raw status JSON and the dispatcher's answer must both show the same reset state.
    for (const json& shown : {raw, polled}) {
      EXPECT_EQ(shown["signedIn"], row.sign_in_again) << shown;
      // After signing in again, the phase is the new sign-in's "syncing", not anything from the
      // old run.
      EXPECT_EQ(shown["phase"], row.sign_in_again ? "syncing" : "signedout") << shown;
      for (const char* key : {"devices", "members", "folders", "errors", "done"}) {
        EXPECT_EQ(shown[key], json::array()) << key;
      }
      for (const char* key : {"usedBytes", "quotaBytes", "maxUsers", "pending"}) {
        EXPECT_EQ(shown[key], 0) << key;
      }
      EXPECT_EQ(shown["notice"], "");
    }
    EXPECT_EQ(read_device_token().has_value(), row.sign_in_again);
  }
  // Faults are cleared at the end so nothing held is left for teardown.
  service_->clear_faults();
}

// A member added while the user signs out: the service's answer, with the group and the space,
// lands on a signed-out program and puts none of it back.
TEST_F(AccountCommandsTest, AMemberAddedAnsweredAfterASignOutBringsNothingBack) {
  reset_status();
  QUIT_REQUESTED.store(false);
  ASSERT_EQ(call("sign_in", sign_in_args("user@example.com", "password"))["signedIn"], true);
  service_->clear_faults();
  service_->clear_request_log();
  ASSERT_TRUE(service_
                  ->inject(json{{"kind", "delay"}, {"match", "group"}, {"ms", 600000},
                                {"midBody", true}})
                  .ok());
  json added;
  // save_member runs on its own thread because its group request is held by the service.
  std::thread add([&] {
    added = call("save_member",
                 R"({"id":"","name":"Ann","email":"ann@example.com","role":"member",)"
                 R"("accessMode":"files","folderIds":[],"password":"long enough 1"})");
  });
  const bool held = wait_until(
      [&] {
        for (const json& entry : requests("group")) {
          if (entry.contains("fault") && entry.contains("status")) return true;
        }
        return false;
      },
      std::chrono::minutes(1));
  EXPECT_TRUE(held) << "the member change was never held";
  EXPECT_EQ(call("sign_out", "{}")["signedIn"], false);
  ASSERT_TRUE(service_->control("let-go", json::object()).ok());
  add.join();

  // The member command's own answer must also show nothing of the group or the space.
  for (const json& shown :
       {json::parse(write_desktop_status()), call("desktop_status", "{}"), added}) {
    EXPECT_EQ(shown["signedIn"], false) << shown;
    for (const char* key : {"members", "folders"}) EXPECT_EQ(shown[key], json::array()) << key;
    for (const char* key : {"usedBytes", "quotaBytes", "maxUsers"}) {
      EXPECT_EQ(shown[key], 0) << key;
    }
    EXPECT_EQ(shown["passwordNote"], "");
  }
  service_->clear_faults();
}

}  // namespace
}  // namespace vesperon
