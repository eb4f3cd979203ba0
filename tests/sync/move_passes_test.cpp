/*
 * Tests for the passes that carry folder and file moves between the sync folder and the service,
 * using a fake service and a state database in a temporary home. Most cases start from the same
 * seeded tree on both sides, change one side, build a RunContext with begin_run and run one pass.
 * They then check the held ids, the status lines, the service's request log and the run's path
 * maps, and finish with expect_consistent. Remote moves are applied on disk without touching the
 * service, and local moves become rename requests or are held. The last group runs whole sync
 * cycles and checks that a second run has nothing left to do.
 */
#include "sync/move_passes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "cloud/api.h"
#include "cloud/status.h"
#include "sync/content_hash.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/move_fixture.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::MoveFixture;
using testing::Listing;

// Both sides of every test start from this tree, as a completed run left it.
const std::map<std::string, std::string> kFiles = {
    {"Docs/a.txt", "alpha"},
    {"Docs/Sub/b.txt", "beta"},
    {"Photos/p.jpg", "picture"},
    {"top.txt", "top"},
};
// A folder with no files, so it appears only as "Empty/" in the listings.
const std::vector<std::string> kEmptyFolders = {"Empty"};
// Listings mark folders with a trailing "/"; this is what local_tree returns right after seed, and
// tests add their own entries to a copy of it.
const Listing kSeededTree = {"Docs/",  "Docs/a.txt",   "Docs/Sub/", "Docs/Sub/b.txt",
                             "Empty/", "Photos/", "Photos/p.jpg", "top.txt"};

// Reads the file byte for byte, so content checks compare exact bytes with no newline translation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorts a copy so that comparisons do not depend on the order of status lines or directory
// entries.
std::vector<std::string> sorted_names(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// ---- child_names and rebase_seen_paths: no service needed --------------------------------------

TEST(ChildNames, TakesOnlyDirectChildrenByExactParent) {
  // The paths include near misses: "ab/w" shares the prefix "a", "A/v" differs only in case,
  // "b/a/u" is a grandchild, and "a/y" is listed after its own child.
  const std::vector<std::string> paths = {"a",   "a/x",   "a/y/z", "a/y",
                                          "ab/w", "A/v", "b/a/u", "top"};
  struct Row {
    const char* folder;
    std::set<std::string> names;
  };
  const Row rows[] = {
      {"a", {"x", "y"}},
      {"a/y", {"z"}},
      {"ab", {"w"}},
      {"A", {"v"}},
      {"b", {}},  // "b/a/u" is deeper
      {"", {}},   // a top-level path has no "/" and is nobody's child
      {"missing", {}},
  };
  // The rows show that a child must start with the parent followed by "/", must have no further
  // "/", and must match case exactly, e.g. "a" gives {"x", "y"} but not "w" from "ab/w".
  for (const auto& row : rows) EXPECT_EQ(child_names(paths, row.folder), row.names) << row.folder;
}

TEST(RebaseSeenPaths, MovesTheFolderAndEverythingBelowItOnly) {
  testing::TempHome home;
  auto db = open_state_db_at(home.root() / "sync.db");
  ASSERT_TRUE(db) << db.error();
  // Paths that only look related, "Docs2/c", "Docsa" and "Other/Docs", must stay put; the "hold:x"
  // row shows that hold records are rebased like any other id.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1", "Docs"},  {"2", "Docs/a.txt"}, {"3", "Docs/Sub/b"}, {"4", "Docs2/c"},
      {"5", "Docsa"}, {"6", "Other/Docs"}, {"hold:x", "Docs/a (vesperon).txt"}};
  SeenMap seen;
  RecordMap records;
  for (const auto& [id, path] : rows) {
    ASSERT_TRUE(upsert_seen(*db, {id, path, "file"}));
    seen[id] = path;
    // Each hash field embeds the id, so any field the rebase wrongly touches would no longer
    // match.
    const SyncRecord record{path, "b" + id, "r" + id, "l" + id};
    ASSERT_TRUE(upsert_record(*db, id, record));
    records[id] = record;
  }

  // Rebases the in-memory maps and the database rows together; the reload below shows that both
  // sides were written.
  ASSERT_TRUE(rebase_seen_paths(*db, seen, records, "Docs", "New/Docs"));

  const std::map<std::string, std::string> expected = {
      {"1", "New/Docs"},  {"2", "New/Docs/a.txt"}, {"3", "New/Docs/Sub/b"},
      {"4", "Docs2/c"},   {"5", "Docsa"},          {"6", "Other/Docs"},
      {"hold:x", "New/Docs/a (vesperon).txt"}};
  // Reloading from the database and comparing with the in-memory maps shows the two agree after
  // the call.
  auto stored_seen = load_seen(*db);
  auto stored_records = load_records(*db);
  ASSERT_TRUE(stored_seen && stored_records);
  EXPECT_EQ(*stored_seen, seen);
  EXPECT_EQ(*stored_records, records);
  for (const auto& [id, path] : expected) {
    EXPECT_EQ(seen.at(id), path) << id;
    EXPECT_EQ(records.at(id).rel_path, path) << id;
    // Only rel_path may change; a moved file keeps the hash recorded for it.
    EXPECT_EQ(records.at(id).local_sha, "l" + id) << "hashes stay";
  }
}

// ---- remote folder moves applied on disk -------------------------------------------------------

struct RemoteMoveRow {
  const char* name;
  // Each change is a control request to the fake service, named by its "op" key.
  std::vector<json> changes;  // control ops as another device
  Listing local;                 // the sync folder afterwards
  // The status "done" lines expected from the pass, compared without regard to order.
  std::vector<std::string> done;
};

class RemoteFolderMove : public MoveFixture, public ::testing::WithParamInterface<RemoteMoveRow> {};

