// Uploads: whole files up to the part size, resumable parts above it.
//
// The source is opened once with O_NOFOLLOW and must be a regular file, so a link is never read
// and a FIFO never blocks the worker. The HTTP layer streams a whole file by path; it is given
// "/proc/self/fd/N", which reopens the very file we checked, not whatever the name points to by
// then.
//
// Part uploads are keyed by the place, name and length of the file plus its modification and
// change times ("<remote id>|<parent id>|<name>|<total>|<mtime ns>|<ctime ns>"), so any edit of
// the file starts a new upload under a new id instead of resuming the parts of an older content.
// The times are checked again around every part read, so a part is never sent from a file that
// changed after the upload began.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "cloud/api.h"
#include "platform/os_error.h"
#include "sync/conflict_names.h"
#include "sync/content_hash.h"
#include "sync/state_db.h"
#include "sync/transfers.h"

namespace vesperon {

#ifdef VESPERON_TEST_SEAMS
namespace {
std::mutex PART_SIZE_MUTEX;
std::optional<std::uint64_t> PART_SIZE_SET;
}  // namespace

std::uint64_t part_size() {
  std::lock_guard lock(PART_SIZE_MUTEX);
  if (PART_SIZE_SET) return *PART_SIZE_SET;
  if (const char* text = std::getenv("VESPERON_TEST_PART_SIZE")) {
    const unsigned long long given = std::strtoull(text, nullptr, 10);
    if (given > 0) return given;
  }
  return kPartSize;
}

void TEST_set_part_size(std::optional<std::uint64_t> size) {
  std::lock_guard lock(PART_SIZE_MUTEX);
  PART_SIZE_SET = size;
}
#endif

namespace {

constexpr std::size_t kUploadIdLength = 32;
// A service that keeps answering an offset behind the one we sent could hold an upload in a
// loop; after this many steps back in one call the upload stops and resumes in a later run.
constexpr int kMaxStepsBack = 4;
// A session the service forgot is begun anew at most this often per call.
constexpr int kMaxRestarts = 1;

class SourceFile {
 public:
  SourceFile() = default;
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), st_(other.st_) {}
  SourceFile& operator=(SourceFile&&) = delete;
  SourceFile(const SourceFile&) = delete;
  ~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  const struct stat& stat() const { return st_; }
  struct stat& stat() { return st_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }
  // The path that reopens this very file; the name it was opened by where /proc is missing.
  std::filesystem::path stream_path(const std::filesystem::path& opened_as) const {
    std::filesystem::path path = std::filesystem::path("/proc/self/fd") / std::to_string(fd_);
    if (::access(path.c_str(), R_OK) != 0) return opened_as;
    return path;
  }

 private:
  int fd_ = -1;
  struct stat st_ {};
};

// Opens a regular file without following a link at its last component. With `expected`, the
// file must still be in that state: the content the caller hashed and noted is the one sent.
Result<SourceFile> open_source(const std::filesystem::path& path,
                               const FileIdentity* expected = nullptr) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  SourceFile file(fd);
  if (::fstat(fd, &file.stat()) != 0) return system_error(errno);
  if (S_ISDIR(file.stat().st_mode)) return system_error(EISDIR);
  if (!S_ISREG(file.stat().st_mode)) return system_error(EOPNOTSUPP);
  if (expected != nullptr && local_state_of(file.stat()).identity() != *expected) {
    return make_error(ErrorKind::target_changed, std::string(kChangedBeforeUpload));
  }
  return file;
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim) &&
         nanoseconds(a.st_ctim) == nanoseconds(b.st_ctim);
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool usable_upload_id(const std::string& id) {
  return id.size() == kUploadIdLength && is_lower_hex(id);
}

// The file name of an existing node's part: the local name, or "file" when the path has none
// or it is not UTF-8 (the rule that names partial files, without their suffix).
std::string upload_file_name(const std::filesystem::path& local_path) {
  std::string name = partial_download_path(local_path).filename().native();
  name.resize(name.size() - kPartialSuffix.size());
  return name;
}

// The stored progress of one upload, and the writes that keep it. Database failures are dropped:
// the upload goes on, it only resumes less far after an interruption. The write after each
// accepted part runs beside the sending of the next part (a commit waits for the disk, which
// would otherwise stall the upload once per part); writes still land one at a time and in
// order, since each waits for the one before it.
class PartProgress {
 public:
  explicit PartProgress(std::string key) : key_(std::move(key)) {}
  ~PartProgress() { settle(); }
  PartProgress(const PartProgress&) = delete;
  PartProgress& operator=(const PartProgress&) = delete;

