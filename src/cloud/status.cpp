#include "cloud/status.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "cloud/folders.h"
#include "cloud/web_json.h"

namespace vesperon {

namespace {

constexpr std::size_t kMaxErrorLines = 30;
constexpr std::uint8_t kMaxRunningProgress = 99;

// C++ mutexes do not poison; the mark is kept beside the record and set by with_status_lock
// when a writer unwinds while holding the lock.
struct StatusCell {
  std::mutex mutex;
  bool poisoned = false;
  DesktopStatus status = default_status();
  // The token of the run under way (RunAccount), and whether it was found gone from the token
  // file: a token once removed or replaced is never stored again, as every login issues a new
  // one.
  std::optional<std::string> run_token;
  bool run_token_gone = false;
  // The token file last read and found to hold run_token: while it stands unchanged, a look
  // at its stamp stands for reading it again.
  std::optional<DeviceTokenStamp> run_token_file;
};

StatusCell& status_cell() {
  static StatusCell cell;
  return cell;
}

// The hooks have their own lock, never taken while the status lock is held.
struct Hooks {
  std::mutex mutex;
  std::function<void()> working;
  std::function<std::uint64_t()> change_count;
};

Hooks& hooks() {
  static Hooks instance;
  return instance;
}

void run_working_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hooks().mutex);
    hook = hooks().working;
  }
  if (hook) hook();
}

std::function<std::uint64_t()> change_count_source() {
  std::lock_guard lock(hooks().mutex);
  return hooks().change_count;
}

// Under the status lock: whether a run's write may land.
bool run_account_stored(StatusCell& cell) {
  if (!cell.run_token) return true;
  if (cell.run_token_gone) return false;
  if (cell.run_token_file && device_token_stamp() == cell.run_token_file) return true;
  auto stored = read_stamped_device_token();
  if (stored && stored->token == *cell.run_token) {
    cell.run_token_file = stored->stamp;
    return true;
  }
  cell.run_token_gone = true;
  return false;
}

enum class Written { yes, poisoned, account_left };

// Whose write it is: the program's own, a sync run's (RunAccount), or a reply of the service to
// one token (`reply_token`).
enum class Writer { program, run, reply };

// `write` under the lock unless the record is poisoned or the writer's account is gone; an
// exception escaping `write` poisons the record and is rethrown.
Written write_status(Writer writer, const std::function<void(DesktopStatus&)>& write,
                     const std::string* reply_token = nullptr) {
  StatusCell& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.poisoned) return Written::poisoned;
  if (writer == Writer::run && !run_account_stored(cell)) return Written::account_left;
  if (writer == Writer::reply && read_device_token() != *reply_token) {
    return Written::account_left;
  }
  try {
    write(cell.status);
  } catch (...) {
    // The record may be half written; nobody reads it again.
    cell.poisoned = true;
    throw;
  }
  return Written::yes;
}

// A run's item under way: the folder state follows it (also past a poisoned record), unless
// the run's account has left.
void write_run_item(const std::function<void(DesktopStatus&)>& write) {
  if (write_status(Writer::run, write) != Written::account_left) run_working_hook();
}

}  // namespace

RunAccount::RunAccount(std::string token) {
  StatusCell& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  cell.run_token = std::move(token);
  cell.run_token_gone = false;
  cell.run_token_file.reset();
}

RunAccount::~RunAccount() {
  StatusCell& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  cell.run_token.reset();
  cell.run_token_gone = false;
  cell.run_token_file.reset();
}

DesktopStatus default_status() {
  DesktopStatus status;
  status.signedIn = false;
  status.phase = "signedout";
  status.message = "Not connected";
  status.progress = 100;
  return status;
}

DesktopStatus status_snapshot() {
  StatusCell& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.poisoned) return default_status();
  return cell.status;
}

std::string write_desktop_status() { return desktop_status_json(status_snapshot()); }

void with_status_lock(const std::function<void(DesktopStatus&)>& write) {
  (void)write_status(Writer::program, write);
}

bool with_run_status_lock(const std::function<void(DesktopStatus&)>& write) {
  return write_status(Writer::run, write) == Written::yes;
}

