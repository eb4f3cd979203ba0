#include "platform/desktop_launch.h"

#include <gio/gio.h>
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
TEST(OpensInViewerTest, ViewerTypesOpenAndEverythingElseIsShown) {
  testing::ScratchTree tree;
  const struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    bool opens;
  } rows[] = {
      // Documents, text, pictures, sound, film and archives.
      {"notes.txt", "shopping list\n", 0644, true},
      {"table.csv", "a,b\n1,2\n", 0644, true},
      {"README.md", "# Title\n", 0644, true},
      {"report.pdf", "%PDF-1.4\n", 0644, true},
      {"letter.odt", std::string("PK\x03\x04", 4), 0644, true},
      {"sheet.xlsx", std::string("PK\x03\x04", 4), 0644, true},
      {"photo.png", kPngStart, 0644, true},
      {"photo.JPG", "\xFF\xD8\xFF", 0644, true},
      {"song.mp3", "ID3", 0644, true},
      {"film.mkv", "\x1A\x45\xDF\xA3", 0644, true},
      {"photos.zip", std::string("PK\x03\x04", 4), 0644, true},
      {"backup.tar.gz", "\x1F\x8B", 0644, true},
      // A "#!" line in a file named as text: text to GIO, so the editor opens it.
      {"notes-with-hashbang.txt", "#!/bin/sh\necho hi\n", 0644, true},
      // A launcher's text under another name: GIO never takes a launcher by content.
      {"launcher-named-otherwise", kLauncher, 0644, true},
      // Any exec bit.
      {"readme.txt", "text\n", 0744, false},
      {"group.txt", "text\n", 0654, false},
      {"others.txt", "text\n", 0645, false},
      // Types whose default application may run what they hold, depending on what the user
      // has installed: browsers, Java Web Start, Wine, package and extension installers.
      {"page.html", "<!DOCTYPE html><html><body>hi</body></html>\n", 0644, false},
      {"page.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"></html>\n", 0644, false},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>\n", 0644, false},
      {"figure.eps", "%!PS-Adobe-3.0 EPSF-3.0\n", 0644, false},
      {"start.jnlp", "<jnlp/>\n", 0644, false},
      {"tool.deb", "!<arch>\n", 0644, false},
      {"tool.rpm", "\xED\xAB\xEE\xDB", 0644, false},
      {"app.flatpakref", "[Flatpak Ref]\n", 0644, false},
      {"app.flatpak", "xdg-app", 0644, false},
      {"app.snap", "hsqs", 0644, false},
      {"addon.xpi", std::string("PK\x03\x04", 4), 0644, false},
      {"settings.reg", "REGEDIT4\n", 0644, false},
      {"macro.vbs", "MsgBox 1\n", 0644, false},
      {"disk.iso", "", 0644, false},
      {"launcher.desktop", kLauncher, 0644, false},
      {"tool.sh", "echo hi\n", 0644, false},
      {"script", "#!/bin/sh\necho hi\n", 0644, false},
      {"run.py", "print('hi')\n", 0644, false},
      {"program", kElfStart, 0644, false},
      {"Editor.AppImage", kElfStart, 0644, false},
      {"setup.exe", "MZ\x90", 0644, false},
      {"app.jar", std::string("PK\x03\x04", 4), 0644, false},
      {"unknown.xyz123", std::string("\0\1\2\3", 4), 0644, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tree.write_file(row.name, row.content);
    ASSERT_EQ(::chmod(tree.path(row.name).c_str(), row.mode), 0);
    EXPECT_EQ(opens_in_viewer(tree.path(row.name)), row.opens);
  }
}

TEST(OpensInViewerTest, FoldersOpenAndWhatCannotBeExaminedDoesNot) {
  testing::ScratchTree tree;
  tree.make_folder("folder");
  ASSERT_EQ(::chmod(tree.path("folder").c_str(), 0755), 0);
  EXPECT_TRUE(opens_in_viewer(tree.path("folder")));

  tree.make_fifo("pipe");
  EXPECT_FALSE(opens_in_viewer(tree.path("pipe")));
  EXPECT_FALSE(opens_in_viewer(tree.path("missing.txt")));
  // Only a caller that resolved its links gets an answer about the target.
  tree.write_file("notes.txt", "text\n");
  fs::create_symlink(tree.path("notes.txt"), tree.path("link.txt"));
  EXPECT_FALSE(opens_in_viewer(tree.path("link.txt")));
}

// Over every type of the system's MIME database: what opens is never a kind of a type whose
// handler runs code, whatever the database derives from what.
TEST(ViewerContentTypeTest, NoTypeOfTheDatabaseThatRunsCodeOpens) {
  const char* const runs_code[] = {
      "application/x-executable",        "application/x-sharedlib",
      "application/x-shellscript",       "application/x-desktop",
      "application/x-ms-dos-executable", "application/x-msi",
      "application/x-java-archive",      "application/x-java-jnlp-file",
      "application/javascript",          "application/x-perl",
      "application/x-ruby",              "application/x-php",
      "text/x-python",                   "text/x-python3",
      "text/html",                       "application/xml",
      "application/xhtml+xml",           "image/svg+xml",
      "application/postscript",          "text/x-ms-regedit",
      "text/vbscript",                   "application/x-xpinstall",
      "application/vnd.debian.binary-package", "application/x-rpm",
      "application/vnd.flatpak",         "application/vnd.flatpak.ref",
      "application/vnd.snap",            "application/vnd.appimage",
      "application/x-cd-image",          "application/vnd.android.package-archive",
      "application/vnd.ms-word.document.macroEnabled.12",
      "application/vnd.ms-excel.sheet.macroEnabled.12",
  };
  GList* types = g_content_types_get_registered();
  ASSERT_GT(g_list_length(types), 500u) << "the MIME database is installed";
  int opening = 0;
  for (GList* at = types; at != nullptr; at = at->next) {
    const char* type = static_cast<const char*>(at->data);
    if (!viewer_content_type(type)) continue;
    ++opening;
    for (const char* parent : runs_code) {
      EXPECT_FALSE(g_content_type_is_a(type, parent)) << type << " is a " << parent;
    }
  }
  g_list_free_full(types, g_free);
  EXPECT_GT(opening, 100) << "pictures, sound and film open";

  // Every named type is one the database knows (a misspelt name would silently show
  // documents instead of opening them).
  for (const char* name : {"a.txt", "a.md", "a.csv", "a.tsv", "a.log", "a.pdf", "a.rtf",
                           "a.epub", "a.odt", "a.ods", "a.odp", "a.odg", "a.docx", "a.xlsx",
                           "a.pptx", "a.doc", "a.xls", "a.ppt", "a.zip", "a.tar", "a.tar.gz",
                           "a.tar.bz2", "a.tar.xz", "a.tar.zst", "a.7z", "a.rar", "a.gz",
                           "a.bz2", "a.xz", "a.zst"}) {
    gchar* type = g_content_type_guess(name, nullptr, 0, nullptr);
    EXPECT_TRUE(viewer_content_type(type)) << name << " is " << type;
    g_free(type);
  }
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
