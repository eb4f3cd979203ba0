#include "app/account_commands.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/prepared_email.h"
#include "app/uninstall_command.h"
#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "platform/device_name.h"
#include "sync/damaged_state_db.h"
#include "sync/folder_state.h"
#include "sync/state_db.h"

namespace vesperon {

namespace {

constexpr const char* kRequired = "Email and password are required";
constexpr const char* kOtherAccount = "This folder already belongs to another VESPERON account";

// A sign-out never waits for the service, and a sign-in may wait for its lane behind other
// changes: the two can run in another order than they were asked. Whichever the user asked for
// last stands; the orders of asking (next_call_order) below tell which that is. The lock keeps
// them, the token file and the account's status fields together; it is never held across a
// request.
std::mutex g_account_mutex;
std::uint64_t g_last_sign_out = 0;  // the latest-asked sign-out that has run
std::uint64_t g_signed_in_by = 0;   // the sign-in whose token is stored, once one has run

}  // namespace

Result<DesktopStatus> sign_in_body(const std::string& email, const std::string& password,
                                   const std::function<void()>& request_sync,
                                   std::uint64_t asked) {
  const std::optional<std::string> prepared = prepare_email(email);
  if (!prepared || prepared->empty() || password.empty()) return make_error(kRequired);

  // The folder stays with the account that filled it; a profile that cannot be read binds
  // nothing.
  if (const std::optional<Profile> profile = load_profile()) {
    if (!profile->email.empty() && profile->email != *prepared) return make_error(kOtherAccount);
  }

  HttpClient client = api_client();
  auto login = send_login(client, *prepared, password, device_name());
  if (!login) return std::move(login).take_error();
  if (!is_device_token(login->token)) return not_connected_error();

  std::optional<std::filesystem::path> kept_damaged;
  {
    std::unique_lock lock(g_account_mutex);
    if (g_last_sign_out > asked || g_signed_in_by > asked) {
      // A sign-out or another sign-in asked after this one has run: it stands, and the new
      // token goes back.
      lock.unlock();
      send_logout(client, login->token);
      return status_snapshot();
    }
    // An uninstall begun during the login removes what would be written now; the service
    // forgets the new token as well, or it would count a device that is gone.
    if (UNINSTALL_STARTED.load()) {
      lock.unlock();
      send_logout(client, login->token);
      return make_error(std::string(kUninstalling));
    }
    // The profile first: a token written before a failed profile write would leave the program
    // signed in after a refusal, with the folder bound to no account.
    Status stored = upsert_profile(login->user);
    // A damaged state would keep every sign-in out; it is set aside as a run does, and the run
    // this sign-in starts is then a first sync.
    if (!stored && stored.kind() == ErrorKind::damaged_database) {
      auto kept = set_aside_damaged_state_db_between_runs();
      if (!kept) return std::move(kept).take_error();
      kept_damaged = std::move(*kept);
      stored = upsert_profile(login->user);
    }
    if (!stored) return std::move(stored).take_error();
    if (Status written = write_device_token(login->token); !written) {
      return std::move(written).take_error();
    }
    g_signed_in_by = asked;
    set_signed_in(login->user);
  }
  if (kept_damaged) {
    const std::string notice = rebuilt_state_notice(*kept_damaged);
    with_status_lock([&](DesktopStatus& status) { status.notice = notice; });
  }
  request_sync();
  return status_snapshot();
}

void log_out(const std::string& token) {
  HttpClient client = api_client();
  send_logout(client, token);
}

DesktopStatus sign_out_body(const std::function<void(std::function<void()>)>& in_background,
                            std::uint64_t asked) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(g_account_mutex);
    // A sign-in asked after this sign-out has signed in already: that one stands.
    if (g_signed_in_by > asked) return status_snapshot();
    g_last_sign_out = std::max(g_last_sign_out, asked);
    token = read_device_token();
    remove_device_token();
    with_status_lock([](DesktopStatus& status) {
      status.signedIn = false;
      status.phase = "signedout";
      status.message = "Not connected";
      status.pending = 0;
      status.usedBytes = 0;
      status.quotaBytes = 0;
      status.maxUsers = 0;
      status.active.clear();
      status.passwordNote.clear();
      status.notice.clear();
      status.errors.clear();
      status.done.clear();
      status.devices.clear();
      status.members.clear();
      status.folders.clear();
    });
  }
  set_folder_status("plain");
  // The token is forgotten here at once; the service hears of it when it answers, and a
  // service that never does holds only the thread of the logout.
  if (token) {
    in_background([token = std::move(*token)] { log_out(token); });
  }
  return status_snapshot();
}

}  // namespace vesperon
