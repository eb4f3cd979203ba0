#include "sync/hash_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "platform/page_memory.h"
#include "sync/safe_fs.h"

namespace vesperon {

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool settled_before(std::int64_t time_ms, std::int64_t at_ms) {
  return time_ms > 0 && time_ms <= at_ms - kSettledTimeMs;
}

FileHashCache FILE_HASH_CACHE;

std::optional<std::uint64_t> file_modified_ms(const std::filesystem::path& path) {
  struct stat info {};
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

FileHashCache::Storage::Storage() : blocks(&PAGE_MEMORY) {}

void FileHashCache::Storage::empty() {
  {
    Entries none(&blocks);
    entries.swap(none);
  }
  blocks.release();
}

FileHashCache::Stored FileHashCache::stored_of(std::uint64_t modified_ms,
                                               std::string_view sha256) {
  Stored stored;
  stored.modified_ms = modified_ms;
  bool digest = sha256.size() == 2 * stored.digest.size();
  for (std::size_t i = 0; digest && i < stored.digest.size(); ++i) {
    const int high = hex_value(sha256[2 * i]);
    const int low = hex_value(sha256[2 * i + 1]);
    digest = high >= 0 && low >= 0;
    stored.digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  if (!digest) {
    stored.digest = {};
    stored.text = std::make_shared<const std::string>(sha256);
  }
  return stored;
}

FileHashEntry FileHashCache::entry_of(const Stored& stored) {
  FileHashEntry entry{stored.modified_ms, {}};
  if (stored.text) {
    entry.sha256 = *stored.text;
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

bool FileHashCache::same(const Stored& a, const Stored& b) {
  if (a.modified_ms != b.modified_ms || !a.text != !b.text) return false;
  return a.text ? *a.text == *b.text : a.digest == b.digest;
}

void FileHashCache::remember(std::string_view remote_id, const std::filesystem::path& path,
                             std::string_view sha256) {
  const std::optional<std::uint64_t> modified = file_modified_ms(path);
  if (!modified) return;
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    Stored stored = stored_of(*modified, sha256);
    const auto found = entries().find(remote_id);
    if (found != entries().end()) {
      if (same(found->second, stored)) return;
      found->second = std::move(stored);
    } else {
      entries().emplace(remote_id, std::move(stored));
    }
    changed_.emplace(remote_id);
  } catch (...) {
    poisoned_ = true;
  }
}

std::optional<FileHashEntry> FileHashCache::lookup(std::string_view remote_id) const {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  try {
    const auto found = entries().find(remote_id);
    if (found == entries().end()) return std::nullopt;
    return entry_of(found->second);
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
  entries().erase(found);
  try {
    changed_.emplace(remote_id);
  } catch (...) {
    poisoned_ = true;
  }
}

void FileHashCache::clear() {
  const std::lock_guard lock(mutex_);
  poisoned_ = false;
  loaded_ = false;
  slots_[current_].empty();
  changed_.clear();
}

bool FileHashCache::needs_load() {
  const std::lock_guard lock(mutex_);
  if (poisoned_ || loaded_) return false;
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
      if (entry.modified_ms == 0 || held.find(std::string_view(id)) != held.end()) continue;
      held.emplace(std::string_view(id), stored_of(entry.modified_ms, entry.sha256));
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
      out.emplace_back(id, found == entries().end()
                               ? std::nullopt
                               : std::optional<FileHashEntry>(entry_of(found->second)));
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
  Storage& fresh = slots_[1 - current_];
  try {
    fresh.entries.reserve(entries().size());
    for (const auto& [id, stored] : entries()) fresh.entries.emplace(id, stored);
  } catch (...) {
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

void remember_file_hash(std::string_view remote_id, const std::filesystem::path& path,
                        std::string_view sha256) {
  FILE_HASH_CACHE.remember(remote_id, path, sha256);
}

std::optional<FileHashEntry> lookup_file_hash(std::string_view remote_id) {
  return FILE_HASH_CACHE.lookup(remote_id);
}

void forget_file_hash(std::string_view remote_id) { FILE_HASH_CACHE.forget(remote_id); }

}  // namespace vesperon
