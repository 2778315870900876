#pragma once
// One message out and one message in on a Unix-domain socket that keeps message
// boundaries (SOCK_SEQPACKET), with an opened descriptor passed back as
// SCM_RIGHTS data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "morv_core/error.hpp"
#include "morv_core/fd.hpp"

namespace morv_core::broker::sock {

// Sends `bytes` as one message without control data and without SIGPIPE;
// retried while interrupted.
IoResult<std::size_t> send(int fd, std::span<const std::uint8_t> bytes);

struct Received {
  std::size_t size = 0;
  // The first descriptor passed with the message; further ones are closed.
  OwnedFd fd;
};

// Receives one message into `buffer`, descriptors close-on-exec; retried while
// interrupted. A message longer than the buffer is the error "broker message
// exceeded the receive buffer" (invalid data).
IoResult<Received> recv(int fd, std::span<std::uint8_t, 8> buffer);

}  // namespace morv_core::broker::sock
