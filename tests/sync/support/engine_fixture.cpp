/*
 * Implements the engine fixture and its free helpers for reading, writing and comparing trees.
 * SetUp makes a temporary home, starts the in-process test service, logs in, installs the sync
 * hooks and resets the engine state. TearDown clears the hooks and stops the service before
 * removing the home. Local helpers act on files below the sync folder; remote ones go through the
 * service's control calls or read its store directly. sync() wraps sync_once with the status,
 * change count and request names of that one run, while notices shown during a test collect in a
 * mutex-guarded store shared with the display hook.
 */
#include "sync/support/engine_fixture.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/change_notice.h"
#include "sync/hash_cache.h"
#include "sync/revision_marker.h"
#include "sync/engine.h"
#include "sync/fresh_look.h"
#include "sync/run_flags.h"
#include "sync/safe_fs.h"
#include "sync/sync_run.h"

namespace vesperon::testing {

namespace fs = std::filesystem;

namespace {

// One read at the file's size: growing a string stream copies multi-megabyte contents over
// and over, and the fault tables read whole trees many times.
std::string read_file(const fs::path& path) {
  // Opened at its end, so tellg gives the size; a file that cannot be opened reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  // An empty file reads as empty, and so does one whose size cannot be told, where tellg gives -1.
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  // Trimmed to what was actually read, in case the file shrank after its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Checked after the write, so a failure while writing throws, not only a failure to open.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string shown(const std::string& content) {
  constexpr std::size_t kShown = 40;
  // A 100-byte content shows as its first 40 bytes, followed by ..." (100 bytes).
  if (content.size() <= kShown) return "\"" + content + "\"";
  return "\"" + content.substr(0, kShown) + "...\" (" + std::to_string(content.size()) + " bytes)";
}

}  // namespace

std::string read_tree_file(const fs::path& path) { return read_file(path); }

void write_tree_file(const fs::path& path, const std::string& content) {
  write_file(path, content);
}

// Shared with the display hook, which may run on a thread of its own.
struct EngineTest::ShownNotices {
  std::mutex mutex;
  std::vector<std::string> bodies;
};

std::string sample_bytes(std::size_t length, unsigned seed) {
  // Eight bytes a step, built in a block and copied in: rows make several MiB of these, and
  // the tests' own code is unoptimized in the sanitizer builds.
  std::string out(length, '\0');
  // The state starts from the seed, so equal seeds give equal bytes. The output for one length is
  // a prefix of the output for any longer length with the same seed.
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::array<std::uint64_t, 512> block;
  for (std::size_t done = 0; done < length;) {
    // Each pass fills 512 words (4096 bytes) by stepping the state and mixing it with shifts and
    // multiplications.
    for (auto& word : block) {
      state += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    // The last block is cut short: length 5000 copies 4096 bytes and then 904, and the rest of
    // that block is dropped.
    const std::size_t n = std::min(length - done, sizeof(block));
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
  }
  return out;
}

::testing::AssertionResult same_tree(const Tree& actual, const Tree& expected) {
  std::ostringstream diff;
  // The first pass finds paths that are missing or different in actual; the second finds paths
  // that only actual has. An empty diff means the trees are equal.
  for (const auto& [path, content] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      diff << "\n  missing: " << path;
    } else if (found->second != content) {
      diff << "\n  differs: " << path << " is " << shown(found->second) << ", expected "
           << shown(content);
    }
  }
  for (const auto& [path, content] : actual) {
    if (expected.count(path) == 0) diff << "\n  extra:   " << path << " " << shown(content);
  }
  if (diff.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "trees differ:" << diff.str();
}

std::size_t RunReport::count(const std::string& request) const {
  return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), request));
}

void EngineTest::SetUp() {
  home_ = std::make_unique<TempHome>();
  sync_folder_ = home_->sync_folder();

  // The service keeps its data inside the home, which is why TearDown stops it before the home
  // goes.
  service_ = std::make_unique<testserver::Service>(home_->root() / "service");
  auto started = service_->start();
  ASSERT_TRUE(started.ok()) << started.refusal().error;
  // The origin is put into the environment before the login, for any code that reads it
  // afterwards, child processes included.
  origin_env_.emplace("VESPERON_SERVICE_ORIGIN", service_->origin());

  HttpClient client = api_client();
  const testserver::AccountSpec account;
  auto login = send_login(client, account.email, account.password, "Test PC");
  ASSERT_TRUE(login.ok()) << login.error();
  token_ = login->token;
  ASSERT_TRUE(write_device_token(token_).ok());

  install_sync_hooks();
  shown_ = std::make_shared<ShownNotices>();
  // The hook holds its own share of the store, so a call from another thread still finds it alive
  // and locks it.
  TEST_set_notice_display([shown = shown_](const std::string&, const std::string& body) {
    std::lock_guard lock(shown->mutex);
    shown->bodies.push_back(body);
  });
  // What an engine does when it is made; the fixture runs sync_once without one.
  reset_sync_state();
}

