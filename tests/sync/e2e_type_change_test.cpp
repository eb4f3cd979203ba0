// End-to-end: an item replaced on this computer by one of the other kind (a file by a folder of
// the same name, or the reverse) carries over as the same change made in the cloud does, and
// whatever the cloud holds that this computer never agreed to survives under a copy name.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

struct TypeChange {
  const char* name;
  Tree start;                                   // both sides, synced once
  std::function<void(EngineTest&)> meanwhile;   // cloud changes before the local replacement
  const char* replaced;                         // the local item replaced
  Tree replacement;                             // what the user puts there instead
  Tree settled;                                 // both sides afterwards
};

void PrintTo(const TypeChange& row, std::ostream* out) { *out << row.name; }

const TypeChange kRows[] = {
    {"FileBecomesFolder",
     {{"Dir/", ""}, {"Dir/plan.txt", "v1"}, {"other.txt", "o"}},
     {},
     "Dir/plan.txt",
     {{"Dir/plan.txt/", ""}, {"Dir/plan.txt/inner.txt", "inside"}},
     {{"Dir/", ""},
      {"Dir/plan.txt/", ""},
      {"Dir/plan.txt/inner.txt", "inside"},
      {"other.txt", "o"}}},
    {"FileEditedInTheCloudBecomesFolder",
     {{"plan.txt", "v1"}},
     [](EngineTest& t) { t.write_remote("plan.txt", "edited in the cloud"); },
     "plan.txt",
     {{"plan.txt/", ""}, {"plan.txt/inner.txt", "inside"}},
     {{"plan.txt/", ""},
      {"plan.txt/inner.txt", "inside"},
      {"plan (vesperon).txt", "edited in the cloud"}}},
    {"FolderBecomesFile",
     {{"Docs/", ""}, {"Docs/a.txt", "a"}, {"Docs/Sub/", ""}, {"Docs/Sub/b.txt", "b"}},
     {},
     "Docs",
     {{"Docs", "now a file"}},
     {{"Docs", "now a file"}}},
    {"FolderWithCloudAdditionsBecomesFile",
     {{"Docs/", ""}, {"Docs/a.txt", "a"}},
     [](EngineTest& t) { t.write_remote("Docs/new.txt", "added elsewhere"); },
     "Docs",
     {{"Docs", "now a file"}},
     {{"Docs", "now a file"},
      {"Docs (vesperon)/", ""},
      {"Docs (vesperon)/a.txt", "a"},
      {"Docs (vesperon)/new.txt", "added elsewhere"}}},
};

class E2eTypeChange : public EngineTest, public ::testing::WithParamInterface<TypeChange> {};

TEST_P(E2eTypeChange, SettlesWithoutLoss) {
  const TypeChange& row = GetParam();
  put_remote(row.start);
  ASSERT_TRUE(sync().result.ok());
  ASSERT_TRUE(same_tree(local_tree(), row.start));
  if (row.meanwhile) row.meanwhile(*this);
  remove_local(row.replaced);
  write_local(row.replacement);

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(local_tree(), row.settled));
  EXPECT_TRUE(same_tree(remote_tree(), row.settled));
  expect_converged();

  // Turned back again, it settles the same way.
  remove_local(row.replaced);
  const Tree& before = row.start;
  for (const auto& [rel, content] : before) {
    if (rel == row.replaced || rel.starts_with(std::string(row.replaced) + "/")) {
      write_local(Tree{{rel, content}});
    }
  }
  ASSERT_TRUE(sync().result.ok());
  EXPECT_TRUE(same_tree(local_tree(), remote_tree()));
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eTypeChange, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

// A file and a folder of one name meet that were never synced: the cloud's item moves aside to
// a copy name and comes down there, the local one goes up under its name. Once settled, no run
// reports anything.
struct FirstMeeting {
  const char* name;
  Tree cloud;
  Tree here;
  Tree settled;
};

void PrintTo(const FirstMeeting& row, std::ostream* out) { *out << row.name; }

const FirstMeeting kFirstMeetings[] = {
    {"CloudFileMeetsLocalFolder",
     {{"Notes", "cloud file"}, {"other.txt", "o"}},
     {{"Notes/", ""}, {"Notes/inner.txt", "inside"}},
     {{"Notes/", ""},
      {"Notes/inner.txt", "inside"},
      {"Notes (vesperon)", "cloud file"},
      {"other.txt", "o"}}},
    {"CloudFolderMeetsLocalFile",
     {{"Pics/", ""}, {"Pics/a.jpg", "a"}},
     {{"Pics", "local file"}},
     {{"Pics", "local file"}, {"Pics (vesperon)/", ""}, {"Pics (vesperon)/a.jpg", "a"}}},
};

class E2eTypeClash : public EngineTest, public ::testing::WithParamInterface<FirstMeeting> {};

TEST_P(E2eTypeClash, KeepsBothAndSettles) {
  const FirstMeeting& row = GetParam();
  put_remote(row.cloud);
  write_local(row.here);

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(local_tree(), row.settled));
  EXPECT_TRUE(same_tree(remote_tree(), row.settled));
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eTypeClash, ::testing::ValuesIn(kFirstMeetings),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesperon::testing
