/*
 * Wraps `sendmsg` and `recvmsg` for single messages, turning failures into `IoError` and received
 * descriptors into owned ones.
 */
#include "morv_core/broker/sock.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace morv_core::broker::sock {

IoResult<std::size_t> send(int fd, std::span<const std::uint8_t> bytes) {
  // `iov_base` is not const, but sending only reads from it.
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<Received> recv(int fd, std::span<std::uint8_t, 8> buffer) {
  iovec iov{buffer.data(), buffer.size()};
  // Room for one descriptor; the alignment padding of the entry can carry a
  // second one, which is closed below.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  for (;;) {
    // Set anew for each attempt, because `recvmsg` uses `msg_controllen` for its result as well.
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  Received out;
  out.size = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // `cmsg_len` counts the entry's header too. With a 16-byte header, a length of 24 means two
    // descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed;
      // Copied bytewise, so the control data need not be aligned for an int.
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      if (!out.fd) {
        out.fd.reset(passed);
      } else {
        OwnedFd extra(passed);
      }
    }
  }
  // Tested only after the loop has taken ownership of the descriptors, so this early return closes
  // them instead of leaking them.
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    return std::unexpected(
        IoError(ErrorKind::InvalidData, "broker message exceeded the receive buffer"));
  }
  return out;
}

}  // namespace morv_core::broker::sock
