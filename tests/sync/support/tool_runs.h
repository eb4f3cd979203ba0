// Runs of the real sync tool as a child process against the test service, for tests that cut a
// run short (SIGKILL, SIGTERM, SIGINT) at a request the service holds or applies without an
// answer, then run the tool again until it settles.
//
// Runs are synchronised on the service's request log and its faults, never on sleeps: a held
// request shows as a logged "delay" fault of kHoldMs, a lost answer as a logged "drop".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "sync/support/child_process.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {

// Long enough that a held request is never applied while the test runs: the service drops it
// when it stops.
inline constexpr int kHoldMs = 120000;
// Runs after the cut before a test gives up on convergence.
inline constexpr int kMaxSettleRuns = 4;
inline constexpr std::chrono::milliseconds kGiveUp{30000};
// How often the service's log is looked at while the child runs.
inline constexpr std::chrono::microseconds kPoll{200};

// The requests that change something in the cloud.
extern const std::vector<std::string> kChangingRequests;

std::string joined(const std::vector<std::string>& words);

// The error lines of the status the tool prints as its last line; a line that does not read
// counts as one error.
std::vector<std::string> status_errors(const std::string& output);

// Swaps two local files through a third name, as a user would.
void swap_local(EngineTest& t, const std::string& a, const std::string& b);

// How a run is cut short: killed, stopped as by Quit (SIGTERM) or Ctrl-C (SIGINT), or not at
// all (it ends by itself).
enum class Cut { kill, sigterm, sigint, none };

// What the service does with the changing request after the acknowledged ones.
enum class Wire {
  held,          // held, never applied
  lost_reply,    // applied, its answer lost; the next changing request held (unless the run is
                 // not cut)
  applied_late,  // held, and applied once the run was cut
  // Held, the run cut; applied while the next run goes on, after its tree listing was
  // answered without it. That run then ends by itself.
  lands_after_next_listing,
  // Held, the run cut; the user changes the folder, and the request is applied while the next
  // run goes on, after its tree listing was answered without it: that run acts on the user's
  // change alone, and sends nothing again for the held one.
  user_then_lands_after_listing,
};

const char* cut_name(Cut cut);
// "" for held, else "_" and the wire's name.
const char* wire_name(Wire wire);

// What each local item is, without reading contents: path -> type, size, time and inode. A
// download or local move always changes one of them (a rename onto a path brings its inode).
using LocalStamp = std::map<std::string, std::tuple<unsigned, std::int64_t, std::int64_t, ino_t>>;

class ToolRuns : public EngineTest {
 protected:
  // Clears the request log and starts one run of the tool.
  std::unique_ptr<ChildProcess> start_tool();

  // The child's exit code; a run that hangs is killed (and fails the test) after kGiveUp.
  int finish(ChildProcess& child);

  // The request names of the log since the last start_tool().
  std::vector<std::string> logged_requests();

  // Whether the request that took the hold has reached it (and, with `key`, noted that key).
  // Found by its fault, not by its place in the log: requests in flight together are logged
  // in one order and may take their faults in another.
  // `actions`, when given, are the request names looked at.
  bool hold_reached(const char* key = nullptr, const std::vector<std::string>& actions = {});

  // The first request whose fault is a drop, counted from 1; 0 while there is none.
  int dropped_request();

  // Lets the first `n` matching requests through untouched, so the faults injected after this
  // one meet the next.
  void pass_requests(int n, const nlohmann::json& match);
  void hold_next_request();

  // One run of the tool: after `acknowledged` changing requests were answered, the next one
  // meets `wire` and the run is cut by `cut`. With a lost answer and a kill, the next changing
  // request is held and the kill comes once it is; when `nothing_follows` (the lost one is the
  // run's first change and no other is sent after it), the kill comes once the service applied
  // it, unless the run ended by itself first. With a late apply, the held request is stored
  // once the run ended; with a landing after the next listing, the next run is started and
  // the held request stored once that run's tree listing was answered (with the user's step
  // first, by settle()). Faults are cleared afterwards; a request held stays held.
  void run_cut(Cut cut, Wire wire, int acknowledged, bool nothing_follows = false);

  // Runs the tool until one run sends nothing but the tree listing, changes neither side (the
  // cloud's revision and every local item's stamp stay) and ends without error lines: that run
  // is the further run that changes nothing.
  // With user_then_lands_after_listing, the held request lands in the first of these runs.
  void settle(Wire wire = Wire::held);

  LocalStamp local_stamp() const;

  // The run after a cut one, while the request the cut run sent is still held: its tree
  // listing is answered without that request, which the service then stores while the run
  // stands still (stopped by SIGSTOP) before it reads on. The run then ends by itself, with
  // the local side as it found it.
  void run_with_late_landing();

  int runs_ = 0;
};

}  // namespace vesperon::testing
