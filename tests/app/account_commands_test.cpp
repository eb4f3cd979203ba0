#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/prepared_email.h"
#include "platform/device_name.h"
#include "support/temp_home.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

TEST(PreparedEmailTest, BlanksGoAndLettersAreLowerCasedByTheFullMapping) {
  const struct Row {
    const char* what;
    std::string input;
    std::optional<std::string> prepared;
  } rows[] = {
      {"ASCII blanks and capitals", "  Ann.Lee@Example.COM \t\n", "ann.lee@example.com"},
      {"ideographic space, no-break space, line separator",
       "\u3000ann@example.com\u00A0\u2028", "ann@example.com"},
      {"blanks inside stay", "a b@example.com", "a b@example.com"},
      {"final capital sigma becomes final small sigma", "ΟΔΥΣΣΕΥΣ@EXAMPLE.GR",
       "οδυσσευς@example.gr"},
      {"full mapping: dotted capital I gains a combining dot", "İLKER@X.TR", "i̇lker@x.tr"},
      {"non-ASCII letters", "ÅSA@DÖMÄN.SE", "åsa@dömän.se"},
      {"already prepared", "ann@example.com", "ann@example.com"},
      {"only blanks", " \u3000\u00A0\t", ""},
      {"empty", "", ""},
      {"not UTF-8", "ann\xFF@example.com", std::nullopt},
      {"a cut sequence at the end", "ann@example.com\xE2\x82", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(prepare_email(row.input), row.prepared);
  }
}

class DeviceNameTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
};

// The pretty name wins when it says something, then the kernel's host name, then "Linux".
TEST_F(DeviceNameTest, PrettyNameThenHostNameThenLinux) {
  const struct Row {
    const char* what;
    std::optional<std::string> machine_info;  // none: no file
    std::optional<std::string> host;          // none: gethostname fails
    std::string name;
  } rows[] = {
      {"double-quoted pretty name", "PRETTY_HOSTNAME=\"Ann's Laptop\"\n", "box", "Ann's Laptop"},
      {"single-quoted, blanks trimmed", "PRETTY_HOSTNAME='  Büro PC  '\n", "box", "Büro PC"},
      {"bare value with an escaped blank", "PRETTY_HOSTNAME=Work\\ PC   \n", "box", "Work PC"},
      {"escapes inside double quotes", "PRETTY_HOSTNAME=\"A \\\"B\\\" \\\\ C\\d\"", "box",
       "A \"B\" \\ C\\d"},
      {"among other keys and comments, last one wins",
       "# PRETTY_HOSTNAME=Comment\nICON_NAME=computer-laptop\n  PRETTY_HOSTNAME = First\n"
       "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Second\"\nDEPLOYMENT=production\n",
       "box", "Second"},
      {"no-break spaces around the name", "PRETTY_HOSTNAME=\"\u00A0Studio\u3000\"", "box",
       "Studio"},
      {"bytes that are not UTF-8", "PRETTY_HOSTNAME=\"Caf\xE9\"\n", "box", "Caf\uFFFD"},
      {"only blanks: host name", "PRETTY_HOSTNAME=\"   \"\n", "  box1\n", "box1"},
      {"empty: host name", "PRETTY_HOSTNAME=\n", "box2", "box2"},
      {"commented out: host name", "#PRETTY_HOSTNAME=Old\n", "box3", "box3"},
      {"other keys only: host name", "ICON_NAME=computer\n", "box4", "box4"},
      {"no file: host name", std::nullopt, "box5", "box5"},
      {"host name of blanks: Linux", std::nullopt, " \t ", "Linux"},
      {"no host name: Linux", "PRETTY_HOSTNAME=''\n", std::nullopt, "Linux"},
  };
  const fs::path file = home_.root() / "machine-info";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(file);
    if (row.machine_info) std::ofstream(file, std::ios::binary) << *row.machine_info;
    DeviceNameSources sources;
    sources.machine_info = file;
    sources.host_name = [&row] { return row.host; };
    EXPECT_EQ(device_name(sources), row.name);
  }
}

TEST_F(DeviceNameTest, MachineInfoThatIsNotAFileCountsAsNone) {
  const fs::path folder = home_.root() / "machine-info";
  fs::create_directories(folder);
  DeviceNameSources sources;
  sources.machine_info = folder;
  sources.host_name = [] { return std::optional<std::string>("box"); };
  EXPECT_EQ(device_name(sources), "box");
}

}  // namespace
}  // namespace vesperon
