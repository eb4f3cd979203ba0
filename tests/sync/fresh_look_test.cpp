// The second look before a request that overwrites, moves or deletes a cloud item: which
// changes of another device stop the request, which changes of the run's own do not, and when
// the tree is listed again.
#include "sync/fresh_look.h"

#include "sync/run_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesperon {
namespace {

RemoteNode folder(const std::string& id, std::optional<std::string> parent = std::nullopt,
                  const std::string& name = "") {
  RemoteNode node;
  node.id = id;
  node.parentId = std::move(parent);
  node.name = name.empty() ? id : name;
  node.kind = "folder";
  return node;
}

RemoteNode file(const std::string& id, std::optional<std::string> parent,
                const std::string& sha = "s1") {
  RemoteNode node;
  node.id = id;
  node.parentId = std::move(parent);
  node.name = id + ".txt";
  node.kind = "file";
  node.size = sha.size();
  node.sha256 = sha;
  return node;
}

// D holds f and E; E holds g; h and T lie at the top.
std::vector<RemoteNode> listing() {
  return {folder("D"), file("f", "D"), folder("E", "D"), file("g", "E"), file("h", std::nullopt),
          folder("T")};
}

// The run's listing, which outlives every look.
const std::vector<RemoteNode> kListed = listing();

// A listing as the service hands it, node by node.
FreshLook::Lister handing(std::function<Result<std::vector<RemoteNode>>()> list) {
  return [list = std::move(list)](const FreshLook::NodeSink& each) -> Status {
    auto nodes = list();
    if (!nodes) return std::move(nodes).take_error();
    for (auto& node : *nodes) each(std::move(node));
    return {};
  };
}

// Another device's change, applied to a copy of the listing.
using Change = std::function<void(std::vector<RemoteNode>&)>;

RemoteNode& by_id(std::vector<RemoteNode>& nodes, const std::string& id) {
  for (auto& node : nodes) {
    if (node.id == id) return node;
  }
  throw std::logic_error("no node " + id);
}

void drop(std::vector<RemoteNode>& nodes, const std::vector<std::string>& ids) {
  std::erase_if(nodes, [&](const RemoteNode& node) {
    return std::find(ids.begin(), ids.end(), node.id) != ids.end();
  });
}

TEST(FreshLook, AnotherDevicesChangeStopsOnlyTheRequestsItTouches) {
  using Target = FreshLook::Target;
  const struct {
    const char* name;
    Change there;
    Target target;
    bool goes;
  } rows[] = {
      {"nothing changed: a replacement", [](auto&) {}, {"h"}, true},
      {"nothing changed: a folder's delete", [](auto&) {}, {"D", true}, true},
      {"nothing changed: a move", [](auto&) {}, {"h", false, "T"}, true},
      {"edited there", [](auto& n) { by_id(n, "h").sha256 = "s2"; }, {"h"}, false},
      {"edited there, same length", [](auto& n) { by_id(n, "h").sha256 = "s9"; }, {"h"}, false},
      {"renamed there", [](auto& n) { by_id(n, "h").name = "other.txt"; }, {"h"}, false},
      {"moved there", [](auto& n) { by_id(n, "h").parentId = "T"; }, {"h"}, false},
      {"deleted there", [](auto& n) { drop(n, {"h"}); }, {"h"}, false},
      {"only its time changed", [](auto& n) { by_id(n, "h").updatedAt = 99; }, {"h"}, true},
      {"a neighbour edited", [](auto& n) { by_id(n, "f").sha256 = "s2"; }, {"h"}, true},
      {"a folder's size counted anew", [](auto& n) { by_id(n, "D").size = 7; }, {"D", true}, true},
      {"edited deep below a folder deleted here",
       [](auto& n) { by_id(n, "g").sha256 = "s2"; }, {"D", true}, false},
      {"added below a folder deleted here",
       [](auto& n) { n.push_back(file("new", "E")); }, {"D", true}, false},
      {"moved into a folder deleted here", [](auto& n) { by_id(n, "h").parentId = "E"; },
       {"D", true}, false},
      {"moved out of a folder deleted here", [](auto& n) { by_id(n, "g").parentId = "T"; },
       {"D", true}, false},
      {"edited below, but a file alone goes", [](auto& n) { by_id(n, "g").sha256 = "s2"; },
       {"f"}, true},
      {"destination deleted there", [](auto& n) { drop(n, {"T"}); }, {"h", false, "T"}, false},
      {"destination's folder deleted there", [](auto& n) { drop(n, {"D", "f", "E", "g"}); },
       {"h", false, "E"}, false},
      {"destination renamed there", [](auto& n) { by_id(n, "T").name = "T2"; },
       {"h", false, "T"}, true},
  };
  for (const auto& row : rows) {
    std::vector<RemoteNode> now = listing();
    row.there(now);
    FreshLook look([] { return std::int64_t{0}; });
    int listings = 0;
    const Status outcome = look.check(kListed, row.target, handing([&] {
                                        ++listings;
                                        return Result<std::vector<RemoteNode>>(now);
                                      }));
    EXPECT_EQ(outcome.ok(), row.goes) << row.name;
    if (!row.goes) {
      EXPECT_EQ(outcome.kind(), ErrorKind::changed_since_listed) << row.name;
    }
    EXPECT_EQ(look.found_changes(), !row.goes) << row.name;
    EXPECT_EQ(listings, 1) << row.name;
  }
}

// A look of thousands of items finds each by its id, however the ids fall in its index.
TEST(FreshLook, ALargeLookFindsEveryItem) {
  std::vector<RemoteNode> listed;
  for (int i = 0; i < 5000; ++i) listed.push_back(file("n" + std::to_string(i), std::nullopt));
  const auto id = [](int i) { return "n" + std::to_string(i); };
  const struct {
    const char* name;
    Change there;
    int target;
    bool goes;
  } rows[] = {
      {"unchanged", [](auto&) {}, 4321, true},
      {"edited there", [&](auto& n) { by_id(n, id(17)).sha256 = "s2"; }, 17, false},
      {"a neighbour edited", [&](auto& n) { by_id(n, id(18)).sha256 = "s2"; }, 17, true},
      {"deleted there", [&](auto& n) { drop(n, {id(4999)}); }, 4999, false},
      // An id met twice: the first counts.
      {"listed again, edited", [&](auto& n) {
         RemoteNode again = by_id(n, id(3));
         again.sha256 = "s2";
         n.push_back(again);
       }, 3, true},
  };
  for (const auto& row : rows) {
    std::vector<RemoteNode> now = listed;
    row.there(now);
    FreshLook look([] { return std::int64_t{0}; });
    const Status outcome = look.check(listed, {id(row.target)}, handing([&] {
                                        return Result<std::vector<RemoteNode>>(now);
                                      }));
    EXPECT_EQ(outcome.ok(), row.goes) << row.name;
  }
}

// The run's own answered requests are what it expects, whether the last look came before them
// or after.
TEST(FreshLook, TheRunsOwnAnswersAreNoChange) {
  for (const bool look_first : {true, false}) {
    SCOPED_TRACE(look_first ? "looked before the run's own requests" : "looked after them");
    std::int64_t now = 0;
    FreshLook look([&] { return now; });
    std::vector<RemoteNode> cloud = listing();
    const auto list = [&] { return Result<std::vector<RemoteNode>>(cloud); };
    if (look_first) {
      ASSERT_TRUE(look.check(kListed, {"h"}, handing(list)));
    }
    // Renamed g out of D, replaced h, made folder N, deleted f: each answered.
    RemoteNode moved = file("g", "T");
    RemoteNode replaced = file("h", std::nullopt, "s2");
    RemoteNode made = folder("N", "T");
    by_id(cloud, "g") = moved;
    by_id(cloud, "h") = replaced;
    cloud.push_back(made);
    drop(cloud, {"f"});
    look.answered(kListed, moved);
    look.answered(kListed, replaced);
    look.made(kListed, made);
    look.deleted(kListed, "f");
    if (!look_first) now += kLookAge.count();
    EXPECT_TRUE(look.check(kListed, {"D", true}, handing(list))) << "what is left below D is as listed";
    EXPECT_TRUE(look.check(kListed, {"h"}, handing(list))) << "h holds what the run sent";
    EXPECT_TRUE(look.check(kListed, {"g", false, "N"}, handing(list))) << "into a folder the run made";
    EXPECT_FALSE(look.found_changes());
  }
}

TEST(FreshLook, ListsAgainOnlyWhenTheLastLookIsOld) {
  std::int64_t now = 1000;
  FreshLook look([&] { return now; });
  std::vector<RemoteNode> cloud = listing();
  int listings = 0;
  const auto list = [&] {
    ++listings;
    return Result<std::vector<RemoteNode>>(cloud);
  };
  ASSERT_TRUE(look.check(kListed, {"h"}, handing(list)));
  EXPECT_EQ(listings, 1) << "the first request of a run always looks";
  // A request held up after its check may leave only while its look is that young.
  const std::function<bool()> may_leave = look.still_young();
  by_id(cloud, "h").sha256 = "s2";
  now += kLookAge.count() - 1;
  EXPECT_TRUE(may_leave());
  EXPECT_TRUE(look.check(kListed, {"h"}, handing(list))) << "a look this young is taken as it is";
  EXPECT_EQ(listings, 1);
  now += 1;
  EXPECT_FALSE(may_leave());
  EXPECT_FALSE(look.check(kListed, {"h"}, handing(list)));
  EXPECT_EQ(listings, 2);
  now -= 5000;  // a clock that stepped back never trusts the old look
  EXPECT_FALSE(look.check(kListed, {"h"}, handing(list)));
  EXPECT_EQ(listings, 3);
}

TEST(FreshLook, AListingThatFailsStopsTheRequestWithItsError) {
  std::int64_t now = 0;
  FreshLook look([&] { return now; });
  bool down = true;
  int listings = 0;
  const auto list = [&]() -> Result<std::vector<RemoteNode>> {
    ++listings;
    if (down) return make_error(ErrorKind::not_connected, "Not connected. Wait some minutes.");
    return listing();
  };
  Status first = look.check(kListed, {"h"}, handing(list));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.kind(), ErrorKind::not_connected);
  EXPECT_FALSE(look.check(kListed, {"f"}, handing(list))) << "the same service, a moment later";
  EXPECT_EQ(listings, 1);
  down = false;
  now += kLookAge.count();
  EXPECT_TRUE(look.check(kListed, {"f"}, handing(list)));
  EXPECT_EQ(listings, 2);
  EXPECT_FALSE(look.found_changes()) << "a failed look is no change";
}

