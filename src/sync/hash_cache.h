// File hash cache: for the local file of a remote id, the content hash last agreed and the
// file's identity at that moment (file_identity.h: device and inode, size, modification and
// status-change times to the nanosecond). While the file has that identity, reconciliation
// takes the remembered hash instead of reading the file again; any other identity (another
// file under the name, a write, a rename, an old time put back) means reading it.
//
// An entry is settled when both file times lay kSettledTimeMs or more before the moment its
// identity was read: file times advance in coarse ticks, so a write made in the same tick as
// the one read would keep both times. Only a settled entry's hash stands for the content; an
// unsettled one still says which file the id had (device and inode), for finding it after a
// rename here, and the next look at the file reads it again.
//
// The cache lives in memory and is kept in "sync.db" too (a table of its own), so a new process
// does not read every file again: a run loads the stored entries once per process (entries
// already in memory win) and stores what changed since at its end. A file whose modification
// time is unknown (before 1970 or exactly 0, as modified_ms_of gives it) is never entered.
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
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/file_identity.h"
#include "sync/safe_fs.h"

namespace vesperon {

struct FileHashEntry {
  FileIdentity identity;
  std::string sha256;
  // Both file times of the identity lay kSettledTimeMs or more before it was read.
  bool settled = false;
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
// Whether both file times of `state` lie kSettledTimeMs or more before `at_ms`.
bool settled_before(const LocalState& state, std::int64_t at_ms);

#ifdef VESPERON_TEST_SEAMS
// Test seam: wall_clock_ms runs `ms` ahead of the system clock, as if that long had passed
// since every file was last changed; 0 puts it back.
void TEST_set_clock_ahead(std::int64_t ms);
#endif

// The modification time of the regular file at `path` (not followed when it is a link) in
// milliseconds, or none when it cannot be read, is not a regular file, or counts as unknown.
std::optional<std::uint64_t> file_modified_ms(const std::filesystem::path& path);

class FileHashCache {
 public:
  // Stores remote id -> (identity of `state`, hash), replacing an older entry. `looked_at_ms`
  // is the moment `state` was read, before the content was: the entry is settled when both
  // file times lie kSettledTimeMs or more before it. Does nothing for anything but a regular
  // file, when the modification time is unknown or when the cache is poisoned.
  void remember(std::string_view remote_id, const LocalState& state, std::string_view sha256,
                std::int64_t looked_at_ms);
  // The same with the state the file at `path` has now (not followed when it is a link).
  void remember(std::string_view remote_id, const std::filesystem::path& path,
                std::string_view sha256);
  std::optional<FileHashEntry> lookup(std::string_view remote_id) const;
  // The remembered hash while it stands for the file: the entry is settled and `now` is its
  // identity, field for field.
  std::optional<std::string> hash_for(std::string_view remote_id, const FileIdentity& now) const;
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
  // text as given in `texts`, so a lookup gives back exactly the text remembered.
  struct Stored {
    FileIdentity identity;
    std::array<unsigned char, 32> digest{};
    bool settled = false;
    bool as_text = false;
  };
  using Entries = std::pmr::unordered_map<std::pmr::string, Stored, TextHash, std::equal_to<>>;
  using Texts =
      std::pmr::unordered_map<std::pmr::string, std::pmr::string, TextHash, std::equal_to<>>;
  struct Storage {
    std::pmr::unsynchronized_pool_resource blocks;
    Entries entries{&blocks};
    Texts texts{&blocks};
    Storage();
    void empty();
  };

  static Stored stored_of(const FileIdentity& identity, std::string_view sha256, bool settled);
  FileHashEntry entry_of(std::string_view remote_id, const Stored& stored) const;
  std::string_view text_of(std::string_view remote_id) const;
  // Puts (id, stored, text) in place; true when that changed what the id had.
  bool put(std::string_view remote_id, const Stored& stored, std::string_view sha256);
  Storage& storage() { return slots_[current_]; }
  const Storage& storage() const { return slots_[current_]; }
  Entries& entries() { return storage().entries; }
  const Entries& entries() const { return storage().entries; }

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

// FILE_HASH_CACHE.remember / lookup / hash_for / forget.
void remember_file_hash(std::string_view remote_id, const std::filesystem::path& path,
                        std::string_view sha256);
void remember_file_hash(std::string_view remote_id, const LocalState& state,
                        std::string_view sha256, std::int64_t looked_at_ms);
std::optional<FileHashEntry> lookup_file_hash(std::string_view remote_id);
std::optional<std::string> known_file_hash(std::string_view remote_id, const FileIdentity& now);
void forget_file_hash(std::string_view remote_id);

}  // namespace vesperon
