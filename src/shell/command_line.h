// The program's command line. `vesperon` has no options of its own beyond the two every
// command-line program answers: "--help" (the usage on standard output) and "--version". Any
// other argument is refused with the usage on standard error and exit code 2, rather than
// ignored, so a mistyped option is not taken for one that did something. Builds with the test
// seams also take "--automation", the switch WebKitWebDriver starts the program with.
//
// Reading the line is pure: no output, no exit; run_shell acts on the result before anything
// else happens (no folder is made, no display is opened).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesperon {

struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  std::string refused;      // with refuse: the first argument not taken
  bool automation = false;  // "--automation" was given (test-seam builds only)
};

// `args` without the program name. The first of --help and --version decides; an argument
// refused before it wins.
CommandLine read_command_line(std::span<const char* const> args);

// "Usage: vesperon [--help] [--version]", without a line end.
std::string usage_line();

// What --help prints: the usage line and what the program does, each line ended.
std::string help_text();

// "vesperon 0.1.21", without a line end.
std::string version_line();

}  // namespace vesperon
