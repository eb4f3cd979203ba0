// Fixture for driving the move passes directly: a temporary home with its sync folder and
// "sync.db", the local test service in this process on a free port (its control interface plays
// the other device and injects faults), a signed-in token, and the state a previous run
// would have left (seen and record rows for everything on both sides).
//
// Trees are compared as sets of relative paths, folders with a trailing "/", links with a
// trailing "@", so a failure message shows the whole tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/http.h"
#include "cloud/records.h"
#include "sync/local_scan.h"
#include "sync/move_passes.h"
#include "sync/path_map.h"
#include "sync/state_db.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "testserver/service.h"

namespace vesperon::testing {

// The in-process test service, with JSON answers shaped as the control interface's replies: a
// refusal is an object with "error".
class TestService {
 public:
  explicit TestService(const std::filesystem::path& data_dir);

  bool running() const { return started_; }
  std::string origin() const { return service_.origin(); }
  nlohmann::json control(const std::string& op,
                         const nlohmann::json& args = nlohmann::json::object());
  // The API requests logged since the last clear with this request name ("rename", ...).
  std::vector<nlohmann::json> requests(const std::string& action) const;
  void clear_log() { service_.clear_request_log(); }

 private:
  testserver::Service service_;
  bool started_ = false;
};

using Listing = std::set<std::string>;

class MoveFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Files (path -> content) and empty folders made on the service and on disk alike, then
  // settle(): both sides agree as after a completed run.
  void seed(const std::map<std::string, std::string>& files,
            const std::vector<std::string>& folders = {});
  // Seen rows for every mapped node and agreed records for every file, from the current tree.
  void settle();

  // The run's maps as a run would build them now: tree, path maps, db rows, local scan.
  RunContext begin_run();
  // The pass on `run`; its held ids, or the pass's error.
  Result<IdSet> run_move_pass(RunContext& run);
  // The pass on `run` with `held` as its held ids before; `held` gets them after.
  Status run_local_move_pass(RunContext& run, IdSet& held);

  // The service as another device changes it.
  std::string id_at(const std::string& path);
  void remote_rename(const std::string& path, const std::optional<std::string>& name,
                     const std::optional<std::string>& parent_path = std::nullopt);
  void remote_folder(const std::string& path);

  // Local changes.
  std::filesystem::path local(const std::string& rel) const { return sync_ / rel; }
  void write_local(const std::string& rel, const std::string& content) const;
  void move_local(const std::string& from, const std::string& to) const;

  Listing local_tree() const;
  Listing remote_tree();
  std::vector<std::string> status_errors() const;
  std::vector<std::string> status_done() const;

  // After a pass: the scan lists what a fresh scan lists, the maps equal the db rows, both
  // path maps are each other's reverse, and every seen and record path that is not at or below
  // one of `gone` or a held id's seen path names an existing local item.
  void expect_consistent(const RunSides& run, const IdSet& held = {},
                         const std::set<std::string>& gone = {});

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<TestService> service_;
  std::filesystem::path sync_;
  std::optional<StateDb> db_;
  std::string token_;
  HttpClient client_;
  std::optional<ScopedEnv> origin_env_;
};

}  // namespace vesperon::testing
