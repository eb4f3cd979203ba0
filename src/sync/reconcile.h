// Per-file reconciliation and conflict copies of a sync run.
//
// reconcile_file gathers the facts of one file (its record, the local file, the node) and
// carries out what decide_file (decide.h) makes of them: download, upload, delete, keep both
// versions or do nothing. Runs on the sync worker inside one run; updates the record map and
// the database together. A returned error text becomes a status error line with the node's
// name.
//
// Local files are looked at and moved without following links (safe_fs). A download is given
// the state of the local file as it was hashed, so an edit saved meanwhile is never replaced:
// it turns into a conflict that keeps both versions. A rename in the cloud onto the name of
// another local item (the renamed file still at its old path here) meets that item as a first
// sync would: equal contents agree, different ones keep both, the renamed file's old copy
// serving as the kept cloud version when it holds it. So does a cloud rename whose old copy is
// gone here while a file of other content than the recorded one holds the new name: nothing
// says that file is the renamed one, so it never goes up over it. An upload whose reply
// carries no content hash is an error and records nothing, so the next run compares again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloud/http.h"
#include "cloud/records.h"
#include "platform/result.h"
#include "sync/fresh_look.h"
#include "sync/state_db.h"
#include "sync/transfer_pool.h"
#include "sync/transfers.h"

namespace vesperon {

// The node of the run's tree at a relative path, or null: what a file's reconciliation knows of
// its neighbours in the cloud.
using RemoteLookup = std::function<const RemoteNode*(const std::string& rel_path)>;

// Downloads a run takes in batches (see DownloadBatch): fetched by reconcile_file, then placed
// and recorded together by settle_downloads. Each download's own steps keep their order: the
// last look at its target, the placement, then its record (and a kept conflict when the target
// changed meanwhile).
struct DeferredDownloads {
  struct Pending {
    const RemoteNode* node;
    std::string rel_path;
    std::string remote_sha;
    std::optional<std::string> renamed_from;
  };
  explicit DeferredDownloads(HttpSettings settings = {}, std::size_t workers = 1)
      : batch(std::move(settings), workers) {}
  DownloadBatch batch;
  std::vector<Pending> pending;
};

// Downloads a run has travelling at once.
inline constexpr std::size_t kDownloadWorkers = 4;
// Replacements a run has travelling at once.
inline constexpr std::size_t kReplacementWorkers = 4;

// Replacements a run sends side by side: reconcile_file checks the cloud's file, notes the
// content and queues the request; settle_replacements records the answers as they come. A
// request leaves only while the look it was checked on is young enough; one held up longer is
// checked again before it goes.
struct DeferredReplacements {
  struct Travelling {
    const RemoteNode* node;
    // The place, content, file state and time of the look that is sent, as noted.
    SentContent note;
    std::filesystem::path local;
    LocalState hashed;
    std::string token;
    std::function<bool()> still_young;
    // Written by the worker, read once its ticket is done: the answer, or none when the look
    // had grown too old before it could leave.
    std::optional<Result<RemoteNode>> uploaded;
  };
  explicit DeferredReplacements(HttpSettings settings = {},
                                std::size_t workers = kReplacementWorkers);
  // Checked, waiting for their notes' commit.
  std::vector<std::unique_ptr<Travelling>> unnoted;
  // Before the pool, so that the pool ends first: its workers write into these.
  std::unordered_map<std::size_t, std::unique_ptr<Travelling>> travelling;
  TransferPool pool;
  std::size_t workers;
  // Starts the workers at the first replacement; false when there are none, and each
  // replacement then goes as it comes.
  bool start();
  void send(std::unique_ptr<Travelling> item);

 private:
  std::optional<bool> started_;
};

// Records the answered replacements (with `wait`, waiting for one at least while any travels);
// the error of each that failed goes to `failed`, as reconcile_file would have returned it.
void settle_replacements(HttpClient& client, StateDb& db, const std::filesystem::path& sync_folder,
                         RecordMap& records, DeferredReplacements& deferred,
                         const RemoteLookup& remote_at, CloudGuard& guard,
                         const std::function<void(const RemoteNode&, const Status&)>& failed,
                         bool wait);

// `remote_at`, when given, lets a conflict take its own copy stored by an earlier attempt.
// With `deferred`, a download is only fetched here and placed by settle_downloads. With
// `reader`, the local file is first looked at through it (files of one folder in a row).
// With `guard`, a replacement or a delete goes only while the cloud's file still stands as the
// run listed it; else the error is of kind changed_since_listed and nothing was sent. With
// `replacements` as well, a replacement is queued there (settle_replacements records it).
Status reconcile_file(HttpClient& client, const std::string& token, StateDb& db,
                      const std::filesystem::path& sync_folder, RecordMap& records,
                      const RemoteNode& node, const std::string& rel_path, std::uint32_t pending,
                      const RemoteLookup& remote_at = {}, DeferredDownloads* deferred = nullptr,
                      LocalStateReader* reader = nullptr, CloudGuard* guard = nullptr,
                      DeferredReplacements* replacements = nullptr);

// Places the fetched downloads and records them; the error of each file that failed goes to
// `failed` with its node, as reconcile_file would have returned it.
using FileFailure = std::function<void(const RemoteNode& node, const Status& error)>;
void settle_downloads(HttpClient& client, const std::string& token, StateDb& db,
                      const std::filesystem::path& sync_folder, RecordMap& records,
                      DeferredDownloads& deferred, const RemoteLookup& remote_at,
                      const FileFailure& failed);

// The error of a file whose local path holds a folder that the run could not settle.
inline constexpr std::string_view kFolderStandsHere =
    "A folder of the same name stands where this file is";

// Whether the service's tree would give a file or folder named `name` back under that same
// name (the path map's rules: valid UTF-8, no "/", "\\" or control character, no blanks at
// either end, not "." or ".."). A local name that would not is never sent: on the next run
// it would come back refused or renamed. The error is the sentence for the status line.
Status check_cloud_name(std::string_view name);

}  // namespace vesperon
