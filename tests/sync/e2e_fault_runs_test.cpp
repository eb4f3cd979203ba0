// End-to-end: one run against each fault of the test service, then clean runs.
//
// Every row starts from the same scenario: both sides synced, then changed on both sides (new,
// edited, moved and deleted files, new folders, a file edited on both). One run meets the
// row's fault; it must end with error lines or a run error (or, where the engine rightly works
// around the fault, quietly), and lose nothing. Clean runs then settle both sides in a few runs
// on the state a run without the fault reaches, or on one that differs in a way the fault
// explains.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"
#include "sync/support/small_parts.h"
#include "sync/support/version_ledger.h"

namespace vesperon::testing {
namespace {

using nlohmann::json;

// Above the part size of these runs (SmallParts), so they go up in parts (two each).
const std::string& big_start() {
  static const std::string bytes = sample_bytes(kSmallPart + 1000, 1);
  return bytes;
}
const std::string& big_edited() {
  static const std::string bytes = sample_bytes(kSmallPart + 2000, 2);
  return bytes;
}
const std::string& big_new() {
  static const std::string bytes = sample_bytes(kSmallPart + 500, 3);
  return bytes;
}
// Above a download block, so it comes down through the block pipeline.
const std::string& cloud_bin() {
  static const std::string bytes = sample_bytes((1 << 20) + 4096, 4);
  return bytes;
}

const Tree kStart{{"Docs/", ""},
                  {"Docs/a.txt", "alpha 0"},
                  {"Docs/b.txt", "bravo 0"},
                  {"Docs/c.txt", "charlie 0"},
                  {"Photos/", ""},
                  {"Photos/p.txt", "papa 0"},
                  {"Photos/q.txt", "quebec 0"},
                  {"Photos/r.txt", "romeo 0"},
                  {"Notes/", ""},
                  {"Notes/n.txt", "november 0"},
                  {"Archive/", ""},
                  {"Old/", ""},
                  {"Old/o.txt", "oscar 0"},
                  {"Gone/", ""},
                  {"Gone/g.txt", "golf 0"},
                  {"Music/", ""},
                  {"Music/m.txt", "mike 0"},
                  {"shared.txt", "shared 0"}};

// Both sides once the changes of change_both_sides are synced without a fault. The file edited
// on both sides keeps each side's version under its name, and both versions beside it.
Tree settled_both() {
  return Tree{{"Archive/", ""},
              {"Archive/b-moved.txt", "bravo 0"},
              {"Docs/", ""},
              {"Docs/a.txt", "alpha 1 edited here"},
              {"Docs/new-big.bin", big_new()},
              {"Docs/new-local.txt", "new here"},
              {"Docs/q-moved.txt", "quebec 0"},
              {"LocalNew/", ""},
              {"Music-renamed/", ""},
              {"Music-renamed/m.txt", "mike 0"},
              {"LocalNew/inner.txt", "inner here"},
              {"Notes-renamed/", ""},
              {"Notes-renamed/n.txt", "november 0"},
              {"Photos/", ""},
              {"Photos/cloud.bin", cloud_bin()},
              {"Photos/new-remote.txt", "new in the cloud"},
              {"Photos/p.txt", "papa 1 edited in the cloud"},
              {"RemoteNew/", ""},
              {"RemoteNew/deep.txt", "deep in the cloud"},
              {"big.bin", big_edited()},
              {"shared (this computer).txt", "shared 1 edited here"}};
}
const Tree& settled_local() {
  static const Tree tree = [] {
    Tree both = settled_both();
    both["shared.txt"] = "shared 1 edited here";
    both["shared (vesperon).txt"] = "shared 1 edited in the cloud";
    return both;
  }();
  return tree;
}
const Tree& settled_remote() {
  static const Tree tree = [] {
    Tree both = settled_both();
    both["shared.txt"] = "shared 1 edited in the cloud";
    return both;
  }();
  return tree;
}

// How the run that meets the fault ends.
enum class Ends {
  run_error,    // the run fails as a whole
  error_lines,  // the run succeeds with error lines
  quietly,      // the engine works around the fault: no error line
};

struct FaultRow {
  std::string name;
  std::vector<json> faults;  // injected in order; a "path" member becomes that item's "id"
  Ends ends;
  // Where the settled state rightly differs from the one without the fault; none when equal.
  std::function<void(Tree& local, Tree& remote)> differs = nullptr;
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

json fault(const char* kind, json match, json extra = json::object()) {
  extra["kind"] = kind;
  extra["match"] = std::move(match);
  return extra;
}

// Lets the first matching request through, so that the next fault meets the second one.
json pass_first(const char* match, json extra = json::object()) {
  extra["ms"] = 0;
  return fault("delay", match, std::move(extra));
}

constexpr int kEvery = 1000;  // more than any run sends
const json kChanging = json::array({"upload", "replace", "part", "mkdir", "delete", "rename"});

// The requests of the run the fault meets, in order, and the names the rows aim at:
//   tree
//   rename Notes -> Notes-renamed (a folder)
//   mkdir LocalNew
//   rename Docs/b.txt -> Archive/b-moved.txt (a file)
//   delete Old (a folder), then Docs/c.txt
//   then, file by file: replace Docs/a.txt; downloads of Photos/p.txt, Photos/new-remote.txt,
//   Photos/cloud.bin and RemoteNew/deep.txt; for shared.txt (edited on both sides) a download
//   of the cloud version, the upload "shared (this computer).txt" and its download; two parts
//   of big.bin's new content
//   upload new-local.txt, two parts of the new file new-big.bin, upload inner.txt
std::vector<FaultRow> fault_rows() {
  const json new_local{{"name", "new-local.txt"}};
  const json conflict_copy{{"name", "shared (this computer).txt"}};
  const json new_big{{"name", "new-big.bin"}};
  const json big{{"name", "big.bin"}};
  const json folder_move{{"name", "Notes-renamed"}};
  const json file_move{{"name", "b-moved.txt"}};
  const auto with = [](json base, const json& more) {
    for (const auto& [key, value] : more.items()) base[key] = value;
    return base;
  };
  const json after{{"after", true}};
  const json every{{"count", kEvery}};

  std::vector<FaultRow> rows{
      {"no_fault", {}, Ends::quietly},

      // The listing: nothing is done without it.
      {"error503_tree", {fault("error", "tree", {{"status", 503}})}, Ends::run_error},
      {"drop_tree", {fault("drop", "tree")}, Ends::run_error},
      {"truncate_tree", {fault("truncate", "tree")}, Ends::run_error},
      {"body_tree", {fault("body", "tree")}, Ends::run_error},

      // Downloads.
      {"error500_download", {fault("error", "download")}, Ends::error_lines},
      {"error404_download", {fault("error", "download", {{"status", 404}})}, Ends::error_lines},
      {"error503_download_every",
       {fault("error", "download", with(every, {{"status", 503}}))},
       Ends::error_lines},
      // A GET whose reused connection died before any reply is sent again, and goes through.
      {"drop_download", {fault("drop", "download")}, Ends::quietly},
      {"drop_download_every", {fault("drop", "download", every)}, Ends::error_lines},
      {"truncate_download", {fault("truncate", "download")}, Ends::error_lines},
      {"truncate_download_pipeline",
       {fault("truncate", "download", {{"path", "Photos/cloud.bin"}})},
       Ends::error_lines},
      {"truncate_download_conflict",
       {fault("truncate", "download", {{"path", "shared.txt"}})},
       Ends::error_lines},
      {"sha_wrong_download", {fault("sha", "download", {{"sha", "wrong"}})}, Ends::error_lines},
      {"sha_wrong_download_every",
       {fault("sha", "download", with(every, {{"sha", "wrong"}}))},
       Ends::error_lines},
      {"sha_upper_download", {fault("sha", "download", {{"sha", "upper"}})}, Ends::error_lines},
      // No usable hash: the bytes are taken as they came, and they came whole.
      {"sha_missing_download", {fault("sha", "download", {{"sha", "missing"}})}, Ends::quietly},
      {"sha_empty_download", {fault("sha", "download", {{"sha", "empty"}})}, Ends::quietly},
      {"body_download", {fault("body", "download")}, Ends::error_lines},

      // New whole files.
      {"error500_upload", {fault("error", "upload", new_local)}, Ends::error_lines},
      {"error500_upload_conflict_copy",
       {fault("error", "upload", conflict_copy)},
       Ends::error_lines},
      {"error401_upload",
       {fault("error", "upload", with(new_local, {{"status", 401}}))},
       Ends::error_lines},
      {"error507_upload",
       {fault("error", "upload", with(new_local, {{"status", 507}}))},
       Ends::error_lines},
      // The name is taken (as far as the reply says): the file goes up under its "this computer"
      // name at once, and a later run brings the local file up under its own name as well.
      {"error409_upload",
       {fault("error", "upload", with(new_local, {{"status", 409}}))},
       Ends::quietly,
       [](Tree& local, Tree& remote) {
         local["Docs/new-local (this computer).txt"] = "new here";
         remote["Docs/new-local (this computer).txt"] = "new here";
       }},
      {"drop_upload", {fault("drop", "upload", new_local)}, Ends::error_lines},
      {"drop_after_upload", {fault("drop", "upload", with(new_local, after))}, Ends::error_lines},
      {"truncate_upload", {fault("truncate", "upload", new_local)}, Ends::error_lines},
      // The copy went up but the reply was lost or unreadable: the conflict is met again in the
      // next run, which takes the copy already stored instead of sending a second one.
      {"drop_after_upload_conflict_copy",
       {fault("drop", "upload", with(conflict_copy, after))},
       Ends::error_lines},
      {"truncate_upload_conflict_copy",
       {fault("truncate", "upload", conflict_copy)},
       Ends::error_lines},
      {"body_upload_conflict_copy", {fault("body", "upload", conflict_copy)}, Ends::error_lines},
      {"body_upload", {fault("body", "upload", new_local)}, Ends::error_lines},

      // New content of a file.
      {"error500_replace", {fault("error", "replace")}, Ends::error_lines},
      {"error404_replace", {fault("error", "replace", {{"status", 404}})}, Ends::error_lines},
      {"error507_replace", {fault("error", "replace", {{"status", 507}})}, Ends::error_lines},
      {"drop_replace", {fault("drop", "replace")}, Ends::error_lines},
      {"drop_after_replace", {fault("drop", "replace", after)}, Ends::error_lines},
      {"truncate_replace", {fault("truncate", "replace")}, Ends::error_lines},
      {"body_replace", {fault("body", "replace")}, Ends::error_lines},

      // Parts, of new content (big.bin) and of a new file (new-big.bin).
      {"error500_part", {fault("error", "part", big)}, Ends::error_lines},
      {"error507_part",
       {fault("error", "part", with(new_big, {{"status", 507}}))},
       Ends::error_lines},
      {"error503_part_every",
       {fault("error", "part", with(every, {{"status", 503}}))},
       Ends::error_lines},
      {"drop_part", {fault("drop", "part", new_big)}, Ends::error_lines},
      {"drop_after_first_part", {fault("drop", "part", with(new_big, after))}, Ends::error_lines},
      {"drop_after_last_part",
       {pass_first("part", new_big), fault("drop", "part", with(new_big, after))},
       Ends::error_lines},
      {"drop_after_last_part_replace",
       {pass_first("part", big), fault("drop", "part", with(big, after))},
       Ends::error_lines},
      {"truncate_last_part",
       {pass_first("part", new_big), fault("truncate", "part", new_big)},
       Ends::error_lines},
      {"body_first_part", {fault("body", "part", new_big)}, Ends::error_lines},
      {"body_last_part_replace",
       {pass_first("part", big), fault("body", "part", big)},
       Ends::error_lines},
      // The service forgot the session before the second part: the upload begins again at once.
      {"forget_session_part",
       {pass_first("part", new_big), fault("forget-session", "part", new_big)},
       Ends::quietly},
      {"forget_session_part_every", {fault("forget-session", "part", every)}, Ends::error_lines},

      // New folders.
      {"error500_mkdir", {fault("error", "mkdir")}, Ends::error_lines},
      {"error409_mkdir", {fault("error", "mkdir", {{"status", 409}})}, Ends::error_lines},
      {"drop_mkdir", {fault("drop", "mkdir")}, Ends::error_lines},
      {"drop_after_mkdir", {fault("drop", "mkdir", after)}, Ends::error_lines},
      {"truncate_mkdir", {fault("truncate", "mkdir")}, Ends::error_lines},
      {"body_mkdir", {fault("body", "mkdir")}, Ends::error_lines},

      // Deletions.
      {"error500_delete", {fault("error", "delete", {{"path", "Docs/c.txt"}})}, Ends::error_lines},
      {"error500_delete_folder", {fault("error", "delete", {{"path", "Old"}})}, Ends::error_lines},
      {"error404_delete", {fault("error", "delete", {{"status", 404}})}, Ends::error_lines},
      {"drop_delete", {fault("drop", "delete")}, Ends::error_lines},
      {"drop_after_delete",
       {fault("drop", "delete", with(after, {{"path", "Docs/c.txt"}}))},
       Ends::error_lines},
      {"drop_after_delete_folder",
       {fault("drop", "delete", with(after, {{"path", "Old"}}))},
       Ends::error_lines},
      {"truncate_delete", {fault("truncate", "delete")}, Ends::error_lines},
      // Any success reply to a delete means it was done, and here it was.
      {"body_delete", {fault("body", "delete")}, Ends::quietly},

      // Moves, of a folder and of a file.
      {"error500_rename_folder", {fault("error", "rename", folder_move)}, Ends::error_lines},
      {"error500_rename_file", {fault("error", "rename", file_move)}, Ends::error_lines},
      {"error404_rename_file",
       {fault("error", "rename", with(file_move, {{"status", 404}}))},
       Ends::error_lines},
      {"error409_rename_file",
       {fault("error", "rename", with(file_move, {{"status", 409}}))},
       Ends::error_lines},
      {"drop_rename_folder", {fault("drop", "rename", folder_move)}, Ends::error_lines},
      {"drop_after_rename_folder",
       {fault("drop", "rename", with(folder_move, after))},
       Ends::error_lines},
      {"drop_rename_file", {fault("drop", "rename", file_move)}, Ends::error_lines},
      {"drop_after_rename_file",
       {fault("drop", "rename", with(file_move, after))},
       Ends::error_lines},
      {"truncate_rename_folder", {fault("truncate", "rename", folder_move)}, Ends::error_lines},
      {"truncate_rename_file", {fault("truncate", "rename", file_move)}, Ends::error_lines},
      {"body_rename_folder", {fault("body", "rename", folder_move)}, Ends::error_lines},
      {"body_rename_file", {fault("body", "rename", file_move)}, Ends::error_lines},

      // Every changing request of the run.
      {"error503_every_change",
       {fault("error", kChanging, with(every, {{"status", 503}}))},
       Ends::error_lines},
      {"drop_every_change", {fault("drop", kChanging, every)}, Ends::error_lines},
      {"drop_after_every_change",
       {fault("drop", kChanging, with(every, after))},
       Ends::error_lines},
      {"truncate_every_change", {fault("truncate", kChanging, every)}, Ends::error_lines},
      {"body_every_change", {fault("body", kChanging, every)}, Ends::error_lines},
  };
  return rows;
}

class E2eFaultRunTest : public EngineTest, public ::testing::WithParamInterface<FaultRow> {
 protected:
  SmallParts small_parts_;

  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    start_synced();
    if (HasFatalFailure()) return;
    change_both_sides();
  }

