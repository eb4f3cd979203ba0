// End-to-end: another device's change lands in the cloud while this computer's run is under
// way, and every version survives, on both sides.
// - Just after the run listed the tree (the test service applies it once the listing's snapshot
//   is taken), before the replacement, delete or move that would overwrite it or send it to
//   the trash: the run must not act on what changed, and the next run decides it against what
//   the cloud then holds.
// - Just after the run's own write, as when two devices sync at the same moment and both
//   looked before either wrote (it lands ahead of the run's last look): the run must not
//   take its write for agreed, so the next run keeps both versions.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

using nlohmann::json;

struct Landing {
  const char* name;
  Tree start;                                  // both sides, synced
  std::function<void(EngineTest&)> here;       // the user's change on this computer
  json there;                                  // the other device's, as control operations
  Tree local;                                  // both sides once settled
  Tree cloud;
  bool after_write = false;                    // it lands after the run's write, not before
};

void PrintTo(const Landing& row, std::ostream* out) { *out << row.name; }

class E2eLandedChange : public EngineTest, public ::testing::WithParamInterface<Landing> {};

TEST_P(E2eLandedChange, EveryVersionSurvives) {
  const Landing& row = GetParam();
  put_remote(row.start);
  ASSERT_TRUE(sync().result.ok());
  row.here(*this);
  if (row.after_write) {
    // The listing and the look before the write pass; the last look meets the change made.
    inject({{"kind", "delay"}, {"match", "tree"}, {"count", 2}, {"ms", 0}});
    inject({{"kind", "land"}, {"match", "tree"}, {"ahead", true}, {"ops", row.there}});
  } else {
    inject({{"kind", "land"}, {"match", "tree"}, {"count", 1}, {"ops", row.there}});
  }

  const RunReport raced = sync();
  ASSERT_TRUE(raced.result.ok()) << raced.result.error();
  EXPECT_EQ(raced.status.errors, std::vector<std::string>{});
  EXPECT_GE(raced.count("tree"), row.after_write ? 3u : 2u) << "looks before and after writing";
  for (const auto& entry : service_->request_log()) {
    if (entry.contains("landed")) {
      EXPECT_EQ(entry["landed"][0].count("reply"), 1u) << entry.dump();
    }
  }
  // What the run held back is settled by the next one (the worker runs it at once).
  const RunReport next = sync();
  ASSERT_TRUE(next.result.ok()) << next.result.error();
  EXPECT_EQ(next.status.errors, std::vector<std::string>{});
  EXPECT_TRUE(same_tree(local_tree(), row.local));
  EXPECT_TRUE(same_tree(remote_tree(), row.cloud));
  expect_converged();
}

// doc.txt edited here ("mine") and there ("theirs"), settled: both versions kept.
const Tree kBothKeptHere{{"doc.txt", "mine"},
                         {"doc (vesperon).txt", "theirs"},
                         {"doc (this computer).txt", "mine"}};
const Tree kBothKeptThere{{"doc.txt", "theirs"}, {"doc (this computer).txt", "mine"}};

json edit(const std::string& path, const std::string& content) {
  return {{"op", "edit"}, {"path", path}, {"content", content}};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eLandedChange,
    ::testing::Values(
        Landing{"edit_here_edit_there",
                {{"doc.txt", "first"}},
                [](EngineTest& fx) { fx.write_local("doc.txt", "mine"); },
                json::array({edit("doc.txt", "theirs")}),
                kBothKeptHere,
                kBothKeptThere},
        Landing{"delete_here_edit_there",
                {{"doc.txt", "first"}, {"keep.txt", "keep"}},
                [](EngineTest& fx) { fx.remove_local("doc.txt"); },
                json::array({edit("doc.txt", "theirs")}),
                {{"doc.txt", "theirs"}, {"keep.txt", "keep"}},
                {{"doc.txt", "theirs"}, {"keep.txt", "keep"}}},
        Landing{"swap_here_edit_there",
                {{"a.txt", "alpha"}, {"b.txt", "bravo"}},
                [](EngineTest& fx) {
                  fx.rename_local("a.txt", ".swap");
                  fx.rename_local("b.txt", "a.txt");
                  fx.rename_local(".swap", "b.txt");
                },
                json::array({edit("a.txt", "theirs")}),
                {{"a.txt", "bravo"},
                 {"b.txt", "alpha"},
                 {"a (vesperon).txt", "theirs"},
                 {"a (this computer).txt", "bravo"}},
                {{"a.txt", "theirs"}, {"b.txt", "alpha"}, {"a (this computer).txt", "bravo"}}},
        Landing{"move_here_into_a_folder_deleted_there",
                {{"D/", ""}, {"D/d.txt", "dee"}, {"f.txt", "eff"}},
                [](EngineTest& fx) { fx.rename_local("f.txt", "D/f.txt"); },
                json::array({{{"op", "delete"}, {"path", "D"}}}),
                {{"D/", ""}, {"D/f.txt", "eff"}},
                {{"D/", ""}, {"D/f.txt", "eff"}}},
        Landing{"folder_deleted_here_file_added_there",
                {{"D/", ""}, {"D/d.txt", "dee"}, {"keep.txt", "keep"}},
                [](EngineTest& fx) { fx.remove_local("D"); },
                json::array({{{"op", "file"}, {"path", "D/new.txt"}, {"content", "new there"}}}),
                {{"D/", ""}, {"D/new.txt", "new there"}, {"keep.txt", "keep"}},
                {{"D/", ""}, {"D/new.txt", "new there"}, {"keep.txt", "keep"}}},
        Landing{"edit_here_edit_there_after_the_write",
                {{"doc.txt", "first"}},
                [](EngineTest& fx) { fx.write_local("doc.txt", "mine"); },
                json::array({edit("doc.txt", "theirs")}),
                kBothKeptHere,
                kBothKeptThere,
                true},
        Landing{"edit_here_deleted_there_after_the_write",
                {{"doc.txt", "first"}, {"keep.txt", "keep"}},
                [](EngineTest& fx) { fx.write_local("doc.txt", "mine"); },
                json::array({{{"op", "delete"}, {"path", "doc.txt"}}}),
                {{"doc.txt", "mine"}, {"keep.txt", "keep"}},
                {{"doc.txt", "mine"}, {"keep.txt", "keep"}},
                true},
        Landing{"move_here_folder_deleted_there_after_the_write",
                {{"D/", ""}, {"D/d.txt", "dee"}, {"f.txt", "eff"}},
                [](EngineTest& fx) { fx.rename_local("f.txt", "D/f.txt"); },
                json::array({{{"op", "delete"}, {"path", "D"}}}),
                {{"D/", ""}, {"D/f.txt", "eff"}},
                {{"D/", ""}, {"D/f.txt", "eff"}},
                true}));

}  // namespace
}  // namespace vesperon::testing
