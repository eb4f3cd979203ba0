// Running the current test again in a fresh process set up as this one cannot be: without
// privileges (unprivileged.h), in a mount namespace of its own, or under a low limit on open
// descriptors. A test that needs one starts with, for example,
//
//   if (testing::rerun_in_own_mount_namespace()) return;
//
// In the test's own process the call runs this same test again in a child (fork, the set-up
// by raw system calls, then exec of this test program with a filter naming only this test);
// the child's verdict becomes this test's (a failure carries the child's output; a skip there
// counts as a failure), and true is returned so that the caller returns at once. In the child
// the call returns false and the test goes on there.
//
// Why fork and exec rather than a forked copy of this process: the test may already run
// threads (the in-process test service), and a child of a threaded process may only make
// async-signal-safe calls before it executes a new program; unshare(CLONE_NEWNS) is also
// refused to a process with threads.
//
// Thread: the test's main thread. Errors: a child that cannot be started or set up, or does not
// pass, is a test failure (ADD_FAILURE), never a skip.
#pragma once

#include <filesystem>

namespace vesperon::testing {

struct ChildSetup {
  const char* label;                 // names the child in its command line and in failures
  const char* marker = nullptr;      // "NAME=value" added to the child's environment
  bool drop_privileges = false;      // uid and gid 65534 (nobody/nogroup), no groups
  bool own_mount_namespace = false;  // unshare(CLONE_NEWNS), every mount then made private
  long descriptor_limit = 0;         // RLIMIT_NOFILE (soft and hard), when above 0
};

// Always true: runs this test again in a child set up as `setup` asks.
bool rerun_current_test(const ChildSetup& setup);

// The child has a mount namespace of its own whose mounts are all private: whatever it mounts
// is seen by nobody else and ends with it. Needs root (CI runs the tests as root).
bool rerun_in_own_mount_namespace();

// The child may hold at most `limit` open descriptors.
bool rerun_with_descriptor_limit(long limit);

// A bind mount of `source` at `target` (both folders), detached when the object goes. Only in
// a mount namespace of the test's own. A failed mount is a test failure.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
};

}  // namespace vesperon::testing
