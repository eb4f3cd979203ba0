/*
 * Checks uploading through the test service: whole or in parts by size, name clashes, symlinks,
 * and resuming or restarting a part upload across runs. The fixture helpers read three sources
 * directly: the service's request log (`requests`, `sent_parts`), the service's stored blob
 * (`remote_content_sha`), and the app's own `sync.db` table `upload_part` (`part_rows`,
 * `set_stored_offset`). Broken uploads are staged by injecting faults, which later matching
 * requests consume in the order they were injected. The request log is cleared before a resumed
 * run, so assertions see only that run's parts.
 */
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "platform/os_error.h"
#include "sync/content_hash.h"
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

// Ten million bytes. The tests expect parts at 0, 4194304 and 8388608, so this size makes exactly
// three parts, and the last one is 1611392 bytes.
constexpr std::uint64_t kThreeParts = 10000000;

// One row of `upload_part` as `part_rows` reads it. `offset` is signed because it comes from
// `sqlite3_column_int64`.
struct PartRow {
  std::string key;
  std::string upload_id;
  std::int64_t offset = 0;
};

// The upload id and offset of one logged "part" request. The defaulted `==` lets whole vectors be
// compared in `EXPECT_EQ`.
struct SentPart {
  std::string upload_id;
  std::uint64_t offset = 0;
  bool operator==(const SentPart&) const = default;
};

// gtest calls this to print a `SentPart` in failure messages, as id@offset.
void PrintTo(const SentPart& part, std::ostream* out) {
  *out << part.upload_id << "@" << part.offset;
}

class UploadTest : public testing::TransferFixture {
 protected:
  // Uploads `rel` from the sync folder as a new node called `name`, with `std::nullopt` passed as
  // the parent. The part requests then carry an empty parentId. `retry` decides whether a name
  // clash gets a second try.
  Result<RemoteNode> upload_new(const std::string& rel, const std::string& name,
                                bool retry = true) {
    return upload_new_file(client_, token_, std::nullopt, sync_folder() / rel, name, retry);
  }

  // What the service now holds for `node`, hashed from its own copy of the bytes.
  std::string remote_content_sha(const RemoteNode& node) {
    // Returns an empty string after recording a failure when the node or its hash is missing, so
    // the caller's comparison fails too. It also checks that the node's reported sha256 matches
    // the stored bytes.
    auto stored = service_->store().node(service_->account().id, node.id);
    EXPECT_TRUE(stored.has_value());
    if (!stored) return {};
    auto sha = file_sha256(service_->store().blob_path(*stored));
    EXPECT_TRUE(sha.ok());
    EXPECT_EQ(node.sha256, sha.ok() ? *sha : "");
    return sha.ok() ? *sha : std::string();
  }

  // Follows the order of the request log. `std::stoull` throws if a logged offset is not a number.
  std::vector<SentPart> sent_parts() const {
    std::vector<SentPart> parts;
    for (const auto& request : requests("part")) {
      parts.push_back({field(request, "uploadId"), std::stoull(field(request, "offset"))});
    }
    return parts;
  }

