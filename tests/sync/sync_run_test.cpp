// The frame of a sync run: start and end conditions, run-ending errors, pass order where it
// shows, and what a finished run leaves in the status, the revision marker and the notice.
#include "sync/sync_run.h"

#include <gtest/gtest.h>

#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/revision_marker.h"
#include "sync/run_flags.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

using SyncRun = EngineTest;

TEST_F(SyncRun, QuitRequestedReturnsAtOnceAndTouchesNothing) {
  write_local("a.txt", "alpha");
  QUIT_REQUESTED.exchange(true);
  USER_SYNC_REQUESTED.exchange(true);
  CHANGE_COUNT.exchange(5);
  const RunReport run = sync();
  QUIT_REQUESTED.exchange(false);
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.requests, std::vector<std::string>{});
  EXPECT_TRUE(USER_SYNC_REQUESTED.load());
  EXPECT_EQ(run.changes, 5u);
}

TEST_F(SyncRun, WithoutTokenEndsBeforeTheStatusIsReset) {
  push_status_error("old.txt", "from the last run");
  remove_device_token();
  const RunReport run = sync();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "Sign in to VESPERON Desktop");
  EXPECT_EQ(run.status.errors, std::vector<std::string>{"old.txt: from the last run"});
  EXPECT_EQ(run.requests, std::vector<std::string>{});
}

TEST_F(SyncRun, StatusIsResetAndFilledByTheRun) {
  push_status_error("old.txt", "from the last run");
  put_remote({{"a.txt", "alpha"}});
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_TRUE(run.status.signedIn);
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.status.folder, sync_folder_.string());
  EXPECT_EQ(run.status.email, "user@example.com");
  EXPECT_EQ(run.status.done, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(run.status.active, "");
  EXPECT_EQ(run.status.pending, 0u);
}

TEST_F(SyncRun, ParentFolderIsMadeBeforeItsChildren) {
  write_local({{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "c"}});
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.requests, (std::vector<std::string>{"tree", "mkdir", "mkdir", "upload"}));
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "c"}}));
}

// A folder the cloud would not make is one error line; the folders below it are not asked for,
// and the run goes on.
TEST_F(SyncRun, FolderWhoseParentCouldNotBeMadeWaitsWithIt) {
  write_local({{"x/", ""}, {"x/y/", ""}});
  inject({{"kind", "error"}, {"match", "mkdir"}, {"status", 500}, {"error", "No room"}});
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{"x: No room"});
  EXPECT_EQ(run.requests, (std::vector<std::string>{"tree", "mkdir"}));
}

TEST_F(SyncRun, NewFileInAFolderTheCloudRefusedWaitsWithIt) {
  write_local({{"x/a.txt", "a"}, {"b.txt", "b"}});
  inject({{"kind", "error"}, {"match", "mkdir"}, {"status", 500}, {"error", "No room"}});
  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{"x: No room"});
  EXPECT_EQ(run.status.message, "Finished with errors");
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"b.txt", "b"}}));
}

TEST_F(SyncRun, OnlineRunRemembersTheRevisionAndShowsNotices) {
  put_remote({{"Shared/", ""}});
  mark_remote("Shared", {{"shared", true}});
  auto noticed = service_->control("notice", {{"name", "plan.txt"}, {"actor", "Ann"}});
  ASSERT_TRUE(noticed.ok());
  const std::string revision = service_->revision();

  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(last_remote_marker(), revision);
  EXPECT_EQ(run.status.shareNotice, "Ann changed plan.txt");
  EXPECT_TRUE(wait_until([&] { return notices_shown().size() == 1; }));

  // An offline run (a request failed for want of a connection) leaves both as they were.
  ASSERT_TRUE(service_->control("notice", {{"name", "other.txt"}, {"actor", "Bo"}}).ok());
  write_remote("new.txt", "n");
  inject({{"kind", "drop"}, {"match", "download"}, {"count", 5}});
  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.phase, "error");
  EXPECT_EQ(last_remote_marker(), revision);
  EXPECT_EQ(run.status.shareNotice, "Ann changed plan.txt");
}

TEST_F(SyncRun, TreeThatDoesNotReadIsNotConnected) {
  inject({{"kind", "error"},
          {"match", "tree"},
          {"status", 200},
          {"contentType", "application/json"},
          {"body", R"({"user":null,"nodes":[]})"}});
  const RunReport run = sync();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "Not connected. Wait some minutes.");
}

// A vanished folder is kept while something local lies in it; once the move pass has taken a
// subfolder that moved in the cloud out of it, it goes, and is not made again in the cloud.
TEST_F(SyncRun, DeletedFolderEmptiedByAFolderMoveGoes) {
  put_remote({{"Docs/", ""}, {"Docs/Sub/", ""}, {"Docs/Sub/b.txt", "bravo"}});
  ASSERT_TRUE(sync().result.ok());
  rename_remote("Docs/Sub", "Sub", "");
  remove_remote("Docs");

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  const Tree moved{{"Sub/", ""}, {"Sub/b.txt", "bravo"}};
  EXPECT_TRUE(same_tree(local_tree(), moved));
  EXPECT_TRUE(same_tree(remote_tree(), moved));
  expect_converged();
}

// Copies of a folder in two places with the original gone: the move is ambiguous, so the
// original stays in the cloud for this run (neither the local-deletion pass nor the file
// passes delete it or its files); the copies go up, and the next run deletes the original.
TEST_F(SyncRun, HeldFolderIsNotDeletedUntilSettled) {
  put_remote({{"Docs/", ""}, {"Docs/a.txt", "alpha"}, {"Docs/b.txt", "bravo"}});
  ASSERT_TRUE(sync().result.ok());
  write_local({{"Copy1/a.txt", "alpha"},
               {"Copy1/b.txt", "bravo"},
               {"Copy2/a.txt", "alpha"},
               {"Copy2/b.txt", "bravo"}});
  remove_local("Docs");

  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_EQ(run.count("rename"), 0u);
  EXPECT_EQ(remote_tree().count("Docs/a.txt"), 1u);

  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("delete"), 1u);
  const Tree copies{{"Copy1/", ""}, {"Copy1/a.txt", "alpha"}, {"Copy1/b.txt", "bravo"},
                    {"Copy2/", ""}, {"Copy2/a.txt", "alpha"}, {"Copy2/b.txt", "bravo"}};
  EXPECT_TRUE(same_tree(local_tree(), copies));
  EXPECT_TRUE(same_tree(remote_tree(), copies));
  expect_converged();
}

TEST_F(SyncRun, HeldFileIsNotDeletedUntilSettled) {
  put_remote({{"a.txt", "alpha"}});
  ASSERT_TRUE(sync().result.ok());
  write_local({{"one.txt", "alpha"}, {"two.txt", "alpha"}});
  remove_local("a.txt");

  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("delete"), 0u);
  EXPECT_EQ(remote_tree().count("a.txt"), 1u);

  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const Tree copies{{"one.txt", "alpha"}, {"two.txt", "alpha"}};
  EXPECT_TRUE(same_tree(local_tree(), copies));
  EXPECT_TRUE(same_tree(remote_tree(), copies));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
