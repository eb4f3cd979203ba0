/*
 * Checks the update commands from two sides. The pure rules are called directly: version parsing,
 * choosing a platform's release fields, writing the status JSON, the site-origin test and the
 * installer file-name rule. Whole commands go through dispatch_command to a FakeApp while a
 * ServiceHome runs the test service. The fixture publishes files on that service, injects faults
 * into its replies and reads its request log, then checks the reply, the launcher calls recorded
 * on app_.desktop and what the download folder holds. Faults are cleared after each table row so
 * rows stay independent.
 */
#include "app/update_commands.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/support/fake_app.h"
#include "app/support/service_home.h"
#include "cloud/api.h"
#include "support/rerun_in_child.h"
#include "support/scoped_env.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// --- Pure rules --------------------------------------------------------------------------

TEST(ParseVersionTest, ReadsTheFirstThreeNumbers) {
  // Each dot-separated part reads only the digits at its start. So "v1" and " 1" give a major of
  // 0, "0-rc1" gives 0, a missing part reads 0, a fourth part is ignored, and an empty part as in
  // "..7" counts as 0.
  const struct Row {
    const char* text;
    VersionTriple expected;
  } rows[] = {
      {"0.1.21", {0, 1, 21}},       {"0.2", {0, 2, 0}},
      {"0.1.21.9", {0, 1, 21}},     {"1.0.0-rc1", {1, 0, 0}},
      {"v1.2.3", {0, 2, 3}},        {" 1.2.3", {0, 2, 3}},
      {"", {0, 0, 0}},              {"..7", {0, 0, 7}},
      {"18446744073709551615.1", {18446744073709551615ull, 1, 0}},
      {"18446744073709551616.1", {0, 1, 0}},
  };
  // The last two rows bound a part: 18446744073709551615 is the largest unsigned 64-bit value and
  // is kept. One more reads as 0 for that part, while the minor 1 after it still parses.
  for (const Row& row : rows) EXPECT_EQ(parse_version(row.text), row.expected) << row.text;
}

