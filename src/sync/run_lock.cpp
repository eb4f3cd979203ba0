#include "sync/run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "platform/os_error.h"

namespace vesperon {

namespace {

// Often enough that a waiting run starts soon after the one before it ends.
constexpr std::chrono::milliseconds kPollEvery{50};

// 0 when locked, else the errno of the attempt.
int try_lock(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however long the file grows
  while (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RunLock::~RunLock() {
  // Closing the only descriptor of the description releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<RunLock> take_run_lock(const std::filesystem::path& app_folder,
                              std::chrono::milliseconds wait) {
  const std::filesystem::path path = app_folder / std::string(kRunLockName);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  // Named: on a read-only file system this is the first file a run writes.
  if (fd < 0) {
    return make_error("The sync lock " + path.string() + " cannot be opened: " +
                      os_error_text(errno));
  }
  RunLock lock(fd);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int failed = try_lock(fd);
    if (failed == 0) return Result<RunLock>(std::move(lock));
    if (failed != EAGAIN && failed != EACCES) return make_error(os_error_text(failed));
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error(std::string(kAnotherRunActive));
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace vesperon
