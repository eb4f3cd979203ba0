// The program's command line, on the real `vesperon`: --help and --version answer, anything
// else is refused with the usage and exit code 2. Each row runs without a display or session
// bus in an empty temporary home, so a program that went on to start would fail (or hang and
// be killed) instead of answering, and nothing may appear in that home.
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/product.h"
#include "support/scoped_env.h"
#include "support/scratch_tree.h"
#include "support/temp_home.h"
#include "sync/support/child_process.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

struct Line {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> says;  // each somewhere in the output
};

void PrintTo(const Line& row, std::ostream* out) { *out << row.name; }

const std::string kUsage = "Usage: vesperon [--help] [--version]";
const std::string kVersion = "vesperon " + std::string(kProductVersion);

class ProgramCommandLine : public ::testing::TestWithParam<Line> {};

TEST_P(ProgramCommandLine, AnswersOrRefusesBeforeStarting) {
  const Line& row = GetParam();
  TempHome home;
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv origin("VESPERON_SERVICE_ORIGIN", "http://127.0.0.1:9");
  fs::create_directories(home.home());

  ScratchTree out;
  ChildProcess app(VESPERON_APP_BIN, row.args, out.path("app.out"));
  ASSERT_TRUE(app.started()) << "cannot start " << VESPERON_APP_BIN;
  if (!wait_until([&] { return app.poll().has_value(); }, std::chrono::milliseconds(60000))) {
    app.kill();
    FAIL() << "the program did not end";
  }
  EXPECT_EQ(app.wait(), row.exit_code);
  const std::string output = app.output();
  for (const std::string& text : row.says) {
    EXPECT_NE(output.find(text), std::string::npos) << "lacks: " << text << "\n" << output;
  }
  EXPECT_TRUE(fs::is_empty(home.home()));
  EXPECT_FALSE(fs::exists(home.data()));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramCommandLine,
    ::testing::Values(
        Line{"UnknownLongOption", {"--bogus"}, 2, {"vesperon: unknown argument '--bogus'", kUsage}},
        Line{"UnknownShortOption", {"-x"}, 2, {"unknown argument '-x'", kUsage}},
        Line{"FileName", {"notes.txt"}, 2, {"unknown argument 'notes.txt'", kUsage}},
        Line{"RefusedBeforeHelp", {"--sync", "--help"}, 2, {"unknown argument '--sync'", kUsage}},
        Line{"Help", {"--help"}, 0, {kUsage, "two-way sync"}},
        Line{"Version", {"--version"}, 0, {kVersion}}),
    [](const auto& row) { return std::string(row.param.name); });

// The switch WebKitWebDriver starts the program with exists only where the test seams do; the
// package test checks that the shipped program refuses it.
TEST(ReadCommandLine, TakesTheAutomationSwitchInTestBuilds) {
  const char* args[] = {"--automation"};
  const CommandLine line = read_command_line(args);
  EXPECT_EQ(line.action, CommandLine::Action::run);
  EXPECT_TRUE(line.automation);
}

}  // namespace
}  // namespace vesperon::testing
