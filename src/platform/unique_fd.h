// A file descriptor owned by one object and closed when it goes. Not copyable.
#pragma once

#include <unistd.h>

namespace vesperon {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Closes the one held, then holds `fd`.
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Closes the one held; close's result (0 when none was held).
  int reset() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace vesperon
