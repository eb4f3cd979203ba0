// The command bridge's program side: the 21 commands of the page, their argument checks and
// their bodies.
//
// dispatch_command is called once per admitted call, on the thread that command_lane names
// for it (a 45 s request never freezes the window, and a call that needs no network never
// waits behind one that does); it answers through its return value exactly once.
//
// Arguments: every key of a command's row is required unless the row marks it optional (an
// absent optional key reads as its kind's empty value). A required key that is absent, a key
// that is null or of another JSON kind (a list with an element that is not a string included),
// and every key when the arguments are not one JSON object, rejects the call with an argument
// error naming the key and the command; only the first failing key in row order is named, and
// the body never runs. Keys match exactly; keys a command does not take are ignored. A body that throws is answered with
// a rejection too, so every call gets its one answer. Thread-safe: the table is read-only and
// keeps nothing between calls; the bodies take the locks they need.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/desktop_launch.h"
#include "platform/product.h"

namespace vesperon {

// What the shell offers the bodies that end or show the application. Thread-safe: the shell
// carries each request out on its main loop after the current answer has gone out.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void request_exit(int code) = 0;
  virtual void show_main_window() = 0;
  virtual void emit_event(std::string_view event) = 0;
  // Asks the program's sync engine for a run, or one more after the current one; with
  // `by_user` the run counts as the user's "Sync now". Never blocks; does nothing once the
  // program is quitting. Unlike the requests above it takes effect at once.
  virtual void request_sync(bool by_user) = 0;
  // How bodies open, show and browse things on the desktop; the program's is
  // desktop_launcher(). Any thread; requests go out at once.
  virtual DesktopLauncher& launcher() = 0;
  // Stops the program's sync engine for good: the quit flag is set, the folder-watch loop ends
  // and a run going has its transfers cut and ends at its next safe point (nothing starts
  // after). Waits at most `limit` for that: true once the run and the loop have ended, false
  // when one is still going (a pass may hold its thread longer; a later call waits again). For
  // the uninstall, which must not remove folders a run could still write into. Call it from a
  // command body, never from the main loop.
  virtual bool stop_sync(std::chrono::milliseconds limit) = 0;
  // Keeps `held` alive until the answer of the call being served has gone to the page, then
  // lets it go on the main loop (at once when no call is being served). For what an answer's
  // text stands for beyond the body's end: the thumbnail replies' share of their budget.
  virtual void keep_until_answered(std::shared_ptr<void> held) = 0;
  // Runs `job` on a thread of its own and returns at once; no call waits for it, and the end of
  // the program waits for it only within its own bound (Quit, then at most a few seconds). For
  // a request whose outcome nobody reads (the logout of a sign-out), so that a silent service
  // never holds the call that makes it.
  virtual void in_background(std::function<void()> job) = 0;
};

struct CommandReply {
  bool resolved = false;  // false: rejected
  std::string json;       // the value; for a rejection, a JSON string holding the sentence
};

// The order in which calls were asked, rising: the shell takes one for each call when the page
// or the tray makes it, before the call waits for its lane. Bodies whose outcome depends on
// which of two calls the user made last (a sign-in and a sign-out) compare these, so the order
// of asking holds whatever order the lanes run them in. Any thread.
std::uint64_t next_call_order();

// None when `name` is not a served command (the shell answers "Command {} not found"). `asked`
// is the call's next_call_order() from when it was made.
// Once an uninstall has begun (UNINSTALL_STARTED, uninstall_command.h) nothing it answers
// touches the disk: `desktop_status` and `sign_out` answer the status record as memory holds it
// (signed out), `uninstall`, `quit_app` and `app_version` run as usual, and every other command
// is rejected with kUninstalling.
inline constexpr std::string_view kUninstalling =
    "VESPERON is being uninstalled. Start it again to go on using it.";
std::optional<CommandReply> dispatch_command(std::string_view name, std::string_view args_json,
                                             AppHandle& app,
                                             std::uint64_t asked = next_call_order());

// "Command {} not found", for the shell's answer when dispatch_command gives none.
std::string command_not_found(std::string_view name);

