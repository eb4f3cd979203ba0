/*
 * Implements the move-pass fixture and a wrapper around the in-process test service. SetUp builds
 * a temporary home, starts the service, points the origin variable at it, signs in and opens the
 * fixture's state database. seed creates items on both sides, and settle writes seen and record
 * rows, so a pass starts as it would after a completed run. begin_run rebuilds a RunContext from
 * the live tree, the fixture's database rows and a fresh local scan; the pass helpers run on that
 * context, and expect_consistent then checks its maps against the disk and the database.
 */
#include "sync/support/move_fixture.h"

#include <stdlib.h>

#include <fstream>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/content_hash.h"
#include "sync/run_flags.h"

namespace vesperon::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// started_ keeps whether start() succeeded; SetUp asserts on running() before anything sends a
// request.
TestService::TestService(const fs::path& data_dir) : service_(data_dir) {
  started_ = service_.start().ok();
}

// A refused reply becomes {"error": ...}, so callers only need to test contains("error"); an
// accepted reply is carried over by parsing its dumped text.
json TestService::control(const std::string& op, const json& args) {
  auto reply = service_.control(op, args);
  if (!reply) return json{{"error", reply.refusal().error}};
  return json::parse(reply->dump());
}

// Each matching log entry is re-parsed from its text into an nlohmann::json; entries keep the
// log's order.
std::vector<json> TestService::requests(const std::string& action) const {
  std::vector<json> out;
  for (const auto& entry : service_.request_log()) {
    if (entry.value("action", "") == action) out.push_back(json::parse(entry.dump()));
  }
  return out;
}

// The home comes first, so HOME and XDG_DATA_HOME point into the scratch folder before the
// service's data folder, the sync folder and the database are made under them.
void MoveFixture::SetUp() {
  home_ = std::make_unique<TempHome>();
  service_ = std::make_unique<TestService>(home_->root() / "service");
  ASSERT_TRUE(service_->running()) << "the test service did not start";
  // The origin variable is set before ensure_sync_folder and api_client run below.
  origin_env_.emplace("VESPERON_SERVICE_ORIGIN", service_->origin());
  install_run_flags_hooks();
  // Process-wide status and the change counter start at zero for each test.
  reset_status();
  CHANGE_COUNT = 0;

  auto folder = ensure_sync_folder();
  ASSERT_TRUE(folder) << folder.error();
  sync_ = *folder;
  // If the resolved sync folder is not the temp home's folder, the environment did not take effect
  // and nothing below would be isolated.
  ASSERT_EQ(sync_, home_->sync_folder());

  client_ = api_client();
  auto login = send_login(client_, "user@example.com", "password", "Test PC");
  ASSERT_TRUE(login) << login.error();
  token_ = login->token;

  // The fixture keeps a database handle of its own; begin_run opens a separate one for each run.
  auto db = open_state_db();
  ASSERT_TRUE(db) << db.error();
  db_.emplace(std::move(db).value());
}

void MoveFixture::TearDown() {
  // The database handle is dropped before the service and the home, so the scratch folder holding
  // "sync.db" goes last.
  db_.reset();
  service_.reset();
  origin_env_.reset();
  home_.reset();
  reset_status();
}

// Folders are made before files; each item is created on the service and on disk, and settle()
// then records the agreed state once for all of them.
void MoveFixture::seed(const std::map<std::string, std::string>& files,
                       const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    const auto made = service_->control("folder", {{"path", folder}});
    ASSERT_FALSE(made.contains("error")) << made.dump();
    fs::create_directories(local(folder));
  }
  for (const auto& [path, content] : files) {
    const auto made = service_->control("file", {{"path", path}, {"content", content}});
    ASSERT_FALSE(made.contains("error")) << made.dump();
    write_local(path, content);
  }
  settle();
}

