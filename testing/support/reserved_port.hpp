#pragma once
// A loopback port for a listener that the test cannot bind itself and that cannot tell which
// port it bound: the data plane's listeners, which a configuration names by port, the listeners of
// a morv-gateway process, which come from a Gateway's listener ports, and php-fpm. Whatever a test
// starts in-process binds port 0 and reads the port back instead, and a child process that reports
// the port it bound is given port 0.
//
// A port that was bound and released is a race: another test on the same machine may bind it, or
// the kernel may give it to an outgoing connection, before the listener binds it. So the port is
// held, bound with SO_REUSEADDR and never listening, until the test process ends. The kernel gives
// a held port to no bind of port 0 and to no outgoing connection, while a listener that sets
// SO_REUSEADDR as well (the data plane, the probe and metrics endpoints, php-fpm) can still bind it
// and listen on it. Until one does, connections to the port are refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace morv_testing {

namespace detail {

// Holds loopback port `port` (0: one the kernel picks) for the rest of the process; the port, or
// 0 when it cannot be had.
inline std::uint16_t hold_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(fd);
    if (port != 0 && err == EADDRINUSE) return 0;
    throw std::runtime_error(std::string("reserving a port: ") + std::strerror(err));
  }
  // The descriptor stays open, and the port held, as long as the process.
  return ntohs(a.sin_port);
}

}  // namespace detail

inline std::uint16_t reserved_port() { return detail::hold_port(0); }

// A loopback UDP port, held in the same way for a UDP listener of the data plane. The holding
// socket is connected to itself, so that it takes no datagram from anyone else: those sent to the
// port go to the listener once it is bound (with SO_REUSEADDR too), and until then they are
// refused, which a connected client sees as ECONNREFUSED.
inline std::uint16_t reserved_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("reserving a UDP port: ") + std::strerror(err));
  }
  return ntohs(a.sin_port);
}

// A loopback port held for TCP and for UDP, for a TCP and a UDP listener on one address.
inline std::uint16_t reserved_tcp_and_udp_port() {
  for (;;) {
    const std::uint16_t port = reserved_udp_port();
    if (detail::hold_port(port) != 0) return port;
  }
}

// `count` consecutive ports, each held as reserved_port holds one; the first of them. For a
// process that is given a range of ports to take its listeners' from.
inline std::uint16_t reserved_ports(std::uint16_t count) {
  for (;;) {
    const std::uint16_t first = reserved_port();
    if (first > 65535 - count) continue;
    bool all = true;
    for (std::uint16_t i = 1; i < count && all; ++i) {
      all = detail::hold_port(static_cast<std::uint16_t>(first + i)) != 0;
    }
    if (all) return first;
  }
}

}  // namespace morv_testing