void EngineTest::TearDown() {
  // The notice hook is cleared first, so nothing appends to the store while the rest is torn down.
  TEST_set_notice_display({});
  service_.reset();
  origin_env_.reset();
  TEST_set_look_timing(std::nullopt);
  TEST_before_confirm_wait({});
  home_.reset();
  reset_status();
}

fs::path EngineTest::local_path(const std::string& rel) const { return sync_folder_ / rel; }

void EngineTest::write_local(const Tree& tree) const {
  for (const auto& [rel, content] : tree) {
    // A key ending in '/' makes a folder, and its content is ignored.
    if (rel.ends_with('/')) {
      fs::create_directories(local_path(rel));
    } else {
      write_local(rel, content);
    }
  }
}

void EngineTest::write_local(const std::string& rel, const std::string& content) const {
  write_file(local_path(rel), content);
}

void EngineTest::remove_local(const std::string& rel) const { fs::remove_all(local_path(rel)); }

void EngineTest::rename_local(const std::string& from, const std::string& to) const {
  fs::create_directories(local_path(to).parent_path());
  fs::rename(local_path(from), local_path(to));
}

std::string EngineTest::read_local(const std::string& rel) const {
  return read_file(local_path(rel));
}

FileIdentity EngineTest::identity_at(const std::string& rel) const {
  auto state = local_state_below(sync_folder_, rel);
  // A missing file fails the check but yields a default identity, so the test can go on.
  EXPECT_TRUE(state.ok() && state->exists) << rel;
  return state.ok() ? state->identity() : FileIdentity{};
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  // A missing root gives an empty tree rather than an error.
  if (!fs::exists(root, ec)) return tree;
  // Links are examined with symlink_status and not followed. A link a pointing at b reads as "a"
  // -> "-> b", and a folder c as "c/" -> "".
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[rel + "/"] = "";
    } else if (fs::is_regular_file(status)) {
      tree[rel] = read_file(it->path());
    } else {
      // Sockets, pipes and devices appear only by this marker, with no content read.
      tree[rel] = "(special file)";
    }
  }
  return tree;
}

Tree EngineTest::local_tree() const { return read_tree(sync_folder_); }

std::vector<std::string> EngineTest::local_copies(const std::string& label) const {
  std::vector<std::string> out;
  const std::string marker = "(" + label + ")";
  for (const auto& [rel, content] : local_tree()) {
    // The search starts before a trailing '/', so the folder "a/b/" yields "b/" and the file "a/x
    // (vesperon).txt" yields "x (vesperon).txt".
    const auto slash = rel.rfind('/', rel.size() - 2);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.find(marker) != std::string::npos) out.push_back(rel);
  }
  return out;
}

void EngineTest::put_remote(const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    if (rel.ends_with('/')) {
      // "docs/" becomes the folder "docs".
      auto made = service_->put_folder(rel.substr(0, rel.size() - 1));
      // A failed entry returns from put_remote and skips the rest of the tree; the test itself
      // goes on unless it checks for fatal failures.
      ASSERT_TRUE(made.ok()) << rel << ": " << made.refusal().error;
    } else {
      write_remote(rel, content);
    }
  }
}

void EngineTest::write_remote(const std::string& rel, const std::string& content) {
  auto node = service_->put_file(rel, content);
  ASSERT_TRUE(node.ok()) << rel << ": " << node.refusal().error;
}

void EngineTest::remove_remote(const std::string& rel) {
  auto done = service_->control("delete", {{"path", rel}});
  ASSERT_TRUE(done.ok()) << rel << ": " << done.refusal().error;
}

void EngineTest::rename_remote(const std::string& rel, const std::string& new_name,
                               const std::optional<std::string>& new_parent) {
  nlohmann::json args{{"path", rel}, {"name", new_name}};
  // An empty parent stands for the top level and is sent as "/".
  if (new_parent) args["parentPath"] = new_parent->empty() ? "/" : *new_parent;
  auto done = service_->control("rename", args);
  ASSERT_TRUE(done.ok()) << rel << ": " << done.refusal().error;
}

void EngineTest::mark_remote(const std::string& rel, const nlohmann::json& flags) {
  nlohmann::json args = flags;
  // Set after the copy, so it overrides any path given in flags.
  args["path"] = rel;
  auto done = service_->control("mark", args);
  ASSERT_TRUE(done.ok()) << rel << ": " << done.refusal().error;
}

std::string EngineTest::remote_id(const std::string& rel) {
  auto node = service_->node_at(rel);
  EXPECT_TRUE(node.has_value()) << "nothing in the cloud at " << rel;
  return node ? node->id : std::string();
}

