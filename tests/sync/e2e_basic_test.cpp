// End-to-end: first syncs and one-sided edits, against the local test service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sync/run_flags.h"
#include "sync/support/engine_fixture.h"
#include "sync/transfers.h"

namespace vesperon::testing {
namespace {

using E2eBasic = EngineTest;

// Both sides start unsynced and share no paths, so the first run must carry each side's items to
// the other without treating any of them as a conflict.
TEST_F(E2eBasic, FirstSyncBringsBothSidesTogether) {
  put_remote({{"Docs/", ""},
              {"Docs/a.txt", "alpha"},
              {"Docs/Deep/Er/b.txt", "bravo"},
              {"Empty cloud folder/", ""},
              {"top.txt", "top"}});
  write_local({{"Mine/", ""},
               {"Mine/c.txt", "charlie"},
               {"Mine/Nested/d.txt", "delta"},
               {"Empty local folder/", ""},
               {"e.txt", ""}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.status.phase, "ready");
  EXPECT_EQ(run.status.message, "Synced");
  EXPECT_EQ(run.status.progress, 100);

  // Parent folders never listed in either setup (Docs/Deep/, Docs/Deep/Er/, Mine/Nested/) must
  // exist on both sides afterwards, and the empty folders and the empty e.txt must survive as they
  // are.
  const Tree both{{"Docs/", ""},
                  {"Docs/a.txt", "alpha"},
                  {"Docs/Deep/", ""},
                  {"Docs/Deep/Er/", ""},
                  {"Docs/Deep/Er/b.txt", "bravo"},
                  {"Empty cloud folder/", ""},
                  {"top.txt", "top"},
                  {"Mine/", ""},
                  {"Mine/c.txt", "charlie"},
                  {"Mine/Nested/", ""},
                  {"Mine/Nested/d.txt", "delta"},
                  {"Empty local folder/", ""},
                  {"e.txt", ""}};
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  // 3 downloads, 3 folders and 3 files made in the cloud.
  EXPECT_EQ(run.changes, 9u);
  expect_converged();
}

TEST_F(E2eBasic, EqualFilesOnBothSidesAgreeWithoutTransfer) {
  put_remote({{"same.txt", "identical"}, {"Dir/same2.txt", "also identical"}});
  write_local({{"same.txt", "identical"}, {"Dir/same2.txt", "also identical"}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // Files that already match on both sides cost only the tree listing: no upload, download or
  // replace request is sent.
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  ASSERT_TRUE(record_at("same.txt").has_value());
  // With both sides agreed, the recorded base is the cloud's hash itself.
  EXPECT_EQ(record_at("same.txt")->base_sha, record_at("same.txt")->remote_sha);
  expect_converged();
}

// One file edited on this computer and another in the cloud, from one size to another.
struct SizeChange {
  // Row label, used as the test name.
  const char* name;
  // Size of both files at the first sync.
  std::size_t before;
  // Size of both edits; this decides whether the upload goes in parts.
  std::size_t after;
};

// Lets gtest print the row by its name instead of dumping the struct's bytes.
void PrintTo(const SizeChange& row, std::ostream* out) { *out << row.name; }

class E2eEdits : public EngineTest, public ::testing::WithParamInterface<SizeChange> {};

TEST_P(E2eEdits, OneSidedEditsTravelInTheirDirection) {
  const SizeChange change = GetParam();
  // Each content gets its own seed, so the two files and the two later edits are four separate
  // contents.
  put_remote({{"up.bin", sample_bytes(change.before, 1)},
              {"Dir/down.bin", sample_bytes(change.before, 2)}});
  ASSERT_TRUE(sync().result.ok());

  const std::string local_edit = sample_bytes(change.after, 3);
  const std::string cloud_edit = sample_bytes(change.after, 4);
  write_local("up.bin", local_edit);
  write_remote("Dir/down.bin", cloud_edit);

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  // Parts are used only when the size is strictly above kPartSize. For to_exactly_4_MiB, after
  // equals kPartSize, so in_parts is false and one replace is expected. For to_just_above_4_MiB it
  // is true, so no replace is sent and at least one part is. For down_to_empty, 0 gives a plain
  // replace.
  const bool in_parts = change.after > kPartSize;
  EXPECT_EQ(run.count("replace"), in_parts ? 0u : 1u);
  EXPECT_EQ(run.count("part") > 0, in_parts);
  EXPECT_EQ(run.count("download"), 1u);
  // The local edit going up plus the cloud edit coming down.
  EXPECT_EQ(run.changes, 2u);

  const Tree expected{{"up.bin", local_edit}, {"Dir/", ""}, {"Dir/down.bin", cloud_edit}};
  EXPECT_TRUE(same_tree(local_tree(), expected));
  EXPECT_TRUE(same_tree(remote_tree(), expected));
  expect_converged();
}

// Each row's name becomes the test's name through the lambda.
INSTANTIATE_TEST_SUITE_P(
    AcrossThePartSize, E2eEdits,
    ::testing::Values(SizeChange{"small", 10, 20}, SizeChange{"to_exactly_4_MiB", 100, kPartSize},
                      SizeChange{"to_just_above_4_MiB", 100, kPartSize + 1},
                      SizeChange{"above_4_MiB_both", kPartSize + 1, kPartSize + 7},
                      SizeChange{"down_to_empty", kPartSize + 1, 0}),
    [](const ::testing::TestParamInfo<SizeChange>& row) { return std::string(row.param.name); });

// kPartSize + 100 bytes need two parts and no single upload.
TEST_F(E2eBasic, NewFileAboveThePartSizeGoesUpInParts) {
  const std::string big = sample_bytes(kPartSize + 100, 9);
  write_local("big.bin", big);
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("upload"), 0u);
  EXPECT_EQ(run.count("part"), 2u);
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"big.bin", big}}));
  expect_converged();
}

