// Named points inside multi-step disk work (a batch of downloads made durable, placed, then
// recorded) where the crash tests kill the process, so that every step of the batch is seen
// interrupted.
//
// Only a build with the test seams has them: there the sync tool's test runs name one point,
// optionally with the hit on which to die, in VESPERON_TEST_CRASH_AT ("download placed:2"),
// and the process ends with SIGKILL there. Elsewhere crash_point does nothing and costs
// nothing. Thread-safe.
#pragma once

namespace vesperon {

#ifdef VESPERON_TEST_SEAMS
void crash_point(const char* name);
#else
inline void crash_point(const char*) {}
#endif

}  // namespace vesperon
