#include "app/local_item_commands.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/support/fake_app.h"
#include "support/temp_home.h"

namespace vesperon {
namespace testing {
void PrintTo(const RecordingLauncher::Call& call, std::ostream* out) {
  *out << call.what << " " << call.target;
}
}  // namespace testing

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Call = testing::RecordingLauncher::Call;

void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The three commands through the program's dispatcher, against a temporary home:
//   home/Vesperon/docs/a.txt, "my notes.txt", folder/, link-in -> docs/a.txt,
//   link-out -> home/outside.txt, and a sibling home/Vesperon2/b.txt.
class LocalItemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(sync() / "docs" / "a.txt", "a");
    write_file(sync() / "my notes.txt", "n");
    fs::create_directories(sync() / "folder");
    write_file(home_.home() / "Vesperon2" / "b.txt", "b");
    write_file(home_.home() / "outside.txt", "o");
    fs::create_symlink(sync() / "docs" / "a.txt", sync() / "link-in");
    fs::create_symlink(home_.home() / "outside.txt", sync() / "link-out");
  }

  fs::path sync() const { return home_.sync_folder(); }
  std::string canonical(const fs::path& path) const { return fs::canonical(path).native(); }

  // The reply: "null" when resolved, else the rejection's sentence.
  std::string call(const std::string& command, const std::string& path) {
    auto reply = dispatch_command(command, json{{"path", path}}.dump(), app_);
    if (!reply) return "not served";
    if (reply->resolved) return reply->json;
    return json::parse(reply->json).get<std::string>();
  }

  const std::vector<Call>& calls() const { return app_.desktop.calls; }

  testing::TempHome home_;
  testing::FakeApp app_;
};

TEST_F(LocalItemCommandsTest, ItemsOutsideOrMissingAreRefusedAndNothingIsHandedOn) {
  const std::string outside = "That file is outside the Vesperon folder.";
  const std::string missing = "This file is not on this computer yet.";
  const struct Row {
    std::string path;
    std::string sentence;
  } rows[] = {
      {(home_.home() / "outside.txt").native(), outside},
      {"/etc/passwd", outside},
      {(sync() / "link-out").native(), outside},
      {(home_.home() / "Vesperon2" / "b.txt").native(), outside},
      {(home_.home() / "Vesperon2").native(), outside},
      {(sync() / "..").native(), outside},
      {(sync() / "docs" / "missing.txt").native(), missing},
      // Missing is told before outside.
      {(home_.home() / "missing.txt").native(), missing},
      {"", missing},
  };
  for (const char* command : {"open_item", "reveal_item"}) {
    for (const Row& row : rows) {
      EXPECT_EQ(call(command, row.path), row.sentence) << command << " " << row.path;
    }
  }
  EXPECT_TRUE(calls().empty());
}

// Items are handed on by their real path: links resolved, the sync folder itself inside, a
// folder opened like a file.
TEST_F(LocalItemCommandsTest, ItemsInsideAreHandedOnByTheirRealPath) {
  const struct Row {
    fs::path path;
    fs::path target;
  } rows[] = {
      {sync() / "docs" / "a.txt", sync() / "docs" / "a.txt"},
      {sync() / "my notes.txt", sync() / "my notes.txt"},
      {sync() / "link-in", sync() / "docs" / "a.txt"},
      {sync() / "docs" / ".." / "docs" / "a.txt", sync() / "docs" / "a.txt"},
      {sync(), sync()},
      {sync() / "folder", sync() / "folder"},
  };
  for (const Row& row : rows) {
    app_.desktop.calls.clear();
    EXPECT_EQ(call("open_item", row.path.native()), "null") << row.path;
    EXPECT_EQ(call("reveal_item", row.path.native()), "null") << row.path;
    const std::vector<Call> expected = {{"open", canonical(row.target)},
                                        {"show", canonical(row.target)}};
    EXPECT_EQ(calls(), expected) << row.path;
  }
}