TEST(UpdateStatusTest, ListedVersionAgainstOursDecidesAvailabilityAndMessage) {
  const struct Row {
    const char* version;
    const char* url;
    bool available;
    const char* message;
  } rows[] = {
      {"0.1.21", "https://x/VESPERON-0.1.21.exe", false,
       "No updates available. Version 0.1.21 is the newest."},
      {"0.1.9", "", false, "No updates available. Version 0.1.21 is the newest."},
      {"0.1.21.9", "", false, "No updates available. Version 0.1.21 is the newest."},
      {"0.2", "https://x/d", true, "A newer version is ready. The new version is 0.2."},
      {"0.1.22", "", true,
       "A newer version is listed. The new version is 0.1.22. The download is not published yet."},
      {"0.1.22", " \t", true,
       "A newer version is listed. The new version is 0.1.22. The download is not published yet."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    ReleaseBody release;
    release.version = row.version;
    release.url = row.url;
    // Only a newer version makes available true, and then the url decides the message. A url with
    // anything but spaces and tabs gives "ready"; an empty or blank one gives "listed ... not
    // published yet". When nothing is newer the message names our version and the url plays no
    // part, as row one shows.
    const UpdateStatus status = update_status_of(release, ReleasePlatform::linux_desktop);
    EXPECT_EQ(status.current, "0.1.21");
    EXPECT_EQ(status.latest, row.version);
    EXPECT_EQ(status.available, row.available);
    EXPECT_EQ(status.message, row.message);
  }
}

// Each system reads its own fields; Windows falls back to the plain ones where its own are
// blank, but never for the address.
TEST(UpdateStatusTest, EachPlatformTakesItsOwnFields) {
  // Field order as the checks below show: plain version, title, notes and url, then the Windows
  // version, title, notes and url.
  ReleaseBody release{"0.3.0", "Linux title", {"linux note"}, "https://x/linux",
                      "0.4.0", "Windows title", {"windows note"}, "https://x/windows"};
  const UpdateStatus on_linux = update_status_of(release, ReleasePlatform::linux_desktop);
  EXPECT_EQ(on_linux.latest, "0.3.0");
  EXPECT_EQ(on_linux.title, "Linux title");
  EXPECT_EQ(on_linux.notes, std::vector<std::string>{"linux note"});
  EXPECT_EQ(on_linux.url, "https://x/linux");
  // Pins the build's own platform to Linux, the platform whose installer rule below accepts only
  // .deb files.
  EXPECT_EQ(kThisPlatform, ReleasePlatform::linux_desktop);

  const UpdateStatus on_windows = update_status_of(release, ReleasePlatform::windows_desktop);
  EXPECT_EQ(on_windows.latest, "0.4.0");
  EXPECT_EQ(on_windows.title, "Windows title");
  EXPECT_EQ(on_windows.notes, std::vector<std::string>{"windows note"});
  EXPECT_EQ(on_windows.url, "https://x/windows");

  // The Windows version holds only whitespace, including a non-ASCII space, and counts as missing,
  // so version and title fall back to the plain ones. A notes list holding one empty string is not
  // blank and is kept.
  ReleaseBody blank_windows{"0.3.0", "Linux title", {"linux note"}, "https://x/linux",
                            " \u3000", "", {""}, ""};
  const UpdateStatus fallback = update_status_of(blank_windows, ReleasePlatform::windows_desktop);
  EXPECT_EQ(fallback.latest, "0.3.0");
  EXPECT_EQ(fallback.title, "Linux title");
  EXPECT_EQ(fallback.notes, std::vector<std::string>{""}) << "one empty note is a list";
  EXPECT_EQ(fallback.url, "") << "the plain url is never a Windows download";

  // Linux never looks at the Windows fields, even when its own are empty.
  ReleaseBody windows_only{"0.1.0", "", {}, "", "0.9.0", "W", {"w"}, "https://x/w"};
  // The plain version 0.1.0 is older than 0.1.21, so nothing is available even though the Windows
  // side lists 0.9.0 with a url.
  const UpdateStatus linux_only = update_status_of(windows_only, ReleasePlatform::linux_desktop);
  EXPECT_EQ(linux_only.latest, "0.1.0");
  EXPECT_FALSE(linux_only.available);
  EXPECT_EQ(linux_only.url, "");
}

TEST(UpdateStatusTest, WrittenWithTheKeysInThePagesOrder) {
  // UpdateStatus fields in order: current, latest, title, notes, url, available, message. The
  // expected text keeps that key order and escapes the quotes in the title.
  UpdateStatus status{"0.1.21", "0.2.0", "T \"q\"", {"a", "b"}, "https://x/u", true, "m"};
  EXPECT_EQ(write_update_status(status),
            R"({"current":"0.1.21","latest":"0.2.0","title":"T \"q\"","notes":["a","b"],)"
            R"("url":"https://x/u","available":true,"message":"m"})");
}

// on_site demands the exact origin text followed by a slash. The rows refuse the bare origin,
// plain http, the host in other case, a longer host starting with the same text, user info before
// an @, and an explicit :443 even though it is the https default.
TEST(OpenUpdateRulesTest, OnlyTheSiteItselfPasses) {
  const std::string origin = "https://vesperon.example";
  const struct Row {
    const char* address;
    bool passes;
  } rows[] = {
      {"https://vesperon.example/VESPERON-1.exe", true},
      {"https://vesperon.example/", true},
      {"https://vesperon.example", false},
      {"http://vesperon.example/VESPERON-1.exe", false},
      {"https://VESPERON.example/VESPERON-1.exe", false},
      {"https://vesperon.example.evil/VESPERON-1.exe", false},
      {"https://vesperon.example@evil/VESPERON-1.exe", false},
      {"https://vesperon.example:443/VESPERON-1.exe", false},
  };
  for (const Row& row : rows) EXPECT_EQ(on_site(row.address, origin), row.passes) << row.address;
}

TEST(OpenUpdateRulesTest, InstallerNamesFollowTheNameRule) {
  // The limit counts bytes of the file name. "VESPERON-" is 9 bytes and ".deb" 4, so 66 letters
  // give 79 bytes and pass, while 67 give 80 and are refused.
  const std::string long_name = "VESPERON-" + std::string(67, 'a') + ".deb";  // 80 bytes
  const std::string longest = "VESPERON-" + std::string(66, 'a') + ".deb";    // 79 bytes
  const struct Row {
    std::string address;
    // nullopt means the address is not an installer to download here.
    std::optional<std::string> name;
  } rows[] = {
      // On Linux the installer is the Debian package, under the site's name or its own.
      {"https://s/d/VESPERON-0.2.0_amd64.deb", "VESPERON-0.2.0_amd64.deb"},
      {"https://s/d/vesperon-desktop_0.2.0_amd64.deb?x=1", "vesperon-desktop_0.2.0_amd64.deb"},
      {"https://s/d/VESPERON-0.2.0.deb?v=2&x=/y", std::nullopt},  // a "/" in the query
      {"https://s/d/VESPERON-0.2.0.deb?v=2", "VESPERON-0.2.0.deb"},
      {"https://s/d/VESPERON-0.2.0.deb#top", std::nullopt},
      {"https://s/d/vesperon-0.2.0.deb", std::nullopt},
      {"https://s/d/VESPERON-0.2.0.DEB", std::nullopt},
      {"https://s/d/VESPERON-0%2E2.deb", std::nullopt},
      {"https://s/d/VESPERON-0 2.deb", std::nullopt},
      {"https://s/d/VESPERON-.deb", "VESPERON-.deb"},
      {"https://s/d/VESPERON.deb", std::nullopt},
      {"https://s/d/" + longest, longest},
      {"https://s/d/" + long_name, std::nullopt},
      {"https://s/d/vesperon-desktop-0.2.0.deb", std::nullopt},
      {"https://s/d/vesperon-desktop_0.2.0.deb.html", std::nullopt},
      {"https://s/d/other_0.2.0_amd64.deb", std::nullopt},
      // Installers of other systems are no use here: not downloaded.
      {"https://s/d/VESPERON-0.2.0.exe", std::nullopt},
      {"https://s/d/VESPERON-0.2.0_x64.dmg", std::nullopt},
      {"https://s/d/vesperon-desktop_0.2.0_amd64.exe", std::nullopt},
      {"https://s/d/VESPERON-0.2.0.tar.gz", std::nullopt},
      {"https://s/terms.html", std::nullopt},
  };
  // The name is the last path part with any query cut off, but a query holding "/" or any fragment
  // refuses the address. The name must start with "VESPERON-" or "vesperon-desktop_" in exactly
  // that case and end in lower-case ".deb". Percent escapes and spaces are refused, yet
  // "VESPERON-.deb" passes with nothing between prefix and suffix.
  for (const Row& row : rows) EXPECT_EQ(installer_name(row.address), row.name) << row.address;
}

// --- Against the test service ----------------------------------------------------------

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // The default download folder when no XDG setting points elsewhere. It is not created here, so
  // tests that need it make it first.
  fs::path downloads() { return env_.home().home() / "Downloads"; }

  // Always sends both keys as the page would; TheAddressAloneIsTaken sends the url alone to cover
  // a missing "browser".
  std::optional<CommandReply> open_update(const std::string& address, bool browser = false) {
    return dispatch_command("open_update", json{{"url", address}, {"browser", browser}}.dump(),
                            app_);
  }

  // Publishes a file on the site and returns its address.
  std::string publish(const std::string& name, const std::string& content) {
    // The control call makes the file and replies with its address under "url". On failure the
    // test is marked failed and an empty address is returned, so the caller still runs.
    auto made = env_.service().control("installer", {{"name", name}, {"content", content}});
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value()["url"].get<std::string>() : std::string();
  }

  // An ASSERT in a void helper only leaves the helper, so a failed injection marks the test failed
  // while the caller carries on.
  void inject(const json& fault) { ASSERT_TRUE(env_.service().inject(fault).ok()); }

  std::vector<std::string> download_folder_names() {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload makes a missing folder give an empty list instead of throwing, so
    // "nothing left" and "folder never made" read the same.
    for (const auto& entry : fs::directory_iterator(downloads(), error)) {
      names.push_back(entry.path().filename().string());
    }
    // Sorted so expected lists have a fixed order. "VESPERON-0.2.0 (2).deb" sorts before
    // "VESPERON-0.2.0.deb" because a space comes before a dot.
    std::sort(names.begin(), names.end());
    return names;
  }

  // env_ holds the test service and the home folder. app_ records launcher calls in desktop.calls
  // and fails them when desktop.failure is set.
  testing::ServiceHome env_;
  testing::FakeApp app_;
};

