// An application handle that records what the bodies ask of the shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"

namespace vesperon::testing {

class FakeApp : public AppHandle {
 public:
  void request_exit(int code) override { exit_codes.push_back(code); }
  void show_main_window() override { ++shows; }
  void emit_event(std::string_view event) override { events.emplace_back(event); }
  void request_sync(bool by_user) override { sync_requests.push_back(by_user); }

  std::vector<int> exit_codes;
  int shows = 0;
  std::vector<std::string> events;
  std::vector<bool> sync_requests;  // by_user of each request
};

}  // namespace vesperon::testing