// The confirming look waits from the run's last answer of a replacement or move for as long as
// another device's request sent blind to it may take to land; a quit cuts the wait.
TEST(FreshLook, TheConfirmingLookWaitsFromTheLastWrite) {
  const LookTiming timing{std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)};
  const struct {
    const char* name;
    std::vector<std::int64_t> answers;  // clock at each answer of the run
    std::int64_t done_at;               // clock when the run's last request is behind it
    bool quit;
    std::vector<std::int64_t> waits;
    bool goes_on;
  } rows[] = {
      {"no write: no wait", {}, 500, false, {}, true},
      {"just after the last answer", {100, 400}, 450, false, {1450}, true},
      {"the wait counts from the last answer", {100, 2000}, 2100, false, {1400}, true},
      {"long after: no wait", {100}, 5000, false, {}, true},
      {"a quit cuts the wait", {100}, 200, true, {1400}, false},
  };
  for (const auto& row : rows) {
    std::int64_t now = 0;
    std::vector<std::int64_t> waits;
    FreshLook look([&] { return now; },
                   [&](std::chrono::milliseconds span) {
                     waits.push_back(span.count());
                     return !row.quit;
                   },
                   timing);
    for (const std::int64_t at : row.answers) {
      now = at;
      look.answered(kListed, file("h", std::nullopt, "s" + std::to_string(at)));
    }
    now = row.done_at;
    EXPECT_EQ(look.wrote(), !row.answers.empty()) << row.name;
    EXPECT_EQ(look.confirm_wait(), row.goes_on) << row.name;
    EXPECT_EQ(waits, row.waits) << row.name;
  }
}