TEST_F(UpdateCommandsTest, CheckAsksTheUpdateEndpointWithoutCacheOrToken) {
  // Signed in on purpose: the missing token header below then shows the check leaves the token
  // out, rather than having none to send.
  env_.sign_in();
  // The Windows fields get values that must not reach the Linux status read back below.
  ASSERT_TRUE(env_.service()
                  .control("release", {{"version", "0.2.0"},
                                       {"title", "New"},
                                       {"notes", {"one", "two"}},
                                       {"url", env_.service().origin() + "/downloads/x"},
                                       {"windowsVersion", "9.9.9"},
                                       {"windowsUrl", "https://w"}})
                  .ok());
  auto reply = dispatch_command("check_update", "", app_);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  const json status = json::parse(reply->json);
  EXPECT_EQ(status["latest"], "0.2.0");
  EXPECT_EQ(status["title"], "New");
  EXPECT_EQ(status["notes"], json({"one", "two"}));
  EXPECT_EQ(status["url"], env_.service().origin() + "/downloads/x");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["message"], "A newer version is ready. The new version is 0.2.0.");

  const auto checks = env_.requests("update");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["method"], "GET");
  EXPECT_EQ(checks[0]["path"], "/api/desktop-update.php");
  ASSERT_EQ(checks[0]["query"].size(), 1u);
  EXPECT_EQ(checks[0]["query"][0][0], "t");
  const std::string t = checks[0]["query"][0][1];
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  const std::vector<std::string> headers = checks[0]["headers"];
  const auto sent = [&](const std::string& name) {
    return std::find(headers.begin(), headers.end(), name) != headers.end();
  };
  EXPECT_TRUE(sent("Cache-Control"));
  EXPECT_TRUE(sent("Pragma"));
  EXPECT_FALSE(sent("X-Vesperon-Token")) << "the check carries no token";
}