  // The upload id and offset to go on from: the stored ones when they still make sense, else a
  // fresh id from 0.
  void load(std::uint64_t total) {
    auto db = open_state_db();
    if (!db) {
      id_ = fresh_id();
      offset_ = 0;
      return;
    }
    auto row = find_upload_part(*db, key_);
    // An offset at or past the total never finished at the service: that session is useless.
    if (row && row->has_value() && usable_upload_id((*row)->upload_id) &&
        (*row)->part_offset >= 0 && static_cast<std::uint64_t>((*row)->part_offset) < total) {
      id_ = (*row)->upload_id;
      offset_ = static_cast<std::uint64_t>((*row)->part_offset);
      return;
    }
    id_ = fresh_id();
    offset_ = 0;
    (void)reset_upload_part(*db, key_, id_);
  }

  // Drops the current session: a new id from offset 0, stored at once.
  void restart() {
    settle();
    id_ = fresh_id();
    offset_ = 0;
    if (auto db = open_state_db()) (void)reset_upload_part(*db, key_, id_);
  }

  void store(std::uint64_t offset) {
    settle();
    offset_ = offset;
    auto write = [key = key_, id = id_, offset] {
      if (auto db = open_state_db()) {
        (void)store_upload_part(*db, key, id, static_cast<std::int64_t>(offset));
      }
    };
    try {
      pending_ = std::async(std::launch::async, write);
    } catch (const std::system_error&) {
      write();  // no thread to be had: write it here
    }
  }

  void finished() {
    settle();
    delete_upload_part(key_);
  }

  const std::string& id() const { return id_; }
  std::uint64_t offset() const { return offset_; }

 private:
  void settle() {
    if (pending_.valid()) pending_.get();
  }

  std::string fresh_id() const {
    std::string id = make_upload_id(key_);
    while (id == id_) id = make_upload_id(key_);
    return id;
  }

  std::string key_;
  std::string id_;
  std::uint64_t offset_ = 0;
  std::future<void> pending_;
};

// Reads exactly `length` bytes at `offset`; fewer means the file shrank.
Result<std::size_t> read_at(int fd, std::uint64_t offset, char* buffer, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<RemoteNode> send_parts(HttpClient& client, const std::string& token,
                              const std::optional<std::string>& parent_id,
                              const std::optional<std::string>& remote_id, SourceFile& file,
                              const std::string& name, std::uint64_t total) {
  // A length other than the caller's means the file changed since it was looked at.
  if (file.size() != total || total == 0) return store_failed_error();
  const struct stat began = file.stat();

  std::string key = remote_id.value_or("") + "|" + (remote_id ? "" : parent_id.value_or("")) +
                    "|" + name + "|" + std::to_string(total) + "|" +
                    std::to_string(nanoseconds(began.st_mtim)) + "|" +
                    std::to_string(nanoseconds(began.st_ctim));
  PartProgress progress(std::move(key));
  progress.load(total);

  const std::uint64_t part_bytes = part_size();
  const auto buffer = std::make_unique_for_overwrite<char[]>(part_bytes);
  int steps_back = 0;
  int restarts = 0;
  std::uint64_t offset = progress.offset();
  while (true) {
    const std::size_t length = static_cast<std::size_t>(std::min(total - offset, part_bytes));
    auto got = read_at(file.fd(), offset, buffer.get(), length);
    if (!got) return std::move(got).take_error();
    struct stat now {};
    if (::fstat(file.fd(), &now) != 0) return system_error(errno);
    if (*got != length || !same_version(began, now)) {
      // Edited while it went up: this session can never be completed with one content.
      progress.finished();
      return store_failed_error();
    }

    UploadPartRequest part;
    part.upload_id = progress.id();
    part.offset = offset;
    part.total = total;
    part.name = name;
    part.parent_id = remote_id ? std::nullopt : parent_id;
    part.remote_id = remote_id;
    part.bytes = std::string_view(buffer.get(), length);
    auto reply = send_upload_part(client, token, part);
    if (!reply) return std::move(reply).take_error();  // the row stays: a later run resumes
    if (reply->done) {
      progress.finished();
      if (!reply->node) return store_failed_error();
      return std::move(*reply->node);
    }

    const std::uint64_t sent_to = offset + length;
    if (reply->offset == sent_to && sent_to < total) {
      progress.store(sent_to);
      offset = sent_to;
      continue;
    }
    if (reply->offset == 0 && offset > 0 && restarts < kMaxRestarts) {
      // The service no longer knows this upload id: begin again under a new one.
      ++restarts;
      progress.restart();
      offset = 0;
      continue;
    }
    if (reply->offset < sent_to && steps_back < kMaxStepsBack) {
      // The service kept less than we sent: go on from where it stands.
      ++steps_back;
      progress.store(reply->offset);
      offset = reply->offset;
      continue;
    }
    // All bytes sent without "done", an offset past what we sent, or no progress at all:
    // nothing more can come of this session, so the next attempt begins a new one.
    progress.restart();
    return store_failed_error();
  }
}

// The 409 of a new whole file is answered by one more try under the "this computer" name.
Result<RemoteNode> new_file_outcome(HttpClient& client, const std::string& token,
                                    const std::optional<std::string>& parent_id,
                                    const std::filesystem::path& local_path,
                                    const std::string& name, bool retry_on_conflict,
                                    const FileIdentity* expected, UploadOutcome outcome) {
  if (outcome.http_status == 409 && retry_on_conflict) {
    return upload_new_file(client, token, parent_id, local_path,
                           conflict_copy_name(name, kLocalCopyLabel), false, expected);
  }
  return std::move(outcome.node);
}

}  // namespace

