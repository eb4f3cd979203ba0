// End-to-end: a folder renamed or deleted here while its contents changed, folders moved into
// folders that moved or were made in the same run, and a cloud rename onto a name an unrelated
// local file already holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sync/state_db.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/other_device.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

// Two folders with the same child names, so names alone cannot tell them apart.
const Tree kTwins{
    {"A/", ""}, {"A/x.txt", "A x"}, {"A/y.txt", "A y"}, {"A/Sub/", ""}, {"A/Sub/z.txt", "A z"},
    {"B/", ""}, {"B/x.txt", "B x"}, {"B/y.txt", "B y"}, {"B/Sub/", ""}, {"B/Sub/z.txt", "B z"}};

// `tree` with the folder `from` (and everything in it) at `to`.
Tree moved(const Tree& tree, const std::string& from, const std::string& to) {
  Tree out;
  for (const auto& [rel, content] : tree) {
    if (rel.rfind(from + "/", 0) == 0) {
      out[to + rel.substr(from.size())] = content;
    } else {
      out[rel] = content;
    }
  }
  return out;
}

Tree without(Tree tree, const std::string& prefix) {
  std::erase_if(tree, [&](const auto& entry) { return entry.first.rfind(prefix, 0) == 0; });
  return tree;
}

struct FolderMoveCase {
  const char* name;
  // Done here after "B" was renamed to "C".
  std::function<void(EngineTest&)> also;
  // The tree both sides end with, from kTwins with "B" at "C".
  std::function<Tree(Tree)> expected;
  std::size_t renames;
  std::size_t deletes;
  std::size_t mkdirs;
  std::size_t uploads;
  // Files below "C" that keep the cloud ids they had below "B".
  std::vector<std::string> kept_files;
};

void PrintTo(const FolderMoveCase& row, std::ostream* out) { *out << row.name; }

class E2eLocalFolderMove : public EngineTest,
                           public ::testing::WithParamInterface<FolderMoveCase> {};

TEST_P(E2eLocalFolderMove, TravelsAsOneRenameWhateverChangedInside) {
  const FolderMoveCase& row = GetParam();
  put_remote(kTwins);
  ASSERT_TRUE(sync().result.ok());
  const std::string folder_id = remote_id("B");
  std::vector<std::string> file_ids;
  for (const auto& rel : row.kept_files) file_ids.push_back(remote_id("B/" + rel));

  rename_local("B", "C");
  row.also(*this);

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("rename"), row.renames);
  EXPECT_EQ(run.count("delete"), row.deletes);
  EXPECT_EQ(run.count("mkdir"), row.mkdirs);
  EXPECT_EQ(run.count("upload"), row.uploads);
  const Tree expected = row.expected(moved(kTwins, "B", "C"));
  EXPECT_TRUE(same_tree(local_tree(), expected));
  EXPECT_TRUE(same_tree(remote_tree(), expected));
  // The folder keeps its identity in the cloud (shares, links), and so do its files.
  EXPECT_EQ(remote_id("C"), folder_id);
  for (std::size_t i = 0; i < row.kept_files.size(); ++i) {
    EXPECT_EQ(remote_id("C/" + row.kept_files[i]), file_ids[i]) << row.kept_files[i];
  }
  expect_converged();
}

