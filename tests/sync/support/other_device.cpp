/*
 * Implements the second device. Each step that uses its home runs inside an AtHome scope, which
 * clears the hash cache, remote marker and status, then points HOME and XDG_DATA_HOME at this
 * device's scratch folders. On leaving, the scope restores those variables and clears the state
 * again. The constructor signs in and stores a token under that scope, and sync runs sync_once
 * there. The file helpers work on "Vesperon" under its home without switching.
 */
#include "sync/support/other_device.h"

#include <gtest/gtest.h>

#include <optional>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "sync/hash_cache.h"
#include "sync/revision_marker.h"
#include "sync/sync_run.h"
#include "support/scoped_env.h"
#include "testserver/service.h"

namespace vesperon::testing {

namespace fs = std::filesystem;

namespace {

// What a process starting on another home would hold in memory: nothing.
void forget_process_state() {
  FILE_HASH_CACHE.clear();
  reset_remote_marker();
  reset_status();
}

// HOME and XDG_DATA_HOME point at one device's home while it lives.
class AtHome {
 public:
  // State is cleared before the variables change, so nothing cached under the previous home
  // carries over.
  AtHome(const fs::path& home, const fs::path& data) {
    forget_process_state();
    home_.emplace("HOME", home.string());
    data_.emplace("XDG_DATA_HOME", data.string());
  }
  // The variables are put back in the reverse order they were set, and state is cleared again so
  // the fixture's device also starts afresh.
  ~AtHome() {
    data_.reset();
    home_.reset();
    forget_process_state();
  }
  AtHome(const AtHome&) = delete;
  AtHome& operator=(const AtHome&) = delete;

 private:
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> data_;
};

}  // namespace

OtherDevice::OtherDevice(const std::string& device_name) {
  fs::create_directories(home());
  AtHome here(home(), data());
  HttpClient client = api_client();
  const testserver::AccountSpec account;
  auto login = send_login(client, account.email, account.password, device_name);
  // On a failed login the constructor returns without storing any token.
  if (!login) {
    ADD_FAILURE() << "the other device cannot sign in: " << login.error();
    return;
  }
  EXPECT_TRUE(write_device_token(login->token).ok());
}

Status OtherDevice::sync() {
  AtHome here(home(), data());
  return sync_once();
}

fs::path OtherDevice::local_path(const std::string& rel) const {
  return home() / "Vesperon" / rel;
}

void OtherDevice::write_local(const std::string& rel, const std::string& content) const {
  write_tree_file(local_path(rel), content);
}

void OtherDevice::remove_local(const std::string& rel) const { fs::remove_all(local_path(rel)); }

std::string OtherDevice::read_local(const std::string& rel) const {
  return read_tree_file(local_path(rel));
}

Tree OtherDevice::local_tree() const { return read_tree(home() / "Vesperon"); }

}  // namespace vesperon::testing