  // The rows of "upload_part", read straight from the file.
  std::vector<PartRow> part_rows() const {
    std::vector<PartRow> rows;
    sqlite3* db = nullptr;
    // Opens its own connection to the app's database. If the prepare fails, `statement` stays
    // null, the loop is skipped, and no rows are returned.
    EXPECT_EQ(sqlite3_open((home_->app_folder() / "sync.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT part_key, upload_id, part_offset FROM upload_part", -1,
                       &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                      sqlite3_column_int64(statement, 2)});
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }

  // The UPDATE has no WHERE clause, so every row gets `offset`. Tests call this only while exactly
  // one row exists. The `ASSERT` returns from this void function on failure.
  void set_stored_offset(std::int64_t offset) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_->app_folder() / "sync.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE upload_part SET part_offset = " + std::to_string(offset);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Fails the second part of the next upload (the first fault, a zero delay, is taken by the
  // first part).
  void fail_second_part(const json& fault) {
    inject(json{{"kind", "delay"}, {"match", "part"}, {"ms", 0}});
    inject(fault);
  }

  // A three-part upload of `content` as "big.bin" broken off after its first part; returns the
  // upload id it used.
  std::string begin_broken_upload(const std::string& content) {
    write_local("big.bin", content);
    fail_second_part(json{{"kind", "error"}, {"match", "part"}, {"status", 503}});
    auto broken = upload_new("big.bin", "big.bin");
    // The injected 503 reaches the caller as this message.
    EXPECT_EQ(error_of(broken), "The service is not available");
    const auto rows = part_rows();
    EXPECT_EQ(rows.size(), 1u);
    // Returns an empty id when the stored state is not exactly one row, so later id comparisons
    // fail instead of reading past the vector.
    if (rows.size() != 1) return {};
    // After the first part is accepted, the stored offset is where the next part starts:
    // kPartSize, 4194304 here.
    EXPECT_EQ(rows[0].offset, static_cast<std::int64_t>(kPartSize));
    // Cleared so that the caller's `sent_parts` shows only the requests of the resumed run.
    service_->clear_request_log();
    return rows[0].upload_id;
  }
};

// Two calls with the same key give different ids, so the id does not depend only on the key. The
// 32-lowercase-hex form is what later tests check on sent ids and break with the 'short' id.
TEST(MakeUploadId, IsThirtyTwoLowerHexDigitsAndFreshEachTime) {
  const std::string a = make_upload_id("|parent|name|5");
  const std::string b = make_upload_id("|parent|name|5");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Up to the part size a file goes whole, above it in parts; either way the service ends up
// with the local bytes.
TEST_F(UploadTest, SizeDecidesWholeOrParts) {
  struct Row {
    std::uint64_t size;
    bool parts;
  };
  // Rows at both edges of the threshold. Sizes 0 and exactly kPartSize go whole in one "upload"
  // request. kPartSize+1 sends no "upload" request, only parts.
  for (const Row& row : {Row{0, false}, Row{kPartSize, false}, Row{kPartSize + 1, true}}) {
    SCOPED_TRACE(row.size);
    // Cleared for each row so the request counts belong to this file alone.
    service_->clear_request_log();
    const std::string name = "f" + std::to_string(row.size) + ".txt";
    const std::string content = pattern_bytes(row.size, 11);
    write_local(name, content);
    auto node = upload_new(name, name);
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(node->name, name);
    EXPECT_EQ(remote_content_sha(*node), sha256_of(content));
    EXPECT_EQ(requests("upload").size(), row.parts ? 0u : 1u);
    EXPECT_EQ(requests("part").empty(), !row.parts);
  }
  // A finished upload leaves no rows behind.
  EXPECT_TRUE(part_rows().empty());
}

// The file goes up through a descriptor path; its part is still typed by the local name.
TEST_F(UploadTest, FilePartIsTypedByTheLocalName) {
  // Two typed parts are expected: one from the new upload and one from the later `upload_file`
  // replacement, both typed by the .png name.
  const fs::path path = write_local("photo.png", "not really a picture");
  auto node = upload_new("photo.png", "photo.png");
  ASSERT_TRUE(node.ok()) << node.error();
  ASSERT_TRUE(upload_file(client_, token_, node->id, path).ok());
  std::vector<std::string> types;
  for (const auto& request : service_->request_log()) {
    if (!request.contains("fields")) continue;
    for (const auto& part : request["fields"]) {
      if (part.contains("contentType")) types.push_back(part["contentType"].get<std::string>());
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"image/png", "image/png"}));
}

TEST_F(UploadTest, ReplacementKeepsTheNode) {
  // Covers a whole-file replacement and a three-part one. Each must keep the existing node id and
  // end with the new bytes.
  for (std::uint64_t size : {std::uint64_t{1000}, kThreeParts}) {
    SCOPED_TRACE(size);
    const std::string id = put_remote("r.bin", "old");
    const std::string content = pattern_bytes(size, 13);
    const fs::path path = write_local("r.bin", content);
    auto node = upload_file(client_, token_, id, path);
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(node->id, id);
    EXPECT_EQ(remote_content_sha(*node), sha256_of(content));
  }
}

// On a name clash, one retry goes out with " (this computer)" put between the stem and the
// extension.
TEST_F(UploadTest, NameTakenRetriesOnceUnderTheComputersName) {
  put_remote("a.txt", "theirs");
  write_local("a.txt", "mine");
  auto node = upload_new("a.txt", "a.txt");
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(node->name, "a (this computer).txt");
  EXPECT_EQ(remote_content_sha(*node), sha256_of("mine"));
}

// The retried name clashes too. No third try is made, the service's error is returned, and exactly
// two "upload" requests are logged.
TEST_F(UploadTest, SecondConflictIsTheServicesAnswer) {
  put_remote("a.txt", "theirs");
  put_remote("a (this computer).txt", "an older copy");
  write_local("a.txt", "mine");
  auto node = upload_new("a.txt", "a.txt");
  EXPECT_FALSE(node.ok());
  EXPECT_EQ(error_of(node), "An item with this name already exists");
  const auto sent = requests("upload");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(field(sent[0], "name"), "a.txt");
  EXPECT_EQ(field(sent[1], "name"), "a (this computer).txt");
}

TEST_F(UploadTest, NoRetryWhenNotAskedOrInParts) {
  put_remote("a.txt", "theirs");
  write_local("a.txt", "mine");
  // With `retry` false, only the single clashing request is sent.
  EXPECT_FALSE(upload_new("a.txt", "a.txt", false).ok());
  EXPECT_EQ(requests("upload").size(), 1u);

  put_remote("big.bin", "theirs");
  // A part upload never switches names: every part still carries "big.bin", even though the clash
  // makes it fail.
  write_local("big.bin", pattern_bytes(kPartSize + 10));
  EXPECT_FALSE(upload_new("big.bin", "big.bin").ok());
  for (const auto& part : requests("part")) EXPECT_EQ(field(part, "name"), "big.bin");
}

// The link points to a file outside the sync folder. Both the new upload and the replacement must
// fail with ELOOP's text and send no request.
TEST_F(UploadTest, LinkIsNeverReadOrSent) {
  { std::ofstream(outside_ / "secret") << "not for the cloud"; }
  fs::create_symlink(outside_ / "secret", sync_folder() / "link.txt");
  const std::string id = put_remote("link.txt", "remote");

  EXPECT_EQ(error_of(upload_new("link.txt", "link.txt")), os_error_text(ELOOP));
  EXPECT_EQ(error_of(upload_file(client_, token_, id, sync_folder() / "link.txt")),
            os_error_text(ELOOP));
  EXPECT_TRUE(requests("upload").empty());
  EXPECT_TRUE(requests("replace").empty());
}

TEST_F(UploadTest, PartsGoInOrderUnderOneId) {
  const std::string content = pattern_bytes(kThreeParts, 17);
  write_local("big.bin", content);
  auto node = upload_new("big.bin", "big.bin");
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(remote_content_sha(*node), sha256_of(content));

  const auto sent = requests("part");
  ASSERT_EQ(sent.size(), 3u);
  const std::string id = field(sent[0], "uploadId");
  EXPECT_EQ(id.size(), 32u);
  // One id for all three parts, sent in rising order at the offsets 0, 4194304 and 8388608.
  EXPECT_EQ(sent_parts(), (std::vector<SentPart>{{id, 0}, {id, 4194304}, {id, 8388608}}));
  for (const auto& part : sent) {
    EXPECT_EQ(field(part, "mode"), "new");
    EXPECT_EQ(field(part, "parentId"), "");
    // Every part carries the full file size, not the size of the part.
    EXPECT_EQ(field(part, "total"), "10000000");
  }
  EXPECT_TRUE(part_rows().empty());
}

// After `begin_broken_upload`, the service holds 4194304 bytes. The next call reuses the stored id
// and sends only the two parts that remain.
TEST_F(UploadTest, BrokenUploadResumesWhereTheServiceStands) {
  const std::string content = pattern_bytes(kThreeParts, 19);
  const std::string id = begin_broken_upload(content);

  auto node = upload_new("big.bin", "big.bin");
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(sent_parts(), (std::vector<SentPart>{{id, 4194304}, {id, 8388608}}));
  EXPECT_EQ(remote_content_sha(*node), sha256_of(content));
  EXPECT_TRUE(part_rows().empty());
}

TEST_F(UploadTest, StoredOffsetAheadOfTheServiceStepsBack) {
  const std::string content = pattern_bytes(kThreeParts, 23);
  const std::string id = begin_broken_upload(content);
  // Moves the stored offset ahead of the service's 4194304.
  set_stored_offset(8388608);

  auto node = upload_new("big.bin", "big.bin");
  ASSERT_TRUE(node.ok()) << node.error();
  // Trace: the first part goes at the stored 8388608. The service's answer steps back to 4194304,
  // so that part and then 8388608 follow, all under the same id.
  EXPECT_EQ(sent_parts(), (std::vector<SentPart>{{id, 8388608}, {id, 4194304}, {id, 8388608}}));
  EXPECT_EQ(remote_content_sha(*node), sha256_of(content));
}

// A session the service no longer knows, or a stored state that can never finish, begins anew
// under a new id instead of failing forever.
TEST_F(UploadTest, DeadSessionsStartOverUnderANewId) {
  struct Row {
    const char* name;
    std::function<void()> spoil;
    std::vector<std::uint64_t> offsets;
  };
  // Expected part offsets per row. Forgotten between runs: resume at 4194304 fails, then restart
  // from 0. Forgotten during the run: the zero delay lets 4194304 pass, 8388608 meets
  // forget-session, then restart. Offset at or past the total, or an id that is not 32 hex digits:
  // start from 0 at once.
  const std::vector<Row> rows = {
      {"forgotten between runs",
       [this] { ASSERT_TRUE(service_->control("forget-upload").ok()); },
       {4194304, 0, 4194304, 8388608}},
      {"forgotten during the run",
       [this] {
         inject(json{{"kind", "delay"}, {"match", "part"}, {"ms", 0}});
         inject(json{{"kind", "forget-session"}, {"match", "part"}});
       },
       {4194304, 8388608, 0, 4194304, 8388608}},
      {"stored offset at the total",
       [this] { set_stored_offset(static_cast<std::int64_t>(kThreeParts)); },
       {0, 4194304, 8388608}},
      {"stored offset past the total",
       [this] { set_stored_offset(static_cast<std::int64_t>(kThreeParts) + 5); },
       {0, 4194304, 8388608}},
      {"stored id malformed",
       [this] {
         sqlite3* db = nullptr;
         sqlite3_open((home_->app_folder() / "sync.db").c_str(), &db);
         sqlite3_exec(db, "UPDATE upload_part SET upload_id = 'short'", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       {0, 4194304, 8388608}},
  };
  // Raised before each row, so every row uploads different bytes.
  unsigned seed = 29;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops any faults an earlier row injected but did not use up.
    service_->clear_faults();
    const std::string content = pattern_bytes(kThreeParts, ++seed);
    const std::string old_id = begin_broken_upload(content);
    row.spoil();

    auto node = upload_new("big.bin", "big.bin");
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(remote_content_sha(*node), sha256_of(content));
    std::vector<std::uint64_t> offsets;
    for (const SentPart& part : sent_parts()) offsets.push_back(part.offset);
    EXPECT_EQ(offsets, row.offsets);
    // Every part from offset 0 on goes under one new id.
    const auto parts = sent_parts();
    bool restarted = false;
    for (const SentPart& part : parts) {
      if (part.offset == 0) restarted = true;
      if (restarted) {
        EXPECT_NE(part.upload_id, old_id);
        EXPECT_EQ(part.upload_id, parts.back().upload_id);
      }
    }
    EXPECT_TRUE(part_rows().empty());
    // Deletes the node so the next row's "big.bin" is new again rather than a name clash.
    ASSERT_TRUE(service_->control("delete", json{{"id", node->id}}).ok());
  }
}

TEST_F(UploadTest, FileChangedBetweenRunsStartsOver) {
  const std::string old_id = begin_broken_upload(pattern_bytes(kThreeParts, 41));
  // Same length as the broken run's file. The modification time is pushed 5 seconds further, so
  // size alone cannot match the stored state.
  const std::string edited = pattern_bytes(kThreeParts, 42);  // same length, other bytes
  const fs::path path = write_local("big.bin", edited);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));

  auto node = upload_new("big.bin", "big.bin");
  ASSERT_TRUE(node.ok()) << node.error();
  const auto parts = sent_parts();
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.front().offset, 0u);
  EXPECT_NE(parts.front().upload_id, old_id);
  EXPECT_EQ(remote_content_sha(*node), sha256_of(edited));
}

