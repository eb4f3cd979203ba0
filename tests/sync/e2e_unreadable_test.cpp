// End-to-end: local items the run may not read. An unreadable folder is one error line; what
// lies below it is unknown, never gone; everything else syncs. Root reads everything, so each
// test runs as an unprivileged user (see support/unprivileged.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/unprivileged.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

struct FolderAccess {
  mode_t mode;
  const char* name;
};

void PrintTo(const FolderAccess& access, std::ostream* out) { *out << access.name; }

class E2eUnreadableFolder : public EngineTest,
                            public ::testing::WithParamInterface<FolderAccess> {};

INSTANTIATE_TEST_SUITE_P(Modes, E2eUnreadableFolder,
                         ::testing::Values(FolderAccess{0, "NoAccess"},
                                           FolderAccess{0300, "NoListing"},
                                           FolderAccess{0400, "NoSearch"}),
                         [](const auto& param) { return std::string(param.param.name); });

const Tree kStart{{"open/", ""},          {"open/a.txt", "a"},      {"locked/", ""},
                  {"locked/b.txt", "b"},  {"locked/sub/", ""},      {"locked/sub/c.txt", "c"},
                  {"locked/d.txt", "d"}};

// While the folder is closed: one line for it; the readable side syncs both ways; nothing below
// it is deleted in the cloud (though a file there was removed), downloaded or uploaded, and its
// seen rows stay. Once it opens again, one run settles everything.
TEST_P(E2eUnreadableFolder, IsOneErrorLineAndTheRestSyncsBothWays) {
  if (rerun_unprivileged()) return;
  put_remote(kStart);
  ASSERT_TRUE(sync().result.ok());
  ASSERT_TRUE(same_tree(local_tree(), kStart));

  write_local("open/up.txt", "new here");
  write_local("locked/new-here.txt", "waits");
  remove_local("locked/d.txt");
  write_remote("open/down.txt", "new there");
  write_remote("locked/b.txt", "b from the cloud");
  write_remote("locked/sub/added.txt", "added there");
  ASSERT_EQ(::chmod(local_path("locked").c_str(), GetParam().mode), 0);

  const RunReport run = sync();
  ASSERT_EQ(::chmod(local_path("locked").c_str(), 0700), 0);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors,
            std::vector<std::string>{"locked: Permission denied (os error 13)"});
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_EQ(run.count("upload"), 1u);
  EXPECT_EQ(run.count("download"), 1u);
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"open/", ""},
                                           {"open/a.txt", "a"},
                                           {"open/up.txt", "new here"},
                                           {"open/down.txt", "new there"},
                                           {"locked/", ""},
                                           {"locked/b.txt", "b"},
                                           {"locked/new-here.txt", "waits"},
                                           {"locked/sub/", ""},
                                           {"locked/sub/c.txt", "c"}}));
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"open/", ""},
                                            {"open/a.txt", "a"},
                                            {"open/up.txt", "new here"},
                                            {"open/down.txt", "new there"},
                                            {"locked/", ""},
                                            {"locked/b.txt", "b from the cloud"},
                                            {"locked/sub/", ""},
                                            {"locked/sub/c.txt", "c"},
                                            {"locked/sub/added.txt", "added there"},
                                            {"locked/d.txt", "d"}}));
  std::set<std::string> seen_paths;
  for (const auto& [id, rel] : seen_rows()) seen_paths.insert(rel);
  EXPECT_TRUE(seen_paths.contains("locked/d.txt")) << "a row below the folder went";
  EXPECT_FALSE(seen_paths.contains("locked/sub/added.txt"));
  EXPECT_TRUE(seen_paths.contains("open/down.txt"));

  const RunReport settled = sync();
  ASSERT_TRUE(settled.result.ok()) << settled.result.error();
  EXPECT_EQ(settled.status.errors, std::vector<std::string>{});
  const Tree both{{"open/", ""},
                  {"open/a.txt", "a"},
                  {"open/up.txt", "new here"},
                  {"open/down.txt", "new there"},
                  {"locked/", ""},
                  {"locked/b.txt", "b from the cloud"},
                  {"locked/new-here.txt", "waits"},
                  {"locked/sub/", ""},
                  {"locked/sub/c.txt", "c"},
                  {"locked/sub/added.txt", "added there"}};
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  expect_converged();
}

using E2eUnreadable = EngineTest;

// Deleted in the cloud while closed here: nothing is removed and the rows stay; once it opens,
// the deletion carries over as for any folder (the agreed file goes, the edited one stays and
// goes up as new content).
TEST_F(E2eUnreadable, FolderDeletedInTheCloudWaitsUntilItCanBeRead) {
  if (rerun_unprivileged()) return;
  put_remote({{"keep.txt", "keep"}, {"gone/", ""}, {"gone/same.txt", "same"},
              {"gone/edited.txt", "before"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("gone/edited.txt", "edited here");
  remove_remote("gone");
  ASSERT_EQ(::chmod(local_path("gone").c_str(), 0), 0);

  const RunReport run = sync();
  ASSERT_EQ(::chmod(local_path("gone").c_str(), 0700), 0);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{"gone: Permission denied (os error 13)"});
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"keep.txt", "keep"},
                                           {"gone/", ""},
                                           {"gone/same.txt", "same"},
                                           {"gone/edited.txt", "edited here"}}));
  EXPECT_EQ(seen_rows().size(), 4u);

  const RunReport settled = sync();
  ASSERT_TRUE(settled.result.ok()) << settled.result.error();
  EXPECT_EQ(settled.status.errors, std::vector<std::string>{});
  const Tree after{{"keep.txt", "keep"}, {"gone/", ""}, {"gone/edited.txt", "edited here"}};
  EXPECT_TRUE(same_tree(local_tree(), after));
  EXPECT_TRUE(same_tree(remote_tree(), after));
  expect_converged();
}

// A file that cannot be read is an error line of its own, never a deletion or a download over
// it; a new one is not uploaded. Once readable, the edit made meanwhile in the cloud and the
// local content both survive.
TEST_F(E2eUnreadable, UnreadableFileIsAnErrorLineAndNeverReplaced) {
  if (rerun_unprivileged()) return;
  put_remote({{"f.txt", "agreed"}, {"other.txt", "o"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("f.txt", "edited here");
  write_local("new.txt", "new here");
  write_remote("f.txt", "edited there");
  write_remote("other.txt", "o2");
  ASSERT_EQ(::chmod(local_path("f.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod(local_path("new.txt").c_str(), 0), 0);

  const RunReport run = sync();
  ASSERT_EQ(::chmod(local_path("f.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(local_path("new.txt").c_str(), 0600), 0);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, (std::vector<std::string>{"f.txt: Permission denied (os error 13)",
                                                         "new.txt: Permission denied (os error 13)"}));
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_EQ(run.count("upload"), 0u);
  EXPECT_EQ(read_local("f.txt"), "edited here");
  EXPECT_EQ(read_local("other.txt"), "o2");
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"f.txt", "edited there"}, {"other.txt", "o2"}}));

  ASSERT_TRUE(sync().result.ok());
  EXPECT_EQ(read_local("f.txt"), "edited here");
  EXPECT_EQ(local_copies("vesperon").size(), 1u);
  EXPECT_EQ(remote_tree().at("new.txt"), "new here");
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
