// The command-line tool vesperon-sync as a user runs it: a run that cannot start (signed out,
// or a token file that holds no token) ends with exit code 1 and the sign-in sentence, and
// leaves the home and the data folder exactly as they were: no empty ~/Vesperon, no
// application folder, no lock or database beside a bad token. Its command line, and the status
// it prints when a signal stops its run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "platform/product.h"
#include "support/scoped_env.h"
#include "support/scratch_tree.h"
#include "support/temp_home.h"
#include "sync/support/child_process.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;


std::set<std::string> everything_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

struct SignedOut {
  const char* name;
  std::optional<std::string> token_file;  // the text of device.token; none: no file
};

void PrintTo(const SignedOut& row, std::ostream* out) { *out << row.name; }

class SyncToolSignedOut : public ::testing::TestWithParam<SignedOut> {};

TEST_P(SyncToolSignedOut, EndsWithTheSignInSentenceAndMakesNothing) {
  TempHome home;
  // Nothing may be asked of a service; were it, this one is not there.
  ScopedEnv origin("VESPERON_SERVICE_ORIGIN", "http://127.0.0.1:9");
  fs::create_directories(home.home());
  fs::create_directories(home.data());
  if (GetParam().token_file) {
    fs::create_directories(home.app_folder());
    std::ofstream(home.app_folder() / "device.token") << *GetParam().token_file;
  }
  const std::set<std::string> before = everything_below(home.root());

  ScratchTree out;
  ChildProcess tool(VESPERON_SYNC_BIN, {}, out.path("tool.out"));
  ASSERT_TRUE(tool.started()) << "cannot start " << VESPERON_SYNC_BIN;
  EXPECT_EQ(tool.wait(), 1);
  const std::string output = tool.output();
  EXPECT_NE(output.find("VESPERON sync: " + std::string(kSignInRequired)), std::string::npos)
      << output;
  EXPECT_NE(output.find("\"signedIn\":false"), std::string::npos) << output;
  EXPECT_EQ(everything_below(home.root()), before);
  EXPECT_FALSE(fs::exists(home.sync_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SyncToolSignedOut,
    ::testing::Values(SignedOut{"NoTokenFile", std::nullopt},
                      SignedOut{"TokenTooShort", std::string("abc\n")},
                      SignedOut{"EmptyTokenFile", std::string()}),
    [](const auto& row) { return std::string(row.param.name); });

// The tool's own command line: a refused argument refuses the line wherever it stands, is shown
// escaped, and an answer that cannot be written out (a full device, a closed pipe) is a
// failure, never a death by SIGPIPE.
TEST(SyncToolCommandLine, RefusesOrAnswersAsTheAppDoes) {
  const std::string version = "vesperon-sync " + std::string(kProductVersion) + "\n";
  const struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* standard_output;  // none: with the error stream; kClosedPipe: `| true`
    int exit_code;
    std::string says;
    std::string lacks;
  } rows[] = {
      {"help", {"--help"}, nullptr, 0, "Usage: vesperon-sync", "unknown"},
      {"help names the version", {"--help"}, nullptr, 0, "--version", "unknown"},
      {"version", {"--version"}, nullptr, 0, version, "Usage:"},
      {"the first of help and version decides", {"--version", "--help"}, nullptr, 0, version,
       "Usage:"},
      {"refused after help", {"--help", "--bogus"}, nullptr, 2, "unknown option '--bogus'",
       "Usage:"},
      {"refused beside version", {"--version", "-x"}, nullptr, 2, "unknown option '-x'",
       version},
      {"escaped", {"-\x1b[2J\xff"}, nullptr, 2, "unknown option '-\\x1b[2J\\xff'", "\x1b"},
      {"a zero width space escaped", {"--he\u200Blp"}, nullptr, 2,
       "unknown option '--he\\u200blp'", "\u200B"},
      {"a byte order mark escaped", {"\uFEFF--version"}, nullptr, 2,
       "unknown option '\\ufeff--version'", "\uFEFF"},
      {"a Hangul filler escaped", {"\u115F--version"}, nullptr, 2,
       "unknown option '\\u115f--version'", "\u115F"},
      {"help to a full device", {"--help"}, "/dev/full", 1, "could not be written", "Usage:"},
      {"help to a closed pipe", {"--help"}, kClosedPipe, 1, "the help could not be written",
       "Usage:"},
      {"version to a closed pipe", {"--version"}, kClosedPipe, 1,
       "the version could not be written", "Usage:"},
      // Signed out: 1 in any case, but said, and not by a signal.
      {"status to a closed pipe", {}, kClosedPipe, 1, "the status could not be written",
       "signedIn"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    ScopedEnv origin("VESPERON_SERVICE_ORIGIN", "http://127.0.0.1:9");
    ScratchTree out;
    const auto started = start_child(VESPERON_SYNC_BIN, row.args, out.path("tool.out"),
                                     row.standard_output);
    ChildProcess& tool = *started;
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.wait(), row.exit_code);
    const std::string output = tool.output();
    EXPECT_NE(output.find(row.says), std::string::npos) << output;
    EXPECT_EQ(output.find(row.lacks), std::string::npos) << output;
  }
}

// A signal stops a signed-in run wherever it stands, and the status printed says what is true:
// signed in, and the run stopped; never the signed-out default of a record the run had not
// written yet, nor a run still at work. The run is held where the row says (a hold point of the
// test builds, or the service holding the tree listing) when the signal comes; it is let go
// then, or stays held and is cut off kStopLimit (4 s) after the signal.
struct Stop {
  const char* name;
  const char* hold_at;  // none: the service holds the tree listing
  bool let_go;
};

void PrintTo(const Stop& row, std::ostream* out) { *out << row.name; }

class SyncToolSignalTest : public EngineTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(SyncToolSignalTest, TheStatusSaysSignedInAndTheRunStopped) {
  const Stop& row = GetParam();
  put_remote({{"a.txt", "a"}});
  const fs::path mark = home_->root() / "hold";
  std::optional<ScopedEnv> hold_at;
  std::optional<ScopedEnv> hold_mark;
  if (row.hold_at != nullptr) {
    hold_at.emplace("VESPERON_TEST_HOLD_AT", row.hold_at);
    hold_mark.emplace("VESPERON_TEST_HOLD_MARK", mark.string());
  } else {
    inject({{"kind", "delay"}, {"match", "tree"}, {"ms", 600000}});
  }
  const auto held = [&] {
    if (row.hold_at != nullptr) return read_tree_file(mark) == "held\n";
    for (const auto& entry : service_->request_log()) {
      if (entry.value("action", std::string()) == "tree" && entry.contains("fault")) return true;
    }
    return false;
  };

  ChildProcess tool(VESPERON_SYNC_BIN, {}, home_->root() / "tool.out");
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(wait_until(held, std::chrono::milliseconds(30000)))
      << "the run never got there\n" << tool.output();
  ASSERT_TRUE(tool.signal(SIGTERM));
  if (row.let_go) write_tree_file(fs::path(mark.string() + ".release"), "");
  if (!wait_until([&] { return tool.poll().has_value(); }, std::chrono::milliseconds(30000))) {
    tool.kill();
    FAIL() << "the tool did not end\n" << tool.output();
  }
  EXPECT_EQ(tool.wait(), 128 + SIGTERM) << tool.output();

  const std::string output = tool.output();
  const std::size_t line = output.rfind("{\"signedIn\":");
  ASSERT_NE(line, std::string::npos) << "no status printed\n" << output;
  const auto status =
      nlohmann::json::parse(output.substr(line, output.find('\n', line) - line), nullptr, false);
  ASSERT_TRUE(status.is_object()) << output;
  EXPECT_EQ(status.value("signedIn", false), true) << output;
  EXPECT_EQ(status.value("phase", ""), "ready") << output;
  EXPECT_EQ(status.value("message", ""), "Sync stopped") << output;
  EXPECT_EQ(status.value("active", "?"), "") << output;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SyncToolSignalTest,
    ::testing::Values(Stop{"BeforeTheRunLetGo", "before the run", true},
                      Stop{"BeforeTheRunCutOff", "before the run", false},
                      Stop{"TreeListingHeld", nullptr, false},
                      Stop{"InTheLocalScanCutOff", "local scan", false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesperon::testing
