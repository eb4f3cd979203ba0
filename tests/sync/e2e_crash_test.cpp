// Crash tests: the real sync tool is killed (SIGKILL) at many points of a run, then run again
// until it settles. Whatever the kill cut short, every version that existed before the run is
// afterwards still on one side or the other, neither side holds a content nobody wrote (a
// partial upload, a half-written target), no partial download is left lying about, and a
// further run changes nothing.
//
// Kill points: each request of the scenario's clean run held before the service applies it,
// held halfway through its reply (the change applied, the reply half read; inside a download's
// body), and let through with the kill a moment later (the client writing, renaming or
// recording what the reply brought); each changing request applied with its reply lost, then
// the next request held; and a spread of fixed times after the tree request, which land in
// reading the tree, hashing, local renames and removals and database writes. Inside the steps
// a batch of downloads takes between the service's replies (made durable together, placed one
// by one, recorded one by one), and as new files go up side by side, the tool kills itself at
// named points.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/support/child_process.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/small_parts.h"
#include "sync/support/tool_runs.h"
#include "sync/support/version_ledger.h"
#include "sync/transfers.h"
#include "support/scoped_env.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// One kind of run: a state both sides agree on, then changes the killed run carries out.
struct Scenario {
  const char* name;
  std::function<void(EngineTest&)> before;
  std::function<void(EngineTest&)> change;
  // Contents the run may rightly make vanish: deleted on purpose, or overwritten by an edit.
  std::function<std::set<std::string>()> may_go;
  // Requests a clean run sends, and how many of them change something in the cloud; each gets
  // its kill points.
  int requests;
  int changing;
};

enum class Kill {
  held,         // request `at` sent, never applied
  mid_reply,    // request `at` applied, half of its reply received
  lost_reply,   // changing request `at` applied, its reply lost; the next request held
  after_reply,  // a moment after request `at` was answered: the client acts on the reply
  timed,        // `at` microseconds after the tree request reached the service
  step,         // the tool kills itself on hit `at` of its named point `step`
};

struct KillPoint {
  Kill kind;
  int at;
  const char* step = nullptr;
};

struct CrashCase {
  const Scenario* scenario;
  KillPoint point;
};

std::string kill_name(const KillPoint& point) {
  switch (point.kind) {
    case Kill::held:
      return "held_request_" + std::to_string(point.at);
    case Kill::mid_reply:
      return "mid_reply_" + std::to_string(point.at);
    case Kill::lost_reply:
      return "lost_reply_" + std::to_string(point.at);
    case Kill::after_reply:
      return "after_reply_" + std::to_string(point.at);
    case Kill::timed:
      return "after_us_" + std::to_string(point.at);
    case Kill::step: {
      std::string name = std::string("at_") + point.step + "_" + std::to_string(point.at);
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    }
  }
  return "unknown";
}

void PrintTo(const CrashCase& row, std::ostream* out) {
  *out << row.scenario->name << " " << kill_name(row.point);
}

// Once a reply's head is out, long enough for half of its body to reach the client.
constexpr milliseconds kIntoBody{5};
// Waits after a reply went out, by request number: the client is then writing a download,
// renaming it into place or recording what it learnt.
constexpr int kAfterReplyUs[] = {300, 1000, 3000};

bool is_partial_name(const std::string& rel) {
  const auto slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return name.ends_with(kPartialSuffix);
}

int changing_requests(const std::vector<std::string>& requests) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& name) {
    return std::find(kChangingRequests.begin(), kChangingRequests.end(), name) !=
           kChangingRequests.end();
  }));
}

// Runs of the tool for a scenario: killed, then settled, then checked.
class CrashRuns : public ToolRuns {
 protected:
  // Sets up the scenario and records its versions: everything either side held at any time is
  // known; what they hold when the killed run starts must survive, but for `may_go`.
  void prepare(const Scenario& scenario) {
    scenario.before(*this);
    const RunReport agreed = sync();
    ASSERT_TRUE(agreed.result.ok()) << agreed.result.error();
    ASSERT_EQ(agreed.status.errors, std::vector<std::string>{});
    known_.record(local_tree());
    known_.record(remote_tree());
    scenario.change(*this);
    const Tree local = local_tree();
    const Tree remote = remote_tree();
    known_.record(local);
    known_.record(remote);
    const std::set<std::string> may_go = scenario.may_go();
    for (const Tree* side : {&local, &remote}) {
      for (const auto& [rel, content] : *side) {
        if (!rel.ends_with('/') && may_go.count(content) == 0) kept_.record(content);
      }
    }
  }

