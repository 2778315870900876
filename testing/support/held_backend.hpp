#pragma once
// A backend on 127.0.0.1 that takes connections and answers only when the test says so: a
// request that waits for it is one being answered (or in flight while its server stops).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morv_testing {

class HeldBackend {
 public:
  HeldBackend() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("backend socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldBackend() {
    for (const int fd : taken_) ::close(fd);
    ::close(fd_);
  }
  HeldBackend(const HeldBackend&) = delete;
  HeldBackend& operator=(const HeldBackend&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Takes the next connection from the data plane and reads its request head: false when none
  // comes within the time.
  bool take_request() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    taken_.push_back(fd);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 20'000) != 1) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Answers the `i`th request taken.
  void answer(std::size_t i) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: close\r\n\r\nheld";
    ASSERT_EQ(::send(taken_[i], kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kAnswer.size()));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> taken_;
};

}  // namespace morv_testing
