// File hash cache: for the local file of a remote id, the content hash last agreed and the
// file's modification time at that moment. While the time is unchanged, reconciliation takes
// the remembered hash instead of reading the file again.
//
// The cache lives in memory and is kept in "sync.db" too (a table of its own), so a new process
// does not read every file again: a run loads the stored entries once per process (entries
// already in memory win) and stores what changed since at its end. Its key time is the
// file's last-write time in whole milliseconds since 1970 (seconds times 1000 plus the whole
// milliseconds of the fraction); a time before 1970 or of exactly 0 counts as unknown, and a
// file with an unknown time is never entered.
//
// Thread-safety: every call takes the cache's own mutex for one lookup, insertion or removal
// only, never across file access. A failure while the lock is held (out of memory) poisons the
// cache for the rest of the process: lookups then give nothing, remembering does nothing and
// removals leave entries in place, so reconciliation simply goes on without the short cut.
//
// Memory: the entries live in page-mapped blocks of their own (platform/page_memory.h), a hash
// of 64 lowercase hex digits as its 32 bytes, so the cache the process keeps between runs does
// not pin the heap pages a run frees. compact() moves them into fresh blocks once a run is over.
//
// Errors: none; every call is best effort and never fails.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesperon {

struct FileHashEntry {
  std::uint64_t modified_ms = 0;
  std::string sha256;
};

// File times advance in coarse ticks (a few milliseconds on Linux, seconds on some file
// systems), so an edit saved in the same tick as a given time keeps that time. A file time at
// least kSettledTimeMs before a moment cannot be shared by an edit made after it; only such
// times may stand for a content in the cache.
inline constexpr std::int64_t kSettledTimeMs = 2000;
// The wall clock in milliseconds since 1970.
std::int64_t wall_clock_ms();
// Whether `time_ms`, a known file time (above 0), lies kSettledTimeMs or more before `at_ms`.
bool settled_before(std::int64_t time_ms, std::int64_t at_ms);

// The modification time of the regular file at `path` (not followed when it is a link) in
// milliseconds, or none when it cannot be read, is not a regular file, or counts as unknown.
std::optional<std::uint64_t> file_modified_ms(const std::filesystem::path& path);

class FileHashCache {
 public:
  // Reads the file's time, then stores remote id -> (time, hash), replacing an older entry.
  // Does nothing when the time is unknown or the cache is poisoned.
  void remember(std::string_view remote_id, const std::filesystem::path& path,
                std::string_view sha256);
  std::optional<FileHashEntry> lookup(std::string_view remote_id) const;
  void forget(std::string_view remote_id);
  // Empties the cache and clears its poisoned mark and its loaded mark; the sync engine does
  // when it is made.
  void clear();

  // Stored entries, taken in once per process (until clear): true when this call should load
  // them, false when they were loaded already or the cache is poisoned.
  bool needs_load();
  // Adds stored entries for ids the cache does not hold; they count as unchanged.
  void load(std::vector<std::pair<std::string, FileHashEntry>> entries);
  // What changed since the last call: an entry for each remembered id, none for each
  // forgotten one. Nothing once poisoned.
  std::vector<std::pair<std::string, std::optional<FileHashEntry>>> take_changes();
  // Moves the entries into fresh blocks and unmaps the old ones, so room that forgotten or
  // replaced entries held goes back to the system. Best effort: on failure nothing changes.
  void compact();

#ifdef VESPERON_TEST_SEAMS
  // Test seams: poison the cache as a failure under its lock would, and count its entries.
  void TEST_poison();
  std::size_t TEST_entry_count() const;
#endif

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  // A hash as its 32 bytes when it is 64 lowercase hex digits (what hashing gives), else its
  // text as given, so a lookup gives back exactly the text remembered.
  struct Stored {
    std::uint64_t modified_ms = 0;
    std::array<unsigned char, 32> digest{};
    std::shared_ptr<const std::string> text;  // none for a digest
  };
  using Entries = std::pmr::unordered_map<std::pmr::string, Stored, TextHash, std::equal_to<>>;
  struct Storage {
    std::pmr::unsynchronized_pool_resource blocks;
    Entries entries{&blocks};
    Storage();
    void empty();
  };

  static Stored stored_of(std::uint64_t modified_ms, std::string_view sha256);
  static FileHashEntry entry_of(const Stored& stored);
  static bool same(const Stored& a, const Stored& b);
  Entries& entries() { return slots_[current_].entries; }
  const Entries& entries() const { return slots_[current_].entries; }

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  // compact() fills the other slot and empties this one.
  Storage slots_[2];
  int current_ = 0;
  std::unordered_set<std::string, TextHash, std::equal_to<>> changed_;
  bool loaded_ = false;
};

// The process-wide cache used by the sync engine.
extern FileHashCache FILE_HASH_CACHE;

// FILE_HASH_CACHE.remember / lookup / forget.
void remember_file_hash(std::string_view remote_id, const std::filesystem::path& path,
                        std::string_view sha256);
std::optional<FileHashEntry> lookup_file_hash(std::string_view remote_id);
void forget_file_hash(std::string_view remote_id);

}  // namespace vesperon
