// Moves the clock that settles file times (hash_cache.h) ahead while it lives, as if every file
// written so far had been left alone that long: its hash may then stand for its content.
#pragma once

#include <chrono>

#include "sync/hash_cache.h"

namespace vesperon::testing {

class ClockAhead {
 public:
  explicit ClockAhead(std::chrono::milliseconds ahead) { TEST_set_clock_ahead(ahead.count()); }
  ~ClockAhead() { TEST_set_clock_ahead(0); }
  ClockAhead(const ClockAhead&) = delete;
  ClockAhead& operator=(const ClockAhead&) = delete;
};

}  // namespace vesperon::testing
