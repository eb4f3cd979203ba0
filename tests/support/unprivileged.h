// Tests of access rights, run as a user without privileges whoever starts them.
//
// Root opens every file and folder whatever its mode, so a test of "Permission denied" proves
// nothing as root, and CI runs the tests as root. A test that needs the refusal starts with
//
//   if (testing::rerun_unprivileged()) return;
//
// Not root: returns false and the test goes on in this process. Root: runs this same test
// again in a child process that drops to uid and gid 65534 (nobody/nogroup, no supplementary
// groups) and then executes this test program with a filter naming only this test; the child's
// verdict becomes this test's (a failure carries the child's output; a skip there counts as a
// failure), and true is returned so that the caller returns at once. The child makes its own
// scratch folders, temporary home and test service; it needs TMPDIR (or /tmp) writable by that
// user, the test program executable by it and, under a sanitizer, any suppression file named in
// the sanitizer options readable by it.
//
// Why fork and exec rather than running the check in a forked copy of this process: the test
// may already run threads (the in-process test service), and a child of a threaded process may
// only make async-signal-safe calls before it executes a new program; sanitizers also keep no
// sound state across such a fork. Between fork and exec the child makes raw system calls only.
//
// Thread: the test's main thread. Errors: a child that cannot be started, cannot drop its
// privileges or does not pass is a test failure (ADD_FAILURE), never a skip.
#pragma once

namespace vesperon::testing {

bool rerun_unprivileged();

}  // namespace vesperon::testing