const FolderMoveCase kFolderMoveCases[] = {
    {"file_added",
     [](EngineTest& t) { t.write_local("C/new.txt", "new here"); },
     [](Tree tree) {
       tree["C/new.txt"] = "new here";
       return tree;
     },
     1,
     0,
     0,
     1,
     {"x.txt", "y.txt", "Sub/z.txt"}},
    {"file_removed",
     [](EngineTest& t) { t.remove_local("C/y.txt"); },
     [](Tree tree) {
       tree.erase("C/y.txt");
       return tree;
     },
     1,
     1,
     0,
     0,
     {"x.txt", "Sub/z.txt"}},
    {"file_edited",
     [](EngineTest& t) { t.write_local("C/x.txt", "B x edited"); },
     [](Tree tree) {
       tree["C/x.txt"] = "B x edited";
       return tree;
     },
     1,
     0,
     0,
     0,
     {"x.txt", "y.txt", "Sub/z.txt"}},
    // The subfolder renamed as well, with a file added in it.
    {"subfolder_renamed_with_a_file_added",
     [](EngineTest& t) {
       t.rename_local("C/Sub", "C/Inner");
       t.write_local("C/Inner/w.txt", "new inside");
     },
     [](Tree tree) {
       tree = moved(tree, "C/Sub", "C/Inner");
       tree["C/Inner/w.txt"] = "new inside";
       return tree;
     },
     2,
     0,
     0,
     1,
     {"x.txt", "y.txt"}},
    // The other folder of the same child names deleted here: each keeps its own identity.
    {"twin_deleted",
     [](EngineTest& t) { t.remove_local("A"); },
     [](Tree tree) { return without(tree, "A/"); },
     1,
     1,
     0,
     0,
     {"x.txt", "y.txt", "Sub/z.txt"}},
    // A copy beside it has the same child names but is a new folder.
    {"copy_made_beside",
     [](EngineTest& t) {
       fs::copy(t.local_path("C"), t.local_path("D"), fs::copy_options::recursive);
     },
     [](Tree tree) {
       for (const auto& [rel, content] : Tree(tree)) {
         if (rel.rfind("C/", 0) == 0) tree["D" + rel.substr(1)] = content;
       }
       return tree;
     },
     1,
     0,
     2,
     3,
     {"x.txt", "y.txt", "Sub/z.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Changes, E2eLocalFolderMove, ::testing::ValuesIn(kFolderMoveCases),
                         [](const ::testing::TestParamInfo<FolderMoveCase>& row) {
                           return std::string(row.param.name);
                         });

// One change a user makes to a sync folder between runs.
struct FolderStep {
  enum Op { move, make, remove } op;
  std::string path;
  std::string to;  // move only
};

void apply_steps(const fs::path& root, const std::vector<FolderStep>& steps) {
  for (const auto& step : steps) {
    switch (step.op) {
      case FolderStep::move:
        fs::create_directories((root / step.to).parent_path());
        fs::rename(root / step.path, root / step.to);
        break;
      case FolderStep::make:
        fs::create_directories(root / step.path);
        break;
      case FolderStep::remove:
        fs::remove_all(root / step.path);
        break;
    }
  }
}

struct MovesAroundCase {
  const char* name;
  Tree start;
  // Made by the other device, which syncs them first; else made here before this run.
  bool elsewhere;
  std::vector<FolderStep> steps;
  Tree settled;
  // Items that keep their cloud ids at their new places (old path, new path).
  std::vector<std::pair<std::string, std::string>> kept_ids;
  // A file the other device writes afterwards, which must reach this computer.
  std::string later;
};

void PrintTo(const MovesAroundCase& row, std::ostream* out) { *out << row.name; }

class E2eMovesAround : public EngineTest, public ::testing::WithParamInterface<MovesAroundCase> {};

TEST_P(E2eMovesAround, TravelAsMovesAndBothDevicesConverge) {
  const MovesAroundCase& row = GetParam();
  put_remote(row.start);
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  std::vector<std::string> ids;
  for (const auto& [from, to] : row.kept_ids) ids.push_back(remote_id(from));

  if (row.elsewhere) {
    apply_steps(other.local_path(""), row.steps);
    ASSERT_TRUE(other.sync().ok());
  } else {
    apply_steps(local_path(""), row.steps);
  }
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(remote_tree(), row.settled));
  EXPECT_TRUE(same_tree(local_tree(), row.settled));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(remote_id(row.kept_ids[i].second), ids[i]) << row.kept_ids[i].second;
  }
  expect_converged();
  ASSERT_TRUE(other.sync().ok());
  EXPECT_TRUE(same_tree(other.local_tree(), row.settled));

  // Every later run still brings what the other device adds there.
  other.write_local(row.later, "written later");
  ASSERT_TRUE(other.sync().ok());
  const RunReport after = sync();
  ASSERT_TRUE(after.result.ok()) << after.result.error();
  Tree later = row.settled;
  later[row.later] = "written later";
  EXPECT_TRUE(same_tree(local_tree(), later));
  EXPECT_TRUE(same_tree(remote_tree(), later));
  expect_converged();
}

