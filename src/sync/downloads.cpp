// Downloads: remote content onto a file below the sync folder, through a partial file.
//
// The partial file is one this call made and nobody else can have made: preferably an unnamed
// file (O_TMPFILE) in the target's own folder, reached through safe_fs, which no other program
// or run can open, which the kernel frees when the process dies, and which gets a name only
// once it is complete and verified (linkat). Where the file system cannot make unnamed files it
// is a hidden ".<name>.<random>.vesprpart" made with O_CREAT | O_EXCL | O_NOFOLLOW, never a
// name that was there before. The descriptor written to is kept to the end, and a name is
// renamed or removed only while it still leads to that same file (device and inode), so a
// download never moves or deletes a file it did not write, whatever its name.
//
// Throughput: the receiving thread collects the body in 1 MiB blocks; one thread adds each block
// to the digest while another writes it and starts its write-back at once (sync_file_range), so
// network, digest and disk overlap and the final fsync finds little left to do. At most a few
// blocks are in flight, so memory stays bounded whatever the file's size.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cloud/api.h"
#include "platform/os_error.h"
#include "platform/utf8.h"
#include "sync/content_hash.h"
#include "sync/crash_point.h"
#include "sync/hash_cache.h"
#include "sync/transfer_pool.h"
#include "sync/transfers.h"

namespace vesperon {

namespace {

constexpr std::size_t kBlockSize = 1 << 20;
// Write-back is started for every this many bytes, and awaited one step behind, so dirty pages
// stay few and the final flush is short.
constexpr std::uint64_t kWriteBackStep = 8 << 20;
constexpr std::string_view kDownloadMismatch = "The download did not match";
constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of the usual Linux file systems
constexpr int kPartialNameAttempts = 8;

Error target_changed() {
  return make_error(ErrorKind::target_changed, std::string(kTargetChanged));
}

// The service's hash counts only when it is non-empty printable ASCII (tabs allowed).
std::optional<std::string> usable_expected_hash(const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return header;
}

// What is at `name` in `folder` now; a link is reported as such, never followed.
struct TargetLook {
  LocalState state;
  bool is_folder = false;
  bool is_link = false;
};
Result<TargetLook> look_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return TargetLook{};
    return system_error(errno);
  }
  return TargetLook{local_state_of(st), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
}

// Only a regular file (or nothing) is ever replaced by a download.
Status replaceable(const TargetLook& look) {
  if (!look.state.exists || look.state.is_regular) return {};
  if (look.is_folder) return system_error(EISDIR);
  if (look.is_link) return system_error(ELOOP);
  return system_error(EEXIST);
}

std::string random_hex(std::size_t bytes) {
  std::array<unsigned char, 16> raw{};
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t got = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No entropy source: the clock still makes clashes unlikely, and O_EXCL makes them safe.
      const auto now = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      for (std::size_t i = filled; i < bytes; ++i) {
        raw[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
      }
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return hex_lower(std::span<const unsigned char>(raw.data(), bytes));
}

// ".<name>.<random>.vesprpart", shortened so it fits in one file name.
std::string hidden_partial_name(const std::string& target_name) {
  const std::string tail = "." + random_hex(8) + std::string(kPartialSuffix);
  std::string stem = target_name;
  const std::size_t room = kMaxNameBytes - 1 - tail.size();
  if (stem.size() > room) stem.resize(room);
  return "." + stem + tail;
}

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

// Hashes and writes the body in blocks, on two threads of its own (one digests, one writes), so
// the receiving thread only collects bytes. Both take the blocks in the order given. The
// threads start with the first full block, so small files never pay for them; when no thread
// can be made, blocks are hashed and written on the caller's thread.
class BlockPipeline {
 public:
  BlockPipeline() {
    for (int i = kBlocks - 1; i > 0; --i) spare_.push_back(i);
  }
  ~BlockPipeline() { stop(); }
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  void attach(int fd) { fd_ = fd; }

  // Takes the bytes of one piece of the body.
  Status add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (filling_ < 0) return failure();
      std::vector<char>& block = blocks_[filling_].bytes;
      if (block.capacity() < kBlockSize) block.reserve(kBlockSize);
      const std::size_t take = std::min(kBlockSize - block.size(), bytes.size());
      block.insert(block.end(), bytes.data(), bytes.data() + take);
      bytes.remove_prefix(take);
      if (block.size() == kBlockSize) {
        if (Status ok = submit(); !ok) return ok;
      }
    }
    return {};
  }

