// The program's command line. `vesperon` has no options of its own beyond the two every
// command-line program answers: "--help" (the usage on standard output) and "--version". Any
// other argument is refused with the usage on standard error and exit code 2, rather than
// ignored, so a mistyped option is not taken for one that did something. Builds with the test
// seams also take "--automation", the switch WebKitWebDriver starts the program with.
//
// Reading the line is pure: no output, no exit; run_shell acts on the result before anything
// else happens (no folder is made, no display is opened). An answer that cannot be written out
// whole (a full device, a closed pipe) ends the program with exit code 1, not 0.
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

// `args` without the program name. Any argument refused, wherever it stands, refuses the whole
// line (the first one is kept); otherwise the first of --help and --version decides.
CommandLine read_command_line(std::span<const char* const> args);

// The refusal's line for standard error, without a line end: "vesperon: unknown argument '…'"
// with the argument escaped and cut (escaped_for_line, utf8.h), so neither control characters
// nor a very long argument reach the terminal as they are.
std::string refusal_line(const CommandLine& line);

// "Usage: vesperon [--help] [--version]", without a line end.
std::string usage_line();

// What --help prints: the usage line and what the program does, each line ended.
std::string help_text();

// "vesperon 0.1.21", without a line end.
std::string version_line();

}  // namespace vesperon