// Opening never starts a program: what is not known to open in a viewer is shown in the file
// manager instead, and the page hears success either way.
TEST_F(LocalItemCommandsTest, OpeningSomethingThatCouldRunShowsItInstead) {
  const std::string launcher = "[Desktop Entry]\nType=Application\nName=Photos\nExec=sh -c x\n";
  const struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    const char* handed;
  } rows[] = {
      {"run", "echo hi\n", 0755, "show"},                // exec bit
      {"report.pdf", "%PDF-1.4\n", 0700, "show"},        // exec bit on a document
      {"photos.desktop", launcher, 0644, "show"},        // launcher without exec bit
      {"setup", "#!/bin/sh\necho hi\n", 0644, "show"},    // script found by its "#!"
      {"index.html", "<html></html>\n", 0644, "show"},  // a browser runs its scripts
      {"addon.xpi", "PK", 0644, "show"},                 // installed by its handler
      {"letter.txt", "Dear Ann,\n", 0644, "open"},
      {"photo.jpg", "\xFF\xD8\xFF", 0644, "open"},
  };
  for (const Row& row : rows) {
    const fs::path item = sync() / "incoming" / row.name;
    write_file(item, row.content, row.mode);
    app_.desktop.calls.clear();
    EXPECT_EQ(call("open_item", item.native()), "null") << row.name;
    EXPECT_EQ(calls(), (std::vector<Call>{{row.handed, canonical(item)}})) << row.name;
  }
  // A folder with its search bits opens.
  app_.desktop.calls.clear();
  EXPECT_EQ(call("open_item", (sync() / "incoming").native()), "null");
  EXPECT_EQ(calls(), (std::vector<Call>{{"open", canonical(sync() / "incoming")}}));
}

// The items' failures are the commands' own sentences; the sync folder's is the system's text.
TEST_F(LocalItemCommandsTest, LauncherFailuresGiveTheCommandsSentences) {
  app_.desktop.failure = "Failed to execute child process (No such file or directory)";
  write_file(sync() / "run", "echo hi\n", 0755);
  EXPECT_EQ(call("open_item", (sync() / "docs" / "a.txt").native()),
            "This file could not be opened");
  EXPECT_EQ(call("open_item", (sync() / "run").native()), "This file could not be opened");
  EXPECT_EQ(call("reveal_item", (sync() / "docs" / "a.txt").native()),
            "This file could not be shown");
  EXPECT_EQ(call("reveal_sync_folder", ""),
            "Failed to execute child process (No such file or directory)");
  EXPECT_EQ(calls().size(), 4u) << "each was handed on once";
}

class RevealSyncFolderTest : public ::testing::Test {
 protected:
  std::optional<CommandReply> reveal() { return dispatch_command("reveal_sync_folder", "", app_); }

  testing::TempHome home_;
  testing::FakeApp app_;
};

TEST_F(RevealSyncFolderTest, AMissingFolderIsMadeThenOpened) {
  auto reply = reveal();
  ASSERT_TRUE(reply && reply->resolved) << (reply ? reply->json : "not served");
  EXPECT_EQ(reply->json, "null");
  EXPECT_TRUE(fs::is_directory(home_.sync_folder()));
  EXPECT_EQ(app_.desktop.calls, (std::vector<Call>{{"open", home_.sync_folder().native()}}));
}

TEST_F(RevealSyncFolderTest, TheOlderFolderIsMovedFirst) {
  const fs::path older = home_.home() / "My VESPERON Files";
  write_file(older / "kept.txt", "kept");
  auto reply = reveal();
  ASSERT_TRUE(reply && reply->resolved);
  EXPECT_FALSE(fs::exists(older));
  std::ifstream kept(home_.sync_folder() / "kept.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_EQ(app_.desktop.calls, (std::vector<Call>{{"open", home_.sync_folder().native()}}));
}

// A file where the folder should be: every command reports the system's text and hands
// nothing on.
TEST_F(RevealSyncFolderTest, AFolderThatCannotBeMadeIsTheSystemsText) {
  write_file(home_.sync_folder(), "not a folder");
  for (const char* command : {"reveal_sync_folder", "open_item", "reveal_item"}) {
    auto reply = dispatch_command(command, R"({"path":"/etc/hostname"})", app_);
    ASSERT_TRUE(reply) << command;
    EXPECT_FALSE(reply->resolved) << command;
    EXPECT_EQ(json::parse(reply->json), "File exists (os error 17)") << command;
  }
  EXPECT_TRUE(app_.desktop.calls.empty());
}

}  // namespace
}  // namespace vesperon
