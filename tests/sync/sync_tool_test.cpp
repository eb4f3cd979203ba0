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

}  // namespace
}  // namespace vesperon::testing