const MovesAroundCase kMovesAroundCases[] = {
    // Each folder goes into the one moved before it.
    {"into_folders_moved_before_it",
     {{"d1/", ""},
      {"d1/f", "f"},
      {"d2/", ""},
      {"d2/sub/", ""},
      {"d2/sub/g", "g"},
      {"d3/", ""},
      {"d3/h1", "h1"},
      {"d3/h2", "h2"},
      {"L/", ""},
      {"L/k", "k"}},
     false,
     {{FolderStep::move, "d1", "L/d1"},
      {FolderStep::move, "d2/sub", "L/d1/sub"},
      {FolderStep::move, "d3", "L/d1/sub/d3"}},
     {{"d2/", ""},
      {"L/", ""},
      {"L/k", "k"},
      {"L/d1/", ""},
      {"L/d1/f", "f"},
      {"L/d1/sub/", ""},
      {"L/d1/sub/g", "g"},
      {"L/d1/sub/d3/", ""},
      {"L/d1/sub/d3/h1", "h1"},
      {"L/d1/sub/d3/h2", "h2"}},
     {{"d1", "L/d1"}, {"d2/sub", "L/d1/sub"}, {"d3", "L/d1/sub/d3"}},
     "L/d1/sub/d3/late.txt"},
    // The folder that moves first was seen deeper than the one it takes in.
    {"into_a_folder_seen_deeper",
     {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/f", "f"}, {"d/", ""}, {"d/g", "g"}},
     false,
     {{FolderStep::move, "a/b/c", "c2"}, {FolderStep::move, "d", "c2/d"}},
     {{"a/", ""}, {"a/b/", ""}, {"c2/", ""}, {"c2/f", "f"}, {"c2/d/", ""}, {"c2/d/g", "g"}},
     {{"a/b/c", "c2"}, {"d", "c2/d"}},
     "c2/d/late.txt"},
    {"into_a_folder_made_here",
     {{"doc/", ""},
      {"doc/F/", ""},
      {"doc/F/1.txt", "1"},
      {"doc/F/2.txt", "2"},
      {"doc/F/3.txt", "3"},
      {"doc/P/", ""},
      {"doc/P/p.txt", "p"}},
     false,
     {{FolderStep::make, "doc/P/N", ""}, {FolderStep::move, "doc/F", "doc/P/N/F"}},
     {{"doc/", ""},
      {"doc/P/", ""},
      {"doc/P/p.txt", "p"},
      {"doc/P/N/", ""},
      {"doc/P/N/F/", ""},
      {"doc/P/N/F/1.txt", "1"},
      {"doc/P/N/F/2.txt", "2"},
      {"doc/P/N/F/3.txt", "3"}},
     {{"doc/F", "doc/P/N/F"}, {"doc/F/1.txt", "doc/P/N/F/1.txt"}},
     "doc/P/N/F/late.txt"},
    // A folder made inside the moved one goes up once the move is sent.
    {"into_a_folder_made_here_with_a_new_folder_inside",
     {{"doc/", ""}, {"doc/F/", ""}, {"doc/F/1.txt", "1"}, {"doc/P/", ""}},
     false,
     {{FolderStep::make, "doc/P/N", ""},
      {FolderStep::move, "doc/F", "doc/P/N/F"},
      {FolderStep::make, "doc/P/N/F/inner", ""}},
     {{"doc/", ""},
      {"doc/P/", ""},
      {"doc/P/N/", ""},
      {"doc/P/N/F/", ""},
      {"doc/P/N/F/1.txt", "1"},
      {"doc/P/N/F/inner/", ""}},
     {{"doc/F", "doc/P/N/F"}},
     "doc/P/N/F/inner/late.txt"},
    // Emptied by a move elsewhere, then deleted there: it stays deleted here.
    {"emptied_by_a_move_then_deleted_elsewhere",
     {{"F/", ""}, {"F/copyright", "(c)"}, {"G/", ""}, {"G/g", "g"}},
     true,
     {{FolderStep::move, "F/copyright", "G/copyright.b"}, {FolderStep::remove, "F", ""}},
     {{"G/", ""}, {"G/g", "g"}, {"G/copyright.b", "(c)"}},
     {{"F/copyright", "G/copyright.b"}},
     "G/late.txt"},
    // The same into a folder made there, with a file deleted from it first.
    {"emptied_into_a_new_folder_then_deleted_elsewhere",
     {{"F/", ""}, {"F/copyright", "(c)"}, {"F/x", "x"}},
     true,
     {{FolderStep::move, "F/copyright", "New/copyright.b"}, {FolderStep::remove, "F", ""}},
     {{"New/", ""}, {"New/copyright.b", "(c)"}},
     {{"F/copyright", "New/copyright.b"}},
     "New/late.txt"},
};

INSTANTIATE_TEST_SUITE_P(Rows, E2eMovesAround, ::testing::ValuesIn(kMovesAroundCases),
                         [](const ::testing::TestParamInfo<MovesAroundCase>& row) {
                           return std::string(row.param.name);
                         });

using E2eFolderIdentity = EngineTest;

// A folder renamed here onto the name of one another device made meanwhile: the two merge, and
// the old folder's row no longer claims the merged folder's identity. So the old folder is
// not held for it in every later run, and what the other device puts in it comes here.
TEST_F(E2eFolderIdentity, ARowLetsGoOfAFolderThatIsNotAtItsPlace) {
  put_remote({{"A/", ""}, {"A/x.txt", "x"}});
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  other.write_local("B/y.txt", "y");
  ASSERT_TRUE(other.sync().ok());
  rename_local("A", "B");
  const RunReport merged = sync();
  ASSERT_TRUE(merged.result.ok()) << merged.result.error();
  EXPECT_EQ(merged.status.errors, std::vector<std::string>{});

  other.write_local("A/late.txt", "written later");
  ASSERT_TRUE(other.sync().ok());
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const Tree settled{{"A/", ""},
                     {"A/late.txt", "written later"},
                     {"B/", ""},
                     {"B/x.txt", "x"},
                     {"B/y.txt", "y"}};
  EXPECT_TRUE(same_tree(local_tree(), settled));
  EXPECT_TRUE(same_tree(remote_tree(), settled));
  expect_converged();
  ASSERT_TRUE(other.sync().ok());
  EXPECT_TRUE(same_tree(other.local_tree(), settled));
}


// A state file from before folder identities were kept goes on working: the next run records
// them (one write), the run after that writes nothing, and a rename with a file added is then
// one rename.
TEST_F(E2eFolderIdentity, AnOlderStateFileLearnsTheIdentitiesOnce) {
  put_remote(kTwins);
  ASSERT_TRUE(sync().result.ok());
  const auto db_file = home_->app_folder() / "sync.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(raw, "ALTER TABLE seen DROP COLUMN dev; ALTER TABLE seen DROP COLUMN inode",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  const SeenMap seen_before = seen_rows();

  const RunReport learn = sync();
  ASSERT_TRUE(learn.result.ok()) << learn.result.error();
  EXPECT_EQ(learn.requests, std::vector<std::string>{"tree"});
  EXPECT_EQ(seen_rows(), seen_before);
  {
    auto db = open_state_db();
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(load_seen_folder_ids(*db).value().size(), 4u);  // A, A/Sub, B, B/Sub
  }
  const auto written = fs::last_write_time(db_file);
  ASSERT_TRUE(sync().result.ok());
  EXPECT_EQ(fs::last_write_time(db_file), written);

  const std::string folder_id = remote_id("B");
  rename_local("B", "C");
  write_local("C/new.txt", "new here");
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("rename"), 1u);
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_EQ(remote_id("C"), folder_id);
  expect_converged();
}

