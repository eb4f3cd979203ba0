// What one sync run hands from pass to pass: the service and the disk it talks to, both sides'
// maps as the run keeps them in step, and the sets that hold items back for a later run.
//
// One object per run, made once the tree has been listed and used on the sync worker only.
// Every pass takes the whole context, so what one pass learns (a move made, an id held, a
// rename whose outcome is unknown) is what the next pass sees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cloud/http.h"
#include "cloud/records.h"
#include "sync/folder_identity.h"
#include "sync/local_scan.h"
#include "sync/path_map.h"
#include "sync/run_errors.h"
#include "sync/state_db.h"

namespace vesperon {

using IdSet = std::unordered_set<std::string>;
using PathSet = std::unordered_set<std::string>;

// The two sides as the run sees them; a plain value, so a test can keep a copy to compare.
struct RunSides {
  // The cloud's tree as listed at the start, and where each node belongs locally.
  std::vector<RemoteNode> nodes;
  RemotePathMap paths;
  ReversePathMap ids_by_path;
  // What earlier runs agreed on, kept in step with the database.
  SeenMap seen;
  // The local folder identities the seen rows recorded, by remote id.
  FolderIdentities seen_folders;
  RecordMap records;
  // The local side as scanned, kept in step with the moves the run makes.
  LocalScan scan;
  // Remote ids whose local copy vanished but whose new place was not settled: the run never
  // deletes them in the cloud.
  IdSet held_ids;
  // New local places of items whose rename request failed: the service may have moved them
  // there all the same, so nothing at or below them is created or uploaded as new in this run
  // (that would double them under "(this computer)" names); the next run settles them.
  PathSet unsettled_moves;
  // Ids this run moved in the cloud to follow a move made here (the rename request succeeded),
  // with their new parent's id (none at the top): the listed tree's parent links of these are
  // out of date, so every walk up the tree takes these instead.
  std::unordered_map<std::string, std::optional<std::string>> moved_parents;
};

struct RunContext : RunSides {
  RunContext(std::string token_in, std::filesystem::path root_in, HttpClient client_in,
             StateDb db_in)
      : token(std::move(token_in)),
        root(std::move(root_in)),
        client(std::move(client_in)),
        db(std::move(db_in)) {}

  std::string token;
  std::filesystem::path root;  // the sync folder
  HttpClient client;
  StateDb db;
  RunErrors log;
};

}  // namespace vesperon
