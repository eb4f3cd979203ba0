// Named points inside the sync run where tests interrupt it from outside: crash points, inside
// multi-step disk work (a batch of downloads made durable, placed, then recorded), where the
// crash tests kill the process, so that every step of the batch is seen interrupted; and hold
// points, where a test keeps the run's thread as a pass that never ends would (a file system
// that stops answering), deaf to a quit.
//
// Only a build with the test seams has them: there a test names one point, optionally with the
// hit on which to act, "<point>[:<hit>]" ("download placed:2"):
//   VESPERON_TEST_CRASH_AT  the process ends with SIGKILL there.
//   VESPERON_TEST_HOLD_AT   the thread stops there: the file named by VESPERON_TEST_HOLD_MARK
//                           is written "held" (the test's event), and the thread waits until a
//                           file of that name with ".release" added appears; the mark then
//                           reads "released" and the thread goes on.
// Elsewhere both do nothing and cost nothing. Thread-safe.
#pragma once

namespace vesperon {

#ifdef VESPERON_TEST_SEAMS
void crash_point(const char* name);
void hold_point(const char* name);
#else
inline void crash_point(const char*) {}
inline void hold_point(const char*) {}
#endif

}  // namespace vesperon
