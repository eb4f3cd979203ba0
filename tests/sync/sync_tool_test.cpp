// The command-line tool vesperon-sync as a user runs it: a run that cannot start (signed out,
// or a token file that holds no token) ends with exit code 1 and the sign-in sentence, and
// leaves the home and the data folder exactly as they were: no empty ~/Vesperon, no
// application folder, no lock or database beside a bad token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "support/scoped_env.h"
#include "support/scratch_tree.h"
#include "support/temp_home.h"
#include "sync/support/child_process.h"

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
// escaped, and a help that cannot be written out is a failure.
TEST(SyncToolCommandLine, RefusesOrAnswersAsTheAppDoes) {
  const struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* standard_output;  // none: with the error stream
    int exit_code;
    std::string says;
    std::string lacks;
  } rows[] = {
      {"help", {"--help"}, nullptr, 0, "Usage: vesperon-sync", "unknown"},
      {"refused after help", {"--help", "--bogus"}, nullptr, 2, "unknown option '--bogus'",
       "Usage:"},
      {"escaped", {"-\x1b[2J\xff"}, nullptr, 2, "unknown option '-\\x1b[2J\\xff'", "\x1b"},
      {"help to a full device", {"--help"}, "/dev/full", 1, "could not be written", "Usage:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    ScopedEnv origin("VESPERON_SERVICE_ORIGIN", "http://127.0.0.1:9");
    ScratchTree out;
    std::optional<fs::path> standard_output;
    if (row.standard_output != nullptr) standard_output = row.standard_output;
    ChildProcess tool(VESPERON_SYNC_BIN, row.args, out.path("tool.out"), standard_output);
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.wait(), row.exit_code);
    const std::string output = tool.output();
    EXPECT_NE(output.find(row.says), std::string::npos) << output;
    EXPECT_EQ(output.find(row.lacks), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace vesperon::testing
