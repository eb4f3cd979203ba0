/*
 * Runs the sync tool as a child process and steers it through faults on the service. run_cut
 * clears faults, lets a number of changing requests pass, adds a drop and/or a hold, starts the
 * tool, and polls the request log until the cut point; it then kills or signals the child, and for
 * late-landing wires it releases the held request. settle reruns the tool until one run sends only
 * the tree listing, prints no errors, and leaves the revision and the local stamps unchanged. The
 * remaining helpers parse the status line, name cuts and wires, and stamp local items with lstat.
 */
#include "sync/support/tool_runs.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

namespace vesperon::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::vector<std::string> kChangingRequests{"mkdir", "upload", "replace",
                                                 "part",  "rename", "delete"};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  // Words are separated by single spaces; an empty list gives "".
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Trailing newlines are stripped and the last line is parsed without exceptions. For example,
// "a\n{\"errors\":[]}\n\n" yields an empty list, while a non-object or a missing array yields one
// "unreadable status" entry.
std::vector<std::string> status_errors(const std::string& output) {
  std::size_t end = output.size();
  while (end > 0 && output[end - 1] == '\n') --end;
  const auto newline = end == 0 ? std::string::npos : output.rfind('\n', end - 1);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  const std::string last = output.substr(start, end - start);
  const auto status = nlohmann::json::parse(last, nullptr, false);
  if (!status.is_object() || !status.contains("errors") || !status["errors"].is_array()) {
    return {"unreadable status: " + last};
  }
  return status["errors"].get<std::vector<std::string>>();
}

void swap_local(EngineTest& t, const std::string& a, const std::string& b) {
  // The temporary ".swap" name sits in the sync folder only between the first and last rename.
  t.rename_local(a, ".swap");
  t.rename_local(b, a);
  t.rename_local(".swap", b);
}

const char* cut_name(Cut cut) {
  switch (cut) {
    case Cut::kill:
      return "kill";
    case Cut::sigterm:
      return "sigterm";
    case Cut::sigint:
      return "sigint";
    case Cut::none:
      return "uncut";
  }
  return "unknown";
}

const char* wire_name(Wire wire) {
  switch (wire) {
    case Wire::held:
      // Returns "" for held, so held cases add no suffix to a name.
      return "";
    case Wire::lost_reply:
      return "_lost_reply";
    case Wire::applied_late:
      return "_applied_late";
    case Wire::lands_after_next_listing:
      return "_lands_after_next_listing";
    case Wire::user_then_lands_after_listing:
      return "_user_then_lands_after_listing";
  }
  return "unknown";
}

std::unique_ptr<ChildProcess> ToolRuns::start_tool() {
  // Clearing the log first makes logged_requests and hold_reached refer to this run alone.
  service_->clear_request_log();
  return start_sync_tool(VESPERON_SYNC_BIN, home_->root(), runs_);
}

