// Moving file content between the sync folder and the service.
//
// Downloads go through a partial file in the target's folder, hashed while written, checked
// against the service's "x-content-sha256", flushed, and put onto the target only when complete
// and matching; the target is never half-written. Uploads stream from disk: whole files up to
// 4 MiB, larger ones in resumable parts whose progress lives in "sync.db". All calls block the
// calling thread (the sync worker) and share no state; failures are user-facing sentences. A
// download uses two short-lived helper threads of its own (digest, disk) for files above 1 MiB,
// and a part upload one for each progress write; none outlives the call. A DownloadBatch with
// workers has that many threads of its own for as long as it lives.
//
// Links: a download reaches its folder through safe_fs and creates its partial file unnamed or
// with O_EXCL | O_NOFOLLOW; an upload opens its source with O_NOFOLLOW and reads only a regular file.
//
// Part uploads resume only the same content: the stored part key is the place, name and length
// of the file followed by "|<mtime ns>|<ctime ns>", so an edited file begins a new upload id.
// A stored offset at or past the total, a session the service has forgotten (it answers offset
// 0 to a later part), a service that answers an offset past what was sent, or one that never
// advances, all end in a new upload id from offset 0 (at once, or at the next attempt); a file
// that changes while its parts go up stops the upload and drops its row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http.h"
#include "cloud/records.h"
#include "platform/result.h"
#include "sync/safe_fs.h"

namespace vesperon {

class TransferPool;

inline constexpr std::uint64_t kPartSize = 4194304;  // also the whole-file limit
#ifdef VESPERON_TEST_SEAMS
// The part size uploads use (also the whole-file limit): kPartSize unless a test set its own.
std::uint64_t part_size();
// Test seam: the part size of the uploads that follow (none: kPartSize, or what the variable
// VESPERON_TEST_PART_SIZE says, for the tool's runs a test starts). A test of cuts between
// parts then moves kilobytes rather than megabytes.
void TEST_set_part_size(std::optional<std::uint64_t> size);
#else
constexpr std::uint64_t part_size() { return kPartSize; }
#endif
inline constexpr std::string_view kPartialSuffix = ".vesprpart";

// The usual partial-download name of `target`, "<name>.vesprpart" (touches no file). Downloads
// no longer use it: a file of that name is the user's, never scratch space.
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// A fresh hidden name ".<name>.<random>.vesprpart" (shortened to fit), as a download's partial
// file has: the scan never lists it, and a run's scan removes one a killed process left.
std::string scratch_name_for(const std::string& name);

inline constexpr std::string_view kTargetChanged = "The file changed during the download";

// Fetches remote `remote_id` onto `rel_path` below `sync_folder`; returns the content hash of the
// bytes received. `listed_size` is the node's size in the tree listing: a body longer than that
// stops the transfer at the first byte past it and fails with "The download did not match", so
// a service that sends more than it listed cannot fill the disk. No link on the way is followed. The partial file is made by this call and by
// no one else: an unnamed file in the target's folder (O_TMPFILE) that gets a name only when
// complete, or, where the file system cannot make one, a fresh hidden
// ".<name>.<random>.vesprpart" made with O_EXCL. No other file is ever moved or removed, whatever
// its name; the partial file is removed on every failure, and an unnamed one vanishes with a
// killed process. A target that is a folder, a link or another non-regular file is never
// replaced. When `expected` is given, the target is checked before the request and again just
// before the final rename: if it no longer matches (a local edit saved during the download),
// nothing is replaced, the partial file is removed and the error is kTargetChanged. A target
// that was absent at that last check is never replaced either (kTargetChanged).
// `cloud_time_ms`, the node's time in the cloud, becomes the file's modification time when it
// is settled (settled_before in hash_cache.h); otherwise the file keeps the time of its writing.
Result<std::string> download_file(HttpClient& client, const std::string& token,
                                  const std::string& remote_id, std::uint64_t listed_size,
                                  const std::filesystem::path& sync_folder,
                                  const std::string& rel_path,
                                  const std::optional<LocalState>& expected = std::nullopt,
                                  std::int64_t cloud_time_ms = 0);

// Downloads taken in a batch, a few travelling at once: each is fetched as download_file does (the same checks before
// the request, the same partial file, the same match of size and hash) but kept open and
// unnamed; place_all then starts the write-back of every file at once and flushes each, puts
// each in place after the same last look at its target, and flushes the folders that gained a
// name. So no file is ever under its name before its bytes are durable, and once place_all has
// returned, a record may speak of every placed file: the caller writes those records after it.
// A killed process leaves only unnamed partial files, which vanish (or, where the file system
// cannot make unnamed ones, hidden partial names that the next scan clears). Holds two
// descriptors per file until placed: kDownloadBatchFiles bounds them, and kDownloadBatchBytes
// the bytes waiting to be made durable.
inline constexpr std::size_t kDownloadBatchFiles = 64;
inline constexpr std::uint64_t kDownloadBatchBytes = 64ull << 20;

class DownloadBatch {
 public:
  // With `workers` above 1, that many downloads travel at once, each worker on a connection of
  // its own (made from `settings`) that it keeps for the next one; with 1, fetch runs on the
  // caller's thread with the caller's client.
  explicit DownloadBatch(HttpSettings settings = {}, std::size_t workers = 1);
  ~DownloadBatch();
  DownloadBatch(const DownloadBatch&) = delete;
  DownloadBatch& operator=(const DownloadBatch&) = delete;

