// The process-wide status record, its setters, snapshot and default.
//
// One DesktopStatus behind one mutex. A writer that throws while holding the lock poisons the
// record for the rest of the process: setters then skip their writes and snapshots return the
// signed-out default. The lock is held only for field copies, never across I/O (the exceptions
// are the token-file reads of set_status_error_signed, of a run's writes, RunAccount, and of
// the writes of what the service answered, with_reply_status_lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/records.h"

namespace vesperon {

DesktopStatus default_status();
DesktopStatus status_snapshot();
std::string write_desktop_status();  // JSON of status_snapshot()

// The account of the sync run under way: while one lives, the run's writes to the record
// (apply_tree_to_status, finish_sync_status, finish_stopped_sync_status, set_syncing,
// set_deleting, push_status_error, with_run_status_lock) land only while `token`, the token the
// run was given, is the stored one. A run goes on after a sign-out (or a sign-out and a sign-in
// with another token) until it ends, and what it lists or reports then is the old account's.
// The check and the write share one hold of the status lock, and a sign-out removes the token
// before it clears the record under that lock, so it either comes before the check (nothing is
// written) or after the write (which it clears). The file is read again only when its stamp
// (folders.h) changed since it was last found to hold the token, so a run's many item writes
// cost one stat each. A token found gone is not read again: the run writes nothing more. One
// run at a time (run_lock.h); without one, every write lands.
class RunAccount {
 public:
  explicit RunAccount(std::string token);
  ~RunAccount();
  RunAccount(const RunAccount&) = delete;
  RunAccount& operator=(const RunAccount&) = delete;
};

void set_status_error(const std::string& message);
void set_status_error_signed(const std::string& message);
void set_signed_in(const UserBody& user);
void apply_tree_to_status(const UserBody& user, const std::vector<AccountDevice>& devices,
                          const SpaceInfo& space, const WorkGroup& group);
// For callers already inside with_status_lock.
void apply_group_to_status(DesktopStatus& status, std::uint64_t used_bytes,
                           std::uint64_t quota_bytes, const WorkGroup& group);
// False when the run's account is no longer the one signed in (RunAccount): nothing was
// written, and the run reports nothing more of its end.
bool finish_sync_status(bool offline, std::size_t error_count, bool user_asked);
// The end of a run cut short by a quit: no active item or pending count, phase "ready" and the
// message "Sync stopped"; the progress stays where the run left it, and the notice of a run the
// user asked for is cleared (nothing is claimed in sync).
void finish_stopped_sync_status(bool user_asked);
void set_syncing(const std::string& item_name, std::uint32_t pending);
// Also counts one change (`changes`): the item is on its way out, whether or not its removal
// then succeeds.
void set_deleting(const std::string& item_name);
void set_progress(std::uint32_t done, std::uint32_t total);
// Counts one change (`changes`) that put nothing in `done`: the cloud's tree moved on since the
// last run in a way the page's listing shows (a folder shared, an item held here).
void count_status_change();
void push_status_error(const std::string& item_name, const std::string& message);

// Runs `write` on the record under the lock, unless poisoned. An exception escaping `write`
// poisons the record and is rethrown. Command bodies use this for their own field updates.
void with_status_lock(const std::function<void(DesktopStatus&)>& write);
// The same for a sync run's own writes: skipped, as the run's setters are, once the run's token
// is no longer the stored one (RunAccount). False when `write` did not run.
bool with_run_status_lock(const std::function<void(DesktopStatus&)>& write);
// The same for what the service answered a request sent with `token`: written only while
// `token` is the stored one, so an answer landing after a sign-out (or a sign-out and a sign-in)
// brings nothing of the old account back. False when `write` did not run.
bool with_reply_status_lock(const std::string& token,
                            const std::function<void(DesktopStatus&)>& write);

// Hook run after set_syncing / set_deleting release the lock (the sync folder state "working").
// The sync engine installs it; none is installed by default.
void set_working_hook(std::function<void()> hook);

// Read by finish_sync_status; owned by the sync engine's change record. With none installed the
// count reads 0. The source is called under the status lock, so it must only load a counter.
void set_change_count_source(std::function<std::uint64_t()> source);

// Puts the record back to default_status() and clears the poisoned mark; the hooks stay as
// installed. The sync engine calls it when it is made (engine.h), so each engine starts from
// the same record.
void reset_status();

}  // namespace vesperon
