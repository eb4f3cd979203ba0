// A move, a new folder or a delete the service applied without the run learning it: the answer
// lost on the wire (the run then killed, or going on to its end), or the run stopped by SIGTERM
// while the service still held the request, which it stored afterwards: at once, or only once
// the next run had listed the tree without it (that run then acts on the stale listing and
// ends by itself), the user's step coming after that run or before it. The user goes on
// with the same items: edits, swaps, renames, moves back, deletes, restores. Later runs must
// take the applied change for their own, so that both sides end exactly as the user left the
// folder: no conflict copy, nothing doubled, nothing brought back, nothing lost.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"
#include "sync/support/tool_runs.h"

namespace vesperon::testing {
namespace {

// Files of one size, so that a swap or an edit keeps the size.
constexpr std::size_t kSize = 300;
std::string same_size(unsigned seed) { return sample_bytes(kSize, seed); }

Tree agreed_tree() {
  return {{"p/a/one.bin", same_size(1)}, {"p/a/two.bin", same_size(2)},
          {"p/b/three.bin", same_size(3)}, {"p/b/four.txt", "four"},
          {"q/five.txt", "five"},          {"top.bin", same_size(4)}};
}

enum class Kind { moved, new_folder, deleted };

// The one change the cut run sends as a single changing request. A lost answer ends the run
// (the connection is gone), so even the new folder's file is not sent after it.
struct Change {
  const char* name;
  Kind kind;
  std::string item;    // the item changed, at its new place (where it was for a delete)
  std::string origin;  // where it was ("" for a new folder)
  std::string file;    // the item, or a file in it
  std::string parent;  // the item's parent folder now
};

const Change kChanges[] = {
    {"rename_file", Kind::moved, "p/a/uno.bin", "p/a/one.bin", "p/a/uno.bin", "p/a"},
    {"move_file", Kind::moved, "p/b/one.bin", "p/a/one.bin", "p/b/one.bin", "p/b"},
    {"rename_folder", Kind::moved, "p/a2", "p/a", "p/a2/one.bin", "p"},
    {"move_folder", Kind::moved, "q/a", "p/a", "q/a/one.bin", "q"},
    {"new_folder", Kind::new_folder, "p/new", "", "p/new/n.bin", "p"},
    {"delete_file", Kind::deleted, "p/a/one.bin", "p/a/one.bin", "p/a/one.bin", "p/a"},
};

void make_change(EngineTest& t, const Change& c) {
  switch (c.kind) {
    case Kind::moved:
      t.rename_local(c.origin, c.item);
      break;
    case Kind::new_folder:
      t.write_local(c.file, "new");
      break;
    case Kind::deleted:
      t.remove_local(c.item);
      break;
  }
}

// The request that loses its answer.
std::string request_of(Kind kind) {
  switch (kind) {
    case Kind::moved:
      return "rename";
    case Kind::new_folder:
      return "mkdir";
    case Kind::deleted:
      return "delete";
  }
  return "";
}

std::string last_name(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

// What the user does after the cut run, to the changed item.
struct UserStep {
  const char* name;
  Kind kind;
  std::function<void(EngineTest&, const Change&)> change;
};

const UserStep kUserSteps[] = {
    {"edit", Kind::moved,
     [](EngineTest& t, const Change& c) { t.write_local(c.file, same_size(99)); }},
    {"swap", Kind::moved, [](EngineTest& t, const Change& c) { swap_local(t, c.file, "top.bin"); }},
    {"rename_again", Kind::moved,
     [](EngineTest& t, const Change& c) {
       t.rename_local(c.item, c.parent + "/again-" + last_name(c.item));
     }},
    {"move_back", Kind::moved,
     [](EngineTest& t, const Change& c) { t.rename_local(c.item, c.origin); }},
    {"delete", Kind::moved, [](EngineTest& t, const Change& c) { t.remove_local(c.item); }},
    {"rename_parent", Kind::moved,
     [](EngineTest& t, const Change& c) { t.rename_local(c.parent, c.parent + "-renamed"); }},
    {"nothing", Kind::moved, [](EngineTest&, const Change&) {}},
    {"rename", Kind::new_folder,
     [](EngineTest& t, const Change& c) { t.rename_local(c.item, c.item + "-renamed"); }},
    {"delete", Kind::new_folder, [](EngineTest& t, const Change& c) { t.remove_local(c.item); }},
    {"nothing", Kind::new_folder, [](EngineTest&, const Change&) {}},
    // Put back from a backup, say: nothing tells it from the deleted one.
    {"restore", Kind::deleted,
     [](EngineTest& t, const Change& c) { t.write_local(c.item, agreed_tree().at(c.item)); }},
    {"nothing", Kind::deleted, [](EngineTest&, const Change&) {}},
};

// How the change's answer goes missing.
struct WireCut {
  Cut cut;
  Wire wire;
};

const WireCut kWireCuts[] = {
    {Cut::kill, Wire::lost_reply},
    {Cut::none, Wire::lost_reply},
    {Cut::sigterm, Wire::applied_late},
    {Cut::sigterm, Wire::lands_after_next_listing},
    {Cut::sigterm, Wire::user_then_lands_after_listing},
};

struct LostMove {
  const Change* change;
  const UserStep* step;
  WireCut wire;
};

std::string row_name(const LostMove& row) {
  return std::string(row.change->name) + "_then_" + row.step->name + "_" +
         cut_name(row.wire.cut) + wire_name(row.wire.wire);
}

void PrintTo(const LostMove& row, std::ostream* out) { *out << row_name(row); }

class E2eLostMoveTest : public ToolRuns, public ::testing::WithParamInterface<LostMove> {
 protected:
  // The request that lost its answer, or was held while the run was stopped: the cut run
  // meets one fault, the other one injected stays unused.
  std::string faulted_request() {
    for (const auto& entry : service_->request_log()) {
      if (!entry.contains("fault")) continue;
      const auto kind = entry["fault"].value("kind", std::string());
      if (kind == "drop" || (kind == "delay" && entry["fault"].value("ms", 0) == kHoldMs)) {
        return entry.value("action", std::string());
      }
    }
    return "";
  }
};

TEST_P(E2eLostMoveTest, LaterRunsTakeTheAppliedChangeForTheirOwn) {
  const LostMove& row = GetParam();
  const Change& change = *row.change;
  put_remote(agreed_tree());
  const RunReport agreed = sync();
  ASSERT_TRUE(agreed.result.ok()) << agreed.result.error();
  ASSERT_TRUE(same_tree(local_tree(), remote_tree()));

  make_change(*this, change);
  ASSERT_NO_FATAL_FAILURE(run_cut(row.wire.cut, row.wire.wire, 0, /*nothing_follows=*/true));
  ASSERT_EQ(faulted_request(), request_of(change.kind))
      << "requests: " << joined(logged_requests());

  row.step->change(*this, change);
  const Tree wanted = local_tree();
  ASSERT_NO_FATAL_FAILURE(settle(row.wire.wire));
  EXPECT_TRUE(same_tree(local_tree(), wanted)) << "the local side";
  EXPECT_TRUE(same_tree(remote_tree(), wanted)) << "the cloud";
}

std::vector<LostMove> lost_move_cases() {
  std::vector<LostMove> cases;
  for (const Change& change : kChanges) {
    for (const UserStep& step : kUserSteps) {
      if (step.kind != change.kind) continue;
      for (const WireCut& wire : kWireCuts) {
        cases.push_back({&change, &step, wire});
      }
    }
  }
  return cases;
}

std::string lost_move_name(const ::testing::TestParamInfo<LostMove>& info) {
  return row_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(AnswerLost, E2eLostMoveTest, ::testing::ValuesIn(lost_move_cases()),
                         lost_move_name);

}  // namespace
}  // namespace vesperon::testing