std::string make_upload_id(std::string_view part_key) {
  ContentHasher hasher;
  hasher.update(part_key);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns >= 0) hasher.update(std::to_string(ns));
  auto digest = hasher.finish();
  if (!digest) {
    // The digest cannot fail short of running out of memory; an id from the clock alone still
    // has the right form.
    std::string id = std::to_string(ns < 0 ? -ns : ns);
    id.resize(kUploadIdLength, '0');
    for (char& c : id) {
      if (c < '0' || c > '9') c = '0';
    }
    return id;
  }
  return digest->substr(0, kUploadIdLength);
}

Result<RemoteNode> upload_in_parts(HttpClient& client, const std::string& token,
                                   const std::optional<std::string>& parent_id,
                                   const std::optional<std::string>& remote_id,
                                   const std::filesystem::path& local_path,
                                   const std::string& name, std::uint64_t total) {
  auto file = open_source(local_path);
  if (!file) return std::move(file).take_error();
  return send_parts(client, token, parent_id, remote_id, *file, name, total);
}

Result<HashedSource> hash_upload_source(const std::filesystem::path& local_path) {
  auto file = open_source(local_path);
  if (!file) return std::move(file).take_error();
  auto sha = descriptor_sha256(file->fd(), file->size());
  if (!sha) return std::move(sha).take_error();
  struct stat after {};
  if (::fstat(file->fd(), &after) != 0) return system_error(errno);
  // Written meanwhile: the hash may hold bytes of both versions, so it stands for neither.
  if (!same_version(file->stat(), after)) {
    return make_error(ErrorKind::target_changed, std::string(kChangedBeforeUpload));
  }
  return HashedSource{std::move(*sha), local_state_of(file->stat())};
}

Result<RemoteNode> upload_new_file(HttpClient& client, const std::string& token,
                                   const std::optional<std::string>& parent_id,
                                   const std::filesystem::path& local_path,
                                   const std::string& name, bool retry_on_conflict,
                                   const FileIdentity* expected) {
  auto file = open_source(local_path, expected);
  if (!file) return std::move(file).take_error();
  if (file->size() > part_size()) {
    return send_parts(client, token, parent_id, std::nullopt, *file, name, file->size());
  }
  UploadOutcome outcome =
      send_new_file(client, token, parent_id, file->stream_path(local_path), name, local_path);
  return new_file_outcome(client, token, parent_id, local_path, name, retry_on_conflict,
                          expected, std::move(outcome));
}

Result<RemoteNode> upload_file(HttpClient& client, const std::string& token,
                               const std::string& remote_id,
                               const std::filesystem::path& local_path,
                               const FileIdentity* expected) {
  const std::string name = upload_file_name(local_path);
  auto file = open_source(local_path, expected);
  if (!file) return std::move(file).take_error();
  if (file->size() > part_size()) {
    return send_parts(client, token, std::nullopt, remote_id, *file, name, file->size());
  }
  return std::move(
      send_new_content(client, token, remote_id, file->stream_path(local_path), name,
                       local_path).node);
}

}  // namespace vesperon
