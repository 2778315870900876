#include "morv_core/fd.hpp"

#include <unistd.h>

namespace morv_core {

void OwnedFd::reset(int fd) noexcept {
  // Linux releases the descriptor even when close reports EINTR, so it is never
  // retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace morv_core