TEST_F(UploadTest, FileChangedDuringTheUploadStops) {
  const std::string content = pattern_bytes(kThreeParts, 43);
  const fs::path path = write_local("big.bin", content);
  inject(json{{"kind", "delay"}, {"match", "part"}, {"ms", 500}});
  // The 500 ms delay holds the first part at the service while this thread edits the file at
  // offset 6000000, which lies beyond the first part.
  std::thread editor([&] {
    // While the first part is held up at the service.
    testing::wait_until([&] { return !requests("part").empty(); });
    // Opening with in|out writes over bytes in place and keeps the length, where out alone would
    // truncate the file.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(6000000);
    out << "an edit in the third part";
  });
  auto node = upload_new("big.bin", "big.bin");
  editor.join();
  // The edit ends the upload after the single part, with no stored row and no node at the service.
  EXPECT_EQ(error_of(node), kStoreFailed);
  EXPECT_EQ(requests("part").size(), 1u);
  EXPECT_TRUE(part_rows().empty());
  EXPECT_FALSE(service_->node_at("big.bin").has_value());
}

TEST_F(UploadTest, ServiceThatNeverAdvancesEndsTheUpload) {
  write_local("big.bin", pattern_bytes(kThreeParts, 47));
  // For up to 1000 part requests, the service answers offset 0 and not done, so the upload never
  // advances.
  inject(json{{"kind", "body"},
              {"match", "part"},
              {"count", 1000},
              {"body", R"({"offset":0,"done":false})"}});
  auto node = upload_new("big.bin", "big.bin");
  EXPECT_EQ(error_of(node), kStoreFailed);
  // The upload gives up after at most 8 part requests.
  EXPECT_LE(requests("part").size(), 8u);
  // The next attempt does not resume that session.
  const auto rows = part_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The row is reset to offset 0 under a new id, not the id the failed requests used.
  EXPECT_EQ(rows[0].offset, 0);
  EXPECT_NE(rows[0].upload_id, field(requests("part").front(), "uploadId"));
}

}  // namespace
}  // namespace vesperon