// Polls every millisecond. On timeout it kills the child and breaks out, and wait() still reaps
// the child and returns its code.
int ToolRuns::finish(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (!child.poll()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the tool did not finish; requests: " << joined(logged_requests());
      child.kill();
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return child.wait();
}

std::vector<std::string> ToolRuns::logged_requests() {
  std::vector<std::string> names;
  for (const auto& entry : service_->request_log()) {
    names.push_back(entry.value("action", std::string()));
  }
  return names;
}

bool ToolRuns::hold_reached(const char* key, const std::vector<std::string>& actions) {
  for (const auto& entry : service_->request_log()) {
    if (!entry.contains("fault")) continue;
    if (!actions.empty() && std::find(actions.begin(), actions.end(),
                                      entry.value("action", std::string())) == actions.end()) {
      continue;
    }
    const auto& fault = entry["fault"];
    // A hold is a delay of exactly kHoldMs, which tells it apart from the 0 ms delays
    // pass_requests injects.
    if (fault.value("kind", std::string()) == "delay" && fault.value("ms", 0) == kHoldMs &&
        (key == nullptr || entry.contains(key))) {
      return true;
    }
  }
  return false;
}

int ToolRuns::dropped_request() {
  const auto log = service_->request_log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].contains("fault") && log[i]["fault"].value("kind", std::string()) == "drop") {
      // The index is counted from 1, so that 0 can mean no drop.
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

void ToolRuns::pass_requests(int n, const nlohmann::json& match) {
  // A 0 ms delay with a count of n consumes the first n matches; n of 0 or less injects nothing.
  if (n > 0) inject({{"kind", "delay"}, {"match", match}, {"ms", 0}, {"count", n}});
}

void ToolRuns::hold_next_request() {
  inject({{"kind", "delay"}, {"match", "any"}, {"ms", kHoldMs}});
}

void ToolRuns::run_cut(Cut cut, Wire wire, int acknowledged, bool nothing_follows) {
  clear_faults();
  // The faults are injected in order: the pass first, then the drop, then the hold, so each meets
  // the changing request after those the previous fault took.
  pass_requests(acknowledged, kChangingRequests);
  if (wire == Wire::lost_reply) {
    inject({{"kind", "drop"}, {"match", kChangingRequests}, {"after", true}});
  }
  if (cut != Cut::none) {
    inject({{"kind", "delay"}, {"match", kChangingRequests}, {"ms", kHoldMs}});
  }
  // The drop is logged before the service applies the request: the cloud's revision tells
  // when it did.
  const std::string revision = service_->revision();
  auto child = start_tool();
  ASSERT_TRUE(child->started());
  // An uncut run must exit 0 and must have lost one answer.
  if (cut == Cut::none) {
    EXPECT_EQ(finish(*child), 0) << child->output();
    EXPECT_NE(dropped_request(), 0) << "no answer was lost; requests: "
                                    << joined(logged_requests());
  } else {
    // With no drop, the cut waits for the hold. With a drop, it first waits for the drop to be
    // logged, then for either a changed revision (nothing_follows) or the next request held.
    const auto cut_now = [&] {
      if (wire != Wire::lost_reply) return hold_reached();
      if (dropped_request() == 0) return false;
      return nothing_follows ? service_->revision() != revision : hold_reached();
    };
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (!cut_now()) {
      if (child->poll()) {
        // Ending before the cut is allowed only when nothing follows and the cut point was already
        // reached.
        ASSERT_TRUE(nothing_follows && cut_now())
            << "the run ended before its cut; requests: " << joined(logged_requests()) << "\n"
            << child->output();
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the held request was never sent; requests: " << joined(logged_requests());
      std::this_thread::sleep_for(kPoll);
    }
    if (cut == Cut::kill) {
      // A run stops by itself on a lost connection: with nothing held, the kill may come
      // after its end.
      const bool killed = child->kill();
      if (!nothing_follows) {
        ASSERT_TRUE(killed);
      }
    } else {
      // As Quit: the held request is cut, the run stops and says so.
      const int number = cut == Cut::sigterm ? SIGTERM : SIGINT;
      ASSERT_TRUE(child->signal(number));
      // The expected code is 128 plus the signal number: 143 for SIGTERM (15), 130 for SIGINT (2).
      EXPECT_EQ(finish(*child), 128 + number) << child->output();
      EXPECT_NE(child->output().find("\"message\":\"Sync stopped\""), std::string::npos)
          << child->output();
    }
  }
  if (wire == Wire::applied_late) {
    // The service had the whole request before it held it: it stores it now, with nobody
    // left to read the answer.
    ASSERT_TRUE(service_->control("let-go").ok());
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (!hold_reached("status")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the held request never landed";
      std::this_thread::sleep_for(kPoll);
    }
  }
  if (wire == Wire::lands_after_next_listing) {
    ASSERT_NO_FATAL_FAILURE(run_with_late_landing());
  }
  clear_faults();
}

void ToolRuns::run_with_late_landing() {
  // A delay under way outlives clear-faults: the cut run's request stays held.
  clear_faults();
  // midBody holds the tree answer halfway through its body, after the listing was taken.
  inject({{"kind", "delay"}, {"match", "tree"}, {"ms", kHoldMs}, {"midBody", true}});
  // Every change is this computer's: the run has nothing to bring here.
  const Tree local = local_tree();
  // The log is kept: the held request's entry tells when it is stored.
  auto child = start_sync_tool(VESPERON_SYNC_BIN, home_->root(), runs_);
  ASSERT_TRUE(child->started());
  const auto wait_for = [&](const std::vector<std::string>& actions, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (!hold_reached("status", actions)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << what << "; requests: " << joined(logged_requests()) << "\n"
          << child->output();
      std::this_thread::sleep_for(kPoll);
    }
  };
  // The listing is read in one snapshot before its status is noted; its body then waits
  // halfway, so the run cannot act on it yet.
  ASSERT_NO_FATAL_FAILURE(wait_for({"tree"}, "the tree listing was never answered"));
  // The child is stopped before let-go, so the held request lands while the run cannot read the
  // rest of the listing.
  ASSERT_TRUE(child->stop()) << child->output();
  ASSERT_TRUE(service_->control("let-go").ok());
  ASSERT_NO_FATAL_FAILURE(wait_for(kChangingRequests, "the held request never landed"));
  ASSERT_TRUE(child->resume());
  EXPECT_EQ(finish(*child), 0) << child->output();
  EXPECT_TRUE(same_tree(local_tree(), local)) << "the run after the cut changed the local side";
}

void ToolRuns::settle(Wire wire) {
  if (wire == Wire::user_then_lands_after_listing) {
    ASSERT_NO_FATAL_FAILURE(run_with_late_landing());
  }
  std::vector<std::string> requests;
  std::vector<std::string> errors;
  // The baselines are taken before the first run; each later run is compared with the state the
  // run before it left.
  LocalStamp local = local_stamp();
  std::string revision = service_->revision();
  for (int run = 0; run < kMaxSettleRuns; ++run) {
    auto child = start_tool();
    ASSERT_TRUE(child->started());
    const int code = finish(*child);
    ASSERT_EQ(code, 0) << child->output();
    requests = logged_requests();
    errors = status_errors(child->output());
    LocalStamp local_after = local_stamp();
    std::string revision_after = service_->revision();
    if (requests == std::vector<std::string>{"tree"} && errors.empty() && local_after == local &&
        revision_after == revision) {
      return;
    }
    local = std::move(local_after);
    revision = std::move(revision_after);
  }
  // After kMaxSettleRuns runs without a quiet one, the test fails with the last run's requests and
  // error lines.
  FAIL() << "no run settled; the last one sent: " << joined(requests)
         << "; its error lines: " << joined(errors);
}

LocalStamp ToolRuns::local_stamp() const {
  LocalStamp stamp;
  std::error_code ec;
  // Iteration ends silently at the first error, and items that lstat cannot read are skipped.
  for (auto it = fs::recursive_directory_iterator(sync_folder_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Keys are relative native paths. The time is in nanoseconds, so 2 s and 5 ns gives
    // 2000000005.
    stamp[it->path().lexically_relative(sync_folder_).native()] = {
        st.st_mode, st.st_size,
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        st.st_ino};
  }
  return stamp;
}

}  // namespace vesperon::testing
