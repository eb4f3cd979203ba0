// Conflict copies: when both sides changed a file since the last agreement (or a file new on
// both sides differs), both versions are kept.
//
// The local file keeps its name and content. The cloud version comes down beside it under the
// "vesperon" copy name (a local-only copy held by a hold record, so it is not uploaded while it
// holds that version; changed by the user, it is theirs and goes up as a new file); the
// local version goes up beside the cloud file under the "this computer" copy name and, once
// stored, comes down under that name too, so both machines end with the same three files. The
// file's own record is then marked "conflict" (written last: a failure before it leaves the
// previous record, and the next run meets the conflict again).
//
// Runs on the sync worker inside one run; updates the run's record map and the database
// together; sets no status and adds nothing to the done list. Errors are user-facing sentences.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http.h"
#include "cloud/records.h"
#include "platform/result.h"
#include "sync/reconcile.h"
#include "sync/state_db.h"

namespace vesperon {

// The most numbered copies tried when the copy name is taken ("a (vesperon) 2.txt" ... 99).
inline constexpr int kLastCopyNumber = 99;

inline constexpr std::string_view kNoFreeCopyName =
    "There is no free name for a copy of the cloud version";

// `name` with " n" put before its extension: the extension is the text after the last "."
// unless that dot is the first character (".env (vesperon)" -> ".env (vesperon) 2"); a name
// ending in "." keeps the empty extension ("x." -> "x 2.").
std::string numbered_copy_name(std::string_view name, int n);

// The relative paths the cloud version of `rel_path` may take, in the order tried: the
// "vesperon" copy path, then its numbered names from 2 to kLastCopyNumber.
std::vector<std::string> conflict_copy_candidates(std::string_view rel_path);

// The record id of the hold row of the kept copy at `copy_rel_path` holding cloud content
// `sha`: "hold:<sha>:<copy path>", one per copy, so two conflicts that bring down the same
// content keep one row each. (Rows written before were keyed "hold:<sha>"; every reader goes by
// the "hold:" prefix and the row's own path, so they still hold their copy.) Should a row of
// that key have been carried to another path by a folder move, a numbered key is used.
std::string hold_record_id(const RecordMap& records, const std::string& sha,
                           const std::string& copy_rel_path);

// Whether a kept copy of the file at `rel_path` (at one of its copy names, held by a hold row)
// still holds content `sha`. Reads the copies' content.
bool cloud_version_kept(const std::filesystem::path& sync_folder, const RecordMap& records,
                        const std::string& rel_path, const std::string& sha);

// The copies kept for the file at `rel_path` become ordinary local files: their hold rows go
// (from the database and `records`), so the run's upload of new files sends them up. Used when
// the original of a standing conflict is deleted here. A database error is returned.
Status release_kept_copies(StateDb& db, RecordMap& records, const std::string& rel_path);

// Kept copies that the user changed are the user's files now (decide_kept_copy): their hold
// rows go (from the database and `records`), so the run's upload of new files sends them up
// under their own names. A copy's content is read only while its time differs from the one it
// was last found unchanged with. A copy that cannot be looked at stays held. A database error
// is returned.
Status release_changed_copies(StateDb& db, RecordMap& records,
                              const std::filesystem::path& sync_folder);

// Keeps both versions of the file at `rel_path` (local hash `local_sha`, cloud hash
// `remote_sha`). An earlier copy of the same cloud version among the candidates (its hold
// record still pointing at it, its content unchanged) is reused instead of making another.
// Likewise, when `remote_at` shows a file of the upload name beside the node that holds the
// local version already (an earlier attempt stored it, but its reply never came back), that
// file is taken as the uploaded copy instead of sending the local version again. A local file
// at `remote_copy_from` that holds the cloud version (a renamed file's old copy) is moved into
// the copy's place instead of downloading it again.
Status resolve_conflict(HttpClient& client, const std::string& token, StateDb& db,
                        const std::filesystem::path& sync_folder, RecordMap& records,
                        const RemoteNode& node, const std::string& rel_path,
                        const std::string& local_sha, const std::string& remote_sha,
                        const RemoteLookup& remote_at = {},
                        const std::string* remote_copy_from = nullptr);

}  // namespace vesperon
