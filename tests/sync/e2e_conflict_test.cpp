// End-to-end: both sides changed a file; both versions are kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "sync/content_hash.h"
#include "sync/engine.h"
#include "sync/support/clock_ahead.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/other_device.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

class E2eConflict : public EngineTest {
 protected:
  // Dir/report.txt edited on both sides and synced: the conflict stands.
  void settle_a_conflict() {
    put_remote({{"Dir/report.txt", "first"}});
    ASSERT_TRUE(sync().result.ok());
    write_local("Dir/report.txt", "edited here");
    write_remote("Dir/report.txt", "edited in the cloud");
    ASSERT_TRUE(sync().result.ok());
    ASSERT_EQ(record_at("Dir/report.txt")->base_sha, "conflict");
  }
};

TEST_F(E2eConflict, BothSidesEditedKeepsTheTrioThenFollowsLaterEdits) {
  put_remote({{"Dir/report.txt", "first"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("Dir/report.txt", "edited here");
  write_remote("Dir/report.txt", "edited in the cloud");

  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  const Tree trio_local{{"Dir/", ""},
                        {"Dir/report.txt", "edited here"},
                        {"Dir/report (vesperon).txt", "edited in the cloud"},
                        {"Dir/report (this computer).txt", "edited here"}};
  const Tree trio_remote{{"Dir/", ""},
                         {"Dir/report.txt", "edited in the cloud"},
                         {"Dir/report (this computer).txt", "edited here"}};
  EXPECT_TRUE(same_tree(local_tree(), trio_local));
  EXPECT_TRUE(same_tree(remote_tree(), trio_remote));
  ASSERT_TRUE(record_at("Dir/report.txt").has_value());
  EXPECT_EQ(record_at("Dir/report.txt")->base_sha, "conflict");
  expect_converged();

  // A later edit of the file in conflict is followed in its record but sent nowhere.
  write_local("Dir/report.txt", "edited here again");
  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  EXPECT_EQ(record_at("Dir/report.txt")->base_sha, "conflict");
  expect_converged();

  // The copies are ordinary files: an edit of the uploaded one travels.
  write_local("Dir/report (this computer).txt", "my copy, edited");
  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("replace"), 1u);
  expect_converged();

  // Making both versions equal ends the conflict; edits then travel again.
  write_local("Dir/report.txt", "edited in the cloud");
  ASSERT_TRUE(sync().result.ok());
  EXPECT_EQ(record_at("Dir/report.txt")->base_sha, record_at("Dir/report.txt")->local_sha);
  write_local("Dir/report.txt", "settled and edited");
  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("replace"), 1u);
  EXPECT_EQ(remote_tree().at("Dir/report.txt"), "settled and edited");
  expect_converged();
}

// A file left in conflict is vouched for by the hash cache as any other file is, though its
// content is not the cloud's: once its times have settled, a run with nothing to do reads no
// file, in the same process or in a new one.
TEST_F(E2eConflict, FileLeftInConflictIsNotReadAgain) {
  ASSERT_NO_FATAL_FAILURE(settle_a_conflict());

  const ClockAhead later(std::chrono::minutes(1));
  ASSERT_TRUE(sync().result.ok());  // a file hashed while its times were fresh is read once more
  for (const bool new_process : {false, true}) {
    if (new_process) reset_sync_state();  // the hashes are loaded from "sync.db"
    const std::uint64_t before = TEST_files_hashed();
    const RunReport run = sync();
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
    EXPECT_EQ(TEST_files_hashed() - before, 0u) << (new_process ? "new process" : "same process");
  }
  EXPECT_EQ(record_at("Dir/report.txt")->base_sha, "conflict");

  // An edit of the file in conflict is still seen.
  write_local("Dir/report.txt", "edited here again");
  ASSERT_TRUE(sync().result.ok());
  EXPECT_EQ(record_at("Dir/report.txt")->local_sha, *file_sha256(local_path("Dir/report.txt")));
}

TEST_F(E2eConflict, FirstSyncWithDifferingContentKeepsBoth) {
  put_remote({{"notes", "cloud notes"}, {"same.txt", "same"}});
  write_local({{"notes", "local notes"}, {"same.txt", "same"}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"notes", "local notes"},
                                           {"notes (vesperon)", "cloud notes"},
                                           {"notes (this computer)", "local notes"},
                                           {"same.txt", "same"}}));
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"notes", "cloud notes"},
                                            {"notes (this computer)", "local notes"},
                                            {"same.txt", "same"}}));
  expect_converged();
}