  // Writes what is left, waits for both threads and gives the digest of all bytes added; the
  // first write failure is the result instead.
  Result<std::string> finish() {
    if (filling_ >= 0 && !blocks_[filling_].bytes.empty()) {
      // The last block of a file that never filled one goes out here, without threads.
      if (workers_.empty()) inline_ = true;
      if (Status ok = submit(); !ok) return std::move(ok).take_error();
    }
    stop();
    if (!error_) return Error{error_.error()};
    return hasher_.finish();
  }

 private:
  enum Stage { kDigest = 0, kWrite = 1, kStages = 2 };
  static constexpr int kBlocks = 8;  // in flight at most, the one being filled included

  struct Block {
    std::vector<char> bytes;
    int stages_left = 0;
  };

  Status failure() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  Status submit() {
    if (workers_.empty() && !inline_) start();
    if (inline_) {
      std::vector<char>& block = blocks_[filling_].bytes;
      hasher_.update(block.data(), block.size());
      Status ok = write_block(block);
      block.clear();
      if (!ok) {
        error_ = ok;
        filling_ = -1;
      }
      return ok;
    }
    std::unique_lock lock(mutex_);
    if (!error_.ok()) return error_;
    blocks_[filling_].stages_left = kStages;
    for (auto& queue : queues_) queue.push_back(filling_);
    filling_ = -1;  // the threads own it now
    work_.notify_all();
    space_.wait(lock, [&] { return !spare_.empty() || !error_.ok(); });
    if (!error_.ok()) return error_;
    filling_ = spare_.back();
    spare_.pop_back();
    blocks_[filling_].bytes.clear();
    return {};
  }