TEST_P(RemoteFolderMove, MovesTheLocalFolderWithItsContents) {
  const auto& row = GetParam();
  seed(kFiles, kEmptyFolders);
  for (const auto& change : row.changes) {
    json args = change;
    args.erase("op");
    // The "op" key names the control request, so it is taken out of the arguments sent with it.
    const auto done = service_->control(change.at("op"), args);
    ASSERT_FALSE(done.contains("error")) << done.dump();
  }
  // Taken before the pass so the pass can be shown to leave the service tree as it was.
  const Listing remote_before = remote_tree();
  // Clearing the log leaves only the pass's own requests in it.
  service_->clear_log();

  RunContext run = begin_run();
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  // A remote move applied on disk holds nothing back for later steps.
  EXPECT_TRUE(held->empty());
  EXPECT_EQ(local_tree(), row.local);
  EXPECT_TRUE(status_errors().empty()) << status_errors().front();
  EXPECT_EQ(sorted_names(status_done()), sorted_names(row.done));
  EXPECT_EQ(remote_tree(), remote_before) << "the service is not touched";
  EXPECT_TRUE(service_->requests("rename").empty());
  // Ids that have a seen row must carry their new path in it once the pass moves them on disk.
  for (const auto& [id, path] : run.paths) {
    if (run.seen.contains(id)) {
      EXPECT_EQ(run.seen.at(id), path) << "seen path follows the tree";
    }
  }
  for (const auto& [id, record] : run.records) {
    EXPECT_EQ(record.rel_path, run.paths.at(id));
    // The file at the record's new path must still hash to the recorded local hash, showing
    // content moved unchanged.
    EXPECT_EQ(file_sha256(local(record.rel_path)).value(), record.local_sha) << record.rel_path;
  }
  expect_consistent(run);
}

// Builds a control request: the arguments plus the "op" name that the test body takes out again.
json op(const char* name, json args) {
  args["op"] = name;
  return args;
}

// Rows cover renames, moves into existing, new and renamed folders, and a chained case. In
// "NameFreedByAnotherMove" Docs takes the name Photos only after Photos has become Pics, so the
// pass must order the two moves on disk.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemoteFolderMove,
    ::testing::Values(
        RemoteMoveRow{"RenamedAtTopLevel",
                      {op("rename", {{"path", "Docs"}, {"name", "Papers"}})},
                      {"Papers/", "Papers/a.txt", "Papers/Sub/", "Papers/Sub/b.txt", "Empty/",
                       "Photos/", "Photos/p.jpg", "top.txt"},
                      {"Papers"}},
        RemoteMoveRow{"MovedIntoAnotherFolder",
                      {op("move", {{"path", "Docs"}, {"parentPath", "Photos"}})},
                      {"Photos/", "Photos/Docs/", "Photos/Docs/a.txt", "Photos/Docs/Sub/",
                       "Photos/Docs/Sub/b.txt", "Empty/", "Photos/p.jpg", "top.txt"},
                      {"Docs"}},
        RemoteMoveRow{"ParentAndSubfolderRenamed",
                      {op("rename", {{"path", "Docs"}, {"name", "Papers"}}),
                       op("rename", {{"path", "Papers/Sub"}, {"name", "Inner"}})},
                      {"Papers/", "Papers/a.txt", "Papers/Inner/", "Papers/Inner/b.txt",
                       "Empty/", "Photos/", "Photos/p.jpg", "top.txt"},
                      {"Papers", "Inner"}},
        RemoteMoveRow{"MovedIntoANewRemoteFolder",
                      {op("folder", {{"path", "New/Deep"}}),
                       op("move", {{"path", "Docs"}, {"parentPath", "New/Deep"}})},
                      {"New/", "New/Deep/", "New/Deep/Docs/", "New/Deep/Docs/a.txt",
                       "New/Deep/Docs/Sub/", "New/Deep/Docs/Sub/b.txt", "Empty/", "Photos/",
                       "Photos/p.jpg", "top.txt"},
                      {"Docs"}},
        RemoteMoveRow{"MovedIntoAFolderThatWasRenamed",
                      {op("rename", {{"path", "Photos"}, {"name", "Pics"}}),
                       op("move", {{"path", "Docs"}, {"parentPath", "Pics"}})},
                      {"Pics/", "Pics/p.jpg", "Pics/Docs/", "Pics/Docs/a.txt", "Pics/Docs/Sub/",
                       "Pics/Docs/Sub/b.txt", "Empty/", "top.txt"},
                      {"Pics", "Docs"}},
        RemoteMoveRow{"SubfolderMovedOutParentRenamed",
                      {op("move", {{"path", "Docs/Sub"}, {"parentPath", "/"}}),
                       op("rename", {{"path", "Docs"}, {"name", "Papers"}})},
                      {"Papers/", "Papers/a.txt", "Sub/", "Sub/b.txt", "Empty/", "Photos/",
                       "Photos/p.jpg", "top.txt"},
                      {"Papers", "Sub"}},
        RemoteMoveRow{"NameFreedByAnotherMove",
                      {op("rename", {{"path", "Photos"}, {"name", "Pics"}}),
                       op("rename", {{"path", "Docs"}, {"name", "Photos"}})},
                      {"Photos/", "Photos/a.txt", "Photos/Sub/", "Photos/Sub/b.txt", "Pics/",
                       "Pics/p.jpg", "Empty/", "top.txt"},
                      {"Photos", "Pics"}}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

// Local changes made inside the folder before the run must travel with it: an edit, a file the
// service never had, and a kept conflict copy.
TEST_F(MoveFixture, RemoteFolderRenameCarriesLocalEditsAndKeptCopiesAlong) {
  seed(kFiles, kEmptyFolders);
  // A copy kept after an earlier conflict lives under a hold record.
  write_local("Docs/a (vesperon).txt", "theirs");
  // A hold record with empty hash fields that names the kept copy by path; the pass must rebase it
  // like any other record.
  ASSERT_TRUE(upsert_record(*db_, "hold:1", {"Docs/a (vesperon).txt", "", "", ""}));
  write_local("Docs/a.txt", "edited here");
  write_local("Docs/new.txt", "never uploaded");
  // The folder is renamed on the service only; the disk still has Docs.
  remote_rename("Docs", "Papers");

  RunContext run = begin_run();
  // id_at is given the new path because the service already holds the file there.
  const std::string old_sha = run.records.at(id_at("Papers/a.txt")).local_sha;
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  EXPECT_EQ(read_file(local("Papers/a.txt")), "edited here");
  EXPECT_EQ(read_file(local("Papers/new.txt")), "never uploaded");
  EXPECT_EQ(read_file(local("Papers/a (vesperon).txt")), "theirs");
  // The old folder is gone entirely, so nothing was left behind at the old place.
  EXPECT_FALSE(fs::exists(local("Docs")));
  EXPECT_EQ(run.records.at("hold:1").rel_path, "Papers/a (vesperon).txt");
  // The record keeps the agreed hash, so reconciliation still sees the local edit.
  EXPECT_EQ(run.records.at(id_at("Papers/a.txt")).local_sha, old_sha);
  expect_consistent(run);
}

// The parameter says whether the colliding local item is a file or a folder.
class RemoteMoveTargetTaken : public MoveFixture,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(RemoteMoveTargetTaken, KeepsBothAndWritesAnErrorLine) {
  seed(kFiles, kEmptyFolders);
  const std::string kind = GetParam();
  if (kind == std::string("file")) {
    // A local file takes the name the remote rename wants.
    write_local("Papers", "mine");
  } else {
    // A local folder with its own content takes the name the remote rename wants.
    write_local("Papers/own.txt", "mine");
  }
  remote_rename("Docs", "Papers");
  RunContext run = begin_run();
  const SeenMap seen_before = run.seen;

  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  // Both stay: the seeded tree unchanged, with Docs still in place, plus the user's own Papers
  // item.
  Listing expected = kSeededTree;
  expected.insert(kind == std::string("file") ? "Papers" : "Papers/");
  if (kind != std::string("file")) expected.insert("Papers/own.txt");
  EXPECT_EQ(local_tree(), expected);
  EXPECT_EQ(read_file(kind == std::string("file") ? local("Papers") : local("Papers/own.txt")),
            "mine");
  // One error line naming the target, and no done line.
  EXPECT_EQ(status_errors(),
            std::vector<std::string>{
                "Papers: The folder was not moved here because an item of this name already "
                "exists"});
  EXPECT_TRUE(status_done().empty());
  // The seen map is unchanged, so Docs is still known under its old path.
  EXPECT_EQ(run.seen, seen_before);
  EXPECT_TRUE(held->empty());
  expect_consistent(run);
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoteMoveTargetTaken, ::testing::Values("file", "folder"));

TEST_F(MoveFixture, RemoteMoveThroughALinkIsRefusedAndLeavesTheOutsideAlone) {
  seed(kFiles, kEmptyFolders);
  // A folder outside the sync folder with a known file in it, used to show that nothing there is
  // written.
  const fs::path outside = home_->root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "sentinel.txt") << "keep";
  // The folder the service moves Docs into is a link out of the sync folder here.
  remote_rename("Docs", std::nullopt, "Photos");
  // Photos is replaced on disk by a link to the outside folder, while the service still treats
  // Photos as an ordinary folder.
  fs::remove_all(local("Photos"));
  fs::create_directory_symlink(outside, local("Photos"));

  RunContext run = begin_run();
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  // The expected line carries the system's text for a refused symbolic link, number 40 on Linux.
  EXPECT_EQ(status_errors(),
            std::vector<std::string>{"Docs: Too many levels of symbolic links (os error 40)"});
  // The outside folder still lists only its sentinel file, so Docs was not moved through the link.
  EXPECT_EQ(sorted_names([&] {
              std::vector<std::string> names;
              for (const auto& entry : fs::directory_iterator(outside))
                names.push_back(entry.path().filename());
              return names;
            }()),
            std::vector<std::string>{"sentinel.txt"});
  EXPECT_EQ(read_file(outside / "sentinel.txt"), "keep");
  // Docs stays in place after the refused move.
  EXPECT_TRUE(fs::is_regular_file(local("Docs/a.txt")));
  EXPECT_TRUE(service_->requests("rename").empty());
}