// Every row must end in the same unresolved reply with one sentence. The rows cover HTTP errors, a
// redirect that is not followed, a dropped connection, and bodies refused because notes is null,
// version is missing, or the body is a JSON string rather than an object.
TEST_F(UpdateCommandsTest, CheckFailuresAreNotConnected) {
  const struct Row {
    const char* name;
    json fault;    // null: none
    json release;  // null: the service's default
  } rows[] = {
      {"server error", json{{"kind", "error"}, {"match", "update"}, {"status", 500}}, nullptr},
      {"error reply with a sentence",
       json{{"kind", "error"}, {"match", "update"}, {"status", 404}, {"error", "Gone"}}, nullptr},
      {"redirect", json{{"kind", "error"}, {"match", "update"}, {"status", 302},
                        {"location", "https://elsewhere.example/u"}},
       nullptr},
      {"dropped", json{{"kind", "drop"}, {"match", "update"}}, nullptr},
      {"notes null", nullptr, json{{"raw", R"({"version":"1.0.0","notes":null})"}}},
      {"no version", nullptr, json{{"raw", R"({"title":"x"})"}}},
      {"not an object", nullptr, json{{"raw", R"("1.0.0")"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.fault.is_null()) inject(row.fault);
    if (!row.release.is_null()) {
      ASSERT_TRUE(env_.service().control("release", row.release).ok());
    }
    auto reply = dispatch_command("check_update", "", app_);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->resolved);
    EXPECT_EQ(json::parse(reply->json), "Not connected. Wait some minutes.");
    // Releases set by the last rows are not reset, but each such row sets its own before checking,
    // and the earlier rows use the service's default.
    env_.service().clear_faults();
  }
  // Further keys of the service's own read normally.
  ASSERT_TRUE(env_.service()
                  .control("release", {{"raw", R"({"version":"0.1.21","extra":{"a":[1]}})"}})
                  .ok());
  // Unknown keys, even nested ones, do not fail the read. Version 0.1.21 is our own, so this
  // resolves as "no update", not as a failure.
  auto reply = dispatch_command("check_update", "", app_);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
}

TEST_F(UpdateCommandsTest, AnInstallerIsSavedToTheDownloadFolderAndShownNeverRun) {
  // Downloads go where user-dirs.dirs says.
  const fs::path config = env_.home().home() / ".config" / "user-dirs.dirs";
  fs::create_directories(config.parent_path());
  // $HOME in the file expands to the test home, so the installer lands in <home>/Fetched rather
  // than ~/Downloads.
  std::ofstream(config) << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path folder = env_.home().home() / "Fetched";
  fs::create_directories(folder);
  // Were it ever run, it would leave a marker.
  const fs::path marker = env_.home().root() / "ran";
  const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  const std::string address = publish("VESPERON-0.2.0.deb", script);

  // The leading spaces and trailing space and newline are trimmed. The query ?from=page goes on
  // the request but not into the saved name.
  auto reply = open_update("  " + address + "?from=page \n");
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  // A resolved reply carries JSON null as its body.
  EXPECT_EQ(reply->json, "null");

  const fs::path saved = folder / "VESPERON-0.2.0.deb";
  // The only launcher call is "show" of the saved file: the installer is revealed, never opened or
  // run.
  ASSERT_EQ(app_.desktop.calls,
            (std::vector<testing::RecordingLauncher::Call>{{"show", saved.string()}}));
  std::ifstream in(saved, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), script);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only, and never executable";
  EXPECT_FALSE(fs::exists(marker));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"VESPERON-0.2.0.deb"}) << "no part file left";

  // The installer fetch carries no token header either, and its query arrives as one name/value
  // pair.
  const auto fetched = env_.requests("installer");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["query"].dump(), R"([["from","page"]])");
  std::vector<std::string> headers = fetched[0]["headers"];
  EXPECT_EQ(std::find(headers.begin(), headers.end(), "X-Vesperon-Token"), headers.end());
}

