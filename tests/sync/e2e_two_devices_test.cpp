// Two devices of one account write the same items at nearly the same moment, and every version
// survives:
// - This computer's run stands still between its look and a request that overwrites or deletes
//   (as a run of many requests does, or a slow one), while the other device syncs its change:
//   the request must not leave on that look.
// - The other device writes over this computer's replacement right after its answer, and this
//   run's confirming look is refused, or the run is cut (SIGKILL, SIGTERM, Quit) before it: the
//   write stays unconfirmed, and the next run keeps both versions.
// - Another device deletes, on a look from before this computer's new file landed, the folder
//   it went into: the next run of this computer finds it gone and puts it back.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sync/fresh_look.h"
#include "sync/run_flags.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/other_device.h"
#include "sync/support/tool_runs.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

using std::chrono::milliseconds;

// Whether some file of `tree` holds `content`.
bool holds(const Tree& tree, const std::string& content) {
  for (const auto& [rel, held] : tree) {
    if (!rel.ends_with('/') && held == content) return true;
  }
  return false;
}

// The tool's run stands still at a hold point; this process's own runs (the other device's)
// pass it.
class HeldTool {
 public:
  HeldTool(const std::function<std::unique_ptr<ChildProcess>()>& start,
           const std::filesystem::path& mark, const char* point)
      : mark_(mark) {
    ScopedEnv at("VESPERON_TEST_HOLD_AT", point);
    ScopedEnv file("VESPERON_TEST_HOLD_MARK", mark.string());
    tool_ = start();
  }
  ChildProcess& tool() { return *tool_; }
  bool reached() const {
    return wait_until([&] { return read_tree_file(mark_) == "held\n"; }, milliseconds(30000));
  }
  void release() const { write_tree_file(mark_.string() + ".release", ""); }

 private:
  std::filesystem::path mark_;
  std::unique_ptr<ChildProcess> tool_;
};

struct OldLook {
  const char* name;
  Tree start;                                   // both devices, synced
  std::function<void(EngineTest&)> here;        // sent by the run that stands still
  const char* hold_at;                          // where it stands, its look taken
  std::function<void(OtherDevice&)> there;      // synced by the other device meanwhile
  std::vector<std::string> kept;                // contents the cloud holds in the end
};

void PrintTo(const OldLook& row, std::ostream* out) { *out << row.name; }

class E2eOldLookTest : public ToolRuns, public ::testing::WithParamInterface<OldLook> {};

TEST_P(E2eOldLookTest, NoRequestLeavesOnALookOlderThanTheOtherDevicesWrite) {
  const OldLook& row = GetParam();
  put_remote(row.start);
  ASSERT_TRUE(sync().result.ok());
  OtherDevice other;
  ASSERT_TRUE(other.sync().ok());
  // The other device's run outlasts this computer's look age by its wait to confirm, so the
  // look this computer holds is too old once that run is over: no sleep needed.
  const LookTiming timing{milliseconds(100), milliseconds(300)};
  TEST_set_look_timing(timing);
  ScopedEnv tool_timing("VESPERON_TEST_LOOK_TIMING", "100,300");

  row.here(*this);
  {
    HeldTool hold([this] { return start_tool(); }, home_->root() / "hold", row.hold_at);
    ASSERT_TRUE(hold.reached()) << "never stood still\n" << hold.tool().output();
    row.there(other);
    ASSERT_TRUE(other.sync().ok());
    hold.release();
    ASSERT_EQ(finish(hold.tool()), 0) << hold.tool().output();
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sync().result.ok());
    ASSERT_TRUE(other.sync().ok());
  }
  // Where both versions of a file stand, each device keeps its own under the file's name.
  const Tree cloud = remote_tree();
  for (const auto& content : row.kept) {
    EXPECT_TRUE(holds(cloud, content)) << "lost in the cloud: " << content;
    EXPECT_TRUE(holds(local_tree(), content)) << "lost here: " << content;
    EXPECT_TRUE(holds(other.local_tree(), content)) << "lost there: " << content;
  }
}

