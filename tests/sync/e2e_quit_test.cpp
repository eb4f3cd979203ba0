// End-to-end: a quit while the service holds the run's downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sync/run_flags.h"
#include "sync/support/engine_fixture.h"
#include "sync/transfers.h"

namespace vesperon::testing {
namespace {

class E2eQuitTest : public EngineTest {};

// The downloads under way are cut rather than waited for (the service holds them far longer
// than the test lasts): the run ends with its status over, nothing torn or partial is left,
// nothing is recorded for a file that did not come, and the next run brings every file.
TEST_F(E2eQuitTest, QuitCutsTheDownloadsUnderWay) {
  Tree cloud;
  for (int i = 0; i < 12; ++i) cloud["d" + std::to_string(i) + ".bin"] = std::string(200000, 'a' + i);
  put_remote(cloud);
  inject({{"kind", "delay"}, {"match", "download"}, {"ms", 600000}, {"midBody", true},
          {"count", 12}});

  RunReport run = sync_until_quit_on("download");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_LT(run.count("download"), cloud.size()) << "the quit stopped nothing";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sync_folder_)) {
    EXPECT_EQ(entry.path().native().find(kPartialSuffix), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(local_tree().empty());
  EXPECT_TRUE(records().empty());

  clear_faults();
  const RunReport next = sync();
  ASSERT_TRUE(next.result.ok()) << next.result.error();
  EXPECT_EQ(next.status.message, "Synced");
  EXPECT_TRUE(same_tree(local_tree(), cloud));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