TEST_F(E2eConflict, FailedAttemptsDoNotPileUpCopies) {
  put_remote({{"a.txt", "cloud"}});
  write_local("a.txt", "local");
  inject({{"kind", "error"}, {"match", "upload"}, {"status", 503}, {"count", 2}});

  for (int attempt = 0; attempt < 2; ++attempt) {
    const RunReport run = sync();
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.status.errors, std::vector<std::string>{"a.txt: The service is not available"});
  }
  EXPECT_EQ(local_copies("vesperon"), std::vector<std::string>{"a (vesperon).txt"});

  ASSERT_TRUE(sync().result.ok());
  EXPECT_TRUE(same_tree(
      local_tree(),
      Tree{{"a.txt", "local"}, {"a (vesperon).txt", "cloud"}, {"a (this computer).txt", "local"}}));
  expect_converged();
}

TEST_F(E2eConflict, TakenCopyNamesAreNumbered) {
  put_remote({{"a.txt", "cloud"}});
  write_local({{"a.txt", "local"}, {"a (vesperon).txt", "mine"}, {"a (vesperon) 2.txt/", ""}});
  // The user's own files named like copies go up as they are; the cloud version takes 3.
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(read_local("a (vesperon) 3.txt"), "cloud");
  EXPECT_EQ(read_local("a (vesperon).txt"), "mine");
  expect_converged();
}

// The cloud version arrives slowly; the user saves an edit while it travels. The edit keeps
// the name and the cloud version is kept beside it.
TEST_F(E2eConflict, LocalEditDuringDownloadIsNotOverwritten) {
  put_remote({{"live.txt", "version one"}});
  ASSERT_TRUE(sync().result.ok());
  const std::string cloud = sample_bytes(200000, 5);
  write_remote("live.txt", cloud);
  inject({{"kind", "delay"}, {"match", "download"}, {"midBody", true}, {"ms", 500}});

  std::atomic<bool> edited{false};
  service_->clear_request_log();  // the first run's download is not the one to wait for
  std::thread editor([&] {
    // Once the download's reply is on its way, the body is held halfway.
    const bool held = wait_until([&] {
      for (const auto& entry : service_->request_log()) {
        if (entry.value("action", std::string()) == "download" && entry.contains("status")) {
          return true;
        }
      }
      return false;
    });
    write_local("live.txt", "saved while downloading");
    edited = held;
  });
  const RunReport run = sync();
  editor.join();
  ASSERT_TRUE(edited.load());
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(
      same_tree(local_tree(), Tree{{"live.txt", "saved while downloading"},
                                   {"live (vesperon).txt", cloud},
                                   {"live (this computer).txt", "saved while downloading"}}));
  EXPECT_TRUE(same_tree(
      remote_tree(),
      Tree{{"live.txt", cloud}, {"live (this computer).txt", "saved while downloading"}}));
  expect_converged();
}

// The user deletes the original while its conflict stands: the kept cloud version becomes an
// ordinary file and goes up, so that version never lives only in the cloud's trash.
TEST_F(E2eConflict, DeletingTheOriginalSendsTheKeptCopyUp) {
  ASSERT_NO_FATAL_FAILURE(settle_a_conflict());

  remove_local("Dir/report.txt");
  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  const Tree both{{"Dir/", ""},
                  {"Dir/report (vesperon).txt", "edited in the cloud"},
                  {"Dir/report (this computer).txt", "edited here"}};
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  expect_converged();

  // From now on an ordinary synced file: edits travel.
  write_local("Dir/report (vesperon).txt", "cloud version, edited");
  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(remote_tree().at("Dir/report (vesperon).txt"), "cloud version, edited");
  expect_converged();
}