Tree numbered(const std::string& prefix, const std::string& content, int count) {
  Tree tree;
  for (int i = 1; i <= count; ++i) {
    tree[prefix + std::to_string(i) + ".txt"] = content + " " + std::to_string(i);
  }
  return tree;
}

std::vector<std::string> contents(const Tree& tree) {
  std::vector<std::string> all;
  for (const auto& [rel, content] : tree) all.push_back(content);
  return all;
}

constexpr int kMany = 40;

OldLook after_many_deletes() {
  Tree start = numbered("d", "old", kMany);
  start["f.txt"] = "first";
  return {"a_replacement_after_many_deletes", start,
          [](EngineTest& fx) {
            for (const auto& [rel, content] : numbered("d", "old", kMany)) fx.remove_local(rel);
            fx.write_local("f.txt", "mine");
          },
          "delete answered:40",
          [](OtherDevice& other) { other.write_local("f.txt", "theirs"); },
          {"mine", "theirs"}};
}

OldLook after_many_replacements() {
  const Tree start = numbered("e", "first", kMany + 1);
  std::vector<std::string> kept = contents(numbered("e", "mine", kMany + 1));
  for (const auto& content : contents(numbered("e", "theirs", kMany + 1))) kept.push_back(content);
  return {"a_replacement_after_many_replacements", start,
          [](EngineTest& fx) { fx.write_local(numbered("e", "mine", kMany + 1)); },
          "replacement answered:40",
          [](OtherDevice& other) {
            for (const auto& [rel, content] : numbered("e", "theirs", kMany + 1)) {
              other.write_local(rel, content);
            }
          },
          kept};
}

// Replacements travel side by side: the second is checked and noted, then waits (here at a
// hold) while the other device writes; it may leave only after a new look.
OldLook a_replacement_waiting_to_leave() {
  return {"a_replacement_waiting_to_leave",
          {{"a.txt", "first a"}, {"b.txt", "first b"}},
          [](EngineTest& fx) {
            fx.write_local("a.txt", "mine a");
            fx.write_local("b.txt", "mine b");
          },
          "replacement noted:2",
          [](OtherDevice& other) {
            other.write_local("a.txt", "theirs a");
            other.write_local("b.txt", "theirs b");
          },
          {"mine a", "mine b", "theirs a", "theirs b"}};
}

// Two deletes here: whichever goes second leaves after the other device's edit.
INSTANTIATE_TEST_SUITE_P(
    Rows, E2eOldLookTest,
    ::testing::Values(
        after_many_deletes(), after_many_replacements(), a_replacement_waiting_to_leave(),
        OldLook{"a_delete_of_a_file_edited_there",
                {{"f.txt", "first"}, {"g.txt", "first"}, {"keep.txt", "keep"}},
                [](EngineTest& fx) {
                  fx.remove_local("f.txt");
                  fx.remove_local("g.txt");
                },
                "delete answered:1",
                [](OtherDevice& other) {
                  other.write_local("f.txt", "theirs f");
                  other.write_local("g.txt", "theirs g");
                },
                {"theirs f", "theirs g"}},
        OldLook{"a_delete_of_a_folder_added_to_there",
                {{"D/", ""}, {"D/a.txt", "a"}, {"E/", ""}, {"E/b.txt", "b"}, {"keep.txt", "keep"}},
                [](EngineTest& fx) {
                  fx.remove_local("D");
                  fx.remove_local("E");
                },
                "delete answered:1",
                [](OtherDevice& other) {
                  other.write_local("D/new.txt", "new in D");
                  other.write_local("E/new.txt", "new in E");
                },
                {"new in D", "new in E"}}),
    [](const auto& row) { return std::string(row.param.name); });

// After this computer's replacement of f.txt was answered, another device writes over it;
// this computer's run never confirms the write.
enum class NoConfirm { look_refused, quit, sigterm, sigkill };

class E2eUnconfirmedTest : public ToolRuns, public ::testing::WithParamInterface<NoConfirm> {
 protected:
  void expect_both_kept() {
    for (int run = 0; run < 2; ++run) {
      const RunReport next = sync();
      ASSERT_TRUE(next.result.ok()) << next.result.error();
    }
    EXPECT_TRUE(holds(remote_tree(), "mine"));
    EXPECT_TRUE(holds(remote_tree(), "theirs"));
    EXPECT_TRUE(holds(local_tree(), "mine"));
    EXPECT_TRUE(holds(local_tree(), "theirs"));
    expect_converged();
  }
};

