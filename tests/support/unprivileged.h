// Tests of access rights, run as a user without privileges whoever starts them.
//
// Root opens every file and folder whatever its mode, so a test of "Permission denied" proves
// nothing as root, and CI runs the tests as root. A test that needs the refusal starts with
//
//   if (testing::rerun_unprivileged()) return;
//
// Not root: returns false and the test goes on in this process. Root: runs this same test
// again in a child (rerun_in_child.h) that drops to uid and gid 65534 (nobody/nogroup, no
// supplementary groups), and returns true. The child makes its own scratch folders, temporary
// home and test service; it needs TMPDIR (or /tmp) writable by that user, the test program
// executable by it and, under a sanitizer, any suppression file named in the sanitizer options
// readable by it.
//
// Thread: the test's main thread. Errors: as rerun_in_child.h.
#pragma once

namespace vesperon::testing {

bool rerun_unprivileged();

}  // namespace vesperon::testing
