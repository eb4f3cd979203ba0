/*
 * Runs the current gtest test again in a child process and turns the child's verdict into this
 * test's. rerun_current_test opens the test program and builds a command line that filters to this
 * one test, plus an environment without GTEST_ variables. It then forks; in the child,
 * set_up_and_run sends output into a pipe, applies the requested mount namespace, descriptor limit
 * or privilege drop, and executes the program by descriptor. The parent reads the pipe to its end,
 * waits, and counts a pass only for exit code 0 together with gtest's OK line for this test. The
 * wrappers first check whether they already run as that child.
 */
#include "support/rerun_in_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Read directly so that the child's environment starts as a copy of this process's.
extern char** environ;

namespace vesperon::testing {

namespace {

// nobody and nogroup on Debian and most other systems.
constexpr long kUnprivilegedId = 65534;
// Exit codes of the child, 126 for a failed set-up step and 127 for a failed exec; they appear in
// the failure message as "exit code".
constexpr int kSetupFailed = 126;
constexpr int kExecFailed = 127;
// Split at '=' by rerun_in_own_mount_namespace: the child sees this name with this value and so
// knows not to rerun again.
constexpr const char* kMountNamespaceMarker = "VESPERON_TEST_CHILD=own-mount-namespace";

// The child's environment: this one without gtest's own variables (an XML report path, shards,
// a filter), so that the command line alone decides what the child runs and where it reports.
std::vector<std::string> child_environment(const char* marker) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("GTEST_")) out.emplace_back(text);
  }
  if (marker != nullptr) out.emplace_back(marker);
  return out;
}

// The returned pointers point into `words`, so `words` must live on unchanged until exec; the
// trailing null ends the array as exec requires.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void fail_in_child(int code, const char* what) {
  // Saved first because the writes below may change errno, and the printed reason must be that of
  // the failed call.
  const int saved = errno;
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  const char* reason = ::strerrordesc_np(saved);
  // The reason is written only when a description exists for the error number.
  if (reason != nullptr) {
    (void)!::write(STDERR_FILENO, ": ", 2);
    (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
  }
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(code);
}