// The cloud's version changed after the conflict, so no kept copy holds it: deleting the
// original here brings that version back instead of sending it to the trash.
TEST_F(E2eConflict, DeletedOriginalWhoseCloudVersionMovedOnComesBack) {
  put_remote({{"a.txt", "first"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("a.txt", "here");
  write_remote("a.txt", "cloud one");
  ASSERT_TRUE(sync().result.ok());
  write_remote("a.txt", "cloud two");
  ASSERT_TRUE(sync().result.ok());

  remove_local("a.txt");
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"a.txt", "cloud two"},
                                           {"a (vesperon).txt", "cloud one"},
                                           {"a (this computer).txt", "here"}}));
  EXPECT_TRUE(same_tree(remote_tree(),
                        Tree{{"a.txt", "cloud two"}, {"a (this computer).txt", "here"}}));
  expect_converged();
}

// The user deletes a folder that holds the original of a standing conflict (moved there, or
// there from the start): the other device's version is the cloud's file and lives here only in
// a copy that is never sent, so the folder does not go to the trash whole. What else was in it
// goes one by one, and the folder comes back with that version. Once the conflict is settled,
// the folder goes whole.
struct FolderOfAConflict {
  const char* name;
  Tree start;
  const char* conflicted;  // edited here and on the other device
  const char* moved_to;    // where the user then moves it, if anywhere
  bool settled_first;      // the user makes both versions equal before deleting the folder
  std::size_t deletes;     // requests of the run that deletes the folder
  Tree remote;             // the cloud and the other device, after that run
  Tree local;
};

void PrintTo(const FolderOfAConflict& row, std::ostream* out) { *out << row.name; }

const FolderOfAConflict kFolderOfAConflict[] = {
    {"MovedIntoTheFolder",
     {{"C/", ""}, {"C/old.txt", "old"}, {"top.txt", "v1"}},
     "top.txt",
     "C/top.txt",
     false,
     1,
     {{"C/", ""}, {"C/top.txt", "theirs"}, {"top (this computer).txt", "mine"}},
     {{"C/", ""},
      {"C/top.txt", "theirs"},
      {"top (vesperon).txt", "theirs"},
      {"top (this computer).txt", "mine"}}},
    {"InASubfolder",
     {{"C/", ""}, {"C/old.txt", "old"}, {"C/Sub/", ""}, {"C/Sub/top.txt", "v1"}},
     "C/Sub/top.txt",
     nullptr,
     false,
     2,  // the old file and this computer's uploaded copy
     {{"C/", ""}, {"C/Sub/", ""}, {"C/Sub/top.txt", "theirs"}},
     {{"C/", ""}, {"C/Sub/", ""}, {"C/Sub/top.txt", "theirs"}}},
    {"SettledBefore",
     {{"C/", ""}, {"C/old.txt", "old"}, {"C/Sub/", ""}, {"C/Sub/top.txt", "v1"}},
     "C/Sub/top.txt",
     nullptr,
     true,
     1,
     {},
     {}},
};

class E2eFolderOfAConflict : public EngineTest,
                             public ::testing::WithParamInterface<FolderOfAConflict> {};

TEST_P(E2eFolderOfAConflict, DeletingTheFolderKeepsTheCloudVersion) {
  const FolderOfAConflict& row = GetParam();
  put_remote(row.start);
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  other.write_local(row.conflicted, "theirs");
  ASSERT_TRUE(other.sync().ok());
  write_local(row.conflicted, "mine");
  ASSERT_TRUE(sync().result.ok());
  ASSERT_EQ(record_at(row.conflicted)->base_sha, "conflict");
  std::string at = row.conflicted;
  if (row.moved_to != nullptr) {
    rename_local(at, row.moved_to);
    at = row.moved_to;
    ASSERT_TRUE(sync().result.ok());
    ASSERT_EQ(remote_tree().at(at), "theirs");  // the cloud's file moved along
    ASSERT_EQ(record_at(at)->base_sha, "conflict");
  }
  if (row.settled_first) {
    write_local(at, "theirs");
    ASSERT_TRUE(sync().result.ok());
    ASSERT_NE(record_at(at)->base_sha, "conflict");
  }

  remove_local("C");
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("delete"), row.deletes);
  EXPECT_TRUE(same_tree(remote_tree(), row.remote));
  EXPECT_TRUE(same_tree(local_tree(), row.local));
  expect_converged();
  ASSERT_TRUE(other.sync().ok());
  EXPECT_TRUE(same_tree(other.local_tree(), row.remote));
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eFolderOfAConflict, ::testing::ValuesIn(kFolderOfAConflict),
                         [](const auto& row) { return std::string(row.param.name); });