// Nodes without a mapped path are skipped. Every other node gets a seen row, and each file must
// hash locally to the remote sha256 before its record is stored.
void MoveFixture::settle() {
  auto tree = fetch_tree(client_, token_, std::chrono::seconds(60));
  ASSERT_TRUE(tree) << tree.error();
  const auto mapped = map_remote_paths(tree->nodes);
  for (const auto& node : tree->nodes) {
    const auto path = mapped.paths.find(node.id);
    if (path == mapped.paths.end()) continue;
    ASSERT_TRUE(upsert_seen(*db_, {node.id, path->second, node.kind}));
    if (node.kind != "file") continue;
    ASSERT_TRUE(node.sha256.has_value());
    const auto local_sha = file_sha256(local(path->second));
    ASSERT_TRUE(local_sha) << path->second << ": " << local_sha.error();
    ASSERT_EQ(*local_sha, *node.sha256) << path->second;
    // All three hash fields take the remote hash, which was just checked equal to the local one.
    ASSERT_TRUE(upsert_record(*db_, node.id,
                              {path->second, *node.sha256, *node.sha256, *node.sha256}));
  }
}

// EXPECT is used rather than ASSERT because this returns a value; if the tree fetch fails, the
// context has only its token, folder, client and database.
RunContext MoveFixture::begin_run() {
  // A connection and a database handle of the run's own, as a run has.
  auto db = open_state_db();
  EXPECT_TRUE(db) << db.error();
  RunContext run(token_, sync_, api_client(), std::move(db).value());
  auto tree = fetch_tree(client_, token_, std::chrono::seconds(60));
  EXPECT_TRUE(tree) << tree.error();
  if (!tree) return run;
  run.nodes = tree->nodes;
  run.paths = map_remote_paths(run.nodes).paths;
  run.ids_by_path = reverse_path_map(run.paths);
  auto seen = load_seen(*db_);
  auto records = load_records(*db_);
  auto seen_folders = load_seen_folder_ids(*db_);
  // The three loads are checked together, but each one that succeeded still fills its map.
  EXPECT_TRUE(seen && records && seen_folders);
  if (seen) run.seen = *seen;
  if (seen_folders) run.seen_folders = *seen_folders;
  if (records) run.records = *records;
  // The scan fills run.scan in place; a failed scan is reported, and the run is still returned.
  const auto scanned = scan_local_folder(sync_, run.scan);
  EXPECT_TRUE(scanned) << scanned.error();
  return run;
}

// The held ids are returned only when the pass succeeded; otherwise the pass's error is moved out.
Result<IdSet> MoveFixture::run_move_pass(RunContext& run) {
  if (Status ok = move_pass(run); !ok) return std::move(ok).take_error();
  return run.held_ids;
}

// The held ids are copied into the context and copied back after the pass, whether or not it
// failed.
Status MoveFixture::run_local_move_pass(RunContext& run, IdSet& held) {
  run.held_ids = held;
  Status ok = local_move_pass(run);
  held = run.held_ids;
  return ok;
}

// Searches the service's own node list rather than the client's tree and skips trashed nodes, so a
// path freed by a delete does not match; the first match wins, and no match adds a failure and
// returns "".
std::string MoveFixture::id_at(const std::string& path) {
  const auto nodes = service_->control("nodes");
  for (const auto& node : nodes.value("nodes", json::array())) {
    if (node.value("path", "") == path && !node.value("trashed", false)) {
      return node.value("id", "");
    }
  }
  ADD_FAILURE() << "no remote node at " << path;
  return {};
}

// Only the parts given are sent. For example, remote_rename("a/x", std::nullopt, "b") sends path
// and parentPath only: a move that keeps the name.
void MoveFixture::remote_rename(const std::string& path, const std::optional<std::string>& name,
                                const std::optional<std::string>& parent_path) {
  json args{{"path", path}};
  if (name) args["name"] = *name;
  if (parent_path) args["parentPath"] = *parent_path;
  const auto moved = service_->control("rename", args);
  ASSERT_FALSE(moved.contains("error")) << moved.dump();
}

void MoveFixture::remote_folder(const std::string& path) {
  const auto made = service_->control("folder", {{"path", path}});
  ASSERT_FALSE(made.contains("error")) << made.dump();
}

void MoveFixture::write_local(const std::string& rel, const std::string& content) const {
  fs::create_directories(local(rel).parent_path());
  // The file is truncated, so rewriting a shorter content leaves no old tail.
  std::ofstream(local(rel), std::ios::binary | std::ios::trunc) << content;
}

