// A request whose connection closed before the service applied it leaves its note behind. The
// note may take what the cloud shows at its place for this computer's own only while the
// request could still land, and only when the cloud's item holds nothing this computer never
// sent. Later, or with other items in it, what stands there is another device's: it comes down
// here and stays in the cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "sync/state_db.h"
#include "sync/support/clock_ahead.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

struct Lost {
  const char* name;
  // What this computer makes and the request of it that the service never applies.
  Tree made;
  const char* request;
  // The user's step after that run, and the runs before the other device writes: each at this
  // far ahead of now, the first with the service down when `down` is set.
  std::function<void(EngineTest&)> user_step;
  std::vector<milliseconds> runs;
  bool down;
  // The other device's item, written this far ahead of now, and the run that meets it.
  Tree theirs;
  milliseconds met_at;
  // The clock runs this far ahead while the lost request is noted.
  milliseconds noted_ahead{0};
};

const Lost kLost[] = {
    {"folder_deleted_here_a_day_before_theirs", {{"X/", ""}}, "mkdir",
     [](EngineTest& t) { t.remove_local("X"); }, {minutes(1)}, false, {{"X/", ""}}, days(1)},
    {"folder_deleted_here_runs_offline", {{"X/", ""}}, "mkdir",
     [](EngineTest& t) { t.remove_local("X"); }, {hours(1), hours(5), days(2)}, true,
     {{"X/", ""}}, days(3)},
    {"folder_renamed_here_made_again", {{"X/", ""}}, "mkdir",
     [](EngineTest& t) { t.rename_local("X", "Y"); }, {minutes(1)}, false, {{"X/", ""}}, days(1)},
    {"file_deleted_here_same_bytes_there", {{"A/n.txt", "new bytes"}}, "upload",
     [](EngineTest& t) { t.remove_local("A/n.txt"); }, {minutes(1)}, false,
     {{"A/n.txt", "new bytes"}}, days(7)},
    {"noted_by_a_clock_a_day_ahead", {{"X/", ""}}, "mkdir",
     [](EngineTest& t) { t.remove_local("X"); }, {minutes(30), hours(2)}, false, {{"X/", ""}},
     hours(3), days(1)},
};

void PrintTo(const Lost& lost, std::ostream* out) { *out << lost.name; }

class E2eNoteAge : public EngineTest, public ::testing::WithParamInterface<Lost> {};

std::size_t notes_left() {
  auto db = open_state_db();
  if (!db) return 0;
  auto changes = load_sent_changes(*db);
  auto contents = load_sent_contents(*db);
  return (changes ? changes->size() : 0) + (contents ? contents->size() : 0);
}

TEST_P(E2eNoteAge, AnotherDevicesItemLaterAtTheNotedPlaceStays) {
  const Lost& lost = GetParam();
  write_remote("A/kept.txt", "kept");
  sync();
  write_local(lost.made);
  {
    std::optional<ClockAhead> ahead;
    if (lost.noted_ahead.count() != 0) ahead.emplace(lost.noted_ahead);
    inject({{"kind", "drop"}, {"match", lost.request}});
    sync();
    clear_faults();
  }
  ASSERT_GT(notes_left(), 0u) << "the lost request left no note";
  lost.user_step(*this);
  for (std::size_t i = 0; i < lost.runs.size(); ++i) {
    const ClockAhead later(lost.runs[i]);
    if (lost.down) inject({{"kind", "error"}, {"match", "tree"}, {"status", 503}});
    sync();
    clear_faults();
    // A run that cannot list the tree drops a note too old all the same.
    if (lost.down) {
      EXPECT_EQ(notes_left(), 0u) << "after the run at +" << lost.runs[i].count();
    }
  }
  const ClockAhead met(lost.met_at);
  put_remote(lost.theirs);
  sync();
  const Tree here = local_tree();
  const Tree cloud = remote_tree();
  for (const auto& [path, content] : lost.theirs) {
    EXPECT_EQ(cloud.count(path), 1u) << path << " left the cloud";
    EXPECT_EQ(here.count(path), 1u) << path << " did not come down";
  }
  expect_converged();
}

// The folder made here never reached the cloud; another device made one of that name with a
// file of its own in it, and the user renamed the folder here. The user's folder goes up under
// its new name with its file; the other device's stays as it is, on both sides.
using E2eNoteFolder = EngineTest;

TEST_F(E2eNoteFolder, NeverTakesAFolderHoldingAnotherDevicesFile) {
  write_remote("top.txt", "top");
  sync();
  write_local("X/mine.txt", "mine");
  inject({{"kind", "drop"}, {"match", "mkdir"}});
  sync();
  clear_faults();
  ASSERT_GT(notes_left(), 0u);
  put_remote({{"X/theirs.txt", "theirs"}});
  rename_local("X", "Y");
  sync();
  const Tree both{{"top.txt", "top"}, {"X/", ""}, {"X/theirs.txt", "theirs"},
                  {"Y/", ""}, {"Y/mine.txt", "mine"}};
  EXPECT_TRUE(same_tree(remote_tree(), both));
  EXPECT_TRUE(same_tree(local_tree(), both));
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Notes, E2eNoteAge, ::testing::ValuesIn(kLost),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesperon::testing