  // How many requests the let-through fault met and the service answered, wherever they stand
  // in the log.
  int passed_and_answered() {
    int answered = 0;
    for (const auto& entry : service_->request_log()) {
      if (!entry.contains("fault") || !entry.contains("status")) continue;
      const auto& fault = entry["fault"];
      if (fault.value("kind", std::string()) == "delay" && fault.value("ms", -1) == 0) ++answered;
    }
    return answered;
  }

  // One run of the tool, killed at `point`. False when the run ended before that point.
  bool run_killed(const KillPoint& point) {
    clear_faults();
    switch (point.kind) {
      case Kill::held:
        pass_requests(point.at - 1, "any");
        hold_next_request();
        break;
      case Kill::mid_reply:
        pass_requests(point.at - 1, "any");
        inject({{"kind", "delay"}, {"match", "any"}, {"ms", kHoldMs}, {"midBody", true}});
        break;
      case Kill::lost_reply:
        pass_requests(point.at - 1, kChangingRequests);
        inject({{"kind", "drop"}, {"match", kChangingRequests}, {"after", true}});
        break;
      case Kill::after_reply:
        pass_requests(point.at, "any");
        break;
      case Kill::timed:
      case Kill::step:
        break;
    }
    if (point.kind == Kill::step) return run_killed_at_step(point);
    auto child = start_tool();
    if (!child->started()) return false;
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    int dropped = 0;
    bool killed = false;
    while (true) {
      bool now = false;
      switch (point.kind) {
        case Kill::held:
          now = hold_reached();
          break;
        case Kill::mid_reply:
          // "status" is noted once the change is applied, just before the reply goes out.
          now = hold_reached("status");
          if (now) std::this_thread::sleep_for(kIntoBody);
          break;
        case Kill::lost_reply:
          // The hold goes in once the drop fired, so it meets a later request: whichever the
          // client sends next, which may stand before the dropped one in the log (requests
          // travelling together are logged in one order and take their faults in another).
          // The client then waits on it, or ends without sending one.
          if (dropped == 0 && (dropped = dropped_request()) != 0) hold_next_request();
          now = dropped != 0 && hold_reached();
          break;
        case Kill::after_reply:
          now = passed_and_answered() == point.at;
          if (now) std::this_thread::sleep_for(microseconds(kAfterReplyUs[point.at % 3]));
          break;
        case Kill::timed:
          now = !service_->request_log().empty();
          if (now) std::this_thread::sleep_for(microseconds(point.at));
          break;
        case Kill::step:  // run_killed_at_step
          break;
      }
      if (now) {
        killed = child->kill();
        break;
      }
      if (child->poll()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the kill point was never reached; requests: "
                      << joined(logged_requests());
        child->kill();
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
    // A run that ended on its own after a fault may end with a run error; a faultless one not.
    if (!killed && (point.kind == Kill::timed || point.kind == Kill::after_reply)) {
      EXPECT_EQ(finish(*child), 0) << child->output();
    }
    clear_faults();
    return killed;
  }

  // The tool kills itself at the named point; it must get there.
  bool run_killed_at_step(const KillPoint& point) {
    const ScopedEnv crash_at("VESPERON_TEST_CRASH_AT",
                             std::string(point.step) + ":" + std::to_string(point.at));
    auto child = start_tool();
    if (!child->started()) return false;
    const int code = finish(*child);
    EXPECT_EQ(code, -SIGKILL) << "the run never reached its kill point; output: "
                              << child->output();
    return code == -SIGKILL;
  }

  void expect_nothing_lost() {
    const Tree local = local_tree();
    const Tree remote = remote_tree();
    EXPECT_TRUE(known_.only_known(local, "the local side"));
    EXPECT_TRUE(known_.only_known(remote, "the cloud"));
    EXPECT_TRUE(kept_.all_survive(local, remote));
    for (const auto& [rel, content] : local) {
      EXPECT_FALSE(is_partial_name(rel)) << "partial download left behind: " << rel;
    }
  }

  VersionLedger known_;
  VersionLedger kept_;
};

class E2eCrashTest : public CrashRuns, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(E2eCrashTest, KilledRunSettlesWithoutLoss) {
  const CrashCase& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare(*row.scenario));
  (void)run_killed(row.point);
  ASSERT_NO_FATAL_FAILURE(settle());
  expect_nothing_lost();
}

// ------------------------------------------------------------------ scenarios

// A content just above `part` bytes, so that it goes up in two parts. Made on first use, not
// at start: every start of the test program would pay for it otherwise.
const std::string& above_part(std::uint64_t part, unsigned seed) {
  static std::map<std::pair<std::uint64_t, unsigned>, std::string> made;
  auto [found, fresh] = made.try_emplace({part, seed});
  if (fresh) found->second = sample_bytes(part + 4096, seed);
  return found->second;
}
const std::string& big(unsigned seed) { return above_part(kPartSize, seed); }

enum : unsigned {
  kBigUp = 21,
  kBigDown,
  kBigMoved,
  kBigGone,
  kBigBase,
  kBigLocal,
  kBigRemote,
  kBigNewOne,
  kBigNewTwo
};

Tree movable() {
  return {{"f.txt", "f"},
          {"m/a.txt", "m a"},
          {"m/b.txt", "m b"},
          {"dir/x.txt", "dir x"},
          {"dir/in/y.txt", "dir in y"},
          {"target/", ""},
          {"big.bin", big(kBigMoved)}};
}

Tree deletable() {
  return {{"keep.txt", "keep"},
          {"gone.txt", "gone"},
          {"gonedir/a.txt", "gone a"},
          {"gonedir/sub/b.txt", "gone b"},
          {"big.bin", big(kBigGone)}};
}

std::set<std::string> deleted() { return {"gone", "gone a", "gone b", big(kBigGone)}; }

const Scenario kScenarios[] = {
    {"uploads",
     [](EngineTest& t) {
       t.put_remote({{"e.txt", "e one"}});
     },
     [](EngineTest& t) {
       t.write_local({{"up/a.txt", "up a"}, {"up/sub/b.txt", "up b"}, {"c.txt", "up c"}});
       t.write_local("big.bin", big(kBigUp));
       t.write_local("e.txt", "e two");
     },
     [] { return std::set<std::string>{"e one"}; }, 11, 8},
    {"downloads",
     [](EngineTest& t) {
       t.put_remote({{"e.txt", "e one"}});
     },
     [](EngineTest& t) {
       t.put_remote({{"down/a.txt", "down a"}, {"down/sub/b.txt", "down b"}, {"c.txt", "down c"}});
       t.write_remote("big.bin", big(kBigDown));
       t.write_remote("e.txt", "e two");
     },
     [] { return std::set<std::string>{"e one"}; }, 6, 0},
    {"local_moves", [](EngineTest& t) { t.put_remote(movable()); },
     [](EngineTest& t) {
       t.rename_local("f.txt", "f2.txt");
       t.rename_local("m/a.txt", "target/a.txt");
       t.rename_local("dir", "target/dir2");
       t.rename_local("big.bin", "m/big2.bin");
     },
     [] { return std::set<std::string>{}; }, 7, 4},
    {"remote_moves", [](EngineTest& t) { t.put_remote(movable()); },
     [](EngineTest& t) {
       t.rename_remote("f.txt", "f2.txt");
       t.rename_remote("m/a.txt", "a.txt", "target");
       t.rename_remote("dir", "dir2", "target");
       t.rename_remote("big.bin", "big2.bin", "m");
     },
     [] { return std::set<std::string>{}; }, 1, 0},
    {"local_deletes", [](EngineTest& t) { t.put_remote(deletable()); },
     [](EngineTest& t) {
       t.remove_local("gone.txt");
       t.remove_local("gonedir");
       t.remove_local("big.bin");
     },
     deleted, 5, 3},
    {"remote_deletes", [](EngineTest& t) { t.put_remote(deletable()); },
     [](EngineTest& t) {
       t.remove_remote("gone.txt");
       t.remove_remote("gonedir");
       t.remove_remote("big.bin");
     },
     deleted, 1, 0},
    {"conflicts",
     [](EngineTest& t) {
       t.write_remote("c.txt", "c base");
       t.write_remote("big.bin", big(kBigBase));
     },
     [](EngineTest& t) {
       t.write_local("c.txt", "c local");
       t.write_local("big.bin", big(kBigLocal));
       t.write_remote("c.txt", "c remote");
       t.write_remote("big.bin", big(kBigRemote));
     },
     [] {
       return std::set<std::string>{"c base", big(kBigBase)};
     },
     8, 3},
};

// Microseconds after the tree request reached the service.
constexpr int kTimedKills[] = {0, 1000, 2500, 5000, 9000, 15000, 25000, 40000, 65000};

std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  for (const Scenario& scenario : kScenarios) {
    // Held at the tree request, a run has done nothing yet; that case is the clean run's.
    for (int n = 2; n <= scenario.requests; ++n) {
      for (Kill kind : {Kill::held, Kill::mid_reply, Kill::after_reply}) {
        cases.push_back({&scenario, {kind, n}});
      }
    }
    for (int n = 1; n <= scenario.changing; ++n) {
      cases.push_back({&scenario, {Kill::lost_reply, n}});
    }
    for (int at : kTimedKills) cases.push_back({&scenario, {Kill::timed, at}});
  }
  // Inside a batch of downloads: made durable but not placed, some placed, all placed but not
  // recorded, the first recorded but the run not finished. Hits count from 1 within the run.
  const Scenario& downloads = kScenarios[1];
  for (const KillPoint& point : {KillPoint{Kill::step, 1, "downloads durable"},
                                 KillPoint{Kill::step, 1, "download placed"},
                                 KillPoint{Kill::step, 3, "download placed"},
                                 KillPoint{Kill::step, 1, "downloads placed"},
                                 KillPoint{Kill::step, 1, "records written"}}) {
    cases.push_back({&downloads, point});
  }
  // An upload recorded, the run not finished.
  cases.push_back({&kScenarios[0], {Kill::step, 1, "records written"}});
  // The rows of a moved folder rewritten, or those of deleted items dropped, the run not
  // finished.
  for (int scenario : {2, 3}) cases.push_back({&kScenarios[scenario], {Kill::step, 1, "rows moved"}});
  for (int scenario : {4, 5}) {
    cases.push_back({&kScenarios[scenario], {Kill::step, 1, "rows forgotten"}});
  }
  // New files noted as sent, none of them sent yet.
  cases.push_back({&kScenarios[0], {Kill::step, 1, "new files noted"}});
  // New files going up together: the first answered, none handled yet; all answered, the
  // earlier ones perhaps handled, none of their records written.
  for (int hit : {1, 3}) cases.push_back({&kScenarios[0], {Kill::step, hit, "upload answered"}});
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<CrashCase>& info) {
  return std::string(info.param.scenario->name) + "_" + kill_name(info.param.point);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, E2eCrashTest, ::testing::ValuesIn(crash_cases()), case_name);

