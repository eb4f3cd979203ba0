// End-to-end: names passed round among files (a swap through a temporary name, a rotation, a
// chain onto a new name) on either side end as the same files under their new names, with no
// conflict copies and nothing lost. Coming down they are moves here: nothing is fetched and
// every file keeps its identity in the cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

const Tree kStart{{"A/", ""},
                  {"A/a1.txt", "one"},
                  {"A/a2.txt", "two"},
                  {"A/a3.txt", "three"},
                  {"B/", ""},
                  {"B/b.txt", "bee"}};

// One rename: the item at `from` gets the name `name`, in folder `folder` when given.
struct Step {
  std::string from;
  std::string name;
  std::optional<std::string> folder = std::nullopt;
};

struct CycleCase {
  const char* name;
  std::vector<Step> steps;
  Tree expected;
  // Paths of the start tree -> where that file (the same cloud item) ends.
  std::map<std::string, std::string> ends_at;
};

void PrintTo(const CycleCase& row, std::ostream* out) { *out << row.name; }

const CycleCase kCycles[] = {
    {"swap",
     {{"A/a1.txt", "tmp.txt"}, {"A/a2.txt", "a1.txt"}, {"A/tmp.txt", "a2.txt"}},
     {{"A/", ""},
      {"A/a1.txt", "two"},
      {"A/a2.txt", "one"},
      {"A/a3.txt", "three"},
      {"B/", ""},
      {"B/b.txt", "bee"}},
     {{"A/a1.txt", "A/a2.txt"}, {"A/a2.txt", "A/a1.txt"}}},
    {"rotation",
     {{"A/a1.txt", "tmp.txt"},
      {"A/a3.txt", "a1.txt"},
      {"A/a2.txt", "a3.txt"},
      {"A/tmp.txt", "a2.txt"}},
     {{"A/", ""},
      {"A/a1.txt", "three"},
      {"A/a2.txt", "one"},
      {"A/a3.txt", "two"},
      {"B/", ""},
      {"B/b.txt", "bee"}},
     {{"A/a1.txt", "A/a2.txt"}, {"A/a2.txt", "A/a3.txt"}, {"A/a3.txt", "A/a1.txt"}}},
    {"chain",
     {{"A/a2.txt", "a4.txt"}, {"A/a1.txt", "a2.txt"}},
     {{"A/", ""},
      {"A/a2.txt", "one"},
      {"A/a3.txt", "three"},
      {"A/a4.txt", "two"},
      {"B/", ""},
      {"B/b.txt", "bee"}},
     {{"A/a1.txt", "A/a2.txt"}, {"A/a2.txt", "A/a4.txt"}}},
    // Across folders: the file that steps aside does so in its own folder.
    {"swap_across_folders",
     {{"A/a1.txt", "tmp.txt"}, {"B/b.txt", "a1.txt", "A"}, {"A/tmp.txt", "b.txt", "B"}},
     {{"A/", ""},
      {"A/a1.txt", "bee"},
      {"A/a2.txt", "two"},
      {"A/a3.txt", "three"},
      {"B/", ""},
      {"B/b.txt", "one"}},
     {{"A/a1.txt", "B/b.txt"}, {"B/b.txt", "A/a1.txt"}}},
};

std::string case_name(const CycleCase& row, bool fresh_process) {
  return std::string(row.name) + (fresh_process ? "_fresh_process" : "_warm");
}

class CycleFixture : public EngineTest {
 protected:
  void synced_start() {
    put_remote(kStart);
    ASSERT_TRUE(sync().result.ok());
    // The cache takes only files whose time lies in the past; each file has its own.
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& [rel, content] : local_tree()) {
      if (rel.ends_with('/')) continue;
      old -= std::chrono::minutes(1);
      fs::last_write_time(local_path(rel), old);
    }
    ASSERT_TRUE(sync().result.ok());
  }

  void expect_no_copies() {
    EXPECT_EQ(local_copies("vesperon"), std::vector<std::string>{});
    EXPECT_EQ(local_copies("this computer"), std::vector<std::string>{});
  }
};

