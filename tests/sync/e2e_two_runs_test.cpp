// Two sync runs at once on one application folder, as real processes (the app's worker and the
// vesperon-sync tool, or two tool runs). The test service holds the first run mid-transfer; a
// second run started meanwhile must neither damage nor double anything: it waits for the first
// or ends with the run error that says another run is in progress. A run that is killed while
// it holds the folder leaves it free for the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sync/run_lock.h"
#include "sync/support/child_process.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The first run is held past the second run's whole wait for the lock, so the second one meets
// it (and gives up) whatever the machine's speed; the second run's own download, should it
// ever get that far, is held longer still.
constexpr int kHoldFirstMs = 5000;
constexpr int kHoldSecondMs = 20000;
static_assert(kHoldFirstMs > kRunLockWait.count() + 1000);

class E2eTwoRuns : public EngineTest {
 protected:
  std::unique_ptr<ChildProcess> start_tool(const std::string& label) {
    auto child = std::make_unique<ChildProcess>(VESPERON_SYNC_BIN, std::vector<std::string>{},
                                                home_->root() / (label + ".out"));
    EXPECT_TRUE(child->started()) << "cannot start " << VESPERON_SYNC_BIN;
    return child;
  }

  // The child's exit code; one that hangs is killed and fails the test.
  int finish(ChildProcess& child) {
    if (!wait_until([&] { return child.poll().has_value(); }, kChildGiveUp)) {
      ADD_FAILURE() << "the tool did not finish";
      child.kill();
    }
    return child.wait();
  }

  // Whether a request `action` met its fault and, with `key`, carries that key too ("status":
  // its reply is on the way).
  bool held(const std::string& action, const char* key) {
    for (const auto& entry : service_->request_log()) {
      if (entry.value("action", std::string()) == action && entry.contains("fault") &&
          (key == nullptr || entry.contains(key))) {
        return true;
      }
    }
    return false;
  }

  static bool refused(const std::string& output) {
    return output.find("VESPERON sync: " + std::string(kAnotherRunActive)) != std::string::npos;
  }
};

// The trees are made when the row runs: every start of the test program registers (and
// copies) every row, and the download row's file is 2 MiB.
struct Overlap {
  const char* name;
  std::function<Tree()> cloud;  // both sides before, beside `local`
  Tree local;                   // new local files
  json hold_first;
  const char* held_action;
  const char* held_key;
  json hold_second;               // null: none
  std::function<Tree()> settled;  // both sides afterwards
};

void PrintTo(const Overlap& row, std::ostream* out) { *out << row.name; }

class E2eTwoRunsOverlap : public E2eTwoRuns, public ::testing::WithParamInterface<Overlap> {};

TEST_P(E2eTwoRunsOverlap, SecondRunDamagesAndDoublesNothing) {
  const Overlap& row = GetParam();
  const Tree settled = row.settled();
  put_remote(row.cloud());
  write_local(row.local);
  inject(row.hold_first);
  if (!row.hold_second.is_null()) inject(row.hold_second);

  auto first = start_tool("first");
  ASSERT_TRUE(wait_until([&] { return held(row.held_action, row.held_key); }, kChildGiveUp));
  auto second = start_tool("second");
  EXPECT_EQ(finish(*first), 0) << first->output();

  // At once, while the second run may still be going: nothing half-written, nothing doubled.
  EXPECT_TRUE(same_tree(local_tree(), settled)) << "the local side after the first run";
  EXPECT_TRUE(same_tree(remote_tree(), settled)) << "the cloud after the first run";

  const int code = finish(*second);
  const std::string said = second->output();
  EXPECT_TRUE(code == 0 || (code == 1 && refused(said))) << code << ": " << said;
  clear_faults();

  const RunReport after = sync();
  ASSERT_TRUE(after.result.ok()) << after.result.error();
  EXPECT_TRUE(same_tree(local_tree(), settled));
  EXPECT_TRUE(same_tree(remote_tree(), settled));
  expect_converged();
}

// Above a download block, so half of it is on disk while the first run is held.
const std::string& big() {
  static const std::string bytes = sample_bytes((2 << 20) + 4096, 7);
  return bytes;
}

std::vector<Overlap> overlaps() {
  return {
      {"download",
       [] { return Tree{{"big.bin", big()}}; },
       {},
       {{"kind", "delay"}, {"match", "download"}, {"midBody", true}, {"ms", kHoldFirstMs}},
       "download",
       "status",
       {{"kind", "delay"}, {"match", "download"}, {"midBody", true}, {"ms", kHoldSecondMs}},
       [] { return Tree{{"big.bin", big()}}; }},
      {"upload",
       [] { return Tree{}; },
       {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}},
       {{"kind", "delay"}, {"match", "upload"}, {"ms", kHoldFirstMs}},
       "upload",
       nullptr,
       nullptr,
       [] { return Tree{{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}; }},
  };
}

std::string overlap_name(const ::testing::TestParamInfo<Overlap>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(HeldFirstRun, E2eTwoRunsOverlap, ::testing::ValuesIn(overlaps()),
                         overlap_name);

TEST_F(E2eTwoRuns, KilledRunLeavesTheFolderFree) {
  put_remote({{"a.txt", "a"}});
  inject({{"kind", "delay"}, {"match", "tree"}, {"ms", 120000}});
  auto holder = start_tool("holder");
  ASSERT_TRUE(wait_until([&] { return held("tree", nullptr); }, kChildGiveUp));

  // Held: another run is turned away and changes nothing.
  auto turned_away = start_tool("turned-away");
  EXPECT_EQ(finish(*turned_away), 1) << turned_away->output();
  EXPECT_TRUE(refused(turned_away->output())) << turned_away->output();
  EXPECT_TRUE(same_tree(local_tree(), Tree{}));

  // Killed: the next run starts at once and syncs.
  ASSERT_TRUE(holder->kill());
  clear_faults();
  auto next = start_tool("next");
  EXPECT_EQ(finish(*next), 0) << next->output();
  EXPECT_FALSE(refused(next->output()));
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"a.txt", "a"}}));
}

}  // namespace
}  // namespace vesperon::testing