bool with_reply_status_lock(const std::string& token,
                            const std::function<void(DesktopStatus&)>& write) {
  return write_status(Writer::reply, write, &token) == Written::yes;
}

void set_status_error(const std::string& message) {
  with_status_lock([&](DesktopStatus& s) {
    s.phase = "error";
    s.message = message;
  });
}

void set_status_error_signed(const std::string& message) {
  with_status_lock([&](DesktopStatus& s) {
    s.signedIn = read_device_token().has_value();
    s.phase = "error";
    s.message = message;
    s.active.clear();
    s.pending = 0;
  });
}

void set_signed_in(const UserBody& user) {
  with_status_lock([&](DesktopStatus& s) {
    s.signedIn = true;
    s.email = user.email;
    s.name = user.name;
    s.plan = user.plan;
    s.phase = "syncing";
    s.message = "Synchronizing files";
    s.errors.clear();
  });
}

void apply_tree_to_status(const UserBody& user, const std::vector<AccountDevice>& devices,
                          const SpaceInfo& space, const WorkGroup& group) {
  with_run_status_lock([&](DesktopStatus& s) {
    s.email = user.email;
    s.name = user.name;
    s.plan = user.plan;
    s.devices = devices;
    apply_group_to_status(s, space.usedBytes, space.quotaBytes, group);
  });
}

void apply_group_to_status(DesktopStatus& status, std::uint64_t used_bytes,
                           std::uint64_t quota_bytes, const WorkGroup& group) {
  status.usedBytes = used_bytes;
  status.quotaBytes = quota_bytes;
  status.maxUsers = group.maxUsers;
  status.members = group.members;
  status.folders = group.folders;
  status.passwordNote.clear();
}

bool finish_sync_status(bool offline, std::size_t error_count, bool user_asked) {
  auto change_count = change_count_source();
  const Written written = write_status(Writer::run, [&](DesktopStatus& s) {
    s.active.clear();
    s.pending = 0;
    if (offline) {
      s.phase = "error";
      s.message = "Not connected. Wait some minutes.";
    } else {
      s.progress = 100;
      s.phase = "ready";
      s.message = error_count != 0 ? "Finished with errors" : "Synced";
    }
    if (user_asked) {
      bool nothing_changed = !offline && error_count == 0 && (!change_count || change_count() == 0);
      if (nothing_changed) {
        s.notice = "Your files are already synchronized.";
      } else {
        s.notice.clear();
      }
    }
  });
  return written != Written::account_left;
}

void finish_stopped_sync_status(bool user_asked) {
  with_run_status_lock([&](DesktopStatus& s) {
    s.active.clear();
    s.pending = 0;
    s.phase = "ready";
    s.message = "Sync stopped";
    if (user_asked) s.notice.clear();
  });
}

void set_syncing(const std::string& item_name, std::uint32_t pending) {
  write_run_item([&](DesktopStatus& s) {
    s.active = item_name;
    s.pending = pending;
    s.phase = "syncing";
    s.message = "Synchronizing files";
  });
}

void set_deleting(const std::string& item_name) {
  write_run_item([&](DesktopStatus& s) {
    s.active = item_name;
    ++s.changes;
    s.phase = "deleting";
    s.message = "Deleting files";
  });
}

void set_progress(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return;
  std::uint64_t percent = std::uint64_t{done} * 100 / total;
  auto progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, kMaxRunningProgress));
  with_status_lock([&](DesktopStatus& s) { s.progress = progress; });
}

void count_status_change() {
  with_status_lock([](DesktopStatus& s) { ++s.changes; });
}

void push_status_error(const std::string& item_name, const std::string& message) {
  std::string line = item_name + ": " + message;
  // The first lines of a run stay; later ones are dropped.
  with_run_status_lock([&](DesktopStatus& s) {
    if (s.errors.size() < kMaxErrorLines) s.errors.push_back(std::move(line));
  });
}

void set_working_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().working = std::move(hook);
}

void set_change_count_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(hooks().mutex);
  hooks().change_count = std::move(source);
}

void reset_status() {
  StatusCell& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = false;
  cell.status = default_status();
}

}  // namespace vesperon
