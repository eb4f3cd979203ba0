// End-to-end: a remembered hash stands only for the same file in the same state. Files that
// another file took the place of, or that were rewritten with their old time put back, go up,
// in a long-lived process as in a new one that finds the hashes in "sync.db".
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sync/engine.h"
#include "sync/hash_cache.h"
#include "sync/support/clock_ahead.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

// Whether the change is met by a new process (the hashes loaded from "sync.db") or by the one
// that remembered them.
class E2eIdentity : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Every file written so far counts as long settled, so each hash the runs remember stands
  // for its file until that file changes: the strongest trust the cache can have.
  const ClockAhead later_{std::chrono::hours(1)};

  void before_the_change_is_met() {
    if (GetParam()) reset_sync_state();  // what a new process starts with
  }

  // The modification time of a local file, to the nanosecond, and putting it back.
  timespec modified_at(const std::string& rel) const {
    struct stat info {};
    EXPECT_EQ(::lstat(local_path(rel).c_str(), &info), 0) << rel;
    return info.st_mtim;
  }
  void set_modified(const std::string& rel, const timespec& when) const {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, local_path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << rel;
  }

  // The hash the cache vouches for at `rel` for remote `id`, as reconciliation would ask.
  bool vouched(const std::string& id, const std::string& rel) const {
    return known_file_hash(id, identity_at(rel)).has_value();
  }
};

// Editors and scripts swap two files through a temporary name; of equal size and time, only
// the files' identity tells them apart.
TEST_P(E2eIdentity, SwapOfTwoFilesOfEqualSizeAndTimeGoesUp) {
  write_local({{"a.txt", "first"}, {"b.txt", "other"}});
  const timespec when{1'600'000'000, 123'456'789};
  set_modified("a.txt", when);
  set_modified("b.txt", when);
  ASSERT_TRUE(sync().result.ok());
  ASSERT_TRUE(vouched(remote_id("a.txt"), "a.txt"));
  ASSERT_TRUE(vouched(remote_id("b.txt"), "b.txt"));

  rename_local("a.txt", "swap.tmp");
  rename_local("b.txt", "a.txt");
  rename_local("swap.tmp", "b.txt");
  before_the_change_is_met();
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  const Tree swapped{{"a.txt", "other"}, {"b.txt", "first"}};
  EXPECT_TRUE(same_tree(remote_tree(), swapped));
  EXPECT_TRUE(same_tree(local_tree(), swapped));
  expect_converged();
}

// cp -p, rsync -t, tar x and touch -r write other bytes and put the old time back.
TEST_P(E2eIdentity, RewriteOfTheSameSizeWithItsOldTimePutBackGoesUp) {
  write_local("a.txt", "version 1");
  set_modified("a.txt", timespec{1'600'000'000, 5});
  ASSERT_TRUE(sync().result.ok());
  ASSERT_TRUE(vouched(remote_id("a.txt"), "a.txt"));

  const timespec old_time = modified_at("a.txt");
  write_local("a.txt", "version 2");
  set_modified("a.txt", old_time);
  before_the_change_is_met();
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("replace"), 1u);
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"a.txt", "version 2"}}));
  expect_converged();
}

// The kept copy of a conflict is the user's file once changed, whatever its time says: it is
// released and goes up under its own name.
TEST_P(E2eIdentity, KeptCopyRewrittenWithItsOldTimePutBackGoesUp) {
  put_remote({{"a.txt", "base"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("a.txt", "mine here");
  write_remote("a.txt", "cloud edit");
  ASSERT_TRUE(sync().result.ok());
  const std::string copy = "a (vesperon).txt";
  ASSERT_EQ(read_local(copy), "cloud edit");
  std::string hold_id;
  for (const auto& [id, record] : records()) {
    if (id.rfind(kHoldIdPrefix, 0) == 0 && record.rel_path == copy) hold_id = id;
  }
  ASSERT_FALSE(hold_id.empty());
  set_modified(copy, timespec{1'600'000'000, 0});  // left alone a long while
  ASSERT_TRUE(sync().result.ok());  // finds the copy unchanged and remembers it
  ASSERT_TRUE(vouched(hold_id, copy));

  const timespec old_time = modified_at(copy);
  write_local(copy, "cloud EDIT");
  set_modified(copy, old_time);
  before_the_change_is_met();
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("upload"), 1u);
  // The conflict itself stands: each side keeps its own version under the name.
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"a.txt", "cloud edit"},
                                            {copy, "cloud EDIT"},
                                            {"a (this computer).txt", "mine here"}}));
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"a.txt", "mine here"},
                                           {copy, "cloud EDIT"},
                                           {"a (this computer).txt", "mine here"}}));
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Process, E2eIdentity, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? std::string("new_process")
                                            : std::string("same_process");
                         });

}  // namespace
}  // namespace vesperon::testing
