#include "support/unprivileged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vesperon::testing {

namespace {

// nobody and nogroup on Debian and most other systems.
constexpr long kUnprivilegedId = 65534;
constexpr int kDropFailed = 126;
constexpr int kExecFailed = 127;

// The child's environment: this one without gtest's own variables (an XML report path, shards,
// a filter), so that the command line alone decides what the child runs and where it reports.
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("GTEST_")) out.emplace_back(text);
  }
  return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void fail_in_child(int code, const char* what) {
  const int saved = errno;
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  const char* reason = ::strerrordesc_np(saved);
  if (reason != nullptr) {
    (void)!::write(STDERR_FILENO, ": ", 2);
    (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
  }
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(code);
}

[[noreturn]] void become_unprivileged_and_run(int program, int output, char* const* argv,
                                              char* const* envp) {
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input >= 0) ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  // The test's own descriptors (the service's sockets among them) end at the exec.
  (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  // The test's working folder may be closed to that user.
  if (::chdir("/") != 0) fail_in_child(kDropFailed, "chdir /");
  // Raw system calls: the libc wrappers would signal threads that do not exist in this child.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail_in_child(kDropFailed, "setgroups");
  if (::syscall(SYS_setresgid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
    fail_in_child(kDropFailed, "setresgid 65534");
  }
  if (::syscall(SYS_setresuid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
    fail_in_child(kDropFailed, "setresuid 65534");
  }
  ::fexecve(program, argv, envp);
  fail_in_child(kExecFailed, "exec of the test program");
}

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

bool rerun_unprivileged() {
  if (::geteuid() != 0) return false;

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "rerun_unprivileged() outside a test";
    return true;
  }
  const std::string full_name = std::string(info->test_suite_name()) + "." + info->name();

  // Opened now, executed by descriptor: the path to it may be closed to the unprivileged user.
  const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (program < 0) {
    ADD_FAILURE() << "cannot open the test program: " << std::strerror(errno);
    return true;
  }
  std::vector<std::string> args{"unprivileged-" + full_name, "--gtest_filter=" + full_name,
                                "--gtest_color=no"};
  std::vector<std::string> env = child_environment();
  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(env);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(program);
    return true;
  }
  const pid_t pid = ::fork();
  if (pid == 0) become_unprivileged_and_run(program, pipe_fds[1], argv.data(), envp.data());
  const int fork_error = errno;
  ::close(pipe_fds[1]);
  ::close(program);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "fork: " << std::strerror(fork_error);
    return true;
  }
  const std::string output = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  const bool exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool passed = output.find("[       OK ] " + full_name + " ") != std::string::npos;
  if (!exited_zero || !passed) {
    ADD_FAILURE() << full_name << " as uid " << kUnprivilegedId << " did not pass ("
                  << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status)))
                  << "); its output:\n"
                  << output;
  }
  return true;
}

}  // namespace vesperon::testing
