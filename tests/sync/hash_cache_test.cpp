/*
 * Tests FileHashCache, which maps an item id to a file identity and a SHA-256 text; lookup gives
 * the entry back, while hash_for gives the hash only while the file at hand matches the recorded
 * identity and its times were settled when read. Entries come from remember, either by path
 * (reading the file without following links) or from a LocalState with the moment it was looked
 * at, and from load of stored entries, at most once per process. take_changes yields what changed
 * since the last take, an empty value for a forgotten id, so a run can store it. Other tests cover
 * time rounding, poisoning, compaction and hash texts.
 */
#include "sync/hash_cache.h"
#include "sync/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_tree.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using testing::ScratchTree;

// Two distinct texts of 64 lowercase hex digits, the form the cache keeps as bytes.
constexpr const char* kHashA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHashB = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sets both access and modification time; AT_SYMLINK_NOFOLLOW would set a link's own times rather
// than its target's.
void set_modified(const fs::path& path, std::time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An entry as "sync.db" gives it back, of a file last written `mtime_ns` after 1970.
FileHashEntry stored_entry(std::int64_t mtime_ns, const std::string& sha) {
  // No birth time is given, and mtime_ns fills the two fields that follow the size, so the
  // modification time read back is mtime_ns.
  FileHashEntry entry;
  entry.identity = FileIdentity{1, 2, 3, mtime_ns, mtime_ns, {}};
  entry.sha256 = sha;
  return entry;
}

TEST(FileHashCache, ModificationTimeInMillisecondsAndWhenItIsUnknown) {
  struct Case {
    std::time_t seconds;
    long nanoseconds;
    std::optional<std::uint64_t> expected;
  };
  // Milliseconds are whole seconds × 1000 plus nanoseconds cut down to milliseconds: (1,
  // 999'999'999) gives 1000 + 999 = 1999. A result of 0 or less means unknown. 10^10 s is 10^19
  // ns, above the signed 64-bit maximum of about 9.2 × 10^18, yet the milliseconds come out exact.
  const Case cases[] = {
      {1'700'000'000, 123'456'789, 1'700'000'000'123u},
      {1, 999'999'999, 1'999u},
      {0, 1'000'000, 1u},
      {0, 999'999, std::nullopt},  // rounds down to exactly 0
      {0, 0, std::nullopt},        // the epoch itself
      {-1000, 0, std::nullopt},    // before 1970
      {10'000'000'000, 5'000'000, 10'000'000'000'005u},  // 2286: past 64-bit nanoseconds
  };
  ScratchTree tree;
  tree.write_file("file", "x");
  for (const Case& c : cases) {
    set_modified(tree.path("file"), c.seconds, c.nanoseconds);
    EXPECT_EQ(file_modified_ms(tree.path("file")), c.expected) << c.seconds << "s " << c.nanoseconds;
    // Reconciliation compares the cache with the time the no-follow walk read: they must agree.
    auto state = local_state_below(tree.root(), "file");
    ASSERT_TRUE(state.ok()) << state.error();
    // The walk reports 0 where file_modified_ms reports no time.
    EXPECT_EQ(state->modified_ms, c.expected.value_or(0)) << c.seconds << "s " << c.nanoseconds;

    FileHashCache cache;
    cache.remember("id", tree.path("file"), kHashA);
    const std::optional<FileHashEntry> entry = cache.lookup("id");
    // Remembering by path enters the file only when its time is known, so an entry exists exactly
    // where a time is expected.
    ASSERT_EQ(entry.has_value(), c.expected.has_value()) << c.seconds << "s " << c.nanoseconds;
    if (entry) {
      // The entry holds the identity the walk reads, so a later hash_for against the walk's state
      // can match.
      EXPECT_EQ(entry->identity, state->identity());
      EXPECT_EQ(entry->sha256, kHashA);
    }
  }
}

// A remembered hash stands only for the same file in the same state: each part of the
// identity alone tells another file or another content, and a time that was not settled when
// the file was read (an edit in the same tick would have kept it) stands for nothing. The
// answer is the same for the entry as a new process loads it.
TEST(FileHashCache, HashStandsOnlyForTheSameFileInTheSameState) {
  // The moment the file was looked at when remembered; every time below is measured back from it.
  constexpr std::int64_t kLookedAtMs = 1'700'000'000'000;
  const auto set_mtime = [](LocalState& state, std::int64_t ns) {
    state.mtime_ns = ns;
    // modified_ms follows mtime_ns by whole-millisecond truncation, as a read state would carry
    // it.
    state.modified_ms = static_cast<std::uint64_t>(ns / 1'000'000);
  };
  // ms_before(60'000) is one minute before the look, in nanoseconds.
  const auto ms_before = [&](std::int64_t ms) { return (kLookedAtMs - ms) * 1'000'000; };
  LocalState hashed;
  hashed.exists = true;
  hashed.is_regular = true;
  hashed.size = 64;
  hashed.device = 2049;
  hashed.inode = 1234;
  // Odd sub-millisecond nanoseconds make a change of one nanosecond visible to the identity.
  set_mtime(hashed, ms_before(3'600'000) + 123'456);
  hashed.ctime_ns = ms_before(60'000) + 654'321;

  struct Row {
    const char* what;
    std::function<void(LocalState&)> when_read;  // the state as it was hashed
    std::function<void(FileIdentity&)> now;      // what is there at the lookup
    bool stands;
  };
  const Row rows[] = {
      {"the same file, unchanged", nullptr, nullptr, true},
      {"another device", nullptr, [](FileIdentity& id) { id.device += 1; }, false},
      {"another inode", nullptr, [](FileIdentity& id) { id.inode += 1; }, false},
      {"another size", nullptr, [](FileIdentity& id) { id.size -= 1; }, false},
      {"modification time a nanosecond on", nullptr, [](FileIdentity& id) { id.mtime_ns += 1; },
       false},
      {"status-change time a nanosecond on", nullptr, [](FileIdentity& id) { id.ctime_ns += 1; },
       false},
      {"status-change time too recent when read",
       [&](LocalState& s) { s.ctime_ns = ms_before(kSettledTimeMs - 1); }, nullptr, false},
      {"modification time too recent when read",
       [&](LocalState& s) { set_mtime(s, ms_before(kSettledTimeMs - 1)); }, nullptr, false},
      {"both times just settled when read",
       [&](LocalState& s) {
         // A time exactly kSettledTimeMs before the look counts as settled; one millisecond later,
         // as in the rows above, does not.
         set_mtime(s, ms_before(kSettledTimeMs));
         s.ctime_ns = ms_before(kSettledTimeMs);
       },
       nullptr, true},
  };
  for (const Row& row : rows) {
    LocalState read = hashed;
    if (row.when_read) row.when_read(read);
    FileIdentity now = read.identity();
    if (row.now) row.now(now);

    FileHashCache cache;
    cache.remember("id", read, kHashA, kLookedAtMs);
    // lookup answers whatever the identity, so only hash_for tells whether the hash still stands.
    ASSERT_TRUE(cache.lookup("id").has_value()) << row.what << ": the file is known either way";
    EXPECT_EQ(cache.hash_for("id", now), row.stands ? std::optional<std::string>(kHashA)
                                                    : std::nullopt)
        << row.what;

    FileHashCache loaded;
    std::vector<std::pair<std::string, FileHashEntry>> stored;
    // Dereferencing is sound here because "id" was remembered and never forgotten, so its change
    // has a value.
    for (auto& [id, entry] : cache.take_changes()) stored.emplace_back(id, *entry);
    loaded.load(std::move(stored));
    // A stored entry must judge the file as the live one did, including the settled-time rule.
    EXPECT_EQ(loaded.hash_for("id", now).has_value(), row.stands) << row.what << ", loaded";
  }
}

TEST(FileHashCache, OnlyRegularFilesThatExistAreEntered) {
  ScratchTree tree;
  tree.write_file("real.txt", "x");
  tree.make_folder("folder");
  fs::create_symlink(tree.path("real.txt"), tree.path("link"));
  // A symlink is not followed even though its target is a regular file.
  for (const char* rel : {"missing", "folder", "link"}) {
    FileHashCache cache;
    cache.remember("id", tree.path(rel), kHashA);
    EXPECT_FALSE(cache.lookup("id").has_value()) << rel;
    EXPECT_EQ(cache.TEST_entry_count(), 0u) << rel;
  }
}

TEST(FileHashCache, LaterEntryReplacesEarlierAndForgetRemovesIt) {
  ScratchTree tree;
  tree.write_file("a", "1");
  tree.write_file("b", "2");
  set_modified(tree.path("a"), 1'000, 0);
  set_modified(tree.path("b"), 2'000, 0);
  FileHashCache cache;
  cache.remember("id", tree.path("a"), kHashA);
  // The same path under another id makes a second entry; "id" is then replaced, not added, so the
  // count is 2.
  cache.remember("other", tree.path("a"), kHashA);
  cache.remember("id", tree.path("b"), kHashB);

  const std::optional<FileHashEntry> entry = cache.lookup("id");
  ASSERT_TRUE(entry.has_value());
  // 2'000 s set on "b" is 2'000'000'000'000 ns.
  EXPECT_EQ(entry->identity.mtime_ns, 2'000'000'000'000);
  EXPECT_EQ(entry->sha256, kHashB);
  EXPECT_EQ(cache.TEST_entry_count(), 2u);

  cache.forget("id");
  EXPECT_FALSE(cache.lookup("id").has_value());
  EXPECT_TRUE(cache.lookup("other").has_value());
}

TEST(FileHashCache, PoisonedCacheGivesNothingTakesNothingAndKeepsWhatItHas) {
  ScratchTree tree;
  tree.write_file("a", "1");
  set_modified(tree.path("a"), 1'000, 0);
  FileHashCache cache;
  cache.remember("id", tree.path("a"), kHashA);
  // After poisoning, lookups give nothing and remember and forget are ignored: "id" stays and
  // "new" never enters.
  cache.TEST_poison();

  EXPECT_FALSE(cache.lookup("id").has_value());
  cache.remember("new", tree.path("a"), kHashB);
  cache.forget("id");
  EXPECT_EQ(cache.TEST_entry_count(), 1u);  // "id" stays, "new" never came
}

// A run stores what changed since the last one, and takes stored entries in once per process
// without letting them override what it learnt itself.
TEST(FileHashCache, ChangesAreTakenOnceAndLoadedEntriesNeverWin) {
  ScratchTree tree;
  tree.write_file("f.txt", "x");
  FileHashCache cache;
  cache.remember("kept", tree.path("f.txt"), kHashA);
  cache.remember("gone", tree.path("f.txt"), kHashA);
  // A forgotten id remains a change, with an empty value, so a stored row can be removed.
  cache.forget("gone");
  auto changes = cache.take_changes();
  std::sort(changes.begin(), changes.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first, "gone");
  EXPECT_FALSE(changes[0].second.has_value());
  EXPECT_EQ(changes[1].first, "kept");
  ASSERT_TRUE(changes[1].second.has_value());
  EXPECT_EQ(changes[1].second->sha256, kHashA);
  EXPECT_TRUE(cache.take_changes().empty());
  // Remembering an identical entry records no change.
  cache.remember("kept", tree.path("f.txt"), kHashA);
  EXPECT_TRUE(cache.take_changes().empty()) << "the same entry again is no change";

  // The first call claims the load, so the second answers false.
  ASSERT_TRUE(cache.needs_load());
  EXPECT_FALSE(cache.needs_load());
  // The loaded "kept" yields to the entry the run learnt, while "stored" is new and taken in;
  // loaded entries are never changes.
  cache.load({{"kept", stored_entry(5, kHashB)}, {"stored", stored_entry(5, kHashB)}});
  EXPECT_EQ(cache.lookup("kept")->sha256, kHashA);
  EXPECT_EQ(cache.lookup("stored")->sha256, kHashB);
  EXPECT_TRUE(cache.take_changes().empty());
  cache.clear();
  EXPECT_TRUE(cache.needs_load()) << "a cleared cache loads again";
}

// Hashes of 64 lowercase hex digits are kept as bytes, anything else as text: each comes back
// exactly as given, through lookups, stored changes, loading and compaction.
TEST(FileHashCache, EveryHashTextComesBackAsGiven) {
  // Only the first and the all-zero text are 64 lowercase hex digits; the rest (upper case, 63 or
  // 65 digits, a non-hex digit, short or empty) must be kept as text.
  const std::string texts[] = {
      kHashA,
      "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",  // upper case
      std::string(kHashA).substr(0, 63),
      std::string(kHashA) + "0",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85g",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "hash",
      "",
  };
  ScratchTree tree;
  tree.write_file("f.txt", "x");
  set_modified(tree.path("f.txt"), 1'000, 0);
  FileHashCache cache;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    cache.remember("id-" + std::to_string(i), tree.path("f.txt"), texts[i]);
  }
  cache.load({{"stored", stored_entry(7, texts[1])}, {"stored-hex", stored_entry(8, kHashB)}});
  const auto changes = cache.take_changes();
  // Just the remembered ids are changes; the two loaded after them are not.
  EXPECT_EQ(changes.size(), std::size(texts));
  for (const auto& [id, entry] : changes) {
    ASSERT_TRUE(entry.has_value()) << id;
    // The index is read back from the id's digits after "id-".
    EXPECT_EQ(entry->sha256, texts[std::stoul(id.substr(3))]) << id;
  }
  for (int round = 0; round < 2; ++round) {  // before and after compaction
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      const auto entry = cache.lookup("id-" + std::to_string(i));
      ASSERT_TRUE(entry.has_value()) << i << " round " << round;
      EXPECT_EQ(entry->sha256, texts[i]) << i << " round " << round;
      EXPECT_EQ(entry->identity.mtime_ns, 1'000'000'000'000);
    }
    EXPECT_EQ(cache.lookup("stored")->sha256, texts[1]);
    EXPECT_EQ(cache.lookup("stored-hex")->sha256, kHashB);
    // A loaded entry keeps the time it was stored with, not the file's.
    EXPECT_EQ(cache.lookup("stored-hex")->identity.mtime_ns, 8);
    cache.compact();
  }

  // The same hash under another case is another text, so a change to remember.
  cache.remember("id-0", tree.path("f.txt"), texts[1]);
  // Both the case change of "id-0" and this forget must still be reported after compaction.
  cache.forget("id-6");
  cache.compact();
  auto later = cache.take_changes();
  std::sort(later.begin(), later.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].first, "id-0");
  ASSERT_TRUE(later[0].second.has_value());
  EXPECT_EQ(later[0].second->sha256, texts[1]);
  EXPECT_EQ(later[1].first, "id-6");
  EXPECT_FALSE(later[1].second.has_value());
  // Eight remembered ids, one forgotten, plus two loaded entries: nine, one more than there are
  // texts.
  EXPECT_EQ(cache.TEST_entry_count(), std::size(texts) + 1);
}

}  // namespace
}  // namespace vesperon
