// Polls a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace vesperon::testing {

// True as soon as `condition` holds; false when it still does not after `limit`.
template <class Condition>
bool wait_until(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vesperon::testing