// Never returns: it either executes the program or exits with 126 or 127. Privileges are dropped
// last, since unshare and mount need them.
[[noreturn]] void set_up_and_run(const ChildSetup& setup, int program, int output,
                                 char* const* argv, char* const* envp) {
  // Stdin comes from /dev/null so the child never waits on the terminal; if the open fails, the
  // inherited stdin stays.
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input >= 0) ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  // The test's own descriptors (the service's sockets among them) end at the exec.
  (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  // Raw system calls: the libc wrappers would signal threads that do not exist in this child.
  if (setup.own_mount_namespace) {
    if (::syscall(SYS_unshare, CLONE_NEWNS) != 0) fail_in_child(kSetupFailed, "unshare");
    // Private from the root down, so that no mount made here reaches the namespace it came from.
    if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail_in_child(kSetupFailed, "mount --make-rprivate /");
    }
  }
  // Zero or below leaves the limit alone; soft and hard are set alike so the child cannot raise it
  // back.
  if (setup.descriptor_limit > 0) {
    const struct rlimit limit {
      static_cast<rlim_t>(setup.descriptor_limit), static_cast<rlim_t>(setup.descriptor_limit)
    };
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr) != 0) {
      fail_in_child(kSetupFailed, "prlimit RLIMIT_NOFILE");
    }
  }
  // Groups are changed before the user id because a process with uid 65534 may no longer change
  // its groups.
  if (setup.drop_privileges) {
    // The test's working folder may be closed to that user.
    if (::chdir("/") != 0) fail_in_child(kSetupFailed, "chdir /");
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail_in_child(kSetupFailed, "setgroups");
    if (::syscall(SYS_setresgid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      fail_in_child(kSetupFailed, "setresgid 65534");
    }
    if (::syscall(SYS_setresuid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      fail_in_child(kSetupFailed, "setresuid 65534");
    }
  }
  ::fexecve(program, argv, envp);
  // Reached only when fexecve returned, that is, failed.
  fail_in_child(kExecFailed, "exec of the test program");
}

// Reads until end of file or an error, retrying on EINTR; the end comes once every write end is
// closed, including the parent's, which is closed before this is called.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Every path returns true, failures included, so the caller always returns at once.
bool rerun_current_test(const ChildSetup& setup) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "a rerun in a child outside a test";
    return true;
  }
  // For example "ContentHash.UnreadableFileGivesTheAccessError"; it serves as the filter and as
  // the name searched for in the output.
  const std::string full_name = std::string(info->test_suite_name()) + "." + info->name();

  // Opened now, executed by descriptor: the path to it may be closed to an unprivileged user.
  const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (program < 0) {
    ADD_FAILURE() << "cannot open the test program: " << std::strerror(errno);
    return true;
  }
  // argv[0] is the label plus the test name, such as "unprivileged-Suite.Name", so the child is
  // recognizable; colour is off so the OK line can be matched as plain text.
  std::vector<std::string> args{std::string(setup.label) + "-" + full_name,
                                "--gtest_filter=" + full_name, "--gtest_color=no"};
  std::vector<std::string> env = child_environment(setup.marker);
  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(env);

  int pipe_fds[2];
  // Both ends close at exec, so only the copies made on stdout and stderr reach the test program;
  // the read end never leaks into the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(program);
    return true;
  }
  const pid_t pid = ::fork();
  // Only the child gets 0 here, and it never comes back from set_up_and_run.
  if (pid == 0) set_up_and_run(setup, program, pipe_fds[1], argv.data(), envp.data());
  // Taken before the close calls below, which may change errno.
  const int fork_error = errno;
  ::close(pipe_fds[1]);
  ::close(program);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "fork: " << std::strerror(fork_error);
    return true;
  }
  // Read to the end before waiting, since a child that fills the pipe would otherwise block on its
  // writes and never exit.
  const std::string output = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  const bool exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The trailing space keeps "Suite.Test" from matching "Suite.TestTwo". A skipped child prints no
  // OK line, so it fails here.
  const bool passed = output.find("[       OK ] " + full_name + " ") != std::string::npos;
  if (!exited_zero || !passed) {
    ADD_FAILURE() << full_name << " in a child (" << setup.label << ") did not pass ("
                  << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status)))
                  << "); its output:\n"
                  << output;
  }
  return true;
}

// In the child, VESPERON_TEST_CHILD equals own-mount-namespace, so the test goes on in place;
// anywhere else it is rerun.
bool rerun_in_own_mount_namespace() {
  const std::string_view marker(kMountNamespaceMarker);
  const std::string name(marker.substr(0, marker.find('=')));
  const char* value = std::getenv(name.c_str());
  if (value != nullptr && marker.substr(marker.find('=') + 1) == value) return false;
  return rerun_current_test({.label = "own-mount-namespace",
                             .marker = kMountNamespaceMarker,
                             .own_mount_namespace = true});
}

// Already at or under the limit, for instance a soft limit of 64 when asked for 64, means the test
// runs in place; with 1024 it is rerun, and the child then sees its own lowered limit and runs.
bool rerun_with_descriptor_limit(long limit) {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur <= static_cast<rlim_t>(limit)) {
    return false;
  }
  return rerun_current_test({.label = "descriptor-limit", .descriptor_limit = limit});
}

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& target)
    : target_(target) {
  // The mount is made in whatever namespace this process is in; a failure is recorded and
  // mounted() stays false.
  mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!mounted_) {
    ADD_FAILURE() << "bind mount of " << source << " at " << target << ": "
                  << std::strerror(errno);
  }
}

BindMount::~BindMount() {
  // Detached lazily, so the unmount is not refused while something below the target is still open.
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace vesperon::testing