// Whether the call of `name` with `args_json` may hold its thread for minutes (an installer
// download; not an open_update that only opens a page): the shell runs such calls on a thread
// of their own, one after the other, so the other commands, page opens included, keep
// answering meanwhile. Their answers go out when the body ends, as every other.
bool runs_apart(std::string_view name, std::string_view args_json);

// Where the shell runs a call. A call never waits behind one of another lane: the page's status
// polls, Sign out and Quit keep answering while the service, the desktop or an uninstall holds
// every other call.
enum class CommandLane {
  kAtOnce,         // memory alone, nothing that blocks: answered on the main loop itself
  kStatus,         // the status, Sign out and Sync now: memory and a few small reads, in call
                   // order; never behind the desktop, the service or an uninstall
  kLocal,          // the local disk, in call order: the sync folder and the uninstall
  kDesktop,        // hands an item or an address to the desktop (file manager, default
                   // application, browser), which may not answer for long: one thread, in
                   // call order; a call that waited too long is not handed on
                   // (command_worker.h)
  kLocalPictures,  // file_thumbs: the local disk, yet one call may read 200 MB of pictures
  kNetwork,        // a read at the service whose order does not matter (up to 45 s): a pool
  kUpdateCheck,    // check_update: the update service, never behind the listings
  kChanges,        // a change at the service: one thread, so that changes land in call order
  kCloudPictures,  // cloud_thumb: the service, asked in bursts by the file board
  kDownload,       // what runs_apart names: one after the other
};
// The lane of the call of `name` with `args_json`; kLocal for a name outside the table (it is
// answered at once).
CommandLane command_lane(std::string_view name, std::string_view args_json);

// The program's version, the answer of `app_version`.
inline constexpr std::string_view kAppVersion = kProductVersion;

// --- The command table -------------------------------------------------------------------

enum class ArgKind {
  kText,       // a JSON string; an empty one is a value
  kTextList,   // a JSON array of strings; an empty one is a value
  kBool,       // JSON true or false
  kAppHandle,  // not read from the arguments: the shell's handle of the calling application
};

struct ArgSpec {
  std::string_view key;  // empty for kAppHandle
  ArgKind kind;
  bool optional = false;  // an absent key reads as the kind's empty value (false, "", [])
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;  // in the order they are taken
  // Where it runs (command_lane). The uninstall stays local: the local commands queued behind
  // it must see that it has begun before they touch the disk it removes; the status never waits
  // for it (a lane of its own) and is answered from memory once it has begun.
  CommandLane lane = CommandLane::kLocal;
};

// All 21 commands with their argument rows.
std::span<const CommandSpec> command_table();
// The row of exactly `name` (no trimming, no case folding); none for any other name.
const CommandSpec* find_command(std::string_view name);

// The arguments of one call, taken by the row's keys.
class CommandArgs {
 public:
  // Reading a key that is not in the row, or as another kind, is a programming error; it gives
  // an empty value.
  const std::string& text(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  bool flag(std::string_view key) const;
  // The call's place in the order of asking (next_call_order).
  std::uint64_t asked() const { return asked_; }

 private:
  friend class CommandDispatcher;
  struct Value {
    std::string_view key;
    std::string text;
    std::vector<std::string> texts;
    bool flag = false;
  };
  const Value* find(std::string_view key) const;
  std::vector<Value> values_;
  std::uint64_t asked_ = 0;
};

// A body: the reply value as JSON text, or the user-facing error sentence of its rejection.
using CommandBody = std::function<Result<std::string>(const CommandArgs&, AppHandle&)>;

struct CommandBinding {
  std::string_view name;  // must be a name of command_table()
  CommandBody body;
};

// Serves the commands that have a body; the others are not served.
class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::vector<CommandBinding> bindings);

  std::optional<CommandReply> dispatch(std::string_view name, std::string_view args_json,
                                       AppHandle& app,
                                       std::uint64_t asked = next_call_order()) const;

 private:
  std::vector<std::pair<const CommandSpec*, CommandBody>> served_;
};

// The program's own bodies; dispatch_command uses this one.
const CommandDispatcher& program_commands();

}  // namespace vesperon
