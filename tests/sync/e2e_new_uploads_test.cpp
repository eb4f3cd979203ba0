// End-to-end: new local files going up several at a time. One file's trouble stays its own,
// each upload's outcome is handled as if they had gone one after another, two uploads that may
// fight over a copy name never travel together, and a quit stops the run without losing track
// of an upload already sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "sync/content_hash.h"
#include "sync/hash_cache.h"
#include "sync/run_flags.h"
#include "sync/state_db.h"
#include "sync/support/clock_ahead.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/tool_runs.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

// "<name>:<bytes>" of each new-file upload of the log, in the order they reached the service.
template <class Log>
std::vector<std::string> uploads_sent(const Log& log) {
  std::vector<std::string> sent;
  for (const auto& entry : log) {
    if (entry.value("action", std::string()) != "upload" || !entry.contains("fields")) continue;
    std::string name;
    std::string size;
    for (const auto& field : entry["fields"]) {
      if (field.value("name", std::string()) == "name") name = field.value("value", "");
      if (field.contains("size")) size = field["size"].dump();
    }
    sent.push_back(name + ":" + size);
  }
  return sent;
}

class E2eNewUploads : public EngineTest {};

Tree new_files() {
  Tree tree;
  for (int i = 0; i < 12; ++i) {
    tree["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  }
  for (int i = 0; i < 6; ++i) {
    tree["docs/d" + std::to_string(i) + ".txt"] = "doc " + std::to_string(i);
  }
  return tree;
}

// A fault on one upload among many travelling.
struct OneUploadFault {
  const char* name;
  nlohmann::json fault;
  bool error_line;  // the faulty run reports the file
  Tree extra;       // what both sides hold beside new_files() once settled
};

void PrintTo(const OneUploadFault& row, std::ostream* out) { *out << row.name; }

std::string fault_name(const ::testing::TestParamInfo<OneUploadFault>& row) {
  return row.param.name;
}

class E2eOneUploadFaultTest : public EngineTest,
                              public ::testing::WithParamInterface<OneUploadFault> {};

TEST_P(E2eOneUploadFaultTest, OthersAreRecordedAndTheNextRunSettles) {
  const OneUploadFault& row = GetParam();
  const Tree local = new_files();
  write_local(local);
  inject(row.fault);

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  if (row.error_line) {
    ASSERT_EQ(run.status.errors.size(), 1u);
    EXPECT_TRUE(run.status.errors[0].starts_with("f5.txt: ")) << run.status.errors[0];
  } else {
    EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  }
  const Tree cloud = remote_tree();
  for (const auto& [rel, content] : local) {
    if (rel == "f5.txt" || rel.ends_with('/')) continue;
    EXPECT_TRUE(record_at(rel).has_value()) << rel << " has no record";
    auto found = cloud.find(rel);
    ASSERT_NE(found, cloud.end()) << rel << " is not in the cloud";
    EXPECT_EQ(found->second, content) << rel;
  }

  clear_faults();
  const RunReport next = sync();
  ASSERT_TRUE(next.result.ok()) << next.result.error();
  EXPECT_EQ(next.status.errors, std::vector<std::string>{});
  EXPECT_EQ(next.count("delete"), 0u);
  Tree expected = local;
  expected["docs/"] = "";
  for (const auto& [rel, content] : row.extra) expected[rel] = content;
  EXPECT_TRUE(same_tree(local_tree(), expected)) << "local side";
  EXPECT_TRUE(same_tree(remote_tree(), expected)) << "cloud side";
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, E2eOneUploadFaultTest,
    ::testing::Values(
        OneUploadFault{"refused",
                       {{"kind", "error"}, {"match", "upload"}, {"name", "f5.txt"},
                        {"status", 500}, {"error", "The store is busy"}},
                       true,
                       {}},
        // The name was taken meanwhile: it goes up under the copy name, which comes down.
        OneUploadFault{"name_taken",
                       {{"kind", "error"}, {"match", "upload"}, {"name", "f5.txt"},
                        {"status", 409}, {"error", "The name is taken"}},
                       false,
                       {{"f5 (this computer).txt", "file 5"}}},
        // Applied, but the reply never came: the next run finds the node and adds no second.
        OneUploadFault{"reply_lost",
                       {{"kind", "drop"}, {"match", "upload"}, {"name", "f5.txt"}, {"after", true}},
                       true,
                       {}}),
    fault_name);

// "a.txt" is refused as taken and retried under "a (this computer).txt", the very name of
// another new file of its folder. One after the other, the first of them in the run's order
// gets that name; sent side by side, either might. So the two never travel together: the
// second is sent only once the first, its retry included, is done. Holding the copy-named
// file's upload back gives the retry every chance to overtake it if they did.
TEST_F(E2eNewUploads, UploadsThatMayTakeOneNameGoOneAfterTheOther) {
  const std::string copy = "a (this computer).txt";
  Tree local = new_files();
  local["a.txt"] = "a";
  local[copy] = "a copy";
  write_local(local);
  inject({{"kind", "error"}, {"match", "upload"}, {"name", "a.txt"}, {"status", 409},
          {"error", "The name is taken"}});
  inject({{"kind", "delay"}, {"match", "upload"}, {"name", copy}, {"ms", 300}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  std::vector<std::string> names = uploads_sent(service_->request_log());
  std::erase_if(names, [&](const std::string& sent) {
    return !sent.starts_with("a.txt:") && !sent.starts_with("a (this computer)");
  });
  // Told apart by their sizes: "a.txt" holds 1 byte, the copy-named file 6.
  const std::string copy_of_copy = "a (this computer) (this computer).txt";
  const std::vector<std::string> a_first{"a.txt:1", copy + ":1", copy + ":6", copy_of_copy + ":6"};
  const std::vector<std::string> copy_first{copy + ":6", "a.txt:1", copy + ":1"};
  if (names == a_first) {
    // "a.txt" holds the copy name in the cloud; the other file went up under its own copy
    // name, which came down beside it.
    EXPECT_EQ(run.status.errors, std::vector<std::string>{});
    EXPECT_EQ(read_local(copy_of_copy), "a copy");
  } else {
    EXPECT_EQ(names, copy_first) << "the uploads overlapped";
    ASSERT_EQ(run.status.errors.size(), 1u);
    EXPECT_TRUE(run.status.errors[0].starts_with("a.txt: ")) << run.status.errors[0];
    EXPECT_TRUE(record_at(copy).has_value());
  }
}

// A quit while uploads travel: the ones held by the service are cut rather than waited for,
// no further upload is sent, nothing is recorded for a cut one (its outcome is unknown), the
// status ends, and the next run sends every file once.
TEST_F(E2eNewUploads, QuitCutsTheUploadsUnderWayAndSendsNoMore) {
  Tree local;
  for (int i = 0; i < 60; ++i) local["q" + std::to_string(i) + ".txt"] = "q " + std::to_string(i);
  write_local(local);
  // Every upload is held far longer than the test lasts, so none is stored behind its back.
  inject({{"kind", "delay"}, {"match", "upload"}, {"ms", 600000}, {"count", 60}});

  RunReport run = sync_until_quit_on("upload");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  std::vector<std::string> sent = uploads_sent(service_->request_log());
  EXPECT_LT(sent.size(), local.size()) << "the quit stopped nothing";
  for (auto& name : sent) {
    name.erase(name.rfind(':'));
    EXPECT_FALSE(record_at(name).has_value()) << name << " was cut, yet has a record";
  }
  EXPECT_TRUE(remote_tree().empty());

  clear_faults();
  const RunReport next = sync();
  ASSERT_TRUE(next.result.ok()) << next.result.error();
  EXPECT_EQ(next.count("upload"), local.size());
  EXPECT_TRUE(same_tree(remote_tree(), local));
  expect_converged();
}

// The hash the service gives back is remembered for the local file only while that file is
// the one sent and its times were settled before it was read: a fresh file, and one edited
// while its upload travelled, are read again, and the edit goes up in the next run.
TEST_F(E2eNewUploads, SentHashIsRememberedOnlyForASettledUnchangedFile) {
  write_local({{"old.txt", "old"}, {"fresh.txt", "fresh"}, {"edited.txt", "before"}});
  // Everything written so far lies in the past, but for a modification time that does not.
  const ClockAhead later(std::chrono::minutes(1));
  std::filesystem::last_write_time(
      local_path("fresh.txt"), std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  // Every upload is held a while; "edited.txt" is edited during its own.
  inject({{"kind", "delay"}, {"match", "upload"}, {"ms", 300}, {"count", 3}});

  RunReport run;
  std::thread runner([&] { run = sync(); });
  const auto edited_held = [&] {
    for (const auto& entry : service_->request_log()) {
      if (!entry.contains("fault") || !entry.contains("fields")) continue;
      for (const auto& field : entry["fields"]) {
        if (field.value("value", std::string()) == "edited.txt") return true;
      }
    }
    return false;
  };
  while (!edited_held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  write_local("edited.txt", "after!");
  runner.join();
  ASSERT_TRUE(run.result.ok()) << run.result.error();

  EXPECT_EQ(known_file_hash(remote_id("old.txt"), identity_at("old.txt")),
            record_at("old.txt")->local_sha);
  EXPECT_FALSE(known_file_hash(remote_id("fresh.txt"), identity_at("fresh.txt")).has_value());
  EXPECT_FALSE(known_file_hash(remote_id("edited.txt"), identity_at("edited.txt")).has_value());

  ASSERT_TRUE(sync().result.ok());
  EXPECT_EQ(remote_tree().at("edited.txt"), "after!");
  expect_converged();
}

// New folders of one depth are made side by side: each answer must land on its own folder,
// and one refused folder must not hold up or misplace its neighbours.
TEST_F(E2eNewUploads, FoldersMadeSideBySideKeepTheirOwnAnswers) {
  Tree local;
  for (const char* top : {"A", "B", "C", "D", "E", "F"}) {
    local[std::string(top) + "/"] = "";
    local[std::string(top) + "/in-" + top + ".txt"] = top;
  }
  for (const char* sub : {"A/a1", "A/a2", "C/c1"}) {
    local[std::string(sub) + "/"] = "";
    local[std::string(sub) + "/f.txt"] = sub;
  }
  write_local(local);
  inject({{"kind", "error"}, {"match", "mkdir"}, {"name", "D"}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // The file in the folder that was not made waits with it.
  ASSERT_EQ(run.status.errors.size(), 1u);
  EXPECT_TRUE(run.status.errors[0].starts_with("D: ")) << run.status.errors[0];
  Tree without_d = local;
  without_d.erase("D/");
  without_d.erase("D/in-D.txt");
  EXPECT_TRUE(same_tree(remote_tree(), without_d));

  ASSERT_TRUE(sync().result.ok());
  EXPECT_TRUE(same_tree(remote_tree(), local));
  EXPECT_TRUE(same_tree(local_tree(), local));
  expect_converged();
}

// A new file written over while a worker hashes it for its note: the hash is taken first, then
// the file is written over, held just before its read or just after it (its note not yet
// committed). The note holds the content hashed with the state the file had while it was
// read, and what goes up is that content or nothing: the file as it is now, with no error line,
// when the edit came before the read; nothing in this run when it came after, the next run
// sending the edit.
struct EditWhileHashed {
  const char* name;
  const char* hold_at;
  bool sent_now;  // the edited content goes up in the run that hashed it
};

void PrintTo(const EditWhileHashed& row, std::ostream* out) { *out << row.name; }

class E2eEditWhileHashedTest : public ToolRuns,
                               public ::testing::WithParamInterface<EditWhileHashed> {};

std::string sha_of(const std::string& content) {
  ContentHasher hasher;
  hasher.update(content);
  return hasher.finish().value();
}

TEST_P(E2eEditWhileHashedTest, TheNoteHoldsWhatIsSent) {
  const EditWhileHashed& row = GetParam();
  write_local({{"a.txt", "as first written"}});
  const FileIdentity first = identity_at("a.txt");
  const std::filesystem::path mark = home_->root() / "hold";
  std::optional<ScopedEnv> hold_at(std::in_place, "VESPERON_TEST_HOLD_AT", row.hold_at);
  std::optional<ScopedEnv> hold_mark(std::in_place, "VESPERON_TEST_HOLD_MARK", mark.string());
  auto tool = start_tool();
  ASSERT_TRUE(tool->started());
  ASSERT_TRUE(wait_until([&] { return read_tree_file(mark) == "held\n"; },
                         std::chrono::milliseconds(30000)))
      << "the hash was never held\n" << tool->output();
  write_local("a.txt", "edited while hashed");
  const FileIdentity edited = identity_at("a.txt");
  ASSERT_NE(edited, first);
  write_tree_file(mark.string() + ".release", "");
  ASSERT_EQ(finish(*tool), 0) << tool->output();
  hold_at.reset();
  hold_mark.reset();

  const std::vector<std::string> errors = status_errors(tool->output());
  auto db = open_state_db();
  ASSERT_TRUE(db.ok()) << db.error();
  auto notes = load_sent_contents(*db);
  ASSERT_TRUE(notes.ok()) << notes.error();
  if (row.sent_now) {
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "edited while hashed"}}));
    ASSERT_TRUE(record_at("a.txt").has_value());
    EXPECT_EQ(record_at("a.txt")->local_sha, sha_of("edited while hashed"));
    EXPECT_TRUE(notes->empty()) << "the answer left its note";
  } else {
    ASSERT_EQ(errors.size(), 1u) << tool->output();
    EXPECT_TRUE(errors[0].starts_with("a.txt: ")) << errors[0];
    EXPECT_TRUE(remote_tree().empty());
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ(notes->front().sha256, sha_of("as first written"));
    EXPECT_EQ(notes->front().identity, first);
  }

  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "edited while hashed"}}));
  EXPECT_EQ(read_local("a.txt"), "edited while hashed");
}

INSTANTIATE_TEST_SUITE_P(
    Holds, E2eEditWhileHashedTest,
    ::testing::Values(EditWhileHashed{"BeforeItsRead", "new file to hash", true},
                      EditWhileHashed{"AfterItsRead", "new file hashed", false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesperon::testing
