// End-to-end: lost replies, a service that goes away midway, replies that say too little.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/status.h"
#include "sync/revision_marker.h"
#include "sync/support/engine_fixture.h"
#include "sync/transfers.h"

namespace vesperon::testing {
namespace {

// The service applies the request, then the connection drops before the reply. Whatever the
// run that lost the reply made of it, the next run must reach the state as if nothing was lost
// (nothing doubled, nothing deleted), and the one after it changes nothing.
struct LostReply {
  const char* request;
  std::function<void(EngineTest&)> prepare;  // state before the faulty run
  // Both sides at the end; made when the row runs, since every start of the test program
  // registers (and copies) every row, and the part row's file is 4 MiB.
  std::function<Tree()> expected;
};

void PrintTo(const LostReply& row, std::ostream* out) { *out << row.request; }

class E2eLostReplyTest : public EngineTest, public ::testing::WithParamInterface<LostReply> {};

TEST_P(E2eLostReplyTest, NextRunSettlesWithoutDoublingOrDeleting) {
  const LostReply& row = GetParam();
  row.prepare(*this);
  inject({{"kind", "drop"}, {"match", row.request}, {"after", true}});

  (void)sync();
  clear_faults();

  const RunReport settle = sync();
  ASSERT_TRUE(settle.result.ok()) << settle.result.error();
  EXPECT_EQ(settle.status.errors, std::vector<std::string>{});
  EXPECT_EQ(settle.count("delete"), 0u);
  const Tree expected = row.expected();
  EXPECT_TRUE(same_tree(local_tree(), expected)) << "local side";
  EXPECT_TRUE(same_tree(remote_tree(), expected)) << "cloud side";
  expect_converged();
}

const std::string& big() {
  static const std::string bytes = sample_bytes(kPartSize + 10, 7);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    EachRequestKind, E2eLostReplyTest,
    ::testing::Values(LostReply{"tree", [](EngineTest& fx) { fx.write_remote("a.txt", "alpha"); },
                                [] { return Tree{{"a.txt", "alpha"}}; }},
                      LostReply{"download",
                                [](EngineTest& fx) { fx.write_remote("a.txt", "alpha"); },
                                [] { return Tree{{"a.txt", "alpha"}}; }},
                      LostReply{"mkdir",
                                [](EngineTest& fx) { fx.write_local("New/a.txt", "alpha"); },
                                [] { return Tree{{"New/", ""}, {"New/a.txt", "alpha"}}; }},
                      LostReply{"upload", [](EngineTest& fx) { fx.write_local("a.txt", "alpha"); },
                                [] { return Tree{{"a.txt", "alpha"}}; }},
                      LostReply{"part", [](EngineTest& fx) { fx.write_local("big.bin", big()); },
                                [] { return Tree{{"big.bin", big()}}; }},
                      LostReply{"replace",
                                [](EngineTest& fx) {
                                  fx.write_remote("a.txt", "alpha");
                                  ASSERT_TRUE(fx.sync().result.ok());
                                  fx.write_local("a.txt", "alpha edited");
                                },
                                [] { return Tree{{"a.txt", "alpha edited"}}; }},
                      LostReply{"delete",
                                [](EngineTest& fx) {
                                  fx.put_remote({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
                                  ASSERT_TRUE(fx.sync().result.ok());
                                  fx.remove_local("a.txt");
                                },
                                [] { return Tree{{"b.txt", "bravo"}}; }},
                      LostReply{"rename",
                                [](EngineTest& fx) {
                                  fx.put_remote({{"Dir/", ""}, {"a.txt", "alpha"}});
                                  ASSERT_TRUE(fx.sync().result.ok());
                                  fx.rename_local("a.txt", "Dir/moved.txt");
                                },
                                [] { return Tree{{"Dir/", ""}, {"Dir/moved.txt", "alpha"}}; }}),
    [](const ::testing::TestParamInfo<LostReply>& row) { return std::string(row.param.request); });

using E2eFaults = EngineTest;

TEST_F(E2eFaults, OfflineMidwayIsAnOfflineRunAndRecoversLater) {
  put_remote({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  write_local("c.txt", "charlie");
  set_remote_marker("before");
  // The first download goes through (the oldest matching fault fires first), then the service
  // is gone.
  inject({{"kind", "delay"}, {"match", "download"}, {"ms", 1}});
  inject({{"kind", "drop"},
          {"match", nlohmann::json::array(
                        {"download", "upload", "mkdir", "delete", "rename", "replace", "part"})},
          {"count", 1000}});

  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.phase, "error");
  EXPECT_EQ(run.status.message, "Not connected. Wait some minutes.");
  EXPECT_EQ(last_remote_marker(), "before");
  EXPECT_EQ(local_tree().size(), 2u);  // one download and the new local file

  clear_faults();
  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.phase, "ready");
  EXPECT_NE(last_remote_marker(), "before");
  const Tree all{{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}};
  EXPECT_TRUE(same_tree(local_tree(), all));
  EXPECT_TRUE(same_tree(remote_tree(), all));
  expect_converged();
}

// The status keeps 30 error lines; a connection failure after them still makes the run offline.
TEST_F(E2eFaults, OfflineIsKnownBeyondTheKeptErrorLines) {
  for (int i = 0; i < 31; ++i) write_remote("bad\\name " + std::to_string(i), "x");
  write_remote("z.txt", "zulu");
  // Several, so that a transparent resend of the request fails as well.
  inject({{"kind", "drop"}, {"match", "download"}, {"count", 5}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors.size(), 30u);
  for (const auto& line : run.status.errors)
    EXPECT_EQ(line.find("Not connected"), std::string::npos);
  EXPECT_EQ(run.status.phase, "error");
  EXPECT_EQ(run.status.message, "Not connected. Wait some minutes.");
}

// Whether a run was offline comes from how its requests failed, never from the words of its
// error lines, which hold whatever names the user's files carry.
TEST_F(E2eFaults, ANameThatReadsLikeAnErrorDoesNotMakeTheRunOffline) {
  put_remote({{"a.txt", "alpha"}});
  write_local({{"Not connected ", "a name the cloud would not give back"},
               {"Not connected/b.txt", "bravo"}});
  set_remote_marker("before");
  // The service's own sentence for a refusal is its text, not a lost connection either.
  inject({{"kind", "error"}, {"match", "upload"}, {"status", 500},
          {"error", "Not connected. Wait some minutes."}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  ASSERT_EQ(run.status.errors.size(), 2u);
  EXPECT_EQ(run.status.message.find("Not connected"), std::string::npos) << run.status.message;
  EXPECT_NE(last_remote_marker(), "before");
  EXPECT_EQ(read_local("a.txt"), "alpha");
}

// A replacement the service answers without a content hash is not taken as agreed: had it
// been recorded, the next run would bring the old cloud version down over the edit.
TEST_F(E2eFaults, UploadReplyWithoutHashIsNotRecordedAsAgreed) {
  put_remote({{"a.txt", "alpha"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("a.txt", "alpha edited");
  const std::string id = remote_id("a.txt");
  const nlohmann::json reply{
      {"node",
       {{"id", id}, {"parentId", nullptr}, {"name", "a.txt"}, {"kind", "file"}, {"size", 12}}}};
  // The reply reads as a node but the content never arrived.
  inject({{"kind", "error"},
          {"match", "replace"},
          {"status", 200},
          {"contentType", "application/json"},
          {"body", reply.dump()}});

  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{"a.txt: The file could not be stored"});

  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("replace"), 1u);
  EXPECT_EQ(run.count("download"), 0u);
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"a.txt", "alpha edited"}}));
  EXPECT_TRUE(same_tree(remote_tree(), Tree{{"a.txt", "alpha edited"}}));
  expect_converged();
}

// The name was taken in the cloud between the listing and the upload, so the file went up under
// its "this computer" name. The local file keeps its name and nothing is deleted later.
TEST_F(E2eFaults, NewFileStoredUnderAnotherNameKeepsTheLocalFile) {
  write_local("a.txt", "alpha");
  inject({{"kind", "error"}, {"match", "upload"}, {"status", 409}, {"error", "The name is taken"}});
  RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(
      same_tree(local_tree(), Tree{{"a.txt", "alpha"}, {"a (this computer).txt", "alpha"}}));

  run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("delete"), 0u);
  const Tree both{{"a.txt", "alpha"}, {"a (this computer).txt", "alpha"}};
  EXPECT_TRUE(same_tree(local_tree(), both));
  EXPECT_TRUE(same_tree(remote_tree(), both));
  expect_converged();
}

TEST_F(E2eFaults, TreeErrorReplyEndsTheRunWithItsText) {
  inject({{"kind", "error"}, {"match", "tree"}, {"status", 401}, {"error", "Sign in again"}});
  const RunReport run = sync();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "Sign in again");
}

}  // namespace
}  // namespace vesperon::testing
