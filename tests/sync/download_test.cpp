/*
 * These tests drive download_file, DownloadBatch, download_hash and partial_download_path against
 * the fixture's fake service. Faults are injected through inject and the service's control
 * channel. Each failure case checks that an existing target keeps its old bytes and that the
 * folder holds no leftover partial file. An expected LocalState lets a download be refused when
 * the target changed after the run looked at it. Symlinks and folders on the way to the target, or
 * at it, are refused with system errors.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "platform/os_error.h"
#include "sync/support/transfer_fixture.h"
#include "sync/support/wait_until.h"
#include "sync/transfers.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::pattern_bytes;
using testing::error_of;
using testing::sha256_of;

using Names = std::vector<std::string>;

class DownloadTest : public testing::TransferFixture {
 protected:
  // Passes the size the service lists for the node, as a sync run would, plus the optional
  // expected state.
  Result<std::string> download(const std::string& id, const std::string& rel,
                               const std::optional<LocalState>& expected = std::nullopt) {
    return download_file(client_, token_, id, listed_size(id), sync_folder(), rel, expected);
  }

  // The node's size as the service lists it.
  std::uint64_t listed_size(const std::string& id) {
    // Scans the service's node list for the id. A miss records a failure and returns 0 instead of
    // throwing, so the calling test goes on and fails on its own checks.
    auto nodes = service_->control("nodes", json::object());
    EXPECT_TRUE(nodes.ok());
    if (nodes.ok()) {
      for (const auto& node : nodes.value()["nodes"]) {
        if (node["id"] == id) return node["size"].get<std::uint64_t>();
      }
    }
    ADD_FAILURE() << "no node " << id;
    return 0;
  }
};

TEST(PartialDownloadPath, SitsBesideItsTarget) {
  // The suffix is appended even to a name that already carries it.
  EXPECT_EQ(partial_download_path("/s/a.txt"), fs::path("/s/a.txt.vesprpart"));
  EXPECT_EQ(partial_download_path("/s/a.txt.vesprpart"), fs::path("/s/a.txt.vesprpart.vesprpart"));
  // A name that is not valid text falls back to "file" plus the suffix in the same folder. A ".."
  // name gets the fallback inside it.
  EXPECT_EQ(partial_download_path("/s/bad\xff"), fs::path("/s/file.vesprpart"));
  EXPECT_EQ(partial_download_path("/s/.."), fs::path("/s/../file.vesprpart"));
}

TEST_F(DownloadTest, WritesTheTargetAndNothingElse) {
  const std::string content = pattern_bytes(300000);
  const std::string id = put_remote("Docs/a.bin", content);

  // The Deep folder does not exist yet, so the download creates it. The digest returned is the
  // SHA-256 of the body.
  auto digest = download(id, "Docs/Deep/a.bin");
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(*digest, sha256_of(content));
  EXPECT_EQ(read_local("Docs/Deep/a.bin"), content);
  EXPECT_EQ(names_in("Docs/Deep"), Names{"a.bin"});
}

// A download takes the cloud's time only when it lies well in the past: then no edit made now
// can share it. Both ways in (one file, a batch with and without workers) behave alike.
TEST_F(DownloadTest, FileTakesTheCloudTimeOnlyWhenItIsSettled) {
  using std::chrono::milliseconds;
  const auto now_ms = [] {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // lstat reads the entry itself, not a link target. Milliseconds are tv_sec*1000 plus
  // tv_nsec/1000000.
  const auto mtime_ms = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((sync_folder() / rel).c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  };
  struct Row {
    const char* name;
    std::int64_t cloud_ms;  // 0: unknown
    bool kept;
  };
  // Subtracting an hour and adding 123 ms makes a time with a millisecond part. An exact match
  // then shows milliseconds were kept, not rounded to seconds.
  const std::int64_t hour_ago = now_ms() - 3600 * 1000 + 123;  // a time with milliseconds
  // Only the hour-old time is kept. Zero (unknown), an hour ahead, and half a second ago all leave
  // the time of writing.
  const Row rows[] = {
      {"an hour ago", hour_ago, true},
      {"unknown", 0, false},
      {"an hour ahead", now_ms() + 3600 * 1000, false},
      {"just now", now_ms() - 500, false},
  };
  const std::string id = put_remote("a.txt", "content");
  int n = 0;
  for (const Row& row : rows) {
    // Way 0 calls download_file. Ways 1 and 2 fetch through a DownloadBatch built with 1 or 2,
    // then place. The 7 is the byte length of "content".
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(std::string(row.name) + ", way " + std::to_string(way));
      // A fresh name per row and way keeps one case's time from leaking into the next.
      const std::string rel = "t" + std::to_string(n++) + ".txt";
      const std::int64_t before = now_ms();
      if (way == 0) {
        auto got = download_file(client_, token_, id, 7, sync_folder(), rel, std::nullopt,
                                 row.cloud_ms);
        ASSERT_TRUE(got.ok()) << got.error();
      } else {
        DownloadBatch batch(client_.settings(), way == 1 ? 1 : 2);
        ASSERT_TRUE(
            batch.fetch(client_, token_, id, 7, sync_folder(), rel, std::nullopt, row.cloud_ms)
                .ok());
        auto placed = batch.place_all();
        ASSERT_EQ(placed.size(), 1u);
        ASSERT_TRUE(placed[0].ok()) << placed[0].error();
      }
      EXPECT_EQ(read_local(rel), "content");
      if (row.kept) {
        EXPECT_EQ(mtime_ms(rel), row.cloud_ms);
      } else {
        // The time of the writing (file clocks may lag the wall clock by a tick).
        EXPECT_GE(mtime_ms(rel), before - 1000);
        EXPECT_LE(mtime_ms(rel), now_ms() + 1000);
      }
    }
  }
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile) {
  const std::string id = put_remote("empty", "");
  auto digest = download(id, "empty");
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(*digest, sha256_of(""));
  EXPECT_TRUE(fs::is_regular_file(sync_folder() / "empty"));
  EXPECT_EQ(fs::file_size(sync_folder() / "empty"), 0u);
}

// The service's hash header decides; an existing target keeps its content on every failure.
TEST_F(DownloadTest, HashHeaderRule) {
  struct Row {
    const char* sha;
    bool accepted;
  };
  // A missing or empty hash header still lets the download through. The "upper" and "wrong" values
  // are refused with a mismatch error.
  for (const Row& row : {Row{"missing", true}, Row{"empty", true}, Row{"upper", false},
                         Row{"wrong", false}}) {
    SCOPED_TRACE(row.sha);
    const std::string content = pattern_bytes(100000, 7);
    const std::string id = put_remote("h.bin", content);
    write_local("h.bin", "old local content");
    inject(json{{"kind", "sha"}, {"match", "download"}, {"sha", row.sha}});

    auto digest = download(id, "h.bin");
    if (row.accepted) {
      ASSERT_TRUE(digest.ok()) << digest.error();
      EXPECT_EQ(read_local("h.bin"), content);
    } else {
      EXPECT_EQ(error_of(digest), "The download did not match");
      EXPECT_EQ(read_local("h.bin"), "old local content");
    }
    EXPECT_EQ(names_in(""), Names{"h.bin"});
  }
}

// Broken transfers: the target stays as it was and no partial file is left behind.
TEST_F(DownloadTest, FailedTransfersLeaveTheTargetWhole) {
  struct Row {
    const char* name;
    json fault;
    std::string error;
    // Only the stall needs a short inactivity limit; on a loaded machine the others must not
    // trip over it.
    bool stalls = false;
  };
  // Truncated, stalled and dropped bodies all read as not connected. An oversized body is a
  // mismatch, and a 404 surfaces the service's own error text.
  const std::vector<Row> rows = {
      {"truncated", json{{"kind", "truncate"}, {"match", "download"}}, std::string(kNotConnected)},
      {"stalled", json{{"kind", "delay"}, {"match", "download"}, {"midBody", true}, {"ms", 3000}},
       std::string(kNotConnected), true},
      {"dropped", json{{"kind", "drop"}, {"match", "download"}}, std::string(kNotConnected)},
      {"longer than listed", json{{"kind", "oversize"}, {"match", "download"}},
       "The download did not match"},
      {"refused", json{{"kind", "error"}, {"match", "download"}, {"status", 404}, {"error", "Gone"}},
       "Gone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stall pauses 3000 ms mid-body, past a 400 ms limit. The other rows get 30 s so a slow
    // machine cannot trip them.
    client_ = client_with_limit(row.stalls ? std::chrono::milliseconds(400)
                                           : std::chrono::milliseconds(30000));
    // A body of two million bytes lets each fault strike partway through.
    const std::string id = put_remote("t.bin", pattern_bytes(2000000, 3));
    write_local("t.bin", "old");
    inject(row.fault);
    auto digest = download(id, "t.bin");
    EXPECT_EQ(error_of(digest), row.error);
    EXPECT_EQ(read_local("t.bin"), "old");
    EXPECT_EQ(names_in(""), Names{"t.bin"});
  }
}

// Hashing a remote file without writing it stops past the listed size too.
TEST_F(DownloadTest, HashOfARemoteFileStopsPastTheListedSize) {
  const std::string content = pattern_bytes(100000, 6);
  const std::string id = put_remote("c.bin", content);
  // The digest is computed without writing a file. With an oversize fault the hash fails as a
  // mismatch rather than covering the extra bytes.
  auto digest = download_hash(client_, token_, id, listed_size(id));
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(*digest, sha256_of(content));
  inject(json{{"kind", "oversize"}, {"match", "download"}});
  EXPECT_EQ(error_of(download_hash(client_, token_, id, listed_size(id))),
            "The download did not match");
}

// A disk that refuses the bytes midway (here: a file size limit) fails the download cleanly.
TEST_F(DownloadTest, WriteFailureLeavesNothingBehind) {
  // A 6 MiB body (6<<20) against a 3 MiB soft file size limit (3<<20) makes the write fail midway.
  const std::string id = put_remote("w.bin", pattern_bytes(6 << 20, 4));
  write_local("w.bin", "old");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ keeps the process alive, so the oversized write returns EFBIG instead.
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 3 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto digest = download(id, "w.bin");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(error_of(digest), os_error_text(EFBIG));
  EXPECT_EQ(read_local("w.bin"), "old");
  EXPECT_EQ(names_in(""), Names{"w.bin"});
}

TEST_F(DownloadTest, SlowButMovingBodySucceeds) {
  // Pauses of 300 ms sit under the 1500 ms inactivity limit, so a slow body that keeps moving
  // completes.
  client_ = client_with_limit(std::chrono::milliseconds(1500));
  const std::string content = pattern_bytes(500000, 5);
  const std::string id = put_remote("slow.bin", content);
  inject(json{{"kind", "delay"}, {"match", "download"}, {"midBody", true}, {"ms", 300}});
  auto digest = download(id, "slow.bin");
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(read_local("slow.bin"), content);
}

// A file that carries the usual partial name is somebody's data, never scratch space.
TEST_F(DownloadTest, FileNamedLikeThePartialSurvives) {
  // The existing x.vesprpart keeps its content, and no other file is left beside x.
  write_local("x.vesprpart", "a synced file of its own");
  const std::string id = put_remote("x", "remote x");
  auto digest = download(id, "x");
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(read_local("x"), "remote x");
  EXPECT_EQ(read_local("x.vesprpart"), "a synced file of its own");
  EXPECT_EQ(names_in(""), (Names{"x", "x.vesprpart"}));
}

TEST_F(DownloadTest, LinkAtThePartialNameIsNotFollowed) {
  { std::ofstream(outside_ / "victim") << "outside"; }
  // The partial name holds a link pointing outside. The download still succeeds, the outside file
  // keeps its content, and the link stays.
  fs::create_symlink(outside_ / "victim", sync_folder() / "y.vesprpart");
  const std::string id = put_remote("y", "remote y");
  auto digest = download(id, "y");
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(read_local("y"), "remote y");
  std::ifstream victim(outside_ / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "outside");
  EXPECT_TRUE(fs::is_symlink(sync_folder() / "y.vesprpart"));
}

TEST_F(DownloadTest, LinkedFolderOnTheWayIsRefused) {
  // A linked folder on the way is refused with ELOOP, and nothing is written outside.
  fs::create_directory_symlink(outside_, sync_folder() / "link");
  const std::string id = put_remote("z", "remote z");
  auto digest = download(id, "link/z");
  EXPECT_EQ(error_of(digest), os_error_text(ELOOP));
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(DownloadTest, FolderOrLinkAtTheTargetIsNeverReplaced) {
  const std::string id = put_remote("t", "remote t");
  // A folder at the target gives EISDIR and a link gives ELOOP. Neither is removed or followed.
  fs::create_directories(sync_folder() / "t" / "inside");
  EXPECT_EQ(error_of(download(id, "t")), os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(sync_folder() / "t" / "inside"));

  fs::remove_all(sync_folder() / "t");
  { std::ofstream(outside_ / "target") << "outside"; }
  fs::create_symlink(outside_ / "target", sync_folder() / "t");
  EXPECT_EQ(error_of(download(id, "t")), os_error_text(ELOOP));
  EXPECT_TRUE(fs::is_symlink(sync_folder() / "t"));
  std::ifstream target(outside_ / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "outside");
  EXPECT_EQ(names_in(""), Names{"t"});
}

TEST_F(DownloadTest, UnchangedExpectedTargetIsReplaced) {
  write_local("e.txt", "before");
  // The state taken before the download is passed as expected. It still matches, so the target is
  // replaced.
  auto before = local_state_below(sync_folder(), "e.txt");
  ASSERT_TRUE(before.ok());
  const std::string id = put_remote("e.txt", "after");
  auto digest = download(id, "e.txt", *before);
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(read_local("e.txt"), "after");

  // Nothing was there when the run looked, nothing is there now.
  const std::string other = put_remote("new.txt", "new");
  // An empty LocalState stands for nothing there, and a target that is still absent is written.
  ASSERT_TRUE(download(other, "new.txt", LocalState{}).ok());
  EXPECT_EQ(read_local("new.txt"), "new");
}

// A local save that lands while the bytes arrive wins over the download.
TEST_F(DownloadTest, LocalEditDuringTheDownloadIsKept) {
  struct Row {
    const char* name;
    bool existed;
  };
  // "edited" has a file when the state is taken, "created" has none, so both kinds of expected
  // state are tested.
  for (const Row& row : {Row{"edited", true}, Row{"created", false}}) {
    SCOPED_TRACE(row.name);
    const std::string rel = std::string(row.name) + ".txt";
    if (row.existed) write_local(rel, "decided on this");
    auto decided = local_state_below(sync_folder(), rel);
    ASSERT_TRUE(decided.ok());
    const std::string id = put_remote(rel, pattern_bytes(400000, 9));
    // The body stops halfway until the edit has landed.
    inject(json{{"kind", "delay"}, {"match", "download"}, {"midBody", true}, {"ms", 600000}});

    // The editor waits until the service logs a download request, writes the file, then releases
    // the body. The edit therefore lands mid-transfer.
    std::thread editor([&] {
      testing::wait_until([&] { return !requests("download").empty(); });
      write_local(rel, "the user's newer edit");
      ASSERT_TRUE(service_->control("let-go", json::object()).ok());
    });
    auto digest = download(id, rel, *decided);
    editor.join();
    // Clearing the log and faults keeps the next row's wait and delay from seeing this row's
    // request or fault.
    service_->clear_request_log();
    ASSERT_TRUE(service_->control("clear-faults", json::object()).ok());

    // The download reports kTargetChanged instead of overwriting, and the user's edit stays.
    EXPECT_EQ(error_of(digest), kTargetChanged);
    EXPECT_EQ(read_local(rel), "the user's newer edit");
    EXPECT_EQ(names_in(""), Names{rel});  // no partial file beside it
    // Both names are removed on every pass. Removing an absent path just returns false.
    fs::remove(sync_folder() / "edited.txt");
    fs::remove(sync_folder() / "created.txt");
  }
}

}  // namespace
}  // namespace vesperon