TEST_F(E2eBasic, UserAskedRunWithoutChangesSaysSo) {
  put_remote({{"a.txt", "a"}});
  ASSERT_TRUE(sync().result.ok());
  // Sets the flag as a user's request would; the run must clear it and say nothing changed.
  USER_SYNC_REQUESTED.exchange(true);
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.status.notice, "Your files are already synchronized.");
  EXPECT_FALSE(USER_SYNC_REQUESTED.load());
}

// After a sync up, the next run records every new item as present; the run after that has
// nothing to record, so the state file must not be written at all.
TEST_F(E2eBasic, RunsWithNothingNewLeaveTheStateFileUntouched) {
  put_remote({{"Cloud/a.txt", "a"}, {"Cloud/Deeper/b.txt", "b"}});
  write_local({{"Mine/c.txt", "c"}, {"Mine/Nested/d.txt", "d"}, {"e.txt", "e"}});
  ASSERT_TRUE(sync().result.ok());
  ASSERT_TRUE(sync().result.ok());

  SeenMap expected;
  for (const auto& [rel, content] : remote_tree()) {
    // Folder entries in a Tree end in '/', so the slash is dropped before looking up the cloud id.
    const std::string path = rel.back() == '/' ? rel.substr(0, rel.size() - 1) : rel;
    expected[remote_id(path)] = path;
  }
  EXPECT_EQ(seen_rows(), expected);

  const auto db_file = home_->app_folder() / "sync.db";
  // Reads the whole database as raw bytes.
  const auto read_all = [&] {
    std::ifstream in(db_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read_all();
  const auto written = std::filesystem::last_write_time(db_file);
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  // Both the write time and the bytes are compared. Rewriting identical bytes would still fail on
  // the time, and a change that kept the time would still fail on the bytes.
  EXPECT_EQ(std::filesystem::last_write_time(db_file), written);
  EXPECT_TRUE(read_all() == before);
}

}  // namespace
}  // namespace vesperon::testing