// The user's file of the same name stays as it was. The new one gets " (2)" before the extension,
// and that numbered file is the one shown.
TEST_F(UpdateCommandsTest, AFileOfTheSameNameIsKeptAndTheNewOneGetsANumber) {
  fs::create_directories(downloads());
  std::ofstream(downloads() / "VESPERON-0.2.0.deb") << "the user's own";
  const std::string address = publish("VESPERON-0.2.0.deb", "new");

  auto reply = open_update(address);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_EQ(download_folder_names(),
            (std::vector<std::string>{"VESPERON-0.2.0 (2).deb", "VESPERON-0.2.0.deb"}));
  std::ifstream in(downloads() / "VESPERON-0.2.0.deb");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "the user's own");
  EXPECT_EQ(app_.desktop.calls,
            (std::vector<testing::RecordingLauncher::Call>{
                {"show", (downloads() / "VESPERON-0.2.0 (2).deb").string()}}));
}

// A download that fails leaves nothing behind and sends the address to the browser instead.
TEST_F(UpdateCommandsTest, AFailedDownloadOpensTheAddressInTheBrowser) {
  // Four ways to fail: an address never published (the service has nothing there), a body cut
  // after 10 of 4000 bytes, a 302 to another host, and a dropped connection.
  const struct Row {
    const char* name;
    json fault;  // null: none
    bool published;
  } rows[] = {
      {"not found", nullptr, false},
      {"truncated body", json{{"kind", "truncate"}, {"match", "installer"}, {"bytes", 10}}, true},
      {"redirect off the site",
       json{{"kind", "error"}, {"match", "installer"}, {"status", 302},
            {"location", "http://127.0.0.2:9/VESPERON-0.2.0.deb"}},
       true},
      {"dropped", json{{"kind", "drop"}, {"match", "installer"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_.desktop.calls.clear();
    // The log is cleared per row so the "one request" check counts only this row. That check shows
    // the redirect is not followed and no failure is retried.
    env_.service().clear_request_log();
    // Unpublished by default; rows that publish replace this with the address the service returns.
    std::string address = env_.service().origin() + "/downloads/VESPERON-9.9.9.deb";
    if (row.published) address = publish("VESPERON-9.9.9.deb", std::string(4000, 'x'));
    if (!row.fault.is_null()) inject(row.fault);

    auto reply = open_update(address);
    ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
    // The browser gets the address exactly as sent, so the user can still fetch it there.
    EXPECT_EQ(app_.desktop.calls,
              (std::vector<testing::RecordingLauncher::Call>{{"browse", address}}));
    EXPECT_EQ(download_folder_names(), std::vector<std::string>{});
    EXPECT_EQ(env_.request_names(), std::vector<std::string>{"installer"}) << "one request";
    env_.service().clear_faults();
  }
}

// The fifth argument caps the bytes and is inclusive. A 5000-byte body fails under 4999 and leaves
// no file, but passes under exactly 5000 and returns the saved path.
TEST_F(UpdateCommandsTest, AnInstallerOverTheLimitIsAbandoned) {
  const std::string address = publish("VESPERON-0.2.0.deb", std::string(5000, 'x'));
  fs::create_directories(downloads());
  // download_installer is called directly with a client, bypassing the dispatcher, so the cap can
  // be chosen.
  HttpClient client = api_client();
  auto saved = download_installer(client, address, downloads(), "VESPERON-0.2.0.deb", 4999);
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(download_folder_names(), std::vector<std::string>{});

  auto exact = download_installer(client, address, downloads(), "VESPERON-0.2.0.deb", 5000);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(fs::file_size(*exact), 5000u);
}

// The file has no name until it is whole: a process killed in the middle of a download leaves
// nothing in the download folder.
TEST_F(UpdateCommandsTest, AKilledDownloadLeavesNothingBehind) {
  // Half the body goes out and then the service waits 600000 ms, so the child is still blocked in
  // the download when it is killed.
  const std::string address = publish("VESPERON-0.2.0.deb", std::string(200000, 'x'));
  fs::create_directories(downloads());
  // Half the body goes out, then the service holds the rest until it stops.
  inject(json{{"kind", "delay"}, {"match", "installer"}, {"midBody", true}, {"ms", 600000}});

  // fork gives a process that can be killed outright. The child leaves with _exit, which skips
  // exit handlers and destructors copied from the parent. The parent polls the request log for up
  // to 60 seconds before sending SIGKILL.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HttpClient client = api_client();
    (void)download_installer(client, address, downloads(), "VESPERON-0.2.0.deb");
    ::_exit(0);
  }
  // The child makes its file before it asks; once the service has the request, the file is
  // there (and may hold the first half).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (env_.requests("installer").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the child exited on its own, the download would have ended before the kill, and the
  // empty-folder check would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the download was still going when it was killed";
  EXPECT_EQ(download_folder_names(), std::vector<std::string>{});
}

// Site addresses that fail the installer name rule go to the browser: a page, a lower-case name, a
// Windows .exe, and a path starting with "/", which is resolved against the origin.
TEST_F(UpdateCommandsTest, OtherAddressesOfTheSiteGoToTheBrowserAndOthersAreRefused) {
  const std::string origin = env_.service().origin();
  const std::string page = origin + "/terms.html";
  const std::string lower = origin + "/downloads/vesperon-0.2.0.deb";
  // An installer for another system is not downloaded here.
  const std::string windows = publish("VESPERON-0.2.0.exe", "MZ");
  ASSERT_TRUE(open_update(page)->resolved);
  ASSERT_TRUE(open_update(" " + lower)->resolved);
  ASSERT_TRUE(open_update(windows)->resolved);
  // A path names a page of the site (the page does not know the origin).
  ASSERT_TRUE(open_update("/privacy.html")->resolved);
  EXPECT_EQ(app_.desktop.calls, (std::vector<testing::RecordingLauncher::Call>{
                                    {"browse", page},
                                    {"browse", lower},
                                    {"browse", windows},
                                    {"browse", origin + "/privacy.html"}}));
  EXPECT_EQ(download_folder_names(), std::vector<std::string>{});

  app_.desktop.calls.clear();
  // Each is refused before any request or launcher call. The list: another host, a scheme with
  // upper-case letters, the bare origin, a name glued to the origin without a slash, an empty
  // address, a scheme-relative address, and a name with no leading slash.
  for (const std::string& address :
       {std::string("https://elsewhere.example/VESPERON-0.2.0.exe"),
        "HTTP" + origin.substr(4) + "/VESPERON-0.2.0.exe", origin, origin + "VESPERON-0.2.0.deb",
        std::string(""), std::string("//elsewhere.example/terms.html"),
        std::string("terms.html")}) {
    auto reply = open_update(address);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->resolved) << address;
    EXPECT_EQ(json::parse(reply->json), "That download is not from VESPERON") << address;
  }
  EXPECT_TRUE(app_.desktop.calls.empty());
  EXPECT_TRUE(env_.request_names().empty()) << "nothing requested";
}

// With the launcher set to fail, a page gives an unresolved reply with a short sentence. An
// installer is still saved, and its sentence gives the full path.
TEST_F(UpdateCommandsTest, ADesktopThatTakesNothingIsReported) {
  app_.desktop.failure = "No desktop";
  const std::string page = env_.service().origin() + "/terms.html";
  auto reply = open_update(page);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->resolved);
  EXPECT_EQ(json::parse(reply->json), "The download could not be opened");

  // The file is there all the same: the sentence says where.
  const std::string installer = publish("VESPERON-0.2.0.deb", "x");
  reply = open_update(installer);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->resolved);
  const fs::path saved = downloads() / "VESPERON-0.2.0.deb";
  EXPECT_EQ(json::parse(reply->json),
            "The installer was saved as " + saved.string() + ", but no file manager could show it.");
  EXPECT_TRUE(fs::exists(saved));
}

