#include "shell/command_line.h"

#include "platform/product.h"

namespace vesperon {

CommandLine read_command_line(std::span<const char* const> args) {
  CommandLine line;
  for (const char* arg : args) {
    const std::string_view word = arg != nullptr ? arg : "";
    if (word == "--help" || word == "-h") {
      line.action = CommandLine::Action::help;
      return line;
    }
    if (word == "--version") {
      line.action = CommandLine::Action::version;
      return line;
    }
#ifdef VESPERON_TEST_SEAMS
    if (word == "--automation") {
      line.automation = true;
      continue;
    }
#endif
    line.action = CommandLine::Action::refuse;
    line.refused = std::string(word);
    return line;
  }
  return line;
}

std::string usage_line() { return "Usage: vesperon [--help] [--version]"; }

std::string help_text() {
  return usage_line() + "\n\nKeeps ~/Vesperon in two-way sync with your files in the " +
         std::string(kProductName) +
         " cloud store.\nThe window and the tray icon show the account, transfers and errors.\n";
}

std::string version_line() { return "vesperon " + std::string(kProductVersion); }

}  // namespace vesperon
