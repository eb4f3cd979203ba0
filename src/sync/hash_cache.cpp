/*
 * Keeps, for each cloud item id, the content hash last computed for a local file, with that file's
 * identity and whether it had settled, so that hash_for can hand the hash back while the file is
 * unchanged. A hash of lowercase hex of the right length is held as raw bytes; any other text is
 * held as given, in a second map. Every public method takes the mutex. An allocation failure
 * poisons the cache, which then answers and records nothing until clear(). Ids changed since the
 * last take_changes are gathered for saving, and compact moves the live entries into the other
 * storage slot.
 */
#include "sync/hash_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "platform/page_memory.h"
#include "sync/safe_fs.h"

namespace vesperon {

namespace {

#ifdef VESPERON_TEST_SEAMS
// An offset added to the wall clock by the test seam, so tests can make file times look older.
std::atomic<std::int64_t> CLOCK_AHEAD_MS{0};
#endif

// A status-change time in milliseconds since 1970, 0 when before it.
std::int64_t changed_ms(const LocalState& state) {
  // A zero or negative time becomes 0, which settled_before never counts as settled.
  return state.ctime_ns > 0 ? state.ctime_ns / 1'000'000 : 0;
}

}  // namespace

std::int64_t wall_clock_ms() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
#ifdef VESPERON_TEST_SEAMS
  // Both loads see only an atomic value, so the seam may be set from another thread.
  return now + CLOCK_AHEAD_MS.load();
#else
  return now;
#endif
}

#ifdef VESPERON_TEST_SEAMS
void TEST_set_clock_ahead(std::int64_t ms) { CLOCK_AHEAD_MS.store(ms); }
#endif

bool settled_before(std::int64_t time_ms, std::int64_t at_ms) {
  // Example: with at_ms 10,000 and a settle time K, a time counts only if it is above 0 and at
  // most 10,000 − K.
  return time_ms > 0 && time_ms <= at_ms - kSettledTimeMs;
}

bool settled_before(const LocalState& state, std::int64_t at_ms) {
  // Both the modification time and the status-change time must be old enough. A touch or a change
  // of metadata alone keeps the file unsettled.
  return settled_before(static_cast<std::int64_t>(state.modified_ms), at_ms) &&
         settled_before(changed_ms(state), at_ms);
}

FileHashCache FILE_HASH_CACHE;

