// What one sync run hands from pass to pass: the service and the disk it talks to, both sides'
// maps as the run keeps them in step, and the sets that hold items back for a later run.
//
// One object per run, made once the tree has been listed and used on the sync worker only.
// Every pass takes the whole context, so what one pass learns (a move made, an id held, a
// rename whose outcome is unknown) is what the next pass sees.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cloud/api.h"
#include "cloud/http.h"
#include "cloud/records.h"
#include "sync/folder_identity.h"
#include "sync/fresh_look.h"
#include "sync/local_scan.h"
#include "sync/path_map.h"
#include "sync/run_errors.h"
#include "sync/state_db.h"

namespace vesperon {

using IdSet = std::unordered_set<std::string>;

// A run's tree listing, the first and every second look, may take this long.
inline constexpr std::chrono::seconds kTreeListingTimeout{60};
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
  // Folders moved here whose new parent the cloud does not hold yet (made or moved there later
  // in this run), by id, with their new local place: nothing at or below that place is made
  // as new until the move is sent.
  std::unordered_map<std::string, std::string> waiting_folder_moves;
  // Ids this run moved in the cloud to follow a move made here (the rename request succeeded),
  // with their new parent's id (none at the top): the listed tree's parent links of these are
  // out of date, so every walk up the tree takes these instead.
  std::unordered_map<std::string, std::optional<std::string>> moved_parents;
};

struct RunContext : RunSides, CloudGuard {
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
  // When the run's tree listing was asked (wall clock, ms).
  std::int64_t listed_ms = 0;
  // Whether the cloud's items still stand as listed, just before a request that would
  // overwrite, move or delete them (fresh_look.h), and this run's answers that change them.
  FreshLook look;
  std::uint64_t tree_reply_bytes = kTreeReplyLimit;

  Status still_as_listed(const FreshLook::Target& target) override {
    Status still = look.check(nodes, target, [this](const FreshLook::NodeSink& each) {
      return list_again(each);
    });
    // Where the changed item stands now, nothing goes up as new in this run: it would meet the
    // item there as a stranger (an upload of ours landing late, say, is known as ours by the
    // next run, which settles both).
    if (!still && still.kind() == ErrorKind::changed_since_listed) {
      if (auto now = look.fresh_path(target.id)) unsettled_moves.insert(std::move(*now));
    }
    return still;
  }
  // Whether a request that overwrites, moves or deletes may go. When not, a look that failed
  // is an error line for `where`; a change there gets none (the next run settles it).
  bool may_send(const FreshLook::Target& target, const std::string& where) {
    Status still = still_as_listed(target);
    if (!still && still.kind() != ErrorKind::changed_since_listed) log.line(where, still.failure());
    return still.ok();
  }
  // Lists the tree again, each node handed to `each` as it is read and none held here.
  Status list_again(const FreshLook::NodeSink& each) {
    return fetch_tree_nodes(client, token, kTreeListingTimeout, tree_reply_bytes, each);
  }
  // Lets the look list the tree ahead: on a connection of its own, cut when no longer wanted,
  // and with copies of what it needs, as it runs beside the run.
  void list_looks_ahead() {
    look.list_ahead_with([settings = client.settings(), token = token, bytes = tree_reply_bytes](
                             const FreshLook::NodeSink& each, const std::atomic<bool>& stop) {
      HttpSettings own = settings;
      own.cancel = &stop;
      HttpClient ahead(std::move(own));
      return fetch_tree_nodes(ahead, token, kTreeListingTimeout, bytes, each);
    });
  }
  std::function<bool()> still_young() const override { return look.still_young(); }
  void answered(const RemoteNode& node) override { look.answered(nodes, node); }
  void deleted_there(const std::string& id) override { look.deleted(nodes, id); }
  void made_there(const RemoteNode& node) { look.made(nodes, node); }
};

}  // namespace vesperon
