/*
 * Move assignment closes the descriptor held before taking the other's, and release gives one up
 * without closing it.
 */
#include "base/UniqueFd.h"

#include <unistd.h>

namespace flk {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace flk
