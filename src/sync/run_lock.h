// The run lock: at most one sync run per application folder, across processes.
//
// A run holds an exclusive lock on "sync.lock" in the application folder for its whole length:
// the app's sync worker and the vesperon-sync tool (or two tool runs) never work on the same
// sync folder and "sync.db" at once. The lock is an open-file-description lock (fcntl
// F_OFD_SETLK) on a descriptor opened with O_CLOEXEC, so the kernel drops it when the holder
// closes it or dies, however it dies: there is never a stale lock to clear, and a program the
// run starts does not inherit it. The file itself stays; removing it would let a waiting run
// lock a file that the next run no longer finds.
//
// Thread: any. The lock belongs to the open file description, so it also keeps out a second
// run of the same process. Errors: kAnotherRunActive when the lock stayed taken for the whole
// wait; "The sync lock <path> cannot be opened: <system message> (os error N)" when the file
// cannot be opened (a read-only file system), "<system message> (os error N)" when it cannot be
// locked.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace vesperon {

inline constexpr std::string_view kRunLockName = "sync.lock";
inline constexpr std::string_view kAnotherRunActive =
    "Another sync run is in progress; this run did not start";
// How long a run waits for the one before it: long enough for a run that is just finishing,
// short enough that the app and the tool never queue up behind a long transfer.
inline constexpr std::chrono::milliseconds kRunLockWait{3000};

// Holds the lock until destroyed (or moved from).
class RunLock {
 public:
  RunLock() = default;
  explicit RunLock(int fd) : fd_(fd) {}
  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the lock of `app_folder` (which must exist), polling while another run holds it, for
// at most `wait`.
Result<RunLock> take_run_lock(const std::filesystem::path& app_folder,
                              std::chrono::milliseconds wait = kRunLockWait);

}  // namespace vesperon