// On Linux the installer is the Debian package: saved and shown as the others are.
TEST_F(UpdateCommandsTest, ADebianPackageIsSavedAndShown) {
  // Both name prefixes the rule accepts are handled the same way. Each body starts with
  // "!<arch>\n" as a .deb archive does and is compared byte for byte after saving.
  for (const std::string name : {"VESPERON-0.2.0_amd64.deb", "vesperon-desktop_0.2.0_amd64.deb"}) {
    SCOPED_TRACE(name);
    app_.desktop.calls.clear();
    const std::string address = publish(name, "!<arch>\n" + name);
    auto reply = open_update(address);
    ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
    const fs::path saved = downloads() / name;
    EXPECT_EQ(app_.desktop.calls,
              (std::vector<testing::RecordingLauncher::Call>{{"show", saved.string()}}));
    std::ifstream in(saved, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "!<arch>\n" + name);
  }
}

// The page's table names "url" only: without "browser" an installer is downloaded and a page
// browsed, as with false.
TEST_F(UpdateCommandsTest, TheAddressAloneIsTaken) {
  // Neither argument has "browser". The installer is shown after download and the page is browsed,
  // in that order.
  const std::string installer = publish("VESPERON-0.2.0.deb", "x");
  const std::string page = env_.service().origin() + "/terms.html";
  for (const std::string& address : {installer, page}) {
    auto reply = dispatch_command("open_update", json{{"url", address}}.dump(), app_);
    ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  }
  EXPECT_EQ(app_.desktop.calls,
            (std::vector<testing::RecordingLauncher::Call>{
                {"show", (downloads() / "VESPERON-0.2.0.deb").string()}, {"browse", page}}));
}

