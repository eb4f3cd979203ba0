// End-to-end: what the service sends is bounded. A download never takes more than the listed
// size, a transfer that hardly moves ends, and a tree listing beyond its limit is refused while
// it arrives. Each failure leaves the local side and the records as they were, and the next run
// without the fault settles everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "sync/support/engine_fixture.h"
#include "sync/support/wait_until.h"

namespace vesperon::testing {
namespace {

using namespace std::chrono_literals;

using E2eLimits = EngineTest;

// The service sends one byte more than it listed, with a length and a hash that fit what it
// sends. Neither a new file nor a changed one comes down, and nothing is left behind.
TEST_F(E2eLimits, ADownloadLongerThanListedFailsAndChangesNothing) {
  put_remote({{"kept.txt", "agreed content"}});
  ASSERT_TRUE(sync().result.ok());
  const std::optional<SyncRecord> agreed = record_at("kept.txt");
  ASSERT_TRUE(agreed);
  write_remote("kept.txt", "edited in the cloud");
  put_remote({{"Docs/new.txt", "new in the cloud"}});
  inject({{"kind", "oversize"}, {"match", "download"}, {"count", 2}, {"bytes", 1}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.count("download"), 2u);
  std::vector<std::string> errors = run.status.errors;
  std::sort(errors.begin(), errors.end());
  // A line names the file with its folders.
  EXPECT_EQ(errors, (std::vector<std::string>{"Docs/new.txt: The download did not match",
                                              "kept.txt: The download did not match"}));
  // No partial file either: the tree shows every file, hidden ones included.
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"Docs/", ""}, {"kept.txt", "agreed content"}}));
  EXPECT_EQ(record_at("kept.txt"), agreed);
  EXPECT_FALSE(record_at("Docs/new.txt"));

  ASSERT_TRUE(sync().result.ok());
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"Docs/", ""},
                                           {"Docs/new.txt", "new in the cloud"},
                                           {"kept.txt", "edited in the cloud"}}));
  expect_converged();
}

// One byte every 50 ms never trips the inactivity limit; the low-speed rule (here shortened to
// 1000 bytes a second over 2 s) ends the transfer instead of waiting for the whole trickle.
TEST_F(E2eLimits, ATricklingDownloadEndsUnderTheLowSpeedRule) {
  limits_.http.low_speed_floor = 1000;
  limits_.http.low_speed_window = 2s;
  const std::string content = sample_bytes(400, 3);
  put_remote({{"slow.bin", content}});
  inject({{"kind", "trickle"}, {"match", "download"}, {"ms", 50}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.requests, (std::vector<std::string>{"tree", "download"}));
  EXPECT_EQ(run.status.errors,
            std::vector<std::string>{"slow.bin: " + std::string(kNotConnected)});
  EXPECT_TRUE(same_tree(local_tree(), Tree{}));
  EXPECT_FALSE(record_at("slow.bin"));

  ASSERT_TRUE(sync().result.ok());
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"slow.bin", content}}));
  expect_converged();
}

// A valid listing padded with blanks beyond the (shortened) limit is refused as it arrives: the
// transfer stops long before the service has sent it all, and the run changes nothing. The same
// listing padded below the limit reads.
TEST_F(E2eLimits, ATreeListingBeyondItsLimitIsRefusedWhileItArrives) {
  limits_.tree_reply_bytes = 1 << 20;
  put_remote({{"a.txt", "a"}});
  constexpr std::uint64_t kPadding = 64 << 20;
  inject({{"kind", "pad"}, {"match", "tree"}, {"bytes", kPadding}});

  const RunReport refused = sync();
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), kNotConnected);
  EXPECT_EQ(refused.result.kind(), ErrorKind::not_connected);
  EXPECT_EQ(refused.requests, std::vector<std::string>{"tree"});
  EXPECT_TRUE(same_tree(local_tree(), Tree{}));
  std::uint64_t sent = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto log = service_->request_log();
    if (log.empty() || !log[0].contains("sentBytes")) return false;
    sent = log[0]["sentBytes"].get<std::uint64_t>();
    return true;
  }));
  // What the service got out before the client hung up: the limit and the sockets' buffers.
  EXPECT_LT(sent, kPadding / 2);

  inject({{"kind", "pad"}, {"match", "tree"}, {"bytes", 512 << 10}});
  const RunReport read = sync();
  ASSERT_TRUE(read.result.ok()) << read.result.error();
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"a.txt", "a"}}));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
