/*
 * Runs a program as a child with posix_spawn and keeps track of how it ended. Both constructors
 * lead into start(), which points standard input at /dev/null and the output streams at files or a
 * pipe end. start() sets pid_ only when the spawn succeeded, so started() is the one test of
 * success. poll(), wait(), kill() and stop() reap through waitpid and store the decoded end in
 * ended_, and once it is set none of them waits again. start_child and start_sync_tool are small
 * factories over the two constructors.
 */
#include "sync/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

// The process's current environment, passed to posix_spawn, so variables the test set before the
// start reach the child.
extern char** environ;

namespace vesperon::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& output,
                           const std::optional<std::filesystem::path>& standard_output)
    : output_(output) {
  start(program, args, standard_output, -1);
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& output, ClosedPipe)
    : output_(output) {
  int ends[2];
  // When the pipe cannot be made, pid_ stays -1 and started() reports the failure.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  ::close(ends[0]);
  // The write end becomes the child's standard output. Closing the parent's copy right after
  // leaves the child with the only end, and since the reading end is already gone, its writes find
  // no reader. O_CLOEXEC keeps both ends out of any other program the test starts.
  start(program, args, std::nullopt, ends[1]);
  ::close(ends[1]);
}

void ChildProcess::start(const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         const std::optional<std::filesystem::path>& standard_output,
                         int standard_output_fd) {
  // The program path doubles as argv[0]. words must outlive posix_spawn, because argv points into
  // its strings.
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // With standard output sent elsewhere, only the error stream goes to output_. Otherwise stdout
  // opens output_ first and stderr is duplicated from it, so both share one file offset and
  // interleave instead of overwriting each other.
  if (standard_output_fd >= 0 || standard_output) {
    if (standard_output_fd >= 0) {
      ::posix_spawn_file_actions_adddup2(&actions, standard_output_fd, STDOUT_FILENO);
    } else {
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standard_output->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // The service's sockets and the test's own files are not the child's business.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // As a shell starts it: SIGPIPE at its default, even where the test's own process (or the
  // runner that started it) ignores the signal.
  posix_spawnattr_t attributes;
  // On failure the file actions are destroyed as well, and pid_ stays -1.
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno; pid_ is written only on
  // success.
  if (::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0) {
    pid_ = pid;
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // kill() also reaps, so a running child is killed and waited for here; a child that was never
  // started or is already reaped is left alone.
  if (started() && !ended_) kill();
}

// Exit code 3 gives 3, death by SIGKILL (9) gives -9, and any other status gives -1.
int ChildProcess::decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::optional<int> ChildProcess::poll() {
  if (ended_ || !started()) return ended_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // waitpid gives 0 while the child runs; that, like a failure other than EINTR, leaves ended_
  // empty.
  if (got == pid_) ended_ = decode(status);
  return ended_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!poll()) {
    // The deadline is checked only after a poll, so a child that has already ended is reported
    // even with a zero limit.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ended_;
}

int ChildProcess::wait() {
  if (ended_ || !started()) return ended_.value_or(-1);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // A failed waitpid records -1, so later calls return it instead of waiting again.
  ended_ = got == pid_ ? decode(status) : -1;
  return *ended_;
}

bool ChildProcess::kill() {
  // poll() first reaps a child that ended on its own, so its real end is kept instead of being
  // replaced by the kill.
  if (!started() || poll()) return false;
  ::kill(pid_, SIGKILL);
  wait();
  // It may have ended on its own between the look and the signal.
  return ended_ == -SIGKILL;
}

bool ChildProcess::signal(int number) {
  if (!started() || poll()) return false;
  return ::kill(pid_, number) == 0;
}

bool ChildProcess::stop() {
  if (!signal(SIGSTOP)) return false;
  int status = 0;
  pid_t got;
  do {
    // WUNTRACED makes waitpid return when the child stops, not only when it ends.
    got = ::waitpid(pid_, &status, WUNTRACED);
  } while (got < 0 && errno == EINTR);
  if (got == pid_ && WIFSTOPPED(status)) return true;
  // The child ended instead of stopping; its end is recorded so poll() and wait() do not wait for
  // it again.
  if (got == pid_) ended_ = decode(status);
  return false;
}

bool ChildProcess::resume() { return signal(SIGCONT); }

std::unique_ptr<ChildProcess> start_child(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& output,
                                          const char* standard_output) {
  // Compared by pointer: only kClosedPipe itself selects the pipe, and another string with the
  // same text is taken as a path.
  if (standard_output == kClosedPipe) {
    return std::make_unique<ChildProcess>(program, args, output, ClosedPipe{});
  }
  std::optional<std::filesystem::path> to;
  if (standard_output != nullptr) to = standard_output;
  return std::make_unique<ChildProcess>(program, args, output, to);
}

std::string ChildProcess::output() const {
  // Reads the file afresh on each call, so the result grows as the child writes.
  std::ifstream in(output_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::unique_ptr<ChildProcess> start_sync_tool(const std::filesystem::path& program,
                                              const std::filesystem::path& folder, int& runs) {
  // runs is incremented first, so the first run writes tool-1.out and the second tool-2.out.
  const auto output = folder / ("tool-" + std::to_string(++runs) + ".out");
  auto child = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, output);
  EXPECT_TRUE(child->started()) << "cannot start " << program;
  return child;
}

}  // namespace vesperon::testing