// The clean run of each scenario: it settles as the killed ones must, and sends no request
// beyond those the kill points above cover.
struct CleanRun {
  const Scenario* scenario;
};

void PrintTo(const CleanRun& row, std::ostream* out) { *out << row.scenario->name; }

class E2eCrashCleanRunTest : public CrashRuns, public ::testing::WithParamInterface<CleanRun> {};

TEST_P(E2eCrashCleanRunTest, EveryRequestHasItsKillPoints) {
  const Scenario& scenario = *GetParam().scenario;
  ASSERT_NO_FATAL_FAILURE(prepare(scenario));
  auto child = start_tool();
  ASSERT_TRUE(child->started());
  ASSERT_EQ(finish(*child), 0) << child->output();
  const auto requests = logged_requests();
  EXPECT_LE(requests.size(), static_cast<std::size_t>(scenario.requests))
      << "raise the scenario's request count to give each request its kill points; sent: "
      << joined(requests);
  EXPECT_LE(changing_requests(requests), scenario.changing)
      << "raise the scenario's count of changing requests; sent: " << joined(requests);
  ASSERT_NO_FATAL_FAILURE(settle());
  expect_nothing_lost();
}

std::vector<CleanRun> clean_runs() {
  std::vector<CleanRun> runs;
  for (const Scenario& scenario : kScenarios) runs.push_back({&scenario});
  return runs;
}