std::optional<std::uint64_t> file_modified_ms(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a symlink, like any other file that is not regular, has no
  // modification time here.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::uint64_t ms = modified_ms_of(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  if (ms == 0) return std::nullopt;
  return ms;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// All entries and texts of this slot draw their memory from the blocks, which draw from
// PAGE_MEMORY.
FileHashCache::Storage::Storage() : blocks(&PAGE_MEMORY) {}

void FileHashCache::Storage::empty() {
  {
    // Swapping in empty containers, inside a scope, destroys the old ones before release().
    // Otherwise they would free into blocks already handed back.
    Entries none(&blocks);
    entries.swap(none);
    Texts no_texts(&blocks);
    texts.swap(no_texts);
  }
  blocks.release();
}

FileHashCache::Stored FileHashCache::stored_of(const FileIdentity& identity,
                                               std::string_view sha256, bool settled) {
  Stored stored;
  stored.identity = identity;
  stored.settled = settled;
  // Any byte that is not lowercase hex (uppercase included) ends the loop. The hash then falls
  // back to being held as text.
  bool digest = sha256.size() == 2 * stored.digest.size();
  for (std::size_t i = 0; digest && i < stored.digest.size(); ++i) {
    const int high = hex_value(sha256[2 * i]);
    const int low = hex_value(sha256[2 * i + 1]);
    digest = high >= 0 && low >= 0;
    stored.digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  if (!digest) {
    stored.digest = {};
    stored.as_text = true;
  }
  return stored;
}

std::string_view FileHashCache::text_of(std::string_view remote_id) const {
  const auto found = storage().texts.find(remote_id);
  return found == storage().texts.end() ? std::string_view() : std::string_view(found->second);
}

// Bytes come back as lowercase hex, so a hash that was stored as bytes returns exactly as it was
// given.
FileHashEntry FileHashCache::entry_of(std::string_view remote_id, const Stored& stored) const {
  FileHashEntry entry{stored.identity, {}, stored.settled};
  if (stored.as_text) {
    entry.sha256 = text_of(remote_id);
    return entry;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  entry.sha256.resize(2 * stored.digest.size());
  for (std::size_t i = 0; i < stored.digest.size(); ++i) {
    entry.sha256[2 * i] = kDigits[stored.digest[i] >> 4];
    entry.sha256[2 * i + 1] = kDigits[stored.digest[i] & 0xf];
  }
  return entry;
}

bool FileHashCache::put(std::string_view remote_id, const Stored& stored,
                        std::string_view sha256) {
  // Returns whether anything stored changed, so callers add only real changes to changed_.
  Storage& held = storage();
  if (const auto found = held.entries.find(remote_id); found != held.entries.end()) {
    const Stored& was = found->second;
    // A birth time learnt since is a change too: it goes into the stored row.
    if (was.identity == stored.identity && was.identity.birth.ns == stored.identity.birth.ns &&
        was.settled == stored.settled &&
        was.as_text == stored.as_text &&
        (stored.as_text ? text_of(remote_id) == sha256 : was.digest == stored.digest)) {
      return false;
    }
    found->second = stored;
  } else {
    held.entries.emplace(remote_id, stored);
  }
  if (stored.as_text) {
    held.texts.insert_or_assign(std::pmr::string(remote_id, &held.blocks),
                                std::pmr::string(sha256, &held.blocks));
  } else if (auto text = held.texts.find(remote_id); text != held.texts.end()) {
    held.texts.erase(text);
  }
  return true;
}

void FileHashCache::remember(std::string_view remote_id, const LocalState& state,
                             std::string_view sha256, std::int64_t looked_at_ms) {
  // Only an existing regular file with a known modification time is cached.
  if (!state.exists || !state.is_regular || state.modified_ms == 0) return;
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    // Settled is judged against the moment the file was looked at, not against now.
    if (put(remote_id, stored_of(state.identity(), sha256, settled_before(state, looked_at_ms)),
            sha256)) {
      changed_.emplace(remote_id);
    }
  } catch (...) {
    poisoned_ = true;
  }
}

void FileHashCache::remember(std::string_view remote_id, const std::filesystem::path& path,
                             std::string_view sha256) {
  // The time is read before the file's state, so it is never later than the state it judges. This
  // can only make settling stricter.
  const std::int64_t looked_at = wall_clock_ms();
  const auto state = local_state_at(path);
  if (!state) return;
  remember(remote_id, *state, sha256, looked_at);
}

std::optional<FileHashEntry> FileHashCache::lookup(std::string_view remote_id) const {
  const std::lock_guard lock(mutex_);
  // Returns the entry whether or not it settled. hash_for is the call that checks both settling
  // and identity.
  if (poisoned_) return std::nullopt;
  try {
    const auto found = entries().find(remote_id);
    if (found == entries().end()) return std::nullopt;
    return entry_of(remote_id, found->second);
  } catch (...) {
    poisoned_ = true;
    return std::nullopt;
  }
}

std::optional<std::string> FileHashCache::hash_for(std::string_view remote_id,
                                                   const FileIdentity& now) const {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  try {
    const auto found = entries().find(remote_id);
    // A hash is reused only for a settled entry whose identity still equals the file's identity
    // now.
    if (found == entries().end() || !found->second.settled || found->second.identity != now) {
      return std::nullopt;
    }
    return entry_of(remote_id, found->second).sha256;
  } catch (...) {
    poisoned_ = true;
    return std::nullopt;
  }
}

void FileHashCache::forget(std::string_view remote_id) {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  const auto found = entries().find(remote_id);
  if (found == entries().end()) return;
  // The text is erased while `found` still points at the entry, and then the entry itself.
  if (found->second.as_text) {
    if (auto text = storage().texts.find(remote_id); text != storage().texts.end()) {
      storage().texts.erase(text);
    }
  }
  entries().erase(found);
  try {
    // The id goes into changed_ with no entry left, so take_changes reports it as none, a removal.
    changed_.emplace(remote_id);
  } catch (...) {
    poisoned_ = true;
  }
}

void FileHashCache::clear() {
  const std::lock_guard lock(mutex_);
  // Clearing also lifts the poison and lets needs_load answer true once more.
  poisoned_ = false;
  loaded_ = false;
  slots_[current_].empty();
  changed_.clear();
}

bool FileHashCache::needs_load() {
  const std::lock_guard lock(mutex_);
  if (poisoned_ || loaded_) return false;
  // The first caller gets true and must do the load. Later calls get false even before load runs.
  loaded_ = true;
  return true;
}

void FileHashCache::load(std::vector<std::pair<std::string, FileHashEntry>> entries) {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    Entries& held = this->entries();
    held.reserve(held.size() + entries.size());
    for (const auto& [id, entry] : entries) {
      // An entry already held is kept over the loaded one. Loaded entries are not put in changed_,
      // so they are not written back.
      if (held.find(std::string_view(id)) != held.end()) continue;
      put(id, stored_of(entry.identity, entry.sha256, entry.settled), entry.sha256);
    }
  } catch (...) {
    poisoned_ = true;
  }
}

std::vector<std::pair<std::string, std::optional<FileHashEntry>>> FileHashCache::take_changes() {
  const std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::optional<FileHashEntry>>> out;
  if (poisoned_) return out;
  try {
    out.reserve(changed_.size());
    for (const auto& id : changed_) {
      const auto found = entries().find(std::string_view(id));
      // An id whose entry is gone comes out paired with none.
      out.emplace_back(id, found == entries().end()
                               ? std::nullopt
                               : std::optional<FileHashEntry>(entry_of(id, found->second)));
    }
    // A new set rather than clear(), which keeps the buckets of a run that changed many files
    // for the life of the process.
    changed_ = decltype(changed_)();
  } catch (...) {
    poisoned_ = true;
    out.clear();
  }
  return out;
}

void FileHashCache::compact() {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  // The live entries are copied into the other slot's fresh blocks. The blocks held then shrink to
  // what those entries need.
  Storage& fresh = slots_[1 - current_];
  try {
    fresh.entries.reserve(entries().size());
    for (const auto& [id, stored] : entries()) fresh.entries.emplace(id, stored);
    for (const auto& [id, text] : storage().texts) fresh.texts.emplace(id, text);
  } catch (...) {
    // On failure the partial copy is dropped and the current slot stays in use, unpoisoned.
    fresh.empty();
    return;
  }
  slots_[current_].empty();
  current_ = 1 - current_;
}

#ifdef VESPERON_TEST_SEAMS
void FileHashCache::TEST_poison() {
  const std::lock_guard lock(mutex_);
  poisoned_ = true;
}

std::size_t FileHashCache::TEST_entry_count() const {
  const std::lock_guard lock(mutex_);
  return entries().size();
}
#endif

// The free functions below forward to the one process-wide cache.
void remember_file_hash(std::string_view remote_id, const std::filesystem::path& path,
                        std::string_view sha256) {
  FILE_HASH_CACHE.remember(remote_id, path, sha256);
}

void remember_file_hash(std::string_view remote_id, const LocalState& state,
                        std::string_view sha256, std::int64_t looked_at_ms) {
  FILE_HASH_CACHE.remember(remote_id, state, sha256, looked_at_ms);
}

std::optional<FileHashEntry> lookup_file_hash(std::string_view remote_id) {
  return FILE_HASH_CACHE.lookup(remote_id);
}

std::optional<std::string> known_file_hash(std::string_view remote_id, const FileIdentity& now) {
  return FILE_HASH_CACHE.hash_for(remote_id, now);
}

void forget_file_hash(std::string_view remote_id) { FILE_HASH_CACHE.forget(remote_id); }

}  // namespace vesperon