// A download folder without room: the page is told so, the browser (which would save into the
// same folder) is not asked, and nothing is left behind. A small file system of its own stands
// for the full disk.
TEST_F(UpdateCommandsTest, AFullDownloadFolderIsSaidAndNothingIsLeft) {
  if (testing::rerun_in_own_mount_namespace()) return;
  fs::create_directories(downloads());
  // A 64 KiB tmpfs on the download folder cannot hold the 512 KiB (524288-byte) body, so the write
  // runs out of space part way through.
  ASSERT_EQ(::mount("tmpfs", downloads().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
      << std::strerror(errno);
  const std::string address = publish("VESPERON-0.2.0.deb", std::string(512 * 1024, 'x'));

  auto reply = open_update(address);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->resolved);
  EXPECT_EQ(json::parse(reply->json), kDownloadFolderFull);
  EXPECT_TRUE(app_.desktop.calls.empty()) << app_.desktop.calls.front().target;
  EXPECT_EQ(download_folder_names(), std::vector<std::string>{});
  struct statvfs space {};
  ASSERT_EQ(::statvfs(downloads().c_str(), &space), 0);
  // f_bfree equal to f_blocks means every block written before space ran out was released, not
  // only that no name remains.
  EXPECT_EQ(space.f_bfree, space.f_blocks) << "the unnamed file's blocks went with it";
}

// A download folder without a free inode has no room either, whichever step meets it: the
// unnamed file in the folder, or the folder itself when it has to be made. The page is told,
// and the browser (which would meet the same wall) is not asked. Small file systems of their
// own with a single inode, which their root takes.
TEST_F(UpdateCommandsTest, AFolderWithoutAFreeInodeIsSaidAsFull) {
  // nr_inodes=1 leaves the tmpfs root as its only inode, so making any file or folder inside
  // fails.
  if (testing::rerun_in_own_mount_namespace()) return;
  const fs::path full = env_.home().root() / "no-inodes";
  // Row one mounts on ~/Downloads, so the file inside fails. Row two mounts an empty folder and
  // points XDG_DOWNLOAD_DIR at a Downloads inside it that does not exist yet, so making that
  // folder fails.
  const struct Row {
    const char* what;
    fs::path mounted_at;
    std::optional<fs::path> download_dir;  // XDG_DOWNLOAD_DIR; none: ~/Downloads
  } rows[] = {
      {"the unnamed file in the folder", downloads(), std::nullopt},
      {"the missing folder itself", full, full / "Downloads"},
  };
  const std::string address = publish("VESPERON-0.2.0.deb", "x");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    app_.desktop.calls.clear();
    fs::create_directories(row.mounted_at);
    ASSERT_EQ(::mount("tmpfs", row.mounted_at.c_str(), "tmpfs", 0, "nr_inodes=1,mode=0700"), 0)
        << std::strerror(errno);
    // The optional sets XDG_DOWNLOAD_DIR only for the row that needs it; the ScopedEnv is
    // destroyed at the end of each loop pass.
    std::optional<testing::ScopedEnv> download_dir;
    if (row.download_dir) download_dir.emplace("XDG_DOWNLOAD_DIR", row.download_dir->string());

    auto reply = open_update(address);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->resolved);
    EXPECT_EQ(json::parse(reply->json), kDownloadFolderFull);
    EXPECT_TRUE(app_.desktop.calls.empty()) << app_.desktop.calls.front().target;
    // is_empty shows no file or folder was left on the mount.
    EXPECT_TRUE(fs::is_empty(row.mounted_at));
    // MNT_DETACH lets the unmount go through even while something still refers to the mount, so
    // the next row starts from an unmounted folder.
    ASSERT_EQ(::umount2(row.mounted_at.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

// With "browser" every address of the site goes to the browser, installers included; nothing
// is downloaded.
TEST_F(UpdateCommandsTest, TheBrowserIsAskedForWhenThePageSaysSo) {
  // With browser true the installer address is browsed and the service gets no request. The origin
  // rule still comes first, so an off-site address is refused the same way.
  const std::string installer = publish("VESPERON-0.2.0.deb", "x");
  auto reply = open_update(installer, /*browser=*/true);
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "");
  EXPECT_EQ(app_.desktop.calls,
            (std::vector<testing::RecordingLauncher::Call>{{"browse", installer}}));
  EXPECT_TRUE(env_.request_names().empty());
  reply = open_update("https://elsewhere.example/VESPERON-0.2.0.deb", true);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->resolved);
  EXPECT_EQ(json::parse(reply->json), "That download is not from VESPERON");
}

// A download that trickles is given up once it stays below the floor for the window, with a
// sentence for the page (which then offers the browser); nothing is left and nothing opened.
TEST_F(UpdateCommandsTest, ADownloadBelowThePaceEndsWithTheSentence) {
  // At about 1,000 bytes a second the 20000-byte body would need about 20 seconds. The pace below
  // asks for 64 KiB a second over a one-second window, so the download ends long before the body
  // is done.
  const std::string address = publish("VESPERON-0.2.0.deb", std::string(20000, 'x'));
  // A byte a millisecond: about 1,000 bytes a second, far below the floor set here.
  inject(json{{"kind", "trickle"}, {"match", "installer"}, {"ms", 1}});
  // open_update_body is called directly so a pace can be passed. It returns a Status whose error
  // holds the sentence.
  const Status done = open_update_body(app_, address, /*browser=*/false,
                                       DownloadPace{64 * 1024, std::chrono::seconds(1)});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), kDownloadTooSlow);
  EXPECT_TRUE(app_.desktop.calls.empty()) << "the page offers the browser; nothing opens unasked";
  EXPECT_EQ(download_folder_names(), std::vector<std::string>{});
  EXPECT_EQ(env_.request_names(), std::vector<std::string>{"installer"});
}

