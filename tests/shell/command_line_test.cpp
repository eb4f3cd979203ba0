// The program's command line, on the real `vesperon`: --help and --version answer, anything
// else is refused with the usage and exit code 2. Each row runs without a display or session
// bus in an empty temporary home, so a program that went on to start would fail (or hang and
// be killed) instead of answering, and nothing may appear in that home.
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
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
  std::vector<std::string> says;   // each somewhere in the output
  std::vector<std::string> lacks = {};  // none of these anywhere in it
  // Where standard output goes (the output then holds the error stream only); none: with it.
  // kClosedPipe: a pipe nobody reads any more, as in `vesperon --help | true`.
  const char* standard_output = nullptr;
  std::size_t longest_output = 4096;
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
  const auto started = start_child(VESPERON_APP_BIN, row.args, out.path("app.out"),
                                   row.standard_output);
  ChildProcess& app = *started;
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
  for (const std::string& text : row.lacks) {
    EXPECT_EQ(output.find(text), std::string::npos) << "has: " << text << "\n" << output;
  }
  EXPECT_LE(output.size(), row.longest_output);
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
        Line{"Version", {"--version"}, 0, {kVersion}},
        // A refused argument refuses the line wherever it stands.
        Line{"RefusedAfterHelp", {"--help", "--bogus"}, 2,
             {"unknown argument '--bogus'", kUsage}, {"two-way sync"}},
        Line{"RefusedAfterVersion", {"--version", "-x"}, 2, {"unknown argument '-x'"},
             {kVersion}},
        // The error stream shows a refused argument escaped, never as it came.
        Line{"ControlCharacters", {"--\x1b[2J\x1b]0;owned\x07\nnext"}, 2,
             {"unknown argument '--\\x1b[2J\\x1b]0;owned\\x07\\x0anext'", kUsage},
             {"\x1b", "\x07", "\nnext"}},
        Line{"NotUtf8", {"--\xff\xfe\xc3"}, 2, {"unknown argument '--\\xff\\xfe\\xc3'"},
             {"\xff"}},
        Line{"LongArgument", {std::string(131000, 'a')}, 2,
             {"unknown argument '" + std::string(80, 'a') + "\xE2\x80\xA6'", kUsage},
             {std::string(81, 'a')}, nullptr, 400},
        // An answer that cannot be written out is a failure.
        Line{"VersionToAFullDevice", {"--version"}, 1, {"could not be written"}, {}, "/dev/full"},
        Line{"HelpToAFullDevice", {"--help"}, 1, {"could not be written"}, {}, "/dev/full"},
        Line{"VersionToAClosedPipe", {"--version"}, 1, {"could not be written: Broken pipe"}, {},
             kClosedPipe},
        Line{"HelpToAClosedPipe", {"--help"}, 1, {"could not be written: Broken pipe"}, {},
             kClosedPipe},
        // Characters that show nothing are escaped too, so the line never reads as a word
        // the program takes.
        Line{"ZeroWidthSpace", {"--he\u200Blp"}, 2, {"unknown argument '--he\\u200blp'", kUsage},
             {"\u200B", "two-way sync"}},
        Line{"ByteOrderMark", {"\uFEFF--version"}, 2, {"unknown argument '\\ufeff--version'"},
             {"\uFEFF", kVersion}},
        Line{"LineSeparator", {"--help\u2028"}, 2, {"unknown argument '--help\\u2028'"},
             {"\u2028", "two-way sync"}},
        // A default-ignorable that Unicode files as a letter.
        Line{"HangulFiller", {"--he\u3164lp"}, 2, {"unknown argument '--he\\u3164lp'", kUsage},
             {"\u3164", "two-way sync"}},
        Line{"RefusalOnTheErrorStream", {"--bogus"}, 2, {"unknown argument", kUsage}, {},
             "/dev/full"}),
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