  void start() {
    try {
      for (int stage = 0; stage < kStages; ++stage) {
        workers_.emplace_back([this, stage] { run(static_cast<Stage>(stage)); });
      }
    } catch (const std::system_error&) {
      stop();
      inline_ = true;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    closing_ = false;
  }

  void run(Stage stage) {
    std::unique_lock lock(mutex_);
    std::deque<int>& queue = queues_[stage];
    while (true) {
      work_.wait(lock, [&] { return !queue.empty() || closing_; });
      if (queue.empty()) return;
      const int index = queue.front();
      queue.pop_front();
      const bool failed = !error_.ok();
      lock.unlock();
      const std::vector<char>& block = blocks_[index].bytes;
      Status ok;
      if (stage == kDigest) {
        hasher_.update(block.data(), block.size());
      } else if (!failed) {
        ok = write_block(block);
      }
      lock.lock();
      if (!ok) error_ = std::move(ok);
      if (--blocks_[index].stages_left == 0) {
        spare_.push_back(index);
        space_.notify_one();
      }
    }
  }

  Status write_block(const std::vector<char>& block) {
    if (Status ok = write_all(fd_, block.data(), block.size()); !ok) return ok;
    written_ += block.size();
    if (written_ - started_to_ >= kWriteBackStep) {
      // Failures here only cost speed: the final fsync still makes the file durable.
      ::sync_file_range(fd_, static_cast<off_t>(started_to_),
                        static_cast<off_t>(written_ - started_to_), SYNC_FILE_RANGE_WRITE);
      if (started_to_ > 0) {
        ::sync_file_range(fd_, static_cast<off_t>(awaited_to_),
                          static_cast<off_t>(started_to_ - awaited_to_),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER);
        awaited_to_ = started_to_;
      }
      started_to_ = written_;
    }
    return {};
  }

  int fd_ = -1;
  bool inline_ = false;
  std::vector<std::thread> workers_;
  std::array<Block, kBlocks> blocks_;
  // The block the receiving thread fills (no other thread touches it); -1 after a failed write.
  int filling_ = 0;

  std::mutex mutex_;
  std::condition_variable work_, space_;
  // Guarded by mutex_.
  std::array<std::deque<int>, kStages> queues_;
  std::vector<int> spare_;
  bool closing_ = false;
  Status error_;

  // Digest thread only (or the caller's, without threads or once they ended).
  ContentHasher hasher_;
  // Write thread only (or the caller's, as above).
  std::uint64_t written_ = 0, started_to_ = 0, awaited_to_ = 0;
};

// Links the file open at `fd` into `folder` as `name`; never replaces anything there. 0 or
// the errno.
int link_open_file(int fd, int folder, const std::string& name) {
  // Through /proc, as linking by descriptor alone (AT_EMPTY_PATH) needs a privilege on older
  // kernels; without /proc the descriptor is tried anyway.
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, own.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// The partial file this download made. It has no name (O_TMPFILE) where the file system
// allows, else a fresh hidden one; either way only the file behind the kept descriptor is ever
// renamed into place or removed.
class PartialFile {
 public:
  explicit PartialFile(int folder) : folder_(folder) {}
  ~PartialFile() { discard(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  Status create(const std::string& target_name) {
    int fd = ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      // EOPNOTSUPP: a file system without unnamed files; EISDIR or EINVAL: a kernel without.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return system_error(errno);
      for (int attempt = 0; fd < 0 && attempt < kPartialNameAttempts; ++attempt) {
        const std::string name = hidden_partial_name(target_name);
        fd = ::openat(folder_, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
          name_ = name;
        } else if (errno != EEXIST) {
          return system_error(errno);
        }
      }
      if (fd < 0) return system_error(EEXIST);
    }
    fd_ = fd;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return system_error(errno);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return {};
  }

  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Flushes the bytes to disk; the file stays open until it is placed or discarded.
  Status flush() {
    if (::fsync(fd_) != 0) return system_error(errno);
    return {};
  }

  // Puts the finished file at `target` in the folder. With `replace`, a file there is replaced;
  // without, a file that appears there first is kept and the error is kTargetChanged.
  Status place(const std::string& target, bool replace) {
    if (name_.empty()) {
      if (!replace) {
        // Atomic and never replacing: exactly what a rename without replacement would do.
        const int failed = link_open_file(fd_, folder_, target);
        if (failed == EEXIST) return target_changed();
        if (failed != 0) return system_error(failed);
        return close_placed();
      }
      // A link cannot replace; the file gets a fresh hidden name first, then is renamed.
      for (int attempt = 0; name_.empty(); ++attempt) {
        if (attempt == kPartialNameAttempts) return system_error(EEXIST);
        const std::string name = hidden_partial_name(target);
        const int failed = link_open_file(fd_, folder_, name);
        if (failed == 0) name_ = name;
        if (failed != 0 && failed != EEXIST) return system_error(failed);
      }
    }
    // Moved or replaced since it was made: whatever holds the name now is not ours to move.
    if (!name_is_ours()) return system_error(ESTALE);
    if (replace) {
      if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) {
        return system_error(errno);
      }
    } else if (::renameat2(folder_, name_.c_str(), folder_, target.c_str(), RENAME_NOREPLACE) !=
               0) {
      if (errno == EEXIST) return target_changed();
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return system_error(errno);
      // No RENAME_NOREPLACE on this file system: the target was absent a moment ago.
      if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) {
        return system_error(errno);
      }
    }
    name_.clear();
    return close_placed();
  }

  // Closes the file and removes its name, if it has one and it is still this file.
  void discard() {
    if (!name_.empty() && name_is_ours()) ::unlinkat(folder_, name_.c_str(), 0);
    name_.clear();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  bool name_is_ours() const {
    struct stat st {};
    return ::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_;
  }

  // The file is in place and was flushed before, so a late close error changes nothing.
  Status close_placed() {
    ::close(fd_);
    fd_ = -1;
    return {};
  }

  int folder_;
  int fd_ = -1;
  std::string name_;  // empty while the file has no name of its own
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace

std::string scratch_name_for(const std::string& name) { return hidden_partial_name(name); }

std::filesystem::path partial_download_path(const std::filesystem::path& target) {
  const std::string partial = "file" + std::string(kPartialSuffix);
  const std::filesystem::path last = target.filename();
  if (last.empty() || last == "." || last == "..") return target / partial;
  if (!is_valid_utf8(last.native())) return target.parent_path() / partial;
  return target.parent_path() / (last.native() + std::string(kPartialSuffix));
}

namespace {

// A complete download whose bytes match, still in its partial file and not yet durable.
struct Fetched {
  DirFd folder;
  std::string name;
  std::optional<LocalState> expected;
  std::unique_ptr<PartialFile> partial;  // refers to `folder`, so it goes first
  std::string digest;
  std::uint64_t bytes = 0;

  Fetched() = default;
  Fetched(Fetched&&) = default;
  Fetched& operator=(Fetched&&) = delete;
  ~Fetched() { partial.reset(); }
};

// A download takes the cloud's time of the file when that lies well in the past: the file then
// looks as old as its content, and its time no longer falls in the tick of a later local edit,
// so its hash may be remembered at once. A time unknown, recent or ahead is left alone (the
// file keeps the time of its writing). Failure only costs that.
void keep_cloud_time(int fd, std::int64_t cloud_time_ms) {
  if (!settled_before(cloud_time_ms, wall_clock_ms())) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(cloud_time_ms / 1000);
  times[1].tv_nsec = static_cast<long>((cloud_time_ms % 1000) * 1000000);
  (void)::futimens(fd, times);
}

// `answered`, when given, tells whether a successful reply began (its body was taken).
Result<Fetched> fetch_to_partial(HttpClient& client, const std::string& token,
                                 const std::string& remote_id, std::uint64_t listed_size,
                                 const std::filesystem::path& sync_folder,
                                 const std::string& rel_path,
                                 const std::optional<LocalState>& expected,
                                 bool* answered = nullptr) {
  auto parent = open_parent_below(sync_folder, rel_path, true);
  if (!parent) return std::move(parent).take_error();
  Fetched out;
  out.folder = std::move(parent->folder);
  out.name = std::move(parent->name);
  out.expected = expected;
  const int folder = out.folder.get();
  const std::string& name = out.name;

  // Refuse early what could never be replaced, before any byte travels.
  {
    auto look = look_at(folder, name);
    if (!look) return std::move(look).take_error();
    if (Status ok = replaceable(*look); !ok) return std::move(ok).take_error();
    if (expected && look->state != *expected) return target_changed();
  }

  out.partial = std::make_unique<PartialFile>(folder);
  PartialFile& partial = *out.partial;
  BlockPipeline writer;

  DownloadSink sink;
  sink.start = [&](const std::optional<std::string>&) -> Status {
    if (answered != nullptr) *answered = true;
    if (Status ok = partial.create(name); !ok) return ok;
    writer.attach(partial.fd());
    return {};
  };
  std::uint64_t received = 0;
  sink.write = [&](std::string_view bytes) -> Status {
    if (bytes.size() > listed_size - received) return make_error(std::string(kDownloadMismatch));
    received += bytes.size();
    return writer.add(bytes);
  };
  auto header = download_content(client, token, remote_id, sink);
  // The writer must be idle before the partial file is closed or removed.
  auto digest = writer.finish();
  if (!header) return std::move(header).take_error();
  if (!partial.created()) {
    // A 2xx reply always starts the sink; this only guards the invariant.
    return not_connected_error();
  }
  if (!digest) return std::move(digest).take_error();

  if (auto wanted = usable_expected_hash(*header); wanted && *wanted != *digest) {
    return make_error(std::string(kDownloadMismatch));
  }
  out.digest = std::move(digest).value();
  out.bytes = received;
  return out;
}

// Puts a durable partial file onto its target after one more look: a local edit saved
// meanwhile must win.
Status place_fetched(Fetched& fetched) {
  auto look = look_at(fetched.folder.get(), fetched.name);
  if (!look) return std::move(look).take_error();
  if (Status ok = replaceable(*look); !ok) return ok;
  if (fetched.expected && look->state != *fetched.expected) return target_changed();
  // Nothing there: a file that appears in the last instant is not ours to replace.
  return fetched.partial->place(fetched.name, look->state.exists);
}

}  // namespace

Result<std::string> download_file(HttpClient& client, const std::string& token,
                                  const std::string& remote_id, std::uint64_t listed_size,
                                  const std::filesystem::path& sync_folder,
                                  const std::string& rel_path,
                                  const std::optional<LocalState>& expected,
                                  std::int64_t cloud_time_ms) {
  auto fetched =
      fetch_to_partial(client, token, remote_id, listed_size, sync_folder, rel_path, expected);
  if (!fetched) return std::move(fetched).take_error();
  keep_cloud_time(fetched->partial->fd(), cloud_time_ms);
  if (Status ok = fetched->partial->flush(); !ok) return std::move(ok).take_error();
  if (Status ok = place_fetched(*fetched); !ok) return std::move(ok).take_error();
  // The rename itself must survive a crash too; a folder that cannot be synced still holds it.
  ::fsync(fetched->folder.get());
  return std::move(fetched->digest);
}

struct DownloadBatch::Item {
  // What fetch was given; read by the worker that takes the item.
  const std::string* token = nullptr;
  std::string remote_id;
  std::uint64_t listed_size = 0;
  std::filesystem::path sync_folder;
  std::string rel_path;
  std::optional<LocalState> expected;
  std::int64_t cloud_time_ms = 0;
  // The outcome, read once the pool has run the item.
  std::optional<Fetched> fetched;
  std::optional<Error> error;

  void run(HttpClient& client) {
    bool answered = false;
    {
      auto got = fetch_to_partial(client, *token, remote_id, listed_size, sync_folder, rel_path,
                                  expected, &answered);
      if (got) {
        fetched.emplace(std::move(*got));
        return;
      }
      // A connection that ended before any reply is tried once more, as libcurl itself does
      // for a request on a reused connection: a worker's first request has no such connection.
      if (got.kind() != ErrorKind::not_connected || answered) {
        error.emplace(std::move(got).take_error());
        return;
      }
    }
    auto got = fetch_to_partial(client, *token, remote_id, listed_size, sync_folder, rel_path,
                                expected);
    if (got) {
      fetched.emplace(std::move(*got));
    } else {
      error.emplace(std::move(got).take_error());
    }
  }
};

DownloadBatch::DownloadBatch(HttpSettings settings, std::size_t workers) {
  if (workers > 1) pool_ = std::make_unique<TransferPool>(std::move(settings), workers);
}

// The workers end before the items they may still be writing.
DownloadBatch::~DownloadBatch() { pool_.reset(); }

Status DownloadBatch::fetch(HttpClient& client, const std::string& token,
                            const std::string& remote_id, std::uint64_t listed_size,
                            const std::filesystem::path& sync_folder, const std::string& rel_path,
                            const std::optional<LocalState>& expected,
                            std::int64_t cloud_time_ms) {
  auto item = std::make_unique<Item>();
  item->cloud_time_ms = cloud_time_ms;
  item->token = &token;
  item->remote_id = remote_id;
  item->listed_size = listed_size;
  item->sync_folder = sync_folder;
  item->rel_path = rel_path;
  item->expected = expected;
  bytes_ += listed_size;
  if (pool_ && pool_->start()) {
    Item* queued = item.get();
    items_.push_back(std::move(item));
    pool_->add([queued](HttpClient& worker_client) { queued->run(worker_client); });
    return {};
  }
  item->run(client);
  if (item->error) {
    bytes_ -= listed_size;
    return Error{*item->error};
  }
  items_.push_back(std::move(item));
  return {};
}

bool DownloadBatch::full() const {
  return items_.size() >= kDownloadBatchFiles || bytes_ >= kDownloadBatchBytes;
}

std::vector<Result<std::string>> DownloadBatch::place_all() {
  if (pool_) pool_->wait_all();
  std::vector<Result<std::string>> out;
  out.reserve(items_.size());
  // Write-back of every file starts at once, so the flushes below share the disk's work (one
  // journal commit on the usual file systems) instead of waiting one after another.
  for (const auto& item : items_) {
    if (!item->fetched) continue;
    keep_cloud_time(item->fetched->partial->fd(), item->cloud_time_ms);
    ::sync_file_range(item->fetched->partial->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  std::vector<Status> durable;
  durable.reserve(items_.size());
  for (const auto& item : items_) {
    durable.push_back(item->fetched ? item->fetched->partial->flush() : Status(*item->error));
  }
  crash_point("downloads durable");
  // Each folder once, by identity: the items hold descriptors of their own.
  std::vector<std::tuple<dev_t, ino_t, int>> folders;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!durable[i]) {
      out.push_back(durable[i].failure());  // a fetch's error keeps its kind
      continue;
    }
    Fetched& fetched = *items_[i]->fetched;
    if (Status ok = place_fetched(fetched); !ok) {
      out.push_back(std::move(ok).take_error());
      continue;
    }
    crash_point("download placed");
    struct stat st {};
    if (::fstat(fetched.folder.get(), &st) == 0) {
      folders.emplace_back(st.st_dev, st.st_ino, fetched.folder.get());
    }
    out.push_back(std::move(fetched.digest));
  }
  // The renames must survive a crash too, before any record speaks of them; a folder that
  // cannot be synced still holds its new names.
  std::sort(folders.begin(), folders.end());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0 && std::get<0>(folders[i]) == std::get<0>(folders[i - 1]) &&
        std::get<1>(folders[i]) == std::get<1>(folders[i - 1])) {
      continue;
    }
    ::fsync(std::get<2>(folders[i]));
  }
  crash_point("downloads placed");
  items_.clear();
  bytes_ = 0;
  return out;
}

Result<std::string> download_hash(HttpClient& client, const std::string& token,
                                  const std::string& remote_id, std::uint64_t listed_size) {
  ContentHasher hasher;
  DownloadSink sink;
  sink.start = [](const std::optional<std::string>&) -> Status { return {}; };
  std::uint64_t received = 0;
  sink.write = [&](std::string_view bytes) -> Status {
    if (bytes.size() > listed_size - received) return make_error(std::string(kDownloadMismatch));
    received += bytes.size();
    hasher.update(bytes.data(), bytes.size());
    return {};
  };
  auto header = download_content(client, token, remote_id, sink);
  if (!header) return std::move(header).take_error();
  auto digest = hasher.finish();
  if (!digest) return digest;
  if (auto wanted = usable_expected_hash(*header); wanted && *wanted != *digest) {
    return make_error(std::string(kDownloadMismatch));
  }
  return digest;
}

}  // namespace vesperon
