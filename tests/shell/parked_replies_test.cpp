#include "shell/parked_replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace vesperon {
namespace {

using Clock = ParkedReplies::Clock;

// What a reply stands for (a budget lease) goes with its text: not when the reply is handed
// over, only once the one who fetched it lets the text go.
TEST(ParkedReplies, KeepsWhatAReplyStandsForUntilTheFetchedTextGoes) {
  ParkedReplies parked;
  auto lease = std::make_shared<int>(7);
  std::weak_ptr<int> watch = lease;
  const Clock::time_point start{};
  const std::string ticket = parked.park("[1,2]", {std::move(lease)}, start);
  EXPECT_FALSE(watch.expired()) << "held while it waits";

  auto reply = parked.take(ticket, start + std::chrono::seconds(1));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, "[1,2]");
  EXPECT_EQ(parked.size(), 0u);
  EXPECT_FALSE(watch.expired()) << "held while the page reads it";
  reply.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ParkedReplies, ATicketServesOnceAndOnlyItsOwnReply) {
  ParkedReplies parked;
  const Clock::time_point now{};
  const std::string a = parked.park("\"a\"", {}, now);
  const std::string b = parked.park("\"b\"", {}, now);
  ASSERT_NE(a, b);
  struct Case {
    std::string ticket;
    bool served;
  };
  const Case cases[] = {
      {"", false},
      {a.substr(1), false},      // part of a ticket
      {a + "0", false},          // a longer one
      {b, true},
      {b, false},                // taken already
      {a, true},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(parked.take(one.ticket, now).has_value(), one.served) << "ticket " << one.ticket;
  }
}

TEST(ParkedReplies, TicketsAreLongAndFresh) {
  ParkedReplies parked;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string ticket = parked.park("0", {}, Clock::time_point{});
    EXPECT_EQ(ticket.size(), 32u);
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
    seen.insert(ticket);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A page that went away never fetches: what it left is dropped with what it held, so the
// thumbnail budget is not held for good.
TEST(ParkedReplies, RepliesNobodyFetchesAreDroppedWithWhatTheyHold) {
  ParkedReplies parked;
  const Clock::time_point start{};
  auto old_lease = std::make_shared<int>(1);
  auto new_lease = std::make_shared<int>(2);
  std::weak_ptr<int> old_watch = old_lease;
  std::weak_ptr<int> new_watch = new_lease;
  const std::string old_ticket = parked.park("1", {std::move(old_lease)}, start);
  const std::string new_ticket = parked.park("2", {std::move(new_lease)}, start + kParkLimit);

  const auto later = start + kParkLimit + std::chrono::seconds(1);
  EXPECT_FALSE(parked.take(old_ticket, later).has_value()) << "too late to fetch";
  EXPECT_TRUE(old_watch.expired());
  parked.drop_expired(later);
  EXPECT_FALSE(new_watch.expired()) << "a reply within the limit stays";
  parked.drop_expired(later + kParkLimit);
  EXPECT_TRUE(new_watch.expired());
  EXPECT_EQ(parked.size(), 0u);

  auto lease = std::make_shared<int>(3);
  std::weak_ptr<int> watch = lease;
  parked.park("3", {std::move(lease)}, later);
  parked.drop_all();
  EXPECT_TRUE(watch.expired()) << "a new document drops what the old one could have fetched";
}

}  // namespace
}  // namespace vesperon