  // Takes one download into the batch. On the caller's thread: the errors download_file gives
  // before its flush (kTargetChanged included), and on an error nothing of it is kept. With
  // workers it only queues the download, and its errors come from place_all.
  Status fetch(HttpClient& client, const std::string& token, const std::string& remote_id,
               std::uint64_t listed_size, const std::filesystem::path& sync_folder,
               const std::string& rel_path, const std::optional<LocalState>& expected,
               std::int64_t cloud_time_ms = 0);
  std::size_t size() const { return items_.size(); }
  bool full() const;
  // Waits for the downloads still travelling, then gives one result per download taken, in
  // the order taken: its content hash once placed, or the error download_file would give
  // (kTargetChanged for a target that changed). The batch is empty afterwards.
  std::vector<Result<std::string>> place_all();

 private:
  struct Item;
  std::vector<std::unique_ptr<Item>> items_;
  std::uint64_t bytes_ = 0;
  std::unique_ptr<TransferPool> pool_;
};

// The content hash of remote `remote_id`, learnt by downloading it without writing any file;
// "The download did not match" when the service's hash header disagrees with the bytes, or when
// the body runs past `listed_size` (as for download_file).
Result<std::string> download_hash(HttpClient& client, const std::string& token,
                                  const std::string& remote_id, std::uint64_t listed_size);

// An upload whose file is no longer in the state the caller expected: nothing was sent.
inline constexpr std::string_view kChangedBeforeUpload = "The file changed before it was sent";

// A file's content as its upload would send it: the hash, and the file's state, unchanged from
// before the first byte was read to after the last. That state's identity is what the upload
// then expects, so the note of the hash and the bytes sent speak of one content.
struct HashedSource {
  std::string sha256;
  LocalState state;
};

// Hashes the file at `local_path`, opened as an upload opens it (a regular file, no link at its
// last component). A file written while it was read gives kChangedBeforeUpload (of kind
// target_changed). Keeps no state: any thread may call it.
Result<HashedSource> hash_upload_source(const std::filesystem::path& local_path);

// Creates a new file node; on a first 409 retries once under the "this computer" copy name.
// With `expected`, the file opened must have that identity (else kChangedBeforeUpload, of kind
// target_changed), so what is sent is the content the caller hashed.
Result<RemoteNode> upload_new_file(HttpClient& client, const std::string& token,
                                   const std::optional<std::string>& parent_id,
                                   const std::filesystem::path& local_path,
                                   const std::string& name, bool retry_on_conflict,
                                   const FileIdentity* expected = nullptr);

// Gives node `remote_id` the content of `local_path`; `expected` as for upload_new_file.
Result<RemoteNode> upload_file(HttpClient& client, const std::string& token,
                               const std::string& remote_id,
                               const std::filesystem::path& local_path,
                               const FileIdentity* expected = nullptr);

// Resumable upload of a file above kPartSize. A reply with "done" is returned as the service
// gave it, even without a content hash; the caller decides whether to record it.
Result<RemoteNode> upload_in_parts(HttpClient& client, const std::string& token,
                                   const std::optional<std::string>& parent_id,
                                   const std::optional<std::string>& remote_id,
                                   const std::filesystem::path& local_path,
                                   const std::string& name, std::uint64_t total);

// 32 lower-case hex digits from the part key and the current time.
std::string make_upload_id(std::string_view part_key);

}  // namespace vesperon
