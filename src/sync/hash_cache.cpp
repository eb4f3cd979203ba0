#include "sync/hash_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>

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

void FileHashCache::remember(std::string_view remote_id, const std::filesystem::path& path,
                             std::string_view sha256) {
  const std::optional<std::uint64_t> modified = file_modified_ms(path);
  if (!modified) return;
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    FileHashEntry entry{*modified, std::string(sha256)};
    const auto found = entries_.find(remote_id);
    if (found != entries_.end()) {
      if (found->second.modified_ms == entry.modified_ms && found->second.sha256 == entry.sha256) {
        return;
      }
      found->second = std::move(entry);
    } else {
      entries_.emplace(std::string(remote_id), std::move(entry));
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
    const auto found = entries_.find(remote_id);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  } catch (...) {
    poisoned_ = true;
    return std::nullopt;
  }
}

void FileHashCache::forget(std::string_view remote_id) {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return;
  const auto found = entries_.find(remote_id);
  if (found == entries_.end()) return;
  entries_.erase(found);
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
  entries_.clear();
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
    entries_.reserve(entries_.size() + entries.size());
    for (auto& [id, entry] : entries) {
      if (entry.modified_ms != 0) entries_.try_emplace(std::move(id), std::move(entry));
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
      const auto found = entries_.find(id);
      out.emplace_back(id, found == entries_.end() ? std::nullopt
                                                   : std::optional<FileHashEntry>(found->second));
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

#ifdef VESPERON_TEST_SEAMS
void FileHashCache::TEST_poison() {
  const std::lock_guard lock(mutex_);
  poisoned_ = true;
}

std::size_t FileHashCache::TEST_entry_count() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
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