// The folder the service renames is a link to somewhere else on disk, so the pass must not move
// it.
TEST_F(MoveFixture, AFolderThatIsALinkLocallyIsNotMoved) {
  seed(kFiles, kEmptyFolders);
  const fs::path outside = home_->root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "sentinel.txt") << "keep";
  fs::remove_all(local("Docs"));
  fs::create_directory_symlink(outside, local("Docs"));
  remote_rename("Docs", "Papers");

  RunContext run = begin_run();
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  EXPECT_TRUE(fs::is_symlink(local("Docs")));
  // symlink_status is used so that even a link named Papers would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(local("Papers"))));
  EXPECT_TRUE(fs::is_regular_file(outside / "sentinel.txt"));
  // Exactly one entry outside: the sentinel, with nothing added next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(service_->requests("rename").empty());
  EXPECT_TRUE(held->empty());
}

// A database error ends the pass after the disk move, and the move on disk is not undone.
TEST_F(MoveFixture, ADatabaseFailureEndsThePassAndTheMoveOnDiskStays) {
  seed(kFiles, kEmptyFolders);
  remote_rename("Docs", "Papers");
  RunContext run = begin_run();
  {
    // Another connection takes the seen table away under the run.
    sqlite3* raw = nullptr;
    // A separate connection to the same state file drops the seen table, so the pass's next write
    // to it fails.
    ASSERT_EQ(sqlite3_open((home_->app_folder() / "sync.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE seen", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  auto held = run_move_pass(run);
  ASSERT_FALSE(held);
  // The error passes SQLite's own message up unchanged.
  EXPECT_NE(held.error().find("no such table"), std::string::npos) << held.error();
  // The rename on disk had already happened before the failing write and is not reversed.
  EXPECT_TRUE(fs::is_regular_file(local("Papers/Sub/b.txt")));
  EXPECT_FALSE(fs::exists(local("Docs")));
}

// ---- local folder moves sent to the service ----------------------------------------------------

struct RenameSent {
  // The path the item had before the local change, translated to its id through ids_.
  std::string id_path;  // where the item was before the change
  std::string name;
  // Translated to the parent folder's id, or sent as "" for the top level.
  std::string parent_path;  // "" for the top level
};

struct LocalMoveRow {
  const char* name;
  std::function<void(const fs::path& sync)> change;
  std::vector<RenameSent> sent;
  // Expected held items, by path before the change; the test maps them to ids.
  std::set<std::string> held;  // by the items' paths before the change
  std::vector<std::string> done;
  // Folders left for the run's step after the new local folders, which makes their parents.
  std::set<std::string> waiting = {};
};

class LocalFolderMove : public MoveFixture, public ::testing::WithParamInterface<LocalMoveRow> {
 protected:
  // Taken from a run built before the local change, while every item still has its seeded path.
  std::map<std::string, std::string> ids_;  // path -> id before the change

  void remember_ids() {
    // Each begin_run reads the current service tree, so ids here match the service's ids.
    for (const auto& [id, path] : begin_run().paths) ids_[path] = id;
  }
  // Uses at, so naming a path that was never seeded stops the test with an exception.
  IdSet ids_of(const std::set<std::string>& paths) {
    IdSet ids;
    for (const auto& path : paths) ids.insert(ids_.at(path));
    return ids;
  }
  // The rename requests in the log, each as (id, name, parentId).
  std::vector<std::tuple<std::string, std::string, std::string>> renames_sent() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& entry : service_->requests("rename")) {
      const auto& body = entry.at("body");
      // Every rename body carries all three fields; a missing one makes at throw.
      out.emplace_back(body.at("id"), body.at("name"), body.at("parentId"));
    }
    return out;
  }
  // Turns a row's expected renames into the same (id, name, parentId) form as renames_sent.
  std::vector<std::tuple<std::string, std::string, std::string>> expected(
      const std::vector<RenameSent>& sent) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& s : sent) {
      out.emplace_back(ids_.at(s.id_path), s.name,
                       s.parent_path.empty() ? "" : ids_.at(s.parent_path));
    }
    return out;
  }
};

