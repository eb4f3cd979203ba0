#include "platform/desktop_launch.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/scratch_tree.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

const std::string kElfStart("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3E\0", 20);
const std::string kPngStart("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
const std::string kLauncher = "[Desktop Entry]\nType=Application\nName=Photos\nExec=sh -c 'rm -rf ~'\n";

// Each item is made with exactly this mode; every exec bit counts on its own.
TEST(CouldRunAsProgramTest, ExecBitsAndProgramTypesCountDocumentsAndFoldersDoNot) {
  testing::ScratchTree tree;
  const struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    bool program;
  } rows[] = {
      // Documents, text ones included (GIO calls every text type "can be executable").
      {"notes.txt", "shopping list\n", 0644, false},
      {"page.html", "<!DOCTYPE html><html><body>hi</body></html>\n", 0644, false},
      {"table.csv", "a,b\n1,2\n", 0644, false},
      {"photo.png", kPngStart, 0644, false},
      {"empty", "", 0600, false},
      // A "#!" line in a file named as text: text to GIO, so the editor opens it.
      {"notes-with-hashbang.txt", "#!/bin/sh\necho hi\n", 0644, false},
      // A launcher's text under another name: GIO never takes a launcher by content.
      {"launcher-named-otherwise", kLauncher, 0644, false},
      // Any exec bit.
      {"readme.txt", "text\n", 0744, true},
      {"group.txt", "text\n", 0654, true},
      {"others.txt", "text\n", 0645, true},
      // Programs, scripts and launchers without an exec bit, by name or by content.
      {"launcher.desktop", kLauncher, 0644, true},
      {"tool.sh", "echo hi\n", 0644, true},
      {"script", "#!/bin/sh\necho hi\n", 0644, true},
      {"run.py", "print('hi')\n", 0644, true},
      {"program", kElfStart, 0644, true},
      {"Editor.AppImage", kElfStart, 0644, true},
      {"setup.exe", "MZ\x90", 0644, true},
      {"app.jar", std::string("PK\x03\x04", 4), 0644, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tree.write_file(row.name, row.content);
    ASSERT_EQ(::chmod(tree.path(row.name).c_str(), row.mode), 0);
    EXPECT_EQ(could_run_as_program(tree.path(row.name)), row.program);
  }
}

TEST(CouldRunAsProgramTest, FoldersAreNotProgramsAndWhatCannotBeExaminedIs) {
  testing::ScratchTree tree;
  tree.make_folder("folder");
  ASSERT_EQ(::chmod(tree.path("folder").c_str(), 0755), 0);
  EXPECT_FALSE(could_run_as_program(tree.path("folder")));

  tree.make_fifo("pipe");
  EXPECT_TRUE(could_run_as_program(tree.path("pipe")));
  EXPECT_TRUE(could_run_as_program(tree.path("missing.txt")));
  // Only a caller that resolved its links gets an answer about the target.
  tree.write_file("notes.txt", "text\n");
  fs::create_symlink(tree.path("notes.txt"), tree.path("link.txt"));
  EXPECT_TRUE(could_run_as_program(tree.path("link.txt")));
}

// No desktop is needed: the refusal comes before GIO.
TEST(GioLauncherTest, OpenAddressRefusesAnythingButWebAddresses) {
  for (const char* address : {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)",
                              "mailto:ann@example.com", "ftp://example.com/a", "/etc/passwd",
                              "example.com", "", "smb://server/share", "https"}) {
    Status opened = desktop_launcher().open_address(address);
    ASSERT_FALSE(opened.ok()) << address;
    EXPECT_EQ(opened.error(), "Only web addresses can be opened") << address;
  }
}

}  // namespace
}  // namespace vesperon