std::string scenario_name(const ::testing::TestParamInfo<CleanRun>& info) {
  return info.param.scenario->name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, E2eCrashCleanRunTest, ::testing::ValuesIn(clean_runs()),
                         scenario_name);

// ------------------------------------------- the user goes on after the run was cut short

// A run carries a new folder with a file in it, the deletes of d1.txt and d2.txt, an edit of
// a.txt, a swap of s1.txt and s2.txt, and two new large files to the cloud, each transfer sent
// once the one before it is answered and handled. After `acknowledged` were answered, the next
// transfer meets the wire fault of the row: held (never applied) while the run is cut (killed,
// or stopped by SIGTERM); applied with its answer lost, the one after it held and the run cut,
// or not cut at all (the run goes on and ends by itself); or held, the run cut, and applied
// by the service afterwards all the same: at once, or only once the next run's tree listing
// was answered without it (that run coming before the user's step or after it). The user then
// changes the folder again, and later runs
// must end with exactly what the user did on both sides: a transfer the service acknowledged,
// or applied without an answer, is never taken for a change made in the cloud.
struct UserStep {
  const char* name;
  std::function<void(EngineTest&)> change;
};

const UserStep kUserSteps[] = {
    {"undo_edit", [](EngineTest& t) { t.write_local("a.txt", "a one"); }},
    {"swap_back", [](EngineTest& t) { swap_local(t, "s1.txt", "s2.txt"); }},
    // Both: whichever goes up first (the scan's order) is the one acknowledged.
    {"rename_new_files",
     [](EngineTest& t) {
       t.rename_local("n.bin", "n2.bin");
       t.rename_local("z.bin", "z2.bin");
       t.rename_local("nf/f.txt", "nf/f2.txt");
     },
    },
    {"delete_edited", [](EngineTest& t) { t.remove_local("a.txt"); }},
    {"delete_new_files",
     [](EngineTest& t) {
       t.remove_local("n.bin");
       t.remove_local("z.bin");
       t.remove_local("nf/f.txt");
     }},
    {"rename_new_folder", [](EngineTest& t) { t.rename_local("nf", "nf2"); }},
    // Put back as they were, from a backup say: nothing tells them from the deleted ones.
    {"restore_deleted", [](EngineTest& t) { t.write_local({{"d1.txt", "d one"}, {"d2.txt", "d two"}}); }},
};

