/*
 * Checks how download_folder picks its answer: an absolute XDG_DOWNLOAD_DIR from the environment
 * comes first, then the XDG_DOWNLOAD_DIR line of user-dirs.dirs in the config folder, then
 * HOME/Downloads. Each row sets or clears the variables for its own run, clears both possible
 * config folders, writes its file if it has one and compares the result. The rows also pin down
 * the edge cases: a relative variable is skipped, "$HOME/" alone falls back, a value that is
 * neither absolute nor under $HOME is skipped, and an escaped quote is unescaped.
 */
#include "platform/known_folders.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/scratch_tree.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

TEST(DownloadFolderTest, EnvironmentThenUserDirsFileThenDownloads) {
  testing::ScratchTree tree;
  const fs::path home = tree.path("home");
  fs::create_directories(home);
  // HOME points into the scratch tree, so both "$HOME/..." values and the Downloads fallback land
  // under the scratch root.
  testing::ScopedEnv home_env("HOME", home.string());
  const struct Row {
    const char* name;
    std::optional<std::string> env;            // XDG_DOWNLOAD_DIR
    std::optional<std::string> config_home;    // XDG_CONFIG_HOME, relative to the scratch root
    std::optional<std::string> user_dirs;      // the file's text, in the config folder
    std::string expected;                      // relative to the scratch root
  } rows[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "home/Downloads"},
      {"environment", tree.path("env-dl").string(), std::nullopt,
       "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "env-dl"},
      {"relative environment is ignored", "rel/dl", std::nullopt, std::nullopt, "home/Downloads"},
      {"file under home", std::nullopt, std::nullopt,
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n",
       "home/Down loads"},
      {"file with an absolute path", std::nullopt, std::nullopt,
       "XDG_DOWNLOAD_DIR=\"" + tree.path("abs").string() + "\"\n", "abs"},
      {"file with an escaped quote", std::nullopt, std::nullopt,
       "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "home/a\"b"},
      {"home itself turns it off", std::nullopt, std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n",
       "home/Downloads"},
      {"other config home", std::nullopt, "cfg", "XDG_DOWNLOAD_DIR=\"$HOME/FromCfg\"\n",
       "home/FromCfg"},
      {"neither form", std::nullopt, std::nullopt, "XDG_DOWNLOAD_DIR=\"Downloads\"\n",
       "home/Downloads"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv env("XDG_DOWNLOAD_DIR", row.env);
    // The file goes in the row's XDG_CONFIG_HOME when it names one, otherwise in home/.config.
    const fs::path config = row.config_home ? tree.path(*row.config_home) : home / ".config";
    testing::ScopedEnv config_env(
        "XDG_CONFIG_HOME",
        row.config_home ? std::optional<std::string>(config.string()) : std::nullopt);
    // Both config folders are emptied on every row, so a user-dirs.dirs left by an earlier row
    // cannot answer for this one.
    fs::remove_all(home / ".config");
    fs::remove_all(tree.path("cfg"));
    if (row.user_dirs) {
      // write_file takes a path relative to the scratch root, hence the conversion from the
      // absolute config path.
      tree.write_file(fs::relative(config / "user-dirs.dirs", tree.root()).string(),
                      *row.user_dirs);
    }
    // For example, "file under home" expects $HOME replaced by the scratch home and the space
    // kept, giving home/Down loads.
    EXPECT_EQ(download_folder(), tree.path(row.expected));
  }
}

}  // namespace
}  // namespace vesperon