// While the run's own listing is younger than the look age it is the look: no request waits
// for a listing then. Tests turn this off to count the listings.
TEST(FreshLook, TheRunsListingIsTheFirstLookWhileYoung) {
  const struct {
    const char* name;
    bool ahead;
    std::int64_t check_at;  // the listing was asked at 0
    int listings;
  } rows[] = {
      {"young", true, 999, 0},
      {"as old as the age", true, 1000, 1},
      {"turned off", false, 10, 1},
  };
  for (const auto& row : rows) {
    std::int64_t now = 0;
    FreshLook look([&] { return now; }, {},
                   LookTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(1500),
                              row.ahead});
    look.listing_taken(0, 100);
    int listings = 0;
    now = row.check_at;
    EXPECT_TRUE(look.check(kListed, {"h"}, handing([&] {
      ++listings;
      return Result<std::vector<RemoteNode>>(listing());
    }))) << row.name;
    EXPECT_EQ(listings, row.listings) << row.name;
  }
}

// The next look is asked on a thread of its own shortly before the one in use grows too old; a
// request then leaves on it, waiting for it rather than listing once more, and another device's
// change it shows stops the request. The run's answers since it was asked lie over it.
TEST(FreshLook, TheNextLookIsListedAheadAndShowsAChange) {
  std::int64_t now = 0;
  FreshLook look([&] { return now; }, {},
                 LookTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)});
  look.listing_taken(0, 100);  // asked ahead 100 + 25 + 20 ms before the listing is too old
  std::promise<void> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ahead_listings{0};
  look.list_ahead_with([&](const FreshLook::NodeSink& each, const std::atomic<bool>&) -> Status {
    if (ahead_listings.fetch_add(1) == 0) asked.set_value();
    released.wait();
    auto nodes = listing();
    by_id(nodes, "h").sha256 = "s2";  // edited there
    for (auto& node : nodes) each(std::move(node));
    return {};
  });
  int listings = 0;
  const auto list = handing([&] {
    ++listings;
    return Result<std::vector<RemoteNode>>(listing());
  });

  now = 850;
  EXPECT_TRUE(look.check(kListed, {"h"}, list));
  EXPECT_EQ(ahead_listings.load(), 0) << "asked too early";
  now = 900;
  EXPECT_TRUE(look.check(kListed, {"h"}, list)) << "the run's listing is still young";
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "never asked ahead";
  now = 950;
  look.answered(kListed, file("f", "D", "mine"));
  release.set_value();
  now = 1000;
  const Status refused = look.check(kListed, {"h"}, list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.kind(), ErrorKind::changed_since_listed);
  EXPECT_TRUE(look.check(kListed, {"f"}, list)) << "f holds what the run sent after the look";
  EXPECT_EQ(listings, 0) << "the look listed ahead was waited for";
  EXPECT_EQ(ahead_listings.load(), 1);
}

