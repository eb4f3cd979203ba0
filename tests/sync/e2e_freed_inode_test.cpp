// End-to-end: a copy made right after a delete often gets the deleted file's inode number. A
// moved file is found by its number, so such a copy must not be taken for the deleted file
// (and so left out of the candidates for a vanished original): with two copies of a deleted
// file, its move is held back, and another device's edit of it comes back at its own place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/file_identity.h"
#include "sync/hash_cache.h"
#include "sync/state_db.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/other_device.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

struct FreedInodeRow {
  std::string name;
  // G/c1.txt is made after G/d.txt is deleted and holds the number d.txt had.
  bool takes_freed_number = false;
  // The stored row of d.txt keeps its birth time (else: one stored before birth times were).
  bool birth_kept = true;
};

class E2eFreedInode : public EngineTest, public ::testing::WithParamInterface<FreedInodeRow> {
 protected:
  void copy_local(const std::string& from, const std::string& to) const {
    fs::copy_file(local_path(from), local_path(to));
  }

  // Makes the file at `rel` the one with the device and inode numbers the stored row of `id`
  // names. The file system often hands a freed number to the next file made, but which one it
  // hands out is its own choice; where it gave another, the row is made to name the copy's
  // numbers instead, which is all a reused number looks like to a run.
  void give_number_of(const std::string& id, const std::string& rel, bool birth_kept) {
    auto db = open_state_db();
    ASSERT_TRUE(db.ok()) << db.error();
    auto rows = load_file_hashes(*db);
    ASSERT_TRUE(rows.ok()) << rows.error();
    const auto row = std::find_if(rows->begin(), rows->end(),
                                  [&](const auto& stored) { return stored.first == id; });
    ASSERT_NE(row, rows->end()) << "the run stored which file " << id << " was";
    FileHashEntry entry = row->second;
    const FileIdentity copy = identity_at(rel);
    entry.identity.device = copy.device;
    entry.identity.inode = copy.inode;
    if (!birth_kept) entry.identity.birth = {};
    ASSERT_TRUE(store_file_hashes(*db, {{id, entry}}).ok());
    FILE_HASH_CACHE.clear();  // the next run takes the stored rows in
  }
};

// G/d.txt is deleted; F/x.txt is copied to G/c1.txt and H/c2.txt, then deleted. The other
// device edits F/x.txt meanwhile. Neither copy is x.txt moved: the edit comes back at F/x.txt,
// both copies keep the original content, and d.txt goes.
TEST_P(E2eFreedInode, TwoCopiesOfADeletedFileHoldItsMove) {
  const FreedInodeRow& row = GetParam();
  const std::string original = "the original of x";
  const std::string edited = "x as the other device edited it";
  write_local({{"F/", ""},
               {"G/", ""},
               {"H/", ""},
               {"F/x.txt", original},
               {"G/d.txt", "d, nothing like x"}});
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  const std::string x_id = remote_id("F/x.txt");
  const std::string d_id = remote_id("G/d.txt");

  if (row.takes_freed_number) {
    remove_local("G/d.txt");
    copy_local("F/x.txt", "G/c1.txt");
    give_number_of(d_id, "G/c1.txt", row.birth_kept);
    copy_local("F/x.txt", "H/c2.txt");
  } else {
    // Both copies made while d.txt still holds its number.
    copy_local("F/x.txt", "G/c1.txt");
    copy_local("F/x.txt", "H/c2.txt");
    remove_local("G/d.txt");
  }
  remove_local("F/x.txt");

  other.write_local("F/x.txt", edited);
  ASSERT_TRUE(other.sync().ok());

  const Tree after{{"F/", ""},
                   {"G/", ""},
                   {"H/", ""},
                   {"F/x.txt", edited},
                   {"G/c1.txt", original},
                   {"H/c2.txt", original}};
  // The run holds x.txt back: the copies go up as new files, and x.txt stays in the cloud.
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("rename"), 0u);
  EXPECT_TRUE(same_tree(remote_tree(), after));
  EXPECT_EQ(remote_id("F/x.txt"), x_id);
  // The run that follows a hold brings the edit back.
  const RunReport next = sync();
  ASSERT_TRUE(next.result.ok()) << next.result.error();
  EXPECT_TRUE(same_tree(local_tree(), after));
  EXPECT_TRUE(same_tree(remote_tree(), after));
  expect_converged();
  ASSERT_TRUE(other.sync().ok());
  EXPECT_TRUE(same_tree(other.local_tree(), after));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eFreedInode,
    ::testing::Values(FreedInodeRow{"two_copies", false, true},
                      FreedInodeRow{"copy_on_freed_inode", true, true},
                      FreedInodeRow{"copy_on_freed_inode_row_without_birth", true, false}),
    [](const ::testing::TestParamInfo<FreedInodeRow>& row) { return row.param.name; });

}  // namespace
}  // namespace vesperon::testing
