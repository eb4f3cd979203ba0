// A second device of the engine fixture's account, for cases that take two computers: one
// changes a file while the other deletes it, say.
//
// It has a home of its own (its sync folder, "sync.db" and device token) and signs in to the
// fixture's test service under its own device name. Its runs are sync_once with HOME and
// XDG_DATA_HOME pointed at that home for the length of the run. The engine's process-wide
// state (hash cache, remembered revision, status) is started afresh on every switch of device,
// as a new process would start, so neither device ever runs on what the other left in memory.
//
// Make it inside a test of EngineTest (the service must run); it lives no longer than the test.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "support/scratch_tree.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {

class OtherDevice {
 public:
  explicit OtherDevice(const std::string& device_name = "Other PC");
  OtherDevice(const OtherDevice&) = delete;
  OtherDevice& operator=(const OtherDevice&) = delete;

  // One run of this device; the fixture's device is the current one again afterwards.
  Status sync();

  // Its sync folder, as EngineTest's helpers of the same names.
  std::filesystem::path local_path(const std::string& rel) const;
  void write_local(const std::string& rel, const std::string& content) const;
  void remove_local(const std::string& rel) const;
  std::string read_local(const std::string& rel) const;
  Tree local_tree() const;

 private:
  std::filesystem::path home() const { return scratch_.path("home"); }
  std::filesystem::path data() const { return scratch_.path("data"); }

  ScratchTree scratch_;
};

}  // namespace vesperon::testing
