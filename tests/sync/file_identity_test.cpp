#include "sync/file_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vesperon {
namespace {

// A file as recorded, and what the file now under its device and inode numbers may be.
TEST(FileIdentity, SameFileOnlyWhereAReusedNumberIsRuledOut) {
  const FileIdentity recorded{1, 2, 300, 4000, 5000, BirthTime{600}};
  struct Case {
    std::string name;
    std::function<void(FileIdentity& recorded, FileIdentity& now)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"renamed: only the status-change time moved", [](FileIdentity&, FileIdentity& now) {
         now.ctime_ns += 1;
       }, true},
      {"renamed and edited, same birth", [](FileIdentity&, FileIdentity& now) {
         now.size += 1;
         now.mtime_ns += 1;
       }, true},
      {"a new file that took the freed number", [](FileIdentity&, FileIdentity& now) {
         now.birth.ns += 1;
       }, false},
      {"... even with the recorded size and times", [](FileIdentity&, FileIdentity& now) {
         now.birth.ns = 700;
       }, false},
      {"another inode", [](FileIdentity&, FileIdentity& now) { now.inode += 1; }, false},
      {"another device", [](FileIdentity&, FileIdentity& now) { now.device += 1; }, false},
      {"no birth time recorded, unchanged", [](FileIdentity& was, FileIdentity&) {
         was.birth = {};
       }, true},
      {"no birth time now, unchanged", [](FileIdentity&, FileIdentity& now) { now.birth = {}; },
       true},
      {"no birth time, another modification time", [](FileIdentity& was, FileIdentity& now) {
         was.birth = {};
         now.mtime_ns += 1;
       }, false},
      {"no birth time, another size", [](FileIdentity&, FileIdentity& now) {
         now.birth = {};
         now.size -= 1;
       }, false},
  };
  for (const Case& row : cases) {
    FileIdentity was = recorded;
    FileIdentity now = recorded;
    row.change(was, now);
    EXPECT_EQ(is_same_file(was, now), row.same) << row.name;
  }
}

// An unknown birth time compares equal to any, so a state read without one (an fstat, an old
// row) still matches; two known ones must agree.
TEST(FileIdentity, BirthTimesCompareOnlyWhenBothAreKnown) {
  const FileIdentity with{1, 2, 3, 4, 5, BirthTime{6}};
  FileIdentity without = with;
  without.birth = {};
  FileIdentity other = with;
  other.birth.ns = 7;
  EXPECT_EQ(with, without);
  EXPECT_EQ(without, other);
  EXPECT_NE(with, other);
}

}  // namespace
}  // namespace vesperon