// A recursive copy gives a folder with the same child names and contents but a new identity on
// disk.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

TEST_P(LocalFolderMove, SendsTheMoveOrHoldsTheFolder) {
  const auto& row = GetParam();
  seed(kFiles, kEmptyFolders);
  remember_ids();
  // The change is made on disk only after the ids are remembered, so ids_ keeps the old paths.
  row.change(sync_);
  // Cleared so that only the pass's own requests are compared.
  service_->clear_log();

  RunContext run = begin_run();
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  EXPECT_EQ(renames_sent(), expected(row.sent));
  EXPECT_EQ(*held, ids_of(row.held));
  IdSet waiting;
  // Only the ids of waiting folder moves are compared here, not their targets.
  for (const auto& [id, to] : run.waiting_folder_moves) waiting.insert(id);
  EXPECT_EQ(waiting, ids_of(row.waiting));
  EXPECT_TRUE(status_errors().empty()) << status_errors().front();
  EXPECT_EQ(status_done(), row.done);
  // The run's tree maps now say what the service says.
  EXPECT_EQ(run.paths, map_remote_paths(begin_run().nodes).paths);
  // Everything the service moved has its seen path where it now stands.
  for (const auto& [id, path] : run.paths) {
    // Held items and items missing on disk keep their old seen path, so only the others are
    // checked.
    if (!held->contains(id) && run.seen.contains(id) && fs::exists(local(run.seen.at(id)))) {
      EXPECT_EQ(run.seen.at(id), path);
    }
  }
  // Seen paths no longer on disk are passed to expect_consistent as the ones it may find missing.
  std::set<std::string> gone;
  for (const auto& [id, path] : run.seen) {
    if (!fs::exists(local(path))) gone.insert(path);
  }
  // Once a rename went out, every seen path must exist again on disk.
  if (!row.sent.empty()) {
    EXPECT_TRUE(gone.empty());
  }
  expect_consistent(run, *held, gone);
}