// A look listed ahead that hangs never holds the run: a quit while a request waits for it, or the
// run's end, tells its listing to stop.
TEST(FreshLook, AQuitOrTheRunsEndStopsALookListedAhead) {
  for (const bool quit : {true, false}) {
    std::atomic<bool> stopped{false};
    std::promise<void> asked;
    {
      std::int64_t now = 0;
      FreshLook look([&] { return now; }, {},
                     LookTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)});
      look.listing_taken(0, 100);
      look.list_ahead_with([&](const FreshLook::NodeSink&, const std::atomic<bool>& stop) -> Status {
        asked.set_value();
        while (!stop.load()) std::this_thread::yield();
        stopped.store(true);
        return make_error(ErrorKind::not_connected, "cancelled");
      });
      now = 900;
      ASSERT_TRUE(look.check(kListed, {"h"}, handing([] {
        return Result<std::vector<RemoteNode>>(listing());
      })));
      ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)),
                std::future_status::ready);
      if (quit) {
        QUIT_REQUESTED.store(true);
        now = 1000;
        // Waits for the look ahead until the quit reaches it, then lists as a run would.
        EXPECT_TRUE(look.check(kListed, {"h"}, handing([] {
          return Result<std::vector<RemoteNode>>(listing());
        })));
        QUIT_REQUESTED.store(false);
        EXPECT_TRUE(stopped.load());
      }
    }
    EXPECT_TRUE(stopped.load()) << (quit ? "quit" : "the run's end");
  }
}

}  // namespace
}  // namespace vesperon
