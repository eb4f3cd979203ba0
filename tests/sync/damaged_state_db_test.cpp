/*
 * These tests cover set_aside_damaged_state_db_in, which renames a damaged sync.db and any
 * -journal and -wal files beside it to names stamped with the time it is given. The tests pass a
 * fixed time, so the stamped names can be checked exactly. A second set-aside in the same second
 * gets a numbered name, and older copies are pruned. The tests check results through the folder's
 * exact listing and the files' bytes.
 */
#include "sync/damaged_state_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/scratch_tree.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// 2026-12-14 22:41:00 UTC.
const std::chrono::system_clock::time_point kNoon{seconds(1797288060)};

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened reads as an
// empty string rather than failing the test here.
std::string read_file(const testing::ScratchTree& scratch, const std::string& name) {
  std::ifstream in(scratch.path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects only the leaf names of the direct entries. A set makes the comparison ignore the order
// directory_iterator yields and still catch any extra or missing file.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(DamagedStateDb, MovesTheFileWithItsJournalsUnderOneTimedName) {
  testing::ScratchTree scratch;
  scratch.write_file("sync.db", "damaged");
  scratch.write_file("sync.db-journal", "journal");
  scratch.write_file("sync.db-wal", "wal");
  scratch.write_file("sync.lock", "");

  // The result is the new path of the main file, built from the given time rather than the clock.
  auto kept = set_aside_damaged_state_db_in(scratch.root(), kNoon);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, scratch.root() / "sync.db.damaged-20261214-224100");
  // Each companion keeps its suffix after the timed name. sync.lock does not share the sync.db
  // name, so it stays where it was.
  EXPECT_EQ(names_in(scratch.root()),
            (std::set<std::string>{"sync.db.damaged-20261214-224100",
                                   "sync.db.damaged-20261214-224100-journal",
                                   "sync.db.damaged-20261214-224100-wal", "sync.lock"}));
  EXPECT_EQ(read_file(scratch, "sync.db.damaged-20261214-224100"), "damaged");
  EXPECT_EQ(read_file(scratch, "sync.db.damaged-20261214-224100-journal"), "journal");

  // Twice in one second: the second copy gets a number, nothing is overwritten.
  scratch.write_file("sync.db", "again");
  // Same time again, so the timed name is taken. The second copy gets ".2" appended, and the first
  // keeps its content.
  kept = set_aside_damaged_state_db_in(scratch.root(), kNoon);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, scratch.root() / "sync.db.damaged-20261214-224100.2");
  EXPECT_EQ(read_file(scratch, "sync.db.damaged-20261214-224100"), "damaged");
  EXPECT_EQ(read_file(scratch, "sync.db.damaged-20261214-224100.2"), "again");
}

TEST(DamagedStateDb, KeepsOnlyTheNewestCopies) {
  testing::ScratchTree scratch;
  scratch.write_file("sync.db.damaged-20200101-000000-journal", "left by a cut set-aside");
  for (int i = 0; i < 5; ++i) {
    scratch.write_file("sync.db", "copy " + std::to_string(i));
    scratch.write_file("sync.db-wal", "wal " + std::to_string(i));
    // Each pass is one second later, so five distinct names are made. Only the three newest
    // survive with their -wal files, and the stray journal under an older stamp is removed too.
    ASSERT_TRUE(set_aside_damaged_state_db_in(scratch.root(), kNoon + seconds(i)).ok());
  }
  EXPECT_EQ(names_in(scratch.root()),
            (std::set<std::string>{"sync.db.damaged-20261214-224102",
                                   "sync.db.damaged-20261214-224102-wal",
                                   "sync.db.damaged-20261214-224103",
                                   "sync.db.damaged-20261214-224103-wal",
                                   "sync.db.damaged-20261214-224104",
                                   "sync.db.damaged-20261214-224104-wal"}));
  EXPECT_EQ(read_file(scratch, "sync.db.damaged-20261214-224104"), "copy 4");
}

TEST(DamagedStateDb, AFileThatIsNotThereIsAnError) {
  testing::ScratchTree scratch;
  // With no sync.db the call fails instead of doing nothing. The error wraps the system's message
  // and its number.
  auto kept = set_aside_damaged_state_db_in(scratch.root(), kNoon);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), "The damaged sync state could not be set aside: No such file or "
                         "directory (os error 2)");
}

}  // namespace
}  // namespace vesperon