Tree EngineTest::remote_tree() {
  Tree tree;
  auto& store = service_->store();
  for (const auto& [node, rel] : store.all_nodes_with_paths(service_->account().id)) {
    // Trashed nodes are left out of the tree.
    if (node.trashed_at) continue;
    if (node.is_folder()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = read_file(store.blob_path(node));
    }
  }
  return tree;
}

RunReport EngineTest::sync() {
  // Cleared first, so requests lists only the calls of this run.
  service_->clear_request_log();
  RunReport report{sync_once(limits_), {}, 0, {}};
  report.status = status_snapshot();
  report.changes = CHANGE_COUNT.load();
  for (const auto& entry : service_->request_log()) {
    // An entry without an action counts as "".
    report.requests.push_back(entry.value("action", std::string()));
  }
  return report;
}

void EngineTest::expect_converged(const std::vector<std::string>& lasting_errors) {
  // Both trees are taken before the run, so any change the run makes shows up as a difference.
  const Tree local_before = local_tree();
  const Tree remote_before = remote_tree();
  const RunReport run = sync();
  EXPECT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, lasting_errors);
  EXPECT_EQ(run.changes, 0u);
  EXPECT_EQ(run.requests, std::vector<std::string>{"tree"});
  EXPECT_TRUE(same_tree(local_tree(), local_before)) << "local side changed";
  EXPECT_TRUE(same_tree(remote_tree(), remote_before)) << "cloud side changed";
}

void EngineTest::inject(const nlohmann::json& fault) {
  auto added = service_->inject(fault);
  ASSERT_TRUE(added.ok()) << added.refusal().error;
}

void EngineTest::clear_faults() { service_->clear_faults(); }

void EngineTest::wait_for_fault_on(const std::string& action) {
  const auto met = [&] {
    for (const auto& entry : service_->request_log()) {
      // Only entries a fault met count, such as a held request; other requests of the same action
      // do not.
      if (entry.value("action", std::string()) == action && entry.contains("fault")) return true;
    }
    return false;
  };
  while (!met()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RunReport EngineTest::sync_until_quit_on(const std::string& action) {
  RunReport run;
  // run is written on the runner thread and read only after join.
  std::thread runner([&] { run = sync(); });
  wait_for_fault_on(action);
  // Raised once the request is held, so the run stops in the middle of it; lowered after join so
  // later runs are not stopped.
  QUIT_REQUESTED.exchange(true);
  runner.join();
  QUIT_REQUESTED.exchange(false);

  EXPECT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.status.errors, std::vector<std::string>{});
  EXPECT_EQ(run.status.phase, "ready");
  EXPECT_EQ(run.status.message, "Sync stopped");
  EXPECT_EQ(run.status.active, "");
  return run;
}

nlohmann::json EngineTest::raw_tree() {
  httplib::Client client("127.0.0.1", service_->port());
  // Asks the service directly with the token header, without the engine's client, so the reply is
  // the service's own body.
  auto reply = client.Get("/api/desktop.php", httplib::Headers{{"X-Vesperon-Token", token_}});
  EXPECT_TRUE(reply && reply->status == 200);
  // Without a reply, the check above fails and an empty object is returned.
  if (!reply) return nlohmann::json::object();
  return nlohmann::json::parse(reply->body);
}

RecordMap EngineTest::records() {
  // Each call opens the state database afresh, so it reads whatever is stored at that moment.
  auto db = open_state_db();
  EXPECT_TRUE(db.ok()) << db.error();
  if (!db) return {};
  auto loaded = load_records(*db);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return loaded ? *loaded : RecordMap{};
}

SeenMap EngineTest::seen_rows() {
  auto db = open_state_db();
  EXPECT_TRUE(db.ok()) << db.error();
  if (!db) return {};
  auto loaded = load_seen(*db);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return loaded ? *loaded : SeenMap{};
}

std::optional<SyncRecord> EngineTest::record_at(const std::string& rel) {
  for (const auto& [id, record] : records()) {
    // rfind from position 0 tests for the prefix, so ids starting with kHoldIdPrefix are skipped.
    // The first other record at rel, in map order, is returned.
    if (record.rel_path == rel && id.rfind(kHoldIdPrefix, 0) != 0) return record;
  }
  return std::nullopt;
}

std::vector<std::string> EngineTest::notices_shown() const {
  // Returns a copy taken under the lock, since the hook may still append from another thread.
  std::lock_guard lock(shown_->mutex);
  return shown_->bodies;
}

void EngineTest::start_fresh_process() {
  // Ids from both the records and the seen rows are forgotten, so the next run cannot use a hash
  // that this process remembered.
  for (const auto& [id, record] : records()) forget_file_hash(id);
  for (const auto& [id, rel] : seen_rows()) forget_file_hash(id);
  reset_remote_marker();
  reset_status();
}

}  // namespace vesperon::testing
