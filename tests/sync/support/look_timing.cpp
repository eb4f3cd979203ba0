// The look timing of every sync run in this test program and in the tool runs it starts: the
// shipped look age, so a run looks as seldom as a real one, but a write confirmed by any later
// look, with no wait before it, as no other device writes unless a test lands its change at a
// request of its choosing; and every look listed when a request needs it, so that a test
// counts the listings and picks one to fault. Tests of the timing itself set their own
// (TEST_set_look_timing, or the variable for a child), and go back to this.
#include <cstdlib>
#include <string>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

[[maybe_unused]] const bool kTimingSet = [] {
  const std::string timing =
      std::to_string(kTestLookAge.count()) + "," + std::to_string(kTestSettle.count()) + ",0";
  return ::setenv("VESPERON_TEST_LOOK_TIMING", timing.c_str(), 0) == 0;
}();

}  // namespace
}  // namespace vesperon::testing
