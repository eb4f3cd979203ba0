/*
 * Tests how a status text becomes the current folder mark, that each status call makes the sync
 * and application folders again, and how mark_shared_folder writes the icon into the application
 * folder and hands the folder and that icon to a custom-icon setter. The fixture resets the
 * module's state around each test and puts a recorder in place of the setter, so marks_ shows
 * every call the module made and setter_result_ picks the answer it gets back. The last test
 * decodes the icon's PNG bytes with gdk-pixbuf and checks its size and chosen pixels.
 */
#include "sync/folder_state.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "sync/folder_icon.h"
#include "support/temp_home.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

class FolderStateTest : public ::testing::Test {
 protected:
  // Resetting first keeps a state or marked-folder set left by an earlier test from hiding calls
  // made here; the recorder then stands in for the real metadata write on every mark.
  void SetUp() override {
    reset_folder_state();
    TEST_set_custom_icon_setter([this](const fs::path& folder, const fs::path& icon) {
      marks_.emplace_back(folder, icon);
      return setter_result_;
    });
  }
  void TearDown() override {
    // The recorder captures this fixture, so it is removed before the fixture goes away and before
    // the state is reset.
    TEST_set_custom_icon_setter(nullptr);
    reset_folder_state();
  }

  // The folder is made under the sync folder, so mark_shared_folder finds it existing.
  fs::path shared_folder(const std::string& name) {
    const fs::path folder = home_.sync_folder() / name;
    fs::create_directories(folder);
    return folder;
  }

  testing::TempHome home_;
  // Each (folder, icon) pair the setter was called with, in call order.
  std::vector<std::pair<fs::path, fs::path>> marks_;
  // Set to false, every mark reports failure, which the module still takes as done.
  bool setter_result_ = true;
};

TEST_F(FolderStateTest, AnyOtherTextCountsAsPlain) {
  const std::pair<const char*, const char*> rows[] = {
      {"working", "working"}, {"synced", "synced"}, {"plain", "plain"},
      {"Synced", "plain"},    {"", "plain"},         {"error", "plain"},
  };
  // Matching is exact and case-sensitive: "Synced", "" and "error" all come out as "plain".
  for (const auto& [mark, state] : rows) {
    set_folder_status(mark);
    EXPECT_EQ(current_folder_mark(), state) << "mark '" << mark << "'";
  }
}

// The same state twice still checks the folders: a remembered state must not skip the check.
TEST_F(FolderStateTest, EveryCallMakesBothFolders) {
  set_folder_status("synced");
  fs::remove_all(home_.sync_folder());
  fs::remove_all(home_.app_folder());
  // The second call repeats the first state after both folders were removed, so it passes only if
  // the folders are made on every call.
  set_folder_status("synced");
  EXPECT_TRUE(fs::is_directory(home_.sync_folder()));
  EXPECT_TRUE(fs::is_directory(home_.app_folder()));
}

TEST_F(FolderStateTest, SharedFolderIsMarkedOnceWithTheIconInTheApplicationFolder) {
  const fs::path folder = shared_folder("Team");
  mark_shared_folder(folder);
  // The second mark of the same folder must not reach the setter.
  mark_shared_folder(folder);

  const fs::path icon = home_.app_folder() / kSharedFolderIconName;
  ASSERT_EQ(marks_.size(), 1u);
  EXPECT_EQ(marks_[0].first, folder);
  EXPECT_EQ(marks_[0].second, icon);
  std::ifstream in(icon, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, shared_folder_icon_png());
  // Nothing goes into the synced tree.
  EXPECT_TRUE(fs::is_empty(folder));
  // Only "Team" lies in the sync folder, so the icon went to the application folder alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.sync_folder()), fs::directory_iterator()),
            1);
}

TEST_F(FolderStateTest, MissingFolderIsMarkedOnceItExists) {
  const fs::path folder = home_.sync_folder() / "Later";
  // A folder that is not there yet gets no setter call and is not remembered as marked, so the
  // call after it exists goes through.
  mark_shared_folder(folder);
  EXPECT_TRUE(marks_.empty());
  fs::create_directories(folder);
  mark_shared_folder(folder);
  EXPECT_EQ(marks_.size(), 1u);
}

TEST_F(FolderStateTest, FailedMarkIsNotTriedAgain) {
  setter_result_ = false;
  const fs::path folder = shared_folder("Team");
  mark_shared_folder(folder);
  mark_shared_folder(folder);
  EXPECT_EQ(marks_.size(), 1u);
}

TEST_F(FolderStateTest, UnusableSetMarksEveryTime) {
  // With the marked-folder set unusable, no mark is remembered and each call reaches the setter:
  // two calls, two marks.
  TEST_poison_marked_folders();
  const fs::path folder = shared_folder("Team");
  mark_shared_folder(folder);
  mark_shared_folder(folder);
  EXPECT_EQ(marks_.size(), 2u);
}

// No session bus or metadata store here: the real metadata write fails without a sound.
TEST_F(FolderStateTest, MetadataWriteFailureIsQuiet) {
  // Without a setter the real metadata write runs; the folder stays empty and the icon file is
  // still written.
  TEST_set_custom_icon_setter(nullptr);
  const fs::path folder = shared_folder("Team");
  mark_shared_folder(folder);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::exists(home_.app_folder() / kSharedFolderIconName));
}

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// Decoded by an independent reader: a 16 x 16 RGBA picture, dark body, light corner.
TEST(FolderIconTest, IconIsAValidPictureOfTheFolder) {
  const std::string png = shared_folder_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_NE(loader, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), &error));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << error->message;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 16);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  // Rows lie stride bytes apart, which may exceed 16 × 4, so at() uses stride: pixel (8, 11)
  // starts 11 × stride + 32 bytes in.
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const auto at = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * 4;
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  // clear is fully transparent; dark and light are opaque.
  const Rgba clear{0, 0, 0, 0};
  const Rgba dark{0xB4, 0x23, 0x18, 0xFF};
  const Rgba light{0xF4, 0xC7, 0xC3, 0xFF};
  const struct {
    int x, y;
    Rgba colour;
  } rows[] = {
      {0, 0, clear},  {7, 0, clear},  {1, 1, dark},   {14, 10, dark}, {0, 5, clear},
      {15, 5, clear}, {0, 11, light}, {8, 11, dark},  {15, 11, clear}, {7, 15, light},
      {8, 12, clear}, {0, 15, light}, {15, 15, clear},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(at(row.x, row.y), row.colour) << "pixel " << row.x << "," << row.y;
  }
  // The loader owns the pixbuf it gave back, so unreferencing the loader alone releases both.
  g_object_unref(loader);
}

}  // namespace
}  // namespace vesperon