using E2eFolderDelete = EngineTest;

// A folder deleted here while another device added to it: what this computer never saw comes
// down, what it knew is deleted item by item, and nothing it never saw goes to the trash.
TEST_F(E2eFolderDelete, ItemsNeverSeenHereKeepTheFolder) {
  put_remote({{"A/", ""},
              {"A/x.txt", "x"},
              {"A/y.txt", "y"},
              {"A/Sub/", ""},
              {"A/Sub/z.txt", "z"},
              {"top.txt", "top"}});
  ASSERT_TRUE(sync().result.ok());

  remove_local("A");
  write_remote("A/new.txt", "added elsewhere");
  write_remote("A/Deep/n.txt", "added deeper");
  rename_remote("top.txt", "top.txt", "A");  // moved in elsewhere

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("delete"), 3u);  // x.txt, y.txt and Sub, never A
  const Tree kept{{"A/", ""},
                  {"A/new.txt", "added elsewhere"},
                  {"A/Deep/", ""},
                  {"A/Deep/n.txt", "added deeper"},
                  {"A/top.txt", "top"}};
  EXPECT_TRUE(same_tree(local_tree(), kept));
  EXPECT_TRUE(same_tree(remote_tree(), kept));

  std::set<std::string> trashed;
  auto& store = service_->store();
  for (const auto& [node, rel] : store.all_nodes_with_paths(service_->account().id)) {
    if (node.trashed_at) trashed.insert(node.name);
  }
  EXPECT_EQ(trashed, (std::set<std::string>{"x.txt", "y.txt", "Sub", "z.txt"}));
  expect_converged();
}