class CycleTest : public CycleFixture,
                  public ::testing::WithParamInterface<std::tuple<CycleCase, bool>> {};

using E2eCloudRenameCycle = CycleTest;

TEST_P(E2eCloudRenameCycle, ComesDownAsMoves) {
  const auto& [row, fresh_process] = GetParam();
  synced_start();
  std::map<std::string, std::string> ids;
  for (const auto& [from, to] : row.ends_at) ids[to] = remote_id(from);
  for (const auto& step : row.steps) rename_remote(step.from, step.name, step.folder);
  if (fresh_process) start_fresh_process();

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});  // moved here, nothing fetched
  EXPECT_TRUE(same_tree(local_tree(), row.expected));
  EXPECT_TRUE(same_tree(remote_tree(), row.expected));
  expect_no_copies();
  // Each file's record follows it under its own cloud id.
  const RecordMap rows = records();
  for (const auto& [at, id] : ids) {
    ASSERT_EQ(rows.count(id), 1u) << at;
    EXPECT_EQ(rows.at(id).rel_path, at);
  }
  // No temporary name is left behind, not even a hidden one.
  std::vector<std::string> hidden;
  for (const auto& entry : fs::recursive_directory_iterator(local_path(""))) {
    if (entry.path().filename().string().starts_with('.')) hidden.push_back(entry.path().string());
  }
  EXPECT_EQ(hidden, std::vector<std::string>{});
  expect_converged();
}

using E2eLocalRenameCycle = CycleTest;

TEST_P(E2eLocalRenameCycle, GoesUpWithNothingLost) {
  const auto& [row, fresh_process] = GetParam();
  synced_start();
  for (const auto& step : row.steps) {
    const std::string folder =
        step.folder ? *step.folder : step.from.substr(0, step.from.rfind('/'));
    rename_local(step.from, folder.empty() ? step.name : folder + "/" + step.name);
  }
  if (fresh_process) start_fresh_process();

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(local_tree(), row.expected));
  EXPECT_TRUE(same_tree(remote_tree(), row.expected));
  expect_no_copies();
  expect_converged();
}

using E2eRenameChainBothSides = CycleFixture;

// The cloud moves a2 away and a1 onto its name while the user moved a2 elsewhere here: the local
// move goes up as a rename before the cloud's chain fills the emptied name, so each file keeps
// its identity and nothing is doubled.
TEST_F(E2eRenameChainBothSides, ALocalMoveOfTheMiddleFileGoesUpFirst) {
  synced_start();
  const std::string one = remote_id("A/a1.txt");
  const std::string two = remote_id("A/a2.txt");
  rename_remote("A/a2.txt", "a4.txt");
  rename_remote("A/a1.txt", "a2.txt");
  rename_local("A/a2.txt", "A/a5.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  // The tree is looked at again just before the move goes, and once the moved file is in.
  EXPECT_EQ(run.requests, (std::vector<std::string>{"tree", "tree", "rename", "tree"}));
  const Tree expected{{"A/", ""},
                      {"A/a2.txt", "one"},
                      {"A/a3.txt", "three"},
                      {"A/a5.txt", "two"},
                      {"B/", ""},
                      {"B/b.txt", "bee"}};
  EXPECT_TRUE(same_tree(local_tree(), expected));
  EXPECT_TRUE(same_tree(remote_tree(), expected));
  EXPECT_EQ(remote_id("A/a2.txt"), one);
  EXPECT_EQ(remote_id("A/a5.txt"), two);
  expect_no_copies();
  expect_converged();
}

const auto kCycleRows = ::testing::Combine(::testing::ValuesIn(kCycles), ::testing::Bool());
const auto kCycleName = [](const ::testing::TestParamInfo<std::tuple<CycleCase, bool>>& info) {
  return case_name(std::get<0>(info.param), std::get<1>(info.param));
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eCloudRenameCycle, kCycleRows, kCycleName);
INSTANTIATE_TEST_SUITE_P(Cases, E2eLocalRenameCycle, kCycleRows, kCycleName);

}  // namespace
}  // namespace vesperon::testing