struct CutThenChanged {
  const UserStep* step;
  Cut cut;
  int acknowledged;
  Wire wire = Wire::held;
};

void PrintTo(const CutThenChanged& row, std::ostream* out) {
  *out << row.step->name << " " << cut_name(row.cut) << " after " << row.acknowledged
       << wire_name(row.wire);
}

class E2eCutThenChangedTest : public CrashRuns,
                              public ::testing::WithParamInterface<CutThenChanged> {
 protected:
  SmallParts small_parts_;
};

TEST_P(E2eCutThenChangedTest, LaterRunsEndWithWhatTheUserDid) {
  const CutThenChanged& row = GetParam();
  put_remote({{"a.txt", "a one"},
              {"s1.txt", "s one"},
              {"s2.txt", "s two"},
              {"d1.txt", "d one"},
              {"d2.txt", "d two"}});
  const RunReport agreed = sync();
  ASSERT_TRUE(agreed.result.ok()) << agreed.result.error();
  remove_local("d1.txt");
  remove_local("d2.txt");
  write_local("a.txt", "a two");
  swap_local(*this, "s1.txt", "s2.txt");
  write_local("nf/f.txt", "f");
  write_local("n.bin", above_part(kSmallPart, kBigNewOne));
  write_local("z.bin", above_part(kSmallPart, kBigNewTwo));

  ASSERT_NO_FATAL_FAILURE(run_cut(row.cut, row.wire, row.acknowledged));

  row.step->change(*this);
  const Tree wanted = local_tree();
  ASSERT_NO_FATAL_FAILURE(settle(row.wire));
  EXPECT_TRUE(same_tree(local_tree(), wanted));
  EXPECT_TRUE(same_tree(remote_tree(), wanted));
}

// The clean run sends a folder, two deletes, three replaces, an upload and two part uploads of
// two parts each: the cut comes after each answered request but the last.
constexpr int kCutRunChangingRequests = 11;

std::vector<CutThenChanged> cut_then_changed_cases() {
  std::vector<CutThenChanged> cases;
  for (const UserStep& step : kUserSteps) {
    for (Cut cut : {Cut::kill, Cut::sigterm}) {
      for (int acknowledged = 1; acknowledged < kCutRunChangingRequests; ++acknowledged) {
        cases.push_back({&step, cut, acknowledged});
      }
    }
    // A change (the folder, a delete, a replace, an upload, a part) applied without an
    // answer: the answer lost and the run cut or not, or the run stopped while the service
    // still took it in. The last file's parts have no transfer after them to hold: the uncut
    // rows cover them.
    for (int acknowledged = 0; acknowledged < kCutRunChangingRequests; ++acknowledged) {
      if (acknowledged < kCutRunChangingRequests - 2) {
        cases.push_back({&step, Cut::kill, acknowledged, Wire::lost_reply});
      }
      cases.push_back({&step, Cut::none, acknowledged, Wire::lost_reply});
      cases.push_back({&step, Cut::sigterm, acknowledged, Wire::applied_late});
      for (Wire late : {Wire::lands_after_next_listing, Wire::user_then_lands_after_listing}) {
        cases.push_back({&step, Cut::sigterm, acknowledged, late});
      }
    }
  }
  // Ctrl-C stops the run as SIGTERM does.
  cases.push_back({&kUserSteps[0], Cut::sigint, 2});
  return cases;
}