struct RenameOntoCase {
  const char* name;
  // Done here before the cloud renames a.txt to b.txt.
  std::function<void(EngineTest&)> local;
  Tree local_after;
  Tree remote_after;
};

void PrintTo(const RenameOntoCase& row, std::ostream* out) { *out << row.name; }

class E2eCloudRenameOntoLocalFile : public EngineTest,
                                    public ::testing::WithParamInterface<RenameOntoCase> {};

// A first sync keeps both versions of a name that differs on the two sides; a cloud rename
// onto a local file's name is the same meeting.
TEST_P(E2eCloudRenameOntoLocalFile, KeepsBothVersions) {
  const RenameOntoCase& row = GetParam();
  put_remote({{"a.txt", "alpha"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("b.txt", "bravo here");
  row.local(*this);
  rename_remote("a.txt", "b.txt");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("replace"), 0u);
  EXPECT_TRUE(same_tree(local_tree(), row.local_after));
  EXPECT_TRUE(same_tree(remote_tree(), row.remote_after));
  expect_converged();
}

const RenameOntoCase kRenameOntoCases[] = {
    // The renamed file's old copy becomes the kept cloud version: nothing to fetch.
    {"renamed_file_unchanged_here",
     [](EngineTest&) {},
     {{"b.txt", "bravo here"},
      {"b (vesperon).txt", "alpha"},
      {"b (this computer).txt", "bravo here"}},
     {{"b.txt", "alpha"}, {"b (this computer).txt", "bravo here"}}},
    // Edited here as well: the edit stays under its own name and goes up as a new file.
    {"renamed_file_edited_here",
     [](EngineTest& t) { t.write_local("a.txt", "alpha edited"); },
     {{"a.txt", "alpha edited"},
      {"b.txt", "bravo here"},
      {"b (vesperon).txt", "alpha"},
      {"b (this computer).txt", "bravo here"}},
     {{"a.txt", "alpha edited"}, {"b.txt", "alpha"}, {"b (this computer).txt", "bravo here"}}},
    // Gone here: the file at the new name is not the renamed one and never goes up over it.
    {"renamed_file_gone_here",
     [](EngineTest& t) { t.remove_local("a.txt"); },
     {{"b.txt", "bravo here"},
      {"b (vesperon).txt", "alpha"},
      {"b (this computer).txt", "bravo here"}},
     {{"b.txt", "alpha"}, {"b (this computer).txt", "bravo here"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eCloudRenameOntoLocalFile, ::testing::ValuesIn(kRenameOntoCases),
                         [](const ::testing::TestParamInfo<RenameOntoCase>& row) {
                           return std::string(row.param.name);
                         });


// One change to a folder is one transaction in "sync.db", however many items lie below it: the
// run costs as many commits for a folder of many files as for one of a single file.
struct FolderRowsCase {
  const char* name;
  std::function<void(EngineTest&, const std::string& folder)> change;
  bool moves;  // the folder's rows go to "<folder> moved"; else they go
};

void PrintTo(const FolderRowsCase& row, std::ostream* out) { *out << row.name; }

class E2eFolderRows : public EngineTest, public ::testing::WithParamInterface<FolderRowsCase> {
 protected:
  // `files` files in `folder`, one of them in a subfolder.
  static void add_folder(Tree& tree, const std::string& folder, int files) {
    tree[folder + "/"] = "";
    tree[folder + "/Sub/"] = "";
    tree[folder + "/Sub/deep.txt"] = folder;
    for (int i = 1; i < files; ++i) tree[folder + "/f" + std::to_string(i) + ".txt"] = folder;
  }

  // Commits of the run after the change to `folder`.
  std::uint64_t commits_of_change(const std::string& folder) {
    GetParam().change(*this, folder);
    const std::uint64_t before = TEST_state_db_commits();
    const RunReport run = sync();
    const std::uint64_t commits = TEST_state_db_commits() - before;
    EXPECT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.status.errors, std::vector<std::string>{});
    return commits;
  }

  // The seen rows and records at or below `folder`.
  std::size_t rows_below(const std::string& folder) {
    const auto below = [&](const std::string& rel) {
      return rel == folder || rel.rfind(folder + "/", 0) == 0;
    };
    std::size_t count = 0;
    for (const auto& [id, record] : records()) count += below(record.rel_path) ? 1 : 0;
    for (const auto& [id, rel] : seen_rows()) count += below(rel) ? 1 : 0;
    return count;
  }
};

TEST_P(E2eFolderRows, CostsOneTransactionWhateverItHolds) {
  constexpr int kFiles = 40;
  Tree tree;
  add_folder(tree, "Small", 1);
  add_folder(tree, "Big", kFiles);
  put_remote(tree);
  ASSERT_TRUE(sync().result.ok());

  const std::uint64_t small = commits_of_change("Small");
  EXPECT_EQ(commits_of_change("Big"), small);
  const bool moves = GetParam().moves;
  EXPECT_EQ(rows_below("Big"), 0u);
  // Each file's record and seen row, and the two folders' seen rows.
  EXPECT_EQ(rows_below("Big moved"), moves ? std::size_t{2 * kFiles + 2} : 0u);
  expect_converged();
}

const FolderRowsCase kFolderRowsCases[] = {
    {"renamed_here", [](EngineTest& t, const std::string& f) { t.rename_local(f, f + " moved"); },
     true},
    {"renamed_in_cloud",
     [](EngineTest& t, const std::string& f) { t.rename_remote(f, f + " moved"); }, true},
    {"deleted_in_cloud", [](EngineTest& t, const std::string& f) { t.remove_remote(f); }, false},
    {"removed_here", [](EngineTest& t, const std::string& f) { t.remove_local(f); }, false},
};

INSTANTIATE_TEST_SUITE_P(Changes, E2eFolderRows, ::testing::ValuesIn(kFolderRowsCases),
                         [](const ::testing::TestParamInfo<FolderRowsCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vesperon::testing
