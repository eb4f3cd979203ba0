// An application handle that records what the bodies ask of the shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"

namespace vesperon::testing {

// Records what would have been handed to the desktop; `failure`, when set, is every call's
// error.
class RecordingLauncher : public DesktopLauncher {
 public:
  Status open_path(const std::filesystem::path& path) override {
    return record("open", path.native());
  }
  Status show_item(const std::filesystem::path& path) override {
    return record("show", path.native());
  }
  Status open_address(const std::string& address) override { return record("browse", address); }

  struct Call {
    std::string what;  // "open", "show" or "browse"
    std::string target;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  std::optional<std::string> failure;

 private:
  Status record(std::string what, std::string target) {
    calls.push_back({std::move(what), std::move(target)});
    if (failure) return make_error(*failure);
    return {};
  }
};

class FakeApp : public AppHandle {
 public:
  void request_exit(int code) override { exit_codes.push_back(code); }
  void show_main_window() override { ++shows; }
  void emit_event(std::string_view event) override { events.emplace_back(event); }
  void request_sync(bool by_user) override { sync_requests.push_back(by_user); }
  DesktopLauncher& launcher() override { return desktop; }
  bool stop_sync(std::chrono::milliseconds limit) override {
    ++sync_stops;
    stop_limits.push_back(limit);
    if (on_stop_sync) on_stop_sync();
    return !sync_still_running;
  }
  // The fake answers as soon as the body returns, so it lets go at once unless asked to hold
  // what a reply keeps (as a shell whose answers are still on their way would).
  void keep_until_answered(std::shared_ptr<void> held) override {
    if (hold_answers) kept.push_back(std::move(held));
  }

  // Runs the job before it returns, unless asked to hold it (as a thread that has not got far).
  void in_background(std::function<void()> job) override {
    if (hold_background) {
      background.push_back(std::move(job));
    } else {
      job();
    }
  }

  std::vector<int> exit_codes;
  int shows = 0;
  std::vector<std::string> events;
  std::vector<bool> sync_requests;  // by_user of each request
  RecordingLauncher desktop;
  int sync_stops = 0;
  std::vector<std::chrono::milliseconds> stop_limits;  // the limit of each stop_sync
  std::function<void()> on_stop_sync;  // runs inside stop_sync, to look at what came before
  bool sync_still_running = false;     // stop_sync then answers that the run did not end
  bool hold_answers = false;
  bool hold_background = false;
  std::vector<std::function<void()>> background;  // with hold_background
  std::vector<std::shared_ptr<void>> kept;  // with hold_answers
  // The held answers have gone out: what they kept is let go. `kept` is emptied before anything
  // goes, so a body that another thread runs meanwhile may add to it.
  void answer_held() {
    std::vector<std::shared_ptr<void>> answered = std::move(kept);
    kept.clear();
    answered.clear();
  }
};

}  // namespace vesperon::testing
