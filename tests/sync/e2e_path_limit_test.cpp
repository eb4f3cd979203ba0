// End-to-end: a folder chain deeper than the system's path limit (4096 bytes, the sync folder's
// own path included), made of a few long names. The top-most folder beyond the limit is one
// error line with its path shortened in the middle; nothing below it is listed, made, uploaded
// or downloaded; the folders within the limit and the plain file beside the chain sync, and the
// run goes on. The same holds whichever side the chain comes from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPathMax = 4096;  // with the NUL
constexpr std::size_t kNameBytes = 200;

// Long names whose ends tell the levels apart, as a shortened line shows ends.
std::string level_name(std::size_t level) {
  const std::string label = "-level-" + std::to_string(level);
  return std::string(kNameBytes - label.size(), 'x') + label;
}

// The chain below a sync folder: folders while their full path fits, the first folder beyond
// the limit, one more folder below it and a file at the bottom.
struct Chain {
  std::vector<std::string> names;
  std::vector<std::string> within;  // relative paths of the folders that fit
  std::string first_beyond;
  std::string bottom_file;

  explicit Chain(const fs::path& sync_folder) {
    const std::size_t folder_bytes = sync_folder.native().size() + 1;
    std::string rel;
    for (std::size_t level = 1;; ++level) {
      names.push_back(level_name(level));
      rel += (rel.empty() ? "" : "/") + names.back();
      if (folder_bytes + rel.size() + 1 <= kPathMax) {
        within.push_back(rel);
        continue;
      }
      if (first_beyond.empty()) {
        first_beyond = rel;
        continue;
      }
      bottom_file = rel + "/bottom.txt";
      return;
    }
  }

  // The error line: the path keeps its first 48 and last 68 bytes.
  std::string line() const {
    return first_beyond.substr(0, 48) + "\u2026" + first_beyond.substr(first_beyond.size() - 68) +
           ": The path would be longer than this computer allows (4096 bytes)";
  }

  // The folders that fit, as a Tree, with the file beside the chain.
  Tree fitting_part(const std::string& beside) const {
    Tree tree{{"beside.txt", beside}};
    for (const auto& rel : within) tree[rel + "/"] = "";
    return tree;
  }

  // Made here one level at a time through descriptors: no full path of it fits PATH_MAX.
  void make_local(const fs::path& sync_folder) const {
    fs::create_directories(sync_folder);
    int fd = ::open(sync_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& name : names) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0) << name;
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0) << name;
      fd = next;
    }
    const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "at the bottom", 13), 13);
    ::close(file);
  }

  std::string read_bottom(const fs::path& sync_folder) const {
    int fd = ::open(sync_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& name : names) {
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    const int file = ::openat(fd, "bottom.txt", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    std::string content(64, '\0');
    const ssize_t got = file < 0 ? -1 : ::read(file, content.data(), content.size());
    if (file >= 0) ::close(file);
    content.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return content;
  }
};

using E2ePathLimit = EngineTest;

TEST_F(E2ePathLimit, ALocalChainBeyondTheLimitIsOneLineAndTheRestGoesUp) {
  const Chain chain(sync_folder_);
  ASSERT_GE(chain.within.size(), 2u);
  chain.make_local(sync_folder_);
  write_local("beside.txt", "beside");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{chain.line()});
  EXPECT_EQ(run.status.message, "Finished with errors");
  // One folder made per level that fits, one upload for the file beside: nothing of the part
  // beyond the limit reached the cloud.
  EXPECT_EQ(run.count("mkdir"), chain.within.size());
  EXPECT_EQ(run.count("upload"), 1u);
  EXPECT_TRUE(same_tree(remote_tree(), chain.fitting_part("beside")));

  // The chain stays as it is, and each later run says the same one line and asks for nothing.
  const RunReport again = sync();
  ASSERT_TRUE(again.result.ok()) << again.result.error();
  EXPECT_EQ(again.requests, std::vector<std::string>{"tree"});
  EXPECT_EQ(again.status.errors, std::vector<std::string>{chain.line()});
  EXPECT_EQ(again.changes, 0u);
  EXPECT_TRUE(same_tree(remote_tree(), chain.fitting_part("beside")));
  EXPECT_EQ(chain.read_bottom(sync_folder_), "at the bottom");
}

// A chain from the cloud (a shared folder, say) is refused the same way: the part that fits
// comes down, the rest is one line and is never asked for.
TEST_F(E2ePathLimit, ACloudChainBeyondTheLimitIsOneLineAndTheRestComesDown) {
  const Chain chain(sync_folder_);
  ASSERT_GE(chain.within.size(), 2u);
  put_remote({{chain.bottom_file, "at the bottom"}, {"beside.txt", "beside"}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{chain.line()});
  EXPECT_EQ(run.status.message, "Finished with errors");
  EXPECT_EQ(run.count("download"), 1u);
  EXPECT_TRUE(same_tree(local_tree(), chain.fitting_part("beside")));
  expect_converged({chain.line()});
}

// The same chain on both sides is still one line.
TEST_F(E2ePathLimit, AChainOnBothSidesIsOneLine) {
  const Chain chain(sync_folder_);
  chain.make_local(sync_folder_);
  put_remote({{chain.bottom_file, "at the bottom"}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{chain.line()});
  EXPECT_EQ(run.count("download"), 0u);
  EXPECT_EQ(run.count("upload"), 0u);
}

}  // namespace
}  // namespace vesperon::testing