// Two devices edit one file; this one keeps the other's version as a copy. Left as it is, the
// copy stays here only. Once the user changes it, it is the user's file: it goes up under its
// own name, reaches the other device, and its later edits travel like any file's.
TEST_F(E2eConflict, EditedKeptCopyGoesUpAsTheUsersFile) {
  put_remote({{"plan.txt", "v1"}});
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  other.write_local("plan.txt", "theirs");
  ASSERT_TRUE(other.sync().ok());
  write_local("plan.txt", "mine");
  ASSERT_TRUE(sync().result.ok());
  ASSERT_EQ(read_local("plan (vesperon).txt"), "theirs");
  expect_converged();

  write_local("plan (vesperon).txt", "theirs and mine, merged");
  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.count("upload"), 1u);
  const Tree settled{{"plan.txt", "theirs"},
                     {"plan (vesperon).txt", "theirs and mine, merged"},
                     {"plan (this computer).txt", "mine"}};
  EXPECT_TRUE(same_tree(remote_tree(), settled));
  Tree here = settled;
  here["plan.txt"] = "mine";  // still in conflict here
  EXPECT_TRUE(same_tree(local_tree(), here));
  expect_converged();
  ASSERT_TRUE(other.sync().ok());
  EXPECT_TRUE(same_tree(other.local_tree(), settled));

  write_local("plan (vesperon).txt", "merged, then edited");
  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("replace"), 1u);
  EXPECT_EQ(remote_tree().at("plan (vesperon).txt"), "merged, then edited");
  expect_converged();
}

// Two conflicts bring down the same cloud content: each kept copy has its own record, so
// neither is taken for a new local file and sent up.
TEST_F(E2eConflict, SameCloudContentInTwoConflictsKeepsBothCopiesLocal) {
  put_remote({{"A/x.txt", "one"}, {"B/y.txt", "two"}});
  ASSERT_TRUE(sync().result.ok());
  write_remote("A/x.txt", "same in the cloud");
  write_remote("B/y.txt", "same in the cloud");
  write_local("A/x.txt", "local a");
  write_local("B/y.txt", "local b");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(local_copies("vesperon"),
            (std::vector<std::string>{"A/x (vesperon).txt", "B/y (vesperon).txt"}));
  EXPECT_EQ(read_local("A/x (vesperon).txt"), "same in the cloud");
  EXPECT_EQ(read_local("B/y (vesperon).txt"), "same in the cloud");
  expect_converged();
  for (const auto& [rel, content] : remote_tree()) {
    EXPECT_EQ(rel.find("(vesperon)"), std::string::npos) << rel << " went up";
  }
}

// Rows written before copies had keys of their own ("hold:" and the hash alone) still hold
// their copy, and still let it go when the original is deleted.
TEST_F(E2eConflict, HoldRowsOfTheOldFormStillHoldTheirCopy) {
  put_remote({{"a.txt", "cloud"}});
  write_local("a.txt", "local");
  ASSERT_TRUE(sync().result.ok());
  {
    auto db = open_state_db();
    ASSERT_TRUE(db.ok());
    for (const auto& [id, record] : records()) {
      if (id.rfind(kHoldIdPrefix, 0) != 0) continue;
      ASSERT_TRUE(forget_remote_id(*db, id).ok());
      ASSERT_TRUE(upsert_record(*db, kHoldIdPrefix + record.remote_sha, record).ok());
    }
  }
  expect_converged();

  remove_local("a.txt");
  ASSERT_TRUE(sync().result.ok());
  EXPECT_EQ(remote_tree().at("a (vesperon).txt"), "cloud");
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