TEST_P(E2eUnconfirmedTest, TheNextRunKeepsBothVersions) {
  put_remote({{"f.txt", "first"}, {"keep.txt", "keep"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("f.txt", "mine");
  const auto overwrite = [&] { write_remote("f.txt", "theirs"); };

  switch (GetParam()) {
    case NoConfirm::look_refused: {
      TEST_before_confirm_wait([&] {
        overwrite();
        inject({{"kind", "error"}, {"match", "tree"}});
      });
      const RunReport run = sync();
      TEST_before_confirm_wait({});
      ASSERT_TRUE(run.result.ok()) << run.result.error();
      EXPECT_EQ(run.status.errors,
                std::vector<std::string>{"f.txt: The service is not available"});
      break;
    }
    case NoConfirm::quit: {
      // A wait far longer than the test may take: only the quit ends it.
      TEST_set_look_timing(LookTiming{kTestLookAge, std::chrono::minutes(10), false});
      TEST_before_confirm_wait([&] {
        overwrite();
        QUIT_REQUESTED.exchange(true);
      });
      auto run = std::async(std::launch::async, [&] { return sync(); });
      ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      const RunReport stopped = run.get();
      QUIT_REQUESTED.exchange(false);
      TEST_before_confirm_wait({});
      TEST_set_look_timing(std::nullopt);
      EXPECT_EQ(stopped.status.message, "Sync stopped");
      EXPECT_EQ(stopped.count("tree"), 2u) << "no look once more";
      break;
    }
    case NoConfirm::sigterm:
    case NoConfirm::sigkill: {
      HeldTool hold([this] { return start_tool(); }, home_->root() / "hold", "confirm wait");
      ASSERT_TRUE(hold.reached()) << hold.tool().output();
      overwrite();
      if (GetParam() == NoConfirm::sigkill) {
        ASSERT_TRUE(hold.tool().kill());
      } else {
        ASSERT_TRUE(hold.tool().signal(SIGTERM));
        hold.release();
        EXPECT_EQ(finish(hold.tool()), 143) << hold.tool().output();
      }
      EXPECT_EQ(logged_requests(), (std::vector<std::string>{"tree", "tree", "replace"}));
      break;
    }
  }
  expect_both_kept();
}

INSTANTIATE_TEST_SUITE_P(Cuts, E2eUnconfirmedTest,
                         ::testing::Values(NoConfirm::look_refused, NoConfirm::quit,
                                           NoConfirm::sigterm, NoConfirm::sigkill),
                         [](const auto& row) {
                           switch (row.param) {
                             case NoConfirm::look_refused: return std::string("look_refused");
                             case NoConfirm::quit: return std::string("quit");
                             case NoConfirm::sigterm: return std::string("sigterm");
                             case NoConfirm::sigkill: return std::string("sigkill");
                           }
                           return std::string();
                         });

// A run that only added a file takes no second look; its write is confirmed by a later run.
// Another device deleted the folder on a look from before the file landed: the file is this
// computer's, and goes up again.
TEST_F(ToolRuns, ANewFileAFolderDeleteTookGoesUpAgain) {
  put_remote({{"D/", ""}, {"D/a.txt", "a"}});
  ASSERT_TRUE(sync().result.ok());
  write_local("D/new.txt", "mine");
  const RunReport added = sync();
  ASSERT_TRUE(added.result.ok());
  EXPECT_EQ(added.count("tree"), 1u);
  remove_remote("D");

  ASSERT_TRUE(sync().result.ok());
  ASSERT_TRUE(sync().result.ok());
  EXPECT_TRUE(same_tree(remote_tree(), {{"D/", ""}, {"D/new.txt", "mine"}}));
  EXPECT_TRUE(same_tree(local_tree(), {{"D/", ""}, {"D/new.txt", "mine"}}));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
