// A program run as a child process, for tests that must kill a real process mid-work.
//
// The child gets the test process's environment as it is at start (HOME, XDG_DATA_HOME and
// VESPERON_SERVICE_ORIGIN of a temporary home included) and writes both output streams to one
// file. It is reaped by wait(), kill() or, at the latest, the destructor (which kills a child
// still running), so no zombie outlives the object.
//
// Not thread-safe: one thread owns the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesperon::testing {

// How long a test waits for a child run before it calls the run hung.
inline constexpr std::chrono::milliseconds kChildGiveUp{60000};

// Standard output into a pipe whose reading end is closed before the child starts: each write
// there fails with EPIPE, or raises SIGPIPE, as for `program | true`.
struct ClosedPipe {};

class ChildProcess {
 public:
  // Starts `program` with `args`; started() says whether that worked. With `standard_output`
  // (a file or a device such as /dev/full), standard output goes there and only the error
  // stream to `output`.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& output,
               const std::optional<std::filesystem::path>& standard_output = std::nullopt);
  // Standard output into a closed pipe; the error stream to `output`.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& output, ClosedPipe);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code once the child ended on its own, minus the signal number when a signal ended
  // it; nothing while it still runs.
  std::optional<int> poll();
  // Blocks until the child ends; the value as poll() gives it.
  int wait();
  // As wait(), but nothing when the child still runs after `limit` (it is left running).
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGKILL, then reaps it. False when it had already ended (its end is then kept as is).
  bool kill();
  // Sends `number` and leaves the child to end (wait() reaps it). False when it had already
  // ended.
  bool signal(int number);
  // SIGSTOP, returning once every thread of the child stands still; false when it had ended.
  bool stop();
  // SIGCONT, after stop().
  bool resume();
  // What the child wrote so far.
  std::string output() const;

 private:
  // Starts the child with standard output on `standard_output_fd` when it is one, else as the
  // first constructor says.
  void start(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::optional<std::filesystem::path>& standard_output,
             int standard_output_fd);
  static int decode(int status);
  pid_t pid_ = -1;
  std::optional<int> ended_;
  std::filesystem::path output_;
};

// For tables of command lines, whose rows name where standard output goes as text: with the
// error stream (null), into a closed pipe (kClosedPipe), or into a file or device.
inline constexpr char kClosedPipe[] = "a closed pipe";
std::unique_ptr<ChildProcess> start_child(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& output,
                                          const char* standard_output);

// The real sync tool (`program`), run once with the test's environment; its output goes to a
// new file "tool-N.out" in `folder`, N counting the runs in `runs`. A failed start fails the
// test.
std::unique_ptr<ChildProcess> start_sync_tool(const std::filesystem::path& program,
                                              const std::filesystem::path& folder, int& runs);

}  // namespace vesperon::testing