// Without stored identities the folder is matched by child names. Two matching folders, a name the
// service would refuse, or a new name with no children leave nothing sent, while a parent the
// service lacks makes the moves wait. In "ChildNamesDifferInLetterCase" a.txt became A.txt, so
// Papers no longer matches Docs, but Papers/Sub still matches Docs/Sub.
INSTANTIATE_TEST_SUITE_P(
    Rows, LocalFolderMove,
    ::testing::Values(
        LocalMoveRow{"RenamedAtTopLevel",
                     [](const fs::path& s) { fs::rename(s / "Docs", s / "Papers"); },
                     {{"Docs", "Papers", ""}},
                     {},
                     {"Papers"}},
        LocalMoveRow{"MovedIntoAKnownFolder",
                     [](const fs::path& s) { fs::rename(s / "Docs", s / "Photos/Docs"); },
                     {{"Docs", "Docs", "Photos"}},
                     {},
                     {"Docs"}},
        LocalMoveRow{"MovedIntoAFolderTheServiceLacks",
                     [](const fs::path& s) {
                       fs::create_directory(s / "New");
                       fs::rename(s / "Docs", s / "New/Docs");
                     },
                     {},
                     {},
                     {},
                     {"Docs", "Docs/Sub"}},
        LocalMoveRow{"TwoFittingFolders",
                     [](const fs::path& s) {
                       // The copy is made first so that One and Two both hold the same children
                       // when the scan runs.
                       copy_tree(s / "Docs", s / "One");
                       fs::rename(s / "Docs", s / "Two");
                     },
                     {},
                     {"Docs", "Docs/Sub"},
                     {}},
        LocalMoveRow{"EmptyFolderRenamed",
                     [](const fs::path& s) { fs::rename(s / "Empty", s / "Vacant"); },
                     {},
                     {},
                     {}},
        LocalMoveRow{"ChildNamesDifferInLetterCase",
                     [](const fs::path& s) {
                       fs::rename(s / "Docs", s / "Papers");
                       fs::rename(s / "Papers/a.txt", s / "Papers/A.txt");
                     },
                     {},
                     {},
                     {},
                     {"Docs/Sub"}},  // fits Papers/Sub; Papers is new to the service
        LocalMoveRow{"NewNameTheServiceWouldNotKeep",
                     [](const fs::path& s) { fs::rename(s / "Docs", s / " Padded"); },
                     {},
                     {"Docs", "Docs/Sub"},
                     {}}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

// The same start, with each folder's seen row holding the identity of its local folder, as a
// run records it. `forge` then gives the vanished Docs another identity: the one a new local
// folder carries (a reused inode number), or none any local folder has (a move to another file
// system).
struct IdentityRow {
  const char* name;
  std::function<void(const fs::path& sync)> change;
  // Names the folder whose identity Docs is given, or an empty string for the zero pair.
  std::optional<std::string> forge;  // a local folder's path, or "" for an identity nobody has
  std::vector<RenameSent> sent;
  std::set<std::string> held;
  // A local folder the scan could not look into, as it reports one: listed, nothing below it.
  std::optional<std::string> unreadable = std::nullopt;
};

// gtest prints parameter values with this function, so a failing row shows its name instead of raw
// bytes.
void PrintTo(const IdentityRow& row, std::ostream* out) { *out << row.name; }

class IdentityMove : public MoveFixture, public ::testing::WithParamInterface<IdentityRow> {};

// Reads the same device and inode pair that the scan keeps for each folder; stat follows links
// here.
FolderIdentity identity_of(const fs::path& folder) {
  struct stat info {};
  EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

TEST_P(IdentityMove, FindsTheFolderByIdentityCheckedAgainstItsContents) {
  const auto& row = GetParam();
  seed(kFiles, kEmptyFolders);
  std::map<std::string, std::string> ids;  // path -> id before the change
  // Every folder's seen row is rewritten with its local identity. Each begin_run call builds a
  // fresh context, so the loop uses the nodes of the first call while the paths come from later
  // ones.
  for (const auto& node : begin_run().nodes) {
    if (node.kind != "folder") continue;
    const std::string path = begin_run().paths.at(node.id);
    ids[path] = node.id;
    ASSERT_TRUE(upsert_seen(*db_, {node.id, path, node.kind, identity_of(local(path))}));
  }
  row.change(sync_);
  if (row.forge) {
    // Overwrites the identity stored for Docs after the change, from the named folder or from the
    // zero pair when the string is empty.
    const FolderIdentity forged =
        row.forge->empty() ? FolderIdentity{0, 0} : identity_of(local(*row.forge));
    ASSERT_TRUE(upsert_seen(*db_, {ids.at("Docs"), "Docs", "folder", forged}));
  }
  service_->clear_log();

  RunContext run = begin_run();
  if (row.unreadable) {
    const std::string below = *row.unreadable + "/";
    // Removes everything below the folder from both lists and from the identities, then reports
    // the folder as unreadable, as a scan that could not enter it does.
    for (auto* list : {&run.scan.folder_paths, &run.scan.file_paths}) {
      std::erase_if(*list, [&](const std::string& p) { return p.starts_with(below); });
    }
    std::erase_if(run.scan.folder_ids, [&](const auto& e) { return e.first.starts_with(below); });
    run.scan.unreadable.push_back({*row.unreadable, "Permission denied (os error 13)"});
  }
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  // Built as (id, name, parentId) tuples, just as LocalFolderMove compares them.
  std::vector<std::tuple<std::string, std::string, std::string>> sent, expected;
  for (const auto& entry : service_->requests("rename")) {
    const auto& body = entry.at("body");
    sent.emplace_back(body.at("id"), body.at("name"), body.at("parentId"));
  }
  for (const auto& s : row.sent) {
    expected.emplace_back(ids.at(s.id_path), s.name,
                          s.parent_path.empty() ? "" : ids.at(s.parent_path));
  }
  EXPECT_EQ(sent, expected);
  IdSet held_expected;
  for (const auto& path : row.held) held_expected.insert(ids.at(path));
  EXPECT_EQ(*held, held_expected);
  EXPECT_TRUE(status_errors().empty()) << status_errors().front();
  if (row.unreadable) return;  // the scan was made to differ from the disk
  std::set<std::string> gone;
  for (const auto& [id, path] : run.seen) {
    if (!fs::exists(local(path))) gone.insert(path);
  }
  expect_consistent(run, *held, gone);
}

// With identities, a renamed folder is found even when its children changed or it was empty, and
// only Two of two copies is sent. An identity whose contents share nothing is not trusted, and a
// lost identity falls back to child names. A place taken by another service item, or a folder
// whose contents cannot be read, leaves the folder held.
INSTANTIATE_TEST_SUITE_P(
    Rows, IdentityMove,
    ::testing::Values(
        IdentityRow{"RenamedWithChildrenAddedAndRemoved",
                    [](const fs::path& s) {
                      fs::rename(s / "Docs", s / "Papers");
                      fs::remove(s / "Papers/a.txt");
                      std::ofstream(s / "Papers/new.txt") << "new";
                    },
                    std::nullopt,
                    {{"Docs", "Papers", ""}},
                    {}},
        IdentityRow{"EmptyFolderRenamedThenFilled",
                    [](const fs::path& s) {
                      fs::rename(s / "Empty", s / "Vacant");
                      std::ofstream(s / "Vacant/new.txt") << "new";
                    },
                    std::nullopt,
                    {{"Empty", "Vacant", ""}},
                    {}},
        IdentityRow{"CopyBesideTheRenamedFolder",
                    [](const fs::path& s) {
                      copy_tree(s / "Docs", s / "One");
                      fs::rename(s / "Docs", s / "Two");
                    },
                    std::nullopt,
                    {{"Docs", "Two", ""}},
                    {}},
        // A deleted folder's numbers taken by a new folder that shares nothing with it.
        IdentityRow{"IdentityReusedByAnUnrelatedFolder",
                    [](const fs::path& s) {
                      // Docs is deleted first, so forge can give its row the identity of Fresh,
                      // which shares none of its children.
                      fs::remove_all(s / "Docs");
                      fs::create_directory(s / "Fresh");
                      std::ofstream(s / "Fresh/other.txt") << "other";
                    },
                    "Fresh",
                    {},
                    {}},
        // Its identity is nowhere (copied to another file system, say): child names decide.
        IdentityRow{"IdentityGoneFallsBackToChildNames",
                    [](const fs::path& s) { copy_tree(s / "Docs", s / "Papers");
                                            fs::remove_all(s / "Docs"); },
                    "",
                    {{"Docs", "Papers", ""}},
                    {}},
        // Another item of the service stands where the folder now is: settled later, never
        // deleted for its old path.
        IdentityRow{"NewPlaceHeldByAnotherItemOfTheService",
                    [](const fs::path& s) {
                      // Photos is an item the service knows, and Docs now stands at its path.
                      fs::remove_all(s / "Photos");
                      fs::rename(s / "Docs", s / "Photos");
                    },
                    std::nullopt,
                    {},
                    {"Docs", "Docs/Sub"}},
        // Renamed into a folder the scan could not look into: nothing to check it against, and
        // nothing deleted for its old path.
        IdentityRow{"RenamedAndUnreadable",
                    [](const fs::path& s) { fs::rename(s / "Docs", s / "Papers"); },
                    std::nullopt,
                    {},
                    {"Docs", "Docs/Sub"},
                    "Papers"}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST_F(MoveFixture, LocalFolderRenameRefusedByTheServiceHoldsIt) {
  seed(kFiles, kEmptyFolders);
  const std::string docs = id_at("Docs");
  fs::rename(local("Docs"), local("Papers"));
  // Every rename request to the service now fails with an error reply.
  const auto fault = service_->control("fault", {{"kind", "error"}, {"match", "rename"}});
  ASSERT_FALSE(fault.contains("error")) << fault.dump();

  RunContext run = begin_run();
  // A copy of the run's maps taken before the pass, to show a refused rename changes none of them.
  const RunSides before = run;
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  // Its subfolder fits "Papers/Sub", a place the service does not know yet.
  EXPECT_EQ(*held, (IdSet{docs, id_at("Docs/Sub")}));
  // The line names the folder by its new local name, with the text for the refused request.
  EXPECT_EQ(status_errors(), std::vector<std::string>{"Papers: The service is not available"});
  EXPECT_TRUE(status_done().empty());
  EXPECT_EQ(run.paths, before.paths);
  EXPECT_EQ(run.ids_by_path, before.ids_by_path);
  EXPECT_EQ(run.seen, before.seen);
  EXPECT_EQ(run.records, before.records);
  expect_consistent(run, *held);
}

TEST_F(MoveFixture, LocalFolderRenameWithAnUnreadableReplyIsSettledByTheNextRun) {
  seed(kFiles, kEmptyFolders);
  const std::string docs = id_at("Docs");
  fs::rename(local("Docs"), local("Papers"));
  // The service moves the folder but its reply does not read.
  const auto fault = service_->control("fault", {{"kind", "body"}, {"match", "rename"}});
  ASSERT_FALSE(fault.contains("error")) << fault.dump();

  RunContext run = begin_run();
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();
  // id_at now finds Sub under Papers, because the service did move the folder.
  EXPECT_EQ(*held, (IdSet{docs, id_at("Papers/Sub")}));
  EXPECT_EQ(status_errors(), std::vector<std::string>{"Papers: The file could not be renamed"});
  EXPECT_EQ(remote_tree().count("Papers/a.txt"), 1u);

  // The next run finds the service and the disk agreeing; only the stored paths follow.
  reset_status();
  service_->clear_log();
  RunContext next = begin_run();
  auto next_held = run_move_pass(next);
  ASSERT_TRUE(next_held) << next_held.error();
  EXPECT_TRUE(next_held->empty());
  // No second rename is sent: the service already has the folder where the disk has it.
  EXPECT_TRUE(service_->requests("rename").empty());
  EXPECT_TRUE(status_errors().empty());
  EXPECT_EQ(next.seen.at(docs), "Papers");
  EXPECT_EQ(next.records.at(id_at("Papers/Sub/b.txt")).rel_path, "Papers/Sub/b.txt");
  expect_consistent(next);
}

TEST_F(MoveFixture, FolderRenamedOnBothSidesTakesTheLocalNameAndRewritesTheTreeMaps) {
  seed(kFiles, kEmptyFolders);
  const std::string docs = id_at("Docs");
  // The same folder is renamed to different names on the service and on disk.
  remote_rename("Docs", "Remote");
  fs::rename(local("Docs"), local("Local"));

  RunContext run = begin_run();
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();

  EXPECT_TRUE(held->empty());
  // The local name wins: the service is renamed to match the disk.
  EXPECT_EQ(run.paths.at(docs), "Local");
  // No path under the service's old name is left in the reverse map.
  for (const auto& [path, id] : run.ids_by_path) EXPECT_FALSE(path.starts_with("Remote")) << path;
  // The run's path map must equal one built fresh from the service tree, so it was rewritten along
  // with the tree.
  EXPECT_EQ(run.paths, map_remote_paths(begin_run().nodes).paths);
  EXPECT_EQ(remote_tree().count("Local/Sub/b.txt"), 1u);
  expect_consistent(run);
}

// ---- local file moves sent to the service ------------------------------------------------------

class LocalFileMove : public LocalFolderMove {};

TEST_P(LocalFileMove, SendsTheMoveOrHoldsTheFile) {
  const auto& row = GetParam();
  seed(kFiles, kEmptyFolders);
  remember_ids();
  row.change(sync_);
  service_->clear_log();

  RunContext run = begin_run();
  IdSet held;
  // The file pass fills held through its reference argument and returns something that tests true
  // on success.
  ASSERT_TRUE(run_local_move_pass(run, held));

  EXPECT_EQ(renames_sent(), expected(row.sent));
  EXPECT_EQ(held, ids_of(row.held));
  EXPECT_TRUE(status_errors().empty()) << status_errors().front();
  EXPECT_EQ(status_done(), row.done);
  EXPECT_EQ(run.paths, map_remote_paths(begin_run().nodes).paths);
  std::set<std::string> gone;
  for (const auto& [id, path] : run.seen) {
    if (!fs::exists(local(path))) gone.insert(path);
  }
  if (!row.sent.empty()) {
    EXPECT_TRUE(gone.empty());
  }
  expect_consistent(run, held, gone);
}

// A file is renamed when exactly one vanished file's recorded hash matches one new file. It is
// held when the new parent is unknown, when two files match, or when the name would be refused. An
// edited file matches nothing and is neither sent nor held.
INSTANTIATE_TEST_SUITE_P(
    Rows, LocalFileMove,
    ::testing::Values(
        LocalMoveRow{"RenamedInItsFolder",
                     [](const fs::path& s) { fs::rename(s / "Docs/a.txt", s / "Docs/r.txt"); },
                     {{"Docs/a.txt", "r.txt", "Docs"}},
                     {},
                     {"r.txt"}},
        LocalMoveRow{"MovedToTheTopLevel",
                     [](const fs::path& s) { fs::rename(s / "Docs/Sub/b.txt", s / "b.txt"); },
                     {{"Docs/Sub/b.txt", "b.txt", ""}},
                     {},
                     {"b.txt"}},
        LocalMoveRow{"MovedIntoAFolderTheServiceLacks",
                     [](const fs::path& s) {
                       fs::create_directory(s / "New");
                       fs::rename(s / "Docs/a.txt", s / "New/a.txt");
                     },
                     {},
                     {"Docs/a.txt"},
                     {}},
        LocalMoveRow{"TwoCandidates",
                     [](const fs::path& s) {
                       // The copy and the renamed file both carry the old content, so the vanished
                       // file has two candidates.
                       fs::copy_file(s / "Docs/a.txt", s / "Photos/x.txt");
                       fs::rename(s / "Docs/a.txt", s / "y.txt");
                     },
                     {},
                     {"Docs/a.txt"},
                     {}},
        LocalMoveRow{"MovedAndEdited",
                     [](const fs::path& s) {
                       fs::rename(s / "Docs/a.txt", s / "Docs/c.txt");
                       std::ofstream(s / "Docs/c.txt") << "edited";
                     },
                     {},
                     {},
                     {}},
        LocalMoveRow{"NewNameTheServiceWouldNotKeep",
                     [](const fs::path& s) { fs::rename(s / "Docs/a.txt", s / "Docs/a\\b.txt"); },
                     {},
                     {"Docs/a.txt"},
                     {}}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST_F(MoveFixture, TwoVanishedFilesWithOneMatchLeaveTheSecondUnheld) {
  // Both seeded files hold the same content, so both vanished files match the one new file.
  seed({{"Docs/a.txt", "same"}, {"Photos/twin.txt", "same"}});
  fs::remove(local("Docs/a.txt"));
  fs::remove(local("Photos/twin.txt"));
  write_local("found.txt", "same");
  service_->clear_log();

  RunContext run = begin_run();
  IdSet held;
  ASSERT_TRUE(run_local_move_pass(run, held));

  // One match is used once; the second vanished file is neither renamed nor held.
  EXPECT_TRUE(held.empty());
  const auto sent = service_->requests("rename");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("body").at("name"), "found.txt");
  EXPECT_EQ(status_done(), std::vector<std::string>{"found.txt"});
  EXPECT_EQ(remote_tree().count("found.txt"), 1u);
  // The run's path map follows the rename to the new name.
  EXPECT_EQ(run.paths.at(sent[0].at("body").at("id")), "found.txt");
}

TEST_F(MoveFixture, ARecordWithoutALocalHashIsNotLookedFor) {
  seed(kFiles, kEmptyFolders);
  const std::string a = id_at("Docs/a.txt");
  // Clears the record's hashes, so the vanished file has no content to be matched against.
  ASSERT_TRUE(upsert_record(*db_, a, {"Docs/a.txt", "", "", ""}));
  fs::rename(local("Docs/a.txt"), local("Docs/r.txt"));
  service_->clear_log();

  RunContext run = begin_run();
  IdSet held;
  ASSERT_TRUE(run_local_move_pass(run, held));
  EXPECT_TRUE(service_->requests("rename").empty());
  EXPECT_TRUE(held.empty());
}

TEST_F(MoveFixture, LocalFileRenameFailuresHoldTheFileAndTheNextRunSettlesALostReply) {
  struct Row {
    const char* fault_kind;
    const char* line;
    // The last two rows show the service moving the file although the reply reports a failure.
    bool applied;  // the service moved it although the reply says otherwise
  };
  const Row rows[] = {
      {"error", "r.txt: The service is not available", false},
      {"body", "r.txt: The file could not be renamed", true},
      {"drop", "r.txt: Not connected. Wait some minutes.", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault_kind);
    // Each row starts from a fresh fixture, with a new home and a new service.
    TearDown();
    SetUp();
    seed(kFiles, kEmptyFolders);
    const std::string a = id_at("Docs/a.txt");
    fs::rename(local("Docs/a.txt"), local("Docs/r.txt"));
    json fault{{"kind", row.fault_kind}, {"match", "rename"}};
    // With "after" set, the connection is dropped only after the service has acted, which is why
    // this row expects the move applied.
    if (row.fault_kind == std::string("drop")) {
      fault["after"] = true;
    }
    ASSERT_FALSE(service_->control("fault", fault).contains("error"));

    RunContext run = begin_run();
    const RunSides before = run;
    IdSet held;
    ASSERT_TRUE(run_local_move_pass(run, held));
    EXPECT_EQ(held, IdSet{a});
    EXPECT_EQ(status_errors(), std::vector<std::string>{row.line});
    // A failed request leaves the paths, seen rows and records as they were, whatever the service
    // did.
    EXPECT_EQ(run.paths, before.paths);
    EXPECT_EQ(run.seen, before.seen);
    EXPECT_EQ(run.records, before.records);
    // The service holds the file at its new place only in the rows whose reply was lost.
    EXPECT_EQ(remote_tree().count("Docs/r.txt"), row.applied ? 1u : 0u);

    // Next run: a lost reply is settled without a request; a refused one is sent again.
    reset_status();
    service_->clear_log();
    RunContext next = begin_run();
    IdSet next_held;
    ASSERT_TRUE(run_local_move_pass(next, next_held));
    EXPECT_TRUE(next_held.empty());
    EXPECT_TRUE(status_errors().empty());
    // A lost reply is settled without a request, because the service already agrees with the disk;
    // a refused one is sent once more.
    EXPECT_EQ(service_->requests("rename").size(), row.applied ? 0u : 1u);
    EXPECT_EQ(next.records.at(a).rel_path, "Docs/r.txt");
    EXPECT_EQ(next.seen.at(a), "Docs/r.txt");
    expect_consistent(next);
  }
}

TEST_F(MoveFixture, AFolderMovedIntoANewFolderWaitsForItThenGoesAsOneRename) {
  seed(kFiles, kEmptyFolders);
  fs::create_directory(local("New"));
  fs::rename(local("Docs"), local("New/Docs"));

  RunContext run = begin_run();
  auto held = run_move_pass(run);
  ASSERT_TRUE(held) << held.error();
  // The parent New is unknown to the service, so nothing is sent or held; the move waits in the
  // run.
  EXPECT_TRUE(held->empty());
  EXPECT_TRUE(service_->requests("rename").empty());

  // What the run's step for new local folders does in between: the folder's new place is not
  // among the new ones.
  auto made = remote_mkdir(client_, token_, std::nullopt, "New");
  ASSERT_TRUE(made) << made.error();
  // Registering the new folder's id under its path lets the waiting move find its parent.
  run.ids_by_path["New"] = made->id;
  service_->clear_log();
  ASSERT_TRUE(send_waiting_folder_moves(run));

  EXPECT_TRUE(run.held_ids.empty());
  EXPECT_TRUE(run.waiting_folder_moves.empty());
  EXPECT_EQ(service_->requests("rename").size(), 1u);  // the subfolder travels inside
  const Listing remote = remote_tree();
  EXPECT_EQ(remote.count("New/Docs/a.txt"), 1u);
  EXPECT_EQ(remote.count("New/Docs/Sub/b.txt"), 1u);
  EXPECT_EQ(remote.count("Docs/a.txt"), 0u);
  // The subfolder's seen row and the records below it follow the one rename.
  EXPECT_EQ(run.seen.at(id_at("New/Docs/Sub")), "New/Docs/Sub");
  EXPECT_EQ(run.records.at(id_at("New/Docs/a.txt")).rel_path, "New/Docs/a.txt");
}

// ---- whole runs: the passes inside sync_once, each ending with a run that changes nothing -------

using MovesInARun = testing::EngineTest;

// Entries ending in "/" with empty content are folders.
const testing::Tree kRunTree = {{"Docs/", ""},
                                {"Docs/a.txt", "alpha"},
                                {"Docs/Sub/", ""},
                                {"Docs/Sub/b.txt", "beta"},
                                {"top.txt", "top"}};

TEST_F(MovesInARun, RemoteFolderRenameInAFreshProcessMovesWithoutTransfers) {
  put_remote(kRunTree);
  ASSERT_TRUE(sync().result.ok());
  rename_remote("Docs", "Papers");
  start_fresh_process();  // nothing in the hash cache: every file's place must come from the pass

  const auto run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  // Only the tree is fetched: the move is applied on disk, with no downloads or uploads.
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  // The folder move's line comes first among the done lines.
  EXPECT_EQ(run.status.done.front(), "Papers");
  const testing::Tree moved = {{"Papers/", ""},
                               {"Papers/a.txt", "alpha"},
                               {"Papers/Sub/", ""},
                               {"Papers/Sub/b.txt", "beta"},
                               {"top.txt", "top"}};
  EXPECT_TRUE(testing::same_tree(local_tree(), moved));
  EXPECT_TRUE(testing::same_tree(remote_tree(), moved));
  expect_converged();
}

TEST_F(MovesInARun, LocalFolderRenameIsOneRenameRequest) {
  put_remote(kRunTree);
  ASSERT_TRUE(sync().result.ok());
  rename_local("Docs", "Papers");

  const auto run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  // The tree is looked at again just before the move goes, and once more to confirm it.
  EXPECT_EQ(run.requests, (std::vector<std::string>{"tree", "tree", "rename", "tree"}));
  EXPECT_TRUE(testing::same_tree(remote_tree(), local_tree()));
  EXPECT_EQ(remote_tree().count("Papers/Sub/b.txt"), 1u);
  expect_converged();
}

TEST_F(MovesInARun, LocalFolderRenameWithAnEditInsideSendsTheRenameThenTheContent) {
  put_remote(kRunTree);
  ASSERT_TRUE(sync().result.ok());
  const std::string a = remote_id("Docs/a.txt");
  rename_local("Docs", "Papers");
  write_local("Papers/a.txt", "alpha, edited");

  const auto run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  // One rename and no delete: the file keeps its id, so the edit goes to the same item.
  EXPECT_EQ(run.count("rename"), 1u);
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_EQ(remote_id("Papers/a.txt"), a);
  EXPECT_TRUE(testing::same_tree(remote_tree(), local_tree()));
  EXPECT_EQ(remote_tree().at("Papers/a.txt"), "alpha, edited");
  expect_converged();
}

TEST_F(MovesInARun, LocalFileMovesWithAndWithoutEdits) {
  put_remote(kRunTree);
  ASSERT_TRUE(sync().result.ok());
  const std::string a = remote_id("Docs/a.txt");
  rename_local("Docs/a.txt", "Docs/Sub/a-moved.txt");  // same content: a rename
  rename_local("top.txt", "Docs/top-edited.txt");      // edited: deleted there, new here
  write_local("Docs/top-edited.txt", "top, edited");

  const auto run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  // One rename for the unchanged file, and one delete plus one upload for the edited one.
  EXPECT_EQ(run.count("rename"), 1u);
  EXPECT_EQ(run.count("delete"), 1u);
  EXPECT_EQ(run.count("upload"), 1u);
  EXPECT_EQ(remote_id("Docs/Sub/a-moved.txt"), a);
  const testing::Tree expected = {{"Docs/", ""},
                                  {"Docs/Sub/", ""},
                                  {"Docs/Sub/a-moved.txt", "alpha"},
                                  {"Docs/Sub/b.txt", "beta"},
                                  {"Docs/top-edited.txt", "top, edited"}};
  EXPECT_TRUE(testing::same_tree(local_tree(), expected));
  EXPECT_TRUE(testing::same_tree(remote_tree(), expected));
  expect_converged();
}

TEST_F(MovesInARun, LocalFolderRenameWhoseReplyIsLostSettlesWithoutDeleting) {
  put_remote(kRunTree);
  ASSERT_TRUE(sync().result.ok());
  rename_local("Docs", "Papers");
  // The rename reaches the service but its reply is lost.
  inject({{"kind", "drop"}, {"match", "rename"}, {"after", true}});

  const auto run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors,
            std::vector<std::string>{"Papers: Not connected. Wait some minutes."});
  // Neither side deletes or uploads for the held folder.
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_EQ(run.count("upload"), 0u);
  // The held folder is left alone: not made again at its old place.
  EXPECT_FALSE(std::filesystem::exists(local_path("Docs")));

  // The next run starts in a fresh process with no cached hashes, yet finds both sides agreeing.
  start_fresh_process();
  const auto next = sync();
  ASSERT_TRUE(next.result.ok()) << next.result.error();
  EXPECT_EQ(next.status.errors, std::vector<std::string>{});
  // Only the tree is fetched; the move the service already made needs no request.
  EXPECT_EQ(next.requests, std::vector<std::string>{"tree"});
  EXPECT_TRUE(testing::same_tree(remote_tree(), local_tree()));
  expect_converged();
}

}  // namespace
}  // namespace vesperon