// Only an installer download holds a thread for minutes; a page, the browser and arguments
// the dispatcher refuses are served in turn with the other commands.
TEST_F(UpdateCommandsTest, OnlyInstallerDownloadsRunApart) {
  // runs_apart reads only the command name and raw arguments, without making a request. Per the
  // rows, it is true just for open_update with an on-site .deb address, either absolute or a path
  // after trimming, and browser false or absent.
  const std::string origin = env_.service().origin();
  const struct Row {
    std::string name;
    std::string args;
    bool apart;
  } rows[] = {
      {"open_update", json{{"url", origin + "/d/VESPERON-0.2.0.deb"}, {"browser", false}}.dump(), true},
      {"open_update", json{{"url", " /d/VESPERON-0.2.0.deb"}, {"browser", false}}.dump(), true},
      {"open_update", json{{"url", origin + "/d/VESPERON-0.2.0.exe"}, {"browser", false}}.dump(), false},
      {"open_update", json{{"url", origin + "/d/VESPERON-0.2.0.deb"}, {"browser", true}}.dump(), false},
      {"open_update", json{{"url", "/terms.html"}, {"browser", false}}.dump(), false},
      {"open_update", json{{"url", "/terms.html"}, {"browser", true}}.dump(), false},
      {"open_update", json{{"url", "/app/#files/abcd"}, {"browser", true}}.dump(), false},
      {"open_update", json{{"url", "https://elsewhere.example/VESPERON-0.2.0.deb"},
                           {"browser", false}}.dump(), false},
      // Without "browser" the address is downloaded, as with false.
      {"open_update", json{{"url", origin + "/d/VESPERON-0.2.0.deb"}}.dump(), true},
      {"open_update", json{{"url", origin + "/d/VESPERON-0.2.0.deb"}, {"browser", "no"}}.dump(), false},
      {"open_update", "not json", false},
      {"check_update", "{}", false},
  };
  // A non-boolean "browser", text that is not JSON, and check_update all run in turn with the
  // other commands.
  for (const Row& row : rows) EXPECT_EQ(runs_apart(row.name, row.args), row.apart) << row.args;
}

}  // namespace
}  // namespace vesperon
