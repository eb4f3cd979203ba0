/*
 * Turns the arguments into one CommandLine action and builds the texts for help, version and
 * refusal; this file only decides, and run_shell does the printing and exiting.
 */
#include "shell/command_line.h"

#include "platform/product.h"
#include "platform/utf8.h"

namespace vesperon {

CommandLine read_command_line(std::span<const char* const> args) {
  CommandLine line;
  for (const char* arg : args) {
    // A null entry reads as an empty word, which matches no option and so is refused.
    const std::string_view word = arg != nullptr ? arg : "";
    if (word == "--help" || word == "-h") {
      // Only a line still set to run takes help, so the earlier of help and version wins:
      // "--version -h" answers with the version.
      if (line.action == CommandLine::Action::run) line.action = CommandLine::Action::help;
      continue;
    }
    if (word == "--version") {
      if (line.action == CommandLine::Action::run) line.action = CommandLine::Action::version;
      continue;
    }
#ifdef VESPERON_TEST_SEAMS
    if (word == "--automation") {
      line.automation = true;
      continue;
    }
#endif
    // A mistyped option beside --help may be what the user meant to ask: never answer as if
    // the line were fine.
    line.action = CommandLine::Action::refuse;
    line.refused = std::string(word);
    // Stops at the first refused word; the words after it are never read.
    return line;
  }
  return line;
}

std::string refusal_line(const CommandLine& line) {
  return "vesperon: unknown argument '" + escaped_for_line(line.refused, kShownArgumentChars) +
         "'";
}

std::string usage_line() { return "Usage: vesperon [--help] [--version]"; }

std::string help_text() {
  return usage_line() + "\n\nKeeps ~/Vesperon in two-way sync with your files in the " +
         std::string(kProductName) +
         " cloud store.\nThe window and the tray icon show the account, transfers and errors.\n";
}

std::string version_line() { return "vesperon " + std::string(kProductVersion); }

}  // namespace vesperon
