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

extern char** environ;

namespace vesperon::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& output,
                           const std::optional<std::filesystem::path>& standard_output)
    : output_(output) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (standard_output) {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standard_output->c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // The service's sockets and the test's own files are not the child's business.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    pid_ = pid;
  }
  ::posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (started() && !ended_) kill();
}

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
  if (got == pid_) ended_ = decode(status);
  return ended_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!poll()) {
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
  ended_ = got == pid_ ? decode(status) : -1;
  return *ended_;
}

bool ChildProcess::kill() {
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

std::string ChildProcess::output() const {
  std::ifstream in(output_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::unique_ptr<ChildProcess> start_sync_tool(const std::filesystem::path& folder, int& runs) {
  const auto output = folder / ("tool-" + std::to_string(++runs) + ".out");
  auto child =
      std::make_unique<ChildProcess>(VESPERON_SYNC_BIN, std::vector<std::string>{}, output);
  EXPECT_TRUE(child->started()) << "cannot start " << VESPERON_SYNC_BIN;
  return child;
}

}  // namespace vesperon::testing
