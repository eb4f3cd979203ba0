// Names that look like the engine's scratch space are the user's names all the same: a file or
// folder that carries one, in the cloud or only on this computer, is never removed because of
// it. Downloads and compares work only with files they made themselves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

class E2eScratchNames : public EngineTest {};

// The service lists a file without its hash, so the run fetches the cloud content to compare
// it with the local file. Earlier that fetch worked at a fixed hidden name beside the file and
// cleared it first, taking a synced cloud folder of that name with it.
TEST_F(E2eScratchNames, CloudFolderOfTheOldFetchNameSurvivesACompare) {
  const Tree both{{"Docs/", ""},
                  {"Docs/a.txt", "same"},
                  {"Docs/.vesperon-fetch.vesprpart/", ""},
                  {"Docs/.vesperon-fetch.vesprpart/keep.txt", "keep me"}};
  put_remote(both);
  const RunReport first = sync();
  ASSERT_TRUE(first.result.ok()) << first.result.error();
  ASSERT_TRUE(same_tree(local_tree(), both));

  nlohmann::json tree = raw_tree();
  for (auto& node : tree["nodes"]) {
    if (node["name"] == "a.txt") node["sha256"] = nullptr;
  }
  inject({{"kind", "error"},
          {"match", "tree"},
          {"status", 200},
          {"contentType", "application/json"},
          {"body", tree.dump()}});
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("download"), 1u);  // the compare
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  expect_converged();
}

// A local file named like the partial file of a download, which the scan never sends up, stays
// through the download of its namesake.
struct OwnPartialName {
  const char* name;
  Tree synced;        // both sides agree on it first
  Tree cloud_change;  // then the cloud changes
  Tree local_change;  // and this computer, the user's file among it
  Tree local_after;
  Tree cloud_after;
};

void PrintTo(const OwnPartialName& row, std::ostream* out) { *out << row.name; }

class E2eOwnPartialName : public EngineTest,
                          public ::testing::WithParamInterface<OwnPartialName> {};

TEST_P(E2eOwnPartialName, UsersFileStaysThroughTheDownload) {
  const OwnPartialName& row = GetParam();
  put_remote(row.synced);
  const RunReport agreed = sync();
  ASSERT_TRUE(agreed.result.ok()) << agreed.result.error();
  for (const auto& [rel, content] : row.cloud_change) write_remote(rel, content);
  write_local(row.local_change);

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(local_tree(), row.local_after));
  EXPECT_TRUE(same_tree(remote_tree(), row.cloud_after));
  expect_converged();
}

const OwnPartialName kOwnPartialNames[] = {
    {"new_file",
     {},
     {{"plan.txt", "cloud plan"}},
     {{"plan.txt.vesprpart", "my notes"}},
     {{"plan.txt", "cloud plan"}, {"plan.txt.vesprpart", "my notes"}},
     {{"plan.txt", "cloud plan"}}},
    {"replaced_file",
     {{"Docs/plan.txt", "one"}},
     {{"Docs/plan.txt", "two"}},
     {{"Docs/plan.txt.vesprpart", "my notes"}},
     {{"Docs/", ""}, {"Docs/plan.txt", "two"}, {"Docs/plan.txt.vesprpart", "my notes"}},
     {{"Docs/", ""}, {"Docs/plan.txt", "two"}}},
    {"conflict_copy",
     {{"a.txt", "base"}},
     {{"a.txt", "cloud"}},
     {{"a.txt", "local"}, {"a (vesperon).txt.vesprpart", "my notes"}},
     {{"a.txt", "local"},
      {"a (vesperon).txt", "cloud"},
      {"a (this computer).txt", "local"},
      {"a (vesperon).txt.vesprpart", "my notes"}},
     {{"a.txt", "cloud"}, {"a (this computer).txt", "local"}}},
};

std::string own_name(const ::testing::TestParamInfo<OwnPartialName>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Downloads, E2eOwnPartialName, ::testing::ValuesIn(kOwnPartialNames),
                         own_name);

}  // namespace
}  // namespace vesperon::testing
