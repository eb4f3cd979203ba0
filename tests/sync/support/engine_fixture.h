// The engine fixture for end-to-end tests of sync runs.
//
// Each test gets a temporary home (HOME and XDG_DATA_HOME inside it, so the sync folder, the
// application folder and "sync.db" are fresh), the local test service running in this process
// on a free port with its data in the same home (VESPERON_SERVICE_ORIGIN points at it), a
// device token from a real login, and the process-wide engine state put back to its start
// (status, run flags, remembered revision, hash cache entries of the ids the test meets).
//
// Both sides are described with one compact form, Tree: relative path -> content, where a path
// ending in "/" is a folder. Helpers change either side, run sync_once, read the service's
// request log of that run, compare trees, inject faults and find conflict copies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/records.h"
#include "platform/result.h"
#include "sync/file_identity.h"
#include "sync/state_db.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "testserver/service.h"

namespace vesperon::testing {

// The look timing of the test program's runs (look_timing.cpp).
inline constexpr std::chrono::milliseconds kTestLookAge{1000};
inline constexpr std::chrono::milliseconds kTestSettle{0};

// Relative path -> content; "dir/" -> "" for a folder. Links read as "-> target".
using Tree = std::map<std::string, std::string>;

// Deterministic bytes of a given length, different for each seed.
std::string sample_bytes(std::size_t length, unsigned seed);

// The tree below `root`, and one file's bytes ("" when it cannot be read); writing a file makes
// its missing folders.
Tree read_tree(const std::filesystem::path& root);
std::string read_tree_file(const std::filesystem::path& path);
void write_tree_file(const std::filesystem::path& path, const std::string& content);

// Succeeds when both trees are equal; else says which paths differ (long contents shortened).
::testing::AssertionResult same_tree(const Tree& actual, const Tree& expected);

// What one sync_once did.
struct RunReport {
  Status result;
  DesktopStatus status;               // the status record afterwards
  std::uint32_t changes = 0;          // CHANGE_COUNT afterwards
  std::vector<std::string> requests;  // request names of the run ("tree", "upload", ...)
  std::size_t count(const std::string& request) const;
};

class EngineTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Local side, below the sync folder.
  std::filesystem::path local_path(const std::string& rel) const;
  void write_local(const Tree& tree) const;
  void write_local(const std::string& rel, const std::string& content) const;
  void remove_local(const std::string& rel) const;
  void rename_local(const std::string& from, const std::string& to) const;
  std::string read_local(const std::string& rel) const;
  // The identity the local file has now (a default one when there is none).
  FileIdentity identity_at(const std::string& rel) const;
  Tree local_tree() const;
  // Local paths whose last component contains `label` in parentheses, e.g. "(vesperon)".
  std::vector<std::string> local_copies(const std::string& label) const;

  // Cloud side, changed as another device would.
  void put_remote(const Tree& tree);
  void write_remote(const std::string& rel, const std::string& content);
  void remove_remote(const std::string& rel);
  // New name and, optionally, new parent folder ("" for the top level).
  void rename_remote(const std::string& rel, const std::string& new_name,
                     const std::optional<std::string>& new_parent = std::nullopt);
  void mark_remote(const std::string& rel, const nlohmann::json& flags);
  std::string remote_id(const std::string& rel);
  Tree remote_tree();

  // One run, and one more that must change nothing: same trees, no change counted, no request
  // but the tree listing, and exactly `lasting_errors` as error lines.
  RunReport sync();
  void expect_converged(const std::vector<std::string>& lasting_errors = {});

  // Faults of the test service for its next matching requests (see testserver/faults.h).
  void inject(const nlohmann::json& fault);
  void clear_faults();
  // Waits until the service's log holds a request of `action` that a fault met (a held one).
  void wait_for_fault_on(const std::string& action);
  // One run, quit once a request of `action` is held; checks the run ended as a stopped run.
  RunReport sync_until_quit_on(const std::string& action);
  // The raw tree reply the service gives now, to be changed and injected as a reply body.
  nlohmann::json raw_tree();

  // The state database of the home.
  RecordMap records();
  SeenMap seen_rows();
  std::optional<SyncRecord> record_at(const std::string& rel);

  // Changed-files notices shown so far (title and body), instead of desktop notifications.
  std::vector<std::string> notices_shown() const;

  // As a new process would start: no hash cache entries for the ids this home knows, no
  // remembered revision, a default status.
  void start_fresh_process();

 protected:
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<testserver::Service> service_;
  std::filesystem::path sync_folder_;
  std::string token_;
  // What the runs of sync() accept from the service; tests shorten them.
  ClientLimits limits_;

 private:
  struct ShownNotices;
  std::shared_ptr<ShownNotices> shown_;
  std::optional<ScopedEnv> origin_env_;
};

}  // namespace vesperon::testing
