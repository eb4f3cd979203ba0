// What a look says of this computer's writes awaiting confirmation: which stand and are
// confirmed once the look is late enough, and which another device took away (the record goes,
// so this computer's version is kept).
#include "sync/unconfirmed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesperon {
namespace {

// Every node gets the id "x" and the same name. Only kind, hash and parent vary, and a parent
// other than "D" stands for a move.
RemoteNode node(const std::string& kind, const std::string& sha, const std::string& parent = "D") {
  RemoteNode n;
  n.id = "x";
  n.kind = kind;
  n.name = "x.txt";
  n.parentId = parent;
  n.sha256 = sha;
  return n;
}

TEST(Unconfirmed, ALookTakesAwayOnlyWhatNoLongerStands) {
  // With these two limits, the rows expect confirmation from answered + 1500 and waiting at
  // answered + 1499 and answered + 1000.
  const LookTiming timing{std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)};
  // The time the write was answered; every row's look time is counted from it, and a look before
  // it waits.
  const std::int64_t answered = 10'000;
  const struct {
    const char* name;
    Unconfirmed write;
    std::optional<RemoteNode> there;  // none: the look lists no such item
    std::int64_t asked;
    const char* verdict;  // "confirmed", "taken" or "waits"
  } rows[] = {
      {"a replacement as sent, late enough", Unconfirmed::replaced, node("file", "mine"),
       answered + 1500, "confirmed"},
      {"a replacement as sent, too early", Unconfirmed::replaced, node("file", "mine"),
       answered + 1499, "waits"},
      {"a clock set back since", Unconfirmed::replaced, node("file", "mine"), answered - 60'000,
       "waits"},
      {"a replacement written over", Unconfirmed::replaced, node("file", "theirs"),
       answered + 1500, "taken"},
      {"written over, even on an early look", Unconfirmed::replaced, node("file", "theirs"),
       answered + 10, "taken"},
      {"a replacement deleted", Unconfirmed::replaced, std::nullopt, answered + 1500, "taken"},
      {"a replacement moved, as sent", Unconfirmed::replaced, node("file", "mine", "E"),
       answered + 1500, "confirmed"},
      {"a new file deleted with its folder", Unconfirmed::placed, std::nullopt, answered + 1500,
       "taken"},
      {"a new file edited by a device that listed it", Unconfirmed::placed,
       node("file", "theirs"), answered + 1500, "confirmed"},
      {"a new file, too early", Unconfirmed::placed, node("file", "mine"), answered + 1000,
       "waits"},
      {"a folder now where the file was", Unconfirmed::placed, node("folder", ""),
       answered + 1500, "taken"},
  };
  for (const auto& row : rows) {
    // Fresh records for each row. "x" awaits the row's write since answered, while "agreed" awaits
    // nothing.
    RecordMap records{{"x", SyncRecord{"D/x.txt", "mine", "mine", "mine"}.awaiting(row.write, answered)},
                      {"agreed", SyncRecord{"D/y.txt", "y", "y", "y"}}};
    const auto verdict = judge_unconfirmed(
        records,
        [&](const std::string& id) -> const RemoteNode* {
          // Only "x" is found, and only when the row lists it; any other id, "agreed" included,
          // looks absent to the judge.
          return id == "x" && row.there ? &*row.there : nullptr;
        },
        row.asked, timing);
    const std::vector<std::string> x{"x"};
    // Only a list holding exactly "x" names a verdict. Anything else reads as "waits", and the
    // size check then makes sure both lists are empty.
    const std::string said = verdict.taken == x       ? "taken"
                             : verdict.confirmed == x ? "confirmed"
                                                      : "waits";
    EXPECT_EQ(said, row.verdict) << row.name;
    // Were "agreed" judged too, its entry would push the combined size past one.
    EXPECT_EQ(verdict.taken.size() + verdict.confirmed.size(), said == "waits" ? 0u : 1u)
        << row.name << ": a record with no write awaiting is never judged";
  }
}

// mark_placed with 0 leaves the record as it is. With a later answer time it marks an agreed
// record as placed from that time, and an awaiting replacement keeps its kind.
TEST(Unconfirmed, AMoveOfThisComputersMarksWhatItMoved) {
  const SyncRecord agreed{"a.txt", "s", "s", "s"};
  EXPECT_EQ(mark_placed(agreed, 0), agreed) << "following the cloud's move";
  EXPECT_EQ(mark_placed(agreed, 500), agreed.awaiting(Unconfirmed::placed, 500));
  EXPECT_EQ(mark_placed(agreed.awaiting(Unconfirmed::replaced, 100), 500),
            agreed.awaiting(Unconfirmed::replaced, 500))
      << "a replacement still awaiting stays one, from the later answer";
}

}  // namespace
}  // namespace vesperon
