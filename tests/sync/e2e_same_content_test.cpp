// End-to-end: renames among files of one content (empty files, copies). A renamed file is
// known by the file itself, not only by its content, so it goes to the cloud as one rename in
// the run that finds it; where nothing but the content is known, the run holds the ambiguous
// ones back and the worker's next run, right after it, settles them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "sync/engine.h"
#include "sync/hash_cache.h"
#include "sync/run_control.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/other_device.h"
#include "sync/support/wait_until.h"
#include "sync/sync_run.h"

namespace vesperon::testing {
namespace {

// Five files of one content; two renamed here, one deleted: two rename requests, one delete
// and nothing uploaded, all in one run, whether the process that met the files goes on or a
// new one (the identities from "sync.db") finds the change.
class E2eSameContent : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(E2eSameContent, RenamesAmongEqualFilesAreRenamesInOneRun) {
  const std::string content = "the same bytes";
  write_local({{"f1.txt", content},
               {"f2.txt", content},
               {"f3.txt", content},
               {"f4.txt", content},
               {"f5.txt", content},
               {"Sub/", ""}});
  ASSERT_TRUE(sync().result.ok());
  const std::string id1 = remote_id("f1.txt");
  const std::string id2 = remote_id("f2.txt");

  rename_local("f1.txt", "g1.txt");
  rename_local("f2.txt", "Sub/g2.txt");
  remove_local("f3.txt");
  if (GetParam()) reset_sync_state();  // what a new process starts with
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("rename"), 2u);
  EXPECT_EQ(run.count("upload"), 0u);
  EXPECT_EQ(run.count("delete"), 1u);
  const Tree after{{"g1.txt", content},
                   {"Sub/", ""},
                   {"Sub/g2.txt", content},
                   {"f4.txt", content},
                   {"f5.txt", content}};
  EXPECT_TRUE(same_tree(remote_tree(), after));
  EXPECT_TRUE(same_tree(local_tree(), after));
  EXPECT_EQ(remote_id("g1.txt"), id1);
  EXPECT_EQ(remote_id("Sub/g2.txt"), id2);
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Process, E2eSameContent, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? std::string("new_process")
                                            : std::string("same_process");
                         });

// Twenty empty files renamed and deleted at random here, a second device synced before and
// after. With the files' identities known, the renames are renames; with none known (a
// database from before they were kept), the run holds the ambiguous ones, and the worker's
// run that follows at once settles them. Both devices and the cloud agree once the worker is
// idle again.
class E2eEmptyFiles : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool identities_known() const { return GetParam(); }

  // As a database from before the identities were kept: no stored hash rows.
  void forget_identities() {
    auto db = open_state_db();
    ASSERT_TRUE(db.ok()) << db.error();
    FileHashChanges dropped;
    for (const auto& [id, record] : records()) dropped.emplace_back(id, std::nullopt);
    ASSERT_TRUE(store_file_hashes(*db, dropped).ok());
    FILE_HASH_CACHE.clear();
  }
};

TEST_P(E2eEmptyFiles, RandomRenamesAndDeletionsAgreeOnBothDevices) {
  Tree start{{"Sub/", ""}};
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back((i % 4 == 0 ? "Sub/e" : "e") + std::to_string(i) + ".txt");
    start[names.back()] = "";
  }
  write_local(start);
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  ASSERT_TRUE(same_tree(other.local_tree(), start));
  if (!identities_known()) forget_identities();

  std::mt19937 random(20261214);
  Tree expected{{"Sub/", ""}};
  std::size_t renamed = 0, deleted = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    switch (random() % 3) {
      case 0:
        expected[names[i]] = "";
        break;
      case 1: {
        const std::string to = (random() % 2 == 0 ? "Sub/moved" : "moved") + std::to_string(i) +
                               ".txt";
        rename_local(names[i], to);
        expected[to] = "";
        ++renamed;
        break;
      }
      default:
        remove_local(names[i]);
        ++deleted;
        break;
    }
  }
  ASSERT_GE(renamed, 2u) << "the seed must give several renames of one content";
  ASSERT_GE(deleted, 1u);

  service_->clear_request_log();
  std::atomic<int> runs{0};
  {
    RunControlSeams seams;
    seams.run = [&] {
      runs.fetch_add(1);
      return sync_once(limits_);
    };
    RunControl worker(std::move(seams));
    worker.request_sync();
    ASSERT_TRUE(wait_until([&] { return !worker.busy(); }, std::chrono::seconds(120)));
  }
  std::size_t renames = 0, uploads = 0;
  for (const auto& entry : service_->request_log()) {
    const std::string action = entry.value("action", std::string());
    renames += action == "rename" ? 1 : 0;
    uploads += action == "upload" ? 1 : 0;
  }
  if (identities_known()) {
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(renames, renamed);
    EXPECT_EQ(uploads, 0u);
  } else {
    EXPECT_EQ(runs.load(), 2) << "the held files are settled by the run that follows";
  }
  EXPECT_TRUE(same_tree(local_tree(), expected));
  EXPECT_TRUE(same_tree(remote_tree(), expected));
  ASSERT_TRUE(other.sync().ok());
  EXPECT_TRUE(same_tree(other.local_tree(), expected));
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Identities, E2eEmptyFiles, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? std::string("known") : std::string("unknown");
                         });

}  // namespace
}  // namespace vesperon::testing