std::string cut_case_name(const ::testing::TestParamInfo<CutThenChanged>& info) {
  return std::string(info.param.step->name) + "_" + cut_name(info.param.cut) + "_after_" +
         std::to_string(info.param.acknowledged) + wire_name(info.param.wire);
}

INSTANTIATE_TEST_SUITE_P(AfterEachAnswer, E2eCutThenChangedTest,
                         ::testing::ValuesIn(cut_then_changed_cases()), cut_case_name);

// ------------------------------------------------------- answers that come in out of order

// Four new files go up side by side. The service holds the first upload it meets and answers
// the others; each answer must be recorded as it comes, not once the held one is answered.
// The run is then cut and the user renames or deletes the four: the answered ones must follow
// in the cloud (not come back, nor stand there twice), and the held one, never stored, goes up
// under its new name or not at all.
struct OutOfOrder {
  const char* name;
  Cut cut;
  bool rename;
};

void PrintTo(const OutOfOrder& row, std::ostream* out) { *out << row.name; }

class E2eAnswersOutOfOrderTest : public CrashRuns,
                                 public ::testing::WithParamInterface<OutOfOrder> {};

const std::vector<std::string> kSideBySide{"o1.txt", "o2.txt", "o3.txt", "o4.txt"};

TEST_P(E2eAnswersOutOfOrderTest, EachAnswerIsRecordedAsItComes) {
  const OutOfOrder& row = GetParam();
  put_remote({{"keep.txt", "keep"}});
  const RunReport agreed = sync();
  ASSERT_TRUE(agreed.result.ok()) << agreed.result.error();
  for (const auto& rel : kSideBySide) write_local(rel, "content of " + rel);

  clear_faults();
  inject({{"kind", "delay"}, {"match", "upload"}, {"ms", kHoldMs}});
  auto child = start_tool();
  ASSERT_TRUE(child->started());
  const auto answered = [&] {
    int count = 0;
    for (const auto& entry : service_->request_log()) {
      if (entry.value("action", std::string()) == "upload" && entry.contains("status")) ++count;
    }
    return count;
  };
  const auto recorded = [&] {
    std::size_t count = 0;
    for (const auto& rel : kSideBySide) count += record_at(rel).has_value() ? 1 : 0;
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (!hold_reached() || answered() < 3 || recorded() < 3) {
    ASSERT_FALSE(child->poll()) << "the run ended before its cut; requests: "
                                << joined(logged_requests()) << "\n" << child->output();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the answered uploads were not recorded while the first one was held (" << recorded()
        << " of " << answered() << " answered)";
    std::this_thread::sleep_for(kPoll);
  }
  if (row.cut == Cut::kill) {
    ASSERT_TRUE(child->kill());
  } else {
    ASSERT_TRUE(child->signal(SIGTERM));
    EXPECT_EQ(finish(*child), 128 + SIGTERM) << child->output();
  }
  clear_faults();

  for (const auto& rel : kSideBySide) {
    if (row.rename) {
      rename_local(rel, "renamed-" + rel);
    } else {
      remove_local(rel);
    }
  }
  const Tree wanted = local_tree();
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(same_tree(local_tree(), wanted));
  EXPECT_TRUE(same_tree(remote_tree(), wanted));
}

const OutOfOrder kOutOfOrder[] = {
    {"kill_then_rename", Cut::kill, true},
    {"kill_then_delete", Cut::kill, false},
    {"sigterm_then_rename", Cut::sigterm, true},
    {"sigterm_then_delete", Cut::sigterm, false},
};

std::string out_of_order_name(const ::testing::TestParamInfo<OutOfOrder>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(FirstHeld, E2eAnswersOutOfOrderTest, ::testing::ValuesIn(kOutOfOrder),
                         out_of_order_name);

}  // namespace
}  // namespace vesperon::testing