  // Both sides hold kStart and big.bin, agreed by a clean run (big.bin went up in parts).
  void start_synced() {
    put_remote(kStart);
    write_local("big.bin", big_start());
    written_.record(kStart);
    written_.record(big_start());
    const RunReport run = sync();
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    ASSERT_EQ(run.status.errors, std::vector<std::string>{});
    ASSERT_EQ(run.count("part"), 2u);
    ASSERT_TRUE(same_tree(remote_tree(), local_tree()));
  }

  // Writes `content` on one side and notes it. What it replaces was replaced on purpose: its
  // loss is what the user asked for.
  void local_write(const std::string& rel, const std::string& content) {
    if (std::filesystem::exists(local_path(rel))) replaced_.insert(read_local(rel));
    write_local(rel, content);
    written_.record(content);
  }
  void remote_write(const std::string& rel, const std::string& content) {
    if (auto old = kStart.find(rel); old != kStart.end()) replaced_.insert(old->second);
    write_remote(rel, content);
    written_.record(content);
  }

  void change_both_sides() {
    local_write("Docs/a.txt", "alpha 1 edited here");
    local_write("big.bin", big_edited());
    local_write("Docs/new-local.txt", "new here");
    local_write("Docs/new-big.bin", big_new());
    local_write("LocalNew/inner.txt", "inner here");
    local_write("shared.txt", "shared 1 edited here");
    rename_local("Docs/b.txt", "Archive/b-moved.txt");
    rename_local("Notes", "Notes-renamed");
    replaced_.insert(kStart.at("Docs/c.txt"));
    remove_local("Docs/c.txt");
    replaced_.insert(kStart.at("Old/o.txt"));
    remove_local("Old");

    remote_write("Photos/p.txt", "papa 1 edited in the cloud");
    remote_write("Photos/new-remote.txt", "new in the cloud");
    remote_write("Photos/cloud.bin", cloud_bin());
    put_remote({{"RemoteNew/", ""}});
    remote_write("RemoteNew/deep.txt", "deep in the cloud");
    remote_write("shared.txt", "shared 1 edited in the cloud");
    rename_remote("Photos/q.txt", "q-moved.txt", "Docs");
    replaced_.insert(kStart.at("Photos/r.txt"));
    remove_remote("Photos/r.txt");
    replaced_.insert(kStart.at("Gone/g.txt"));
    remove_remote("Gone");
    rename_remote("Music", "Music-renamed");

    // Every content written so far is on one side or the other now; all of them must outlive
    // any run, except what the changes replaced on purpose.
    for (const std::string& content : written_.versions()) {
      if (replaced_.count(content) == 0) kept_.record(content);
    }
  }