void MoveFixture::move_local(const std::string& from, const std::string& to) const {
  fs::create_directories(local(to).parent_path());
  // std::filesystem::rename throws on failure, which ends the test with an exception.
  fs::rename(local(from), local(to));
}

// For example, a folder "a" holding file "f" and a link "l" gives {"a/", "a/f", "a/l@"}. The link
// test comes first because is_directory follows links, so a link to a folder would otherwise be
// listed as "/".
Listing MoveFixture::local_tree() const {
  Listing tree;
  for (auto it = fs::recursive_directory_iterator(sync_); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), sync_).generic_string();
    if (it->is_symlink()) {
      tree.insert(rel + "@");
    } else if (it->is_directory()) {
      tree.insert(rel + "/");
    } else {
      tree.insert(rel);
    }
  }
  return tree;
}

Listing MoveFixture::remote_tree() {
  Listing tree;
  auto body = fetch_tree(client_, token_, std::chrono::seconds(60));
  EXPECT_TRUE(body) << body.error();
  if (!body) return tree;
  const auto mapped = map_remote_paths(body->nodes);
  for (const auto& node : body->nodes) {
    const auto path = mapped.paths.find(node.id);
    if (path == mapped.paths.end()) continue;
    // Only mapped nodes are listed; kind "folder" gets a trailing "/", and every other kind is
    // listed bare.
    tree.insert(node.kind == "folder" ? path->second + "/" : path->second);
  }
  return tree;
}

std::vector<std::string> MoveFixture::status_errors() const { return status_snapshot().errors; }
std::vector<std::string> MoveFixture::status_done() const { return status_snapshot().done; }

void MoveFixture::expect_consistent(const RunSides& run, const IdSet& held,
                                    const std::set<std::string>& gone) {
  LocalScan fresh;
  ASSERT_TRUE(scan_local_folder(sync_, fresh));
  // Scan lists are compared as multisets, so order is ignored but a duplicated path still fails.
  const auto as_set = [](const std::vector<std::string>& list) {
    return std::multiset<std::string>(list.begin(), list.end());
  };
  EXPECT_EQ(as_set(run.scan.folder_paths), as_set(fresh.folder_paths)) << "scan folders";
  EXPECT_EQ(as_set(run.scan.file_paths), as_set(fresh.file_paths)) << "scan files";
  EXPECT_EQ(run.scan.folder_ids, fresh.folder_ids) << "scan folder identities";

  auto seen = load_seen(*db_);
  auto records = load_records(*db_);
  ASSERT_TRUE(seen && records);
  EXPECT_EQ(*seen, run.seen) << "seen rows and seen map";
  EXPECT_EQ(*records, run.records) << "record rows and record map";

  for (const auto& [id, path] : run.paths) {
    const auto back = run.ids_by_path.find(path);
    EXPECT_TRUE(back != run.ids_by_path.end() && back->second == id) << "no reverse entry " << path;
  }
  for (const auto& [path, id] : run.ids_by_path) {
    const auto there = run.paths.find(id);
    EXPECT_TRUE(there != run.paths.end() && there->second == path)
        << "stray reverse entry " << path;
  }

  // An allowed path is one equal to an entry of gone or of a held id's seen path, or below it with
  // a "/" boundary, so "ab" does not count as below "a".
  std::set<std::string> missing_ok = gone;
  for (const auto& id : held) {
    if (const auto it = run.seen.find(id); it != run.seen.end()) missing_ok.insert(it->second);
  }
  const auto may_be_missing = [&](const std::string& path) {
    for (const auto& top : missing_ok) {
      if (path == top || path.starts_with(top + "/")) return true;
    }
    return false;
  };
  for (const auto& [id, path] : run.seen) {
    if (may_be_missing(path)) continue;
    // symlink_status judges a link by itself, not by its target; records must also name regular
    // files, not links or folders.
    EXPECT_TRUE(fs::exists(fs::symlink_status(local(path)))) << "seen path missing: " << path;
  }
  for (const auto& [id, record] : run.records) {
    if (may_be_missing(record.rel_path)) continue;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local(record.rel_path))))
        << "record path missing: " << record.rel_path;
  }
}

}  // namespace vesperon::testing
