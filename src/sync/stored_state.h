// The rows of "sync.db" a run starts from, read while its tree listing travels.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"
#include "sync/hash_cache.h"
#include "sync/state_db.h"

namespace vesperon {

struct StoredState {
  Result<StateDb> db = make_error(std::string());
  Status loaded;
  SeenMap seen;
  FolderIdentities seen_folders;
  RecordMap records;
  std::optional<FileHashRows> hashes;
  // Where a damaged file was set aside before this new one was made.
  std::optional<std::filesystem::path> kept_damaged;
};

// Opens "sync.db", checks it, drops notes whose request can no longer land and reads the rows.
// A file SQLite finds damaged is set aside and the run starts from a new, empty one
// (`kept_damaged` says where the old one went).
StoredState load_stored_state(bool with_hashes);

}  // namespace vesperon