  void inject_row(const std::vector<json>& faults) {
    for (json one : faults) {
      if (one.contains("path")) {
        one["id"] = remote_id(one["path"].get<std::string>());
        one.erase("path");
      }
      inject(one);
    }
  }

  // The fault kinds that fired in the last run.
  std::set<std::string> fired_kinds() {
    std::set<std::string> kinds;
    for (const auto& entry : service_->request_log()) {
      if (entry.contains("fault")) kinds.insert(entry["fault"].value("kind", std::string()));
    }
    return kinds;
  }

  void check_versions(const Tree& local, const Tree& remote, const std::string& when) {
    EXPECT_TRUE(written_.only_known(local, "this computer")) << when;
    EXPECT_TRUE(written_.only_known(remote, "the cloud")) << when;
    EXPECT_TRUE(kept_.all_survive(local, remote)) << when;
  }

  VersionLedger written_;  // every content either side ever held
  VersionLedger kept_;     // the contents no run may lose
  std::set<std::string> replaced_;
};

constexpr int kMostCleanRuns = 4;

TEST_P(E2eFaultRunTest, LosesNothingAndCleanRunsSettle) {
  const FaultRow& row = GetParam();
  inject_row(row.faults);

  // A run that fails as a whole must fail before it changes anything.
  Tree local_before, remote_before;
  if (row.ends == Ends::run_error) {
    local_before = local_tree();
    remote_before = remote_tree();
  }
  const RunReport faulted = sync();
  std::set<std::string> wanted;
  for (const auto& one : row.faults) wanted.insert(one["kind"].get<std::string>());
  EXPECT_EQ(fired_kinds(), wanted) << "the row's faults did not all meet a request";
  switch (row.ends) {
    case Ends::run_error:
      EXPECT_FALSE(faulted.result.ok());
      EXPECT_TRUE(same_tree(local_tree(), local_before)) << "this computer";
      EXPECT_TRUE(same_tree(remote_tree(), remote_before)) << "the cloud";
      break;
    case Ends::error_lines:
      EXPECT_TRUE(faulted.result.ok()) << faulted.result.error();
      EXPECT_FALSE(faulted.status.errors.empty());
      break;
    case Ends::quietly:
      EXPECT_TRUE(faulted.result.ok()) << faulted.result.error();
      EXPECT_EQ(faulted.status.errors, std::vector<std::string>{});
      break;
  }
  check_versions(local_tree(), remote_tree(), "after the run with the fault");

  clear_faults();
  int clean_runs = 0;
  for (; clean_runs < kMostCleanRuns; ++clean_runs) {
    const RunReport run = sync();
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    if (run.requests == std::vector<std::string>{"tree"} && run.changes == 0 &&
        run.status.errors.empty()) {
      break;
    }
  }
  ASSERT_LT(clean_runs, kMostCleanRuns) << "clean runs did not settle";
  expect_converged();

  const Tree local = local_tree();
  const Tree remote = remote_tree();
  check_versions(local, remote, "once settled");
  if (row.differs) {
    Tree expected_local = settled_local();
    Tree expected_remote = settled_remote();
    row.differs(expected_local, expected_remote);
    EXPECT_TRUE(same_tree(local, expected_local)) << "this computer";
    EXPECT_TRUE(same_tree(remote, expected_remote)) << "the cloud";
    return;
  }
  EXPECT_TRUE(same_tree(local, settled_local())) << "this computer";
  EXPECT_TRUE(same_tree(remote, settled_remote())) << "the cloud";
}

INSTANTIATE_TEST_SUITE_P(EachFault, E2eFaultRunTest, ::testing::ValuesIn(fault_rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& row) {
                           return row.param.name;
                         });

}  // namespace
}  // namespace vesperon::testing
