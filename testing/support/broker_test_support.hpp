#pragma once
// Test support for the broker client: a socket pair whose far end plays the
// broker (replies are queued before the call, requests read after it), a
// private temporary folder, and a way to run a call as an unprivileged user.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morv_core/fd.hpp"

namespace morv_core::testsupport {

class FakeBroker {
 public:
  FakeBroker() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    client_.reset(fds[0]);
    peer_.reset(fds[1]);
  }

  // The end that the client under test uses.
  OwnedFd take_client_end() { return std::move(client_); }

  // Queues one reply message, with `fd` passed as SCM_RIGHTS data when >= 0.
  void reply(const std::vector<std::uint8_t>& bytes, int fd = -1) const {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    if (::sendmsg(peer_.get(), &msg, 0) < 0) throw std::runtime_error("sendmsg");
  }

  // The broker hangs up: the client reads end of stream.
  void hang_up() const { ::shutdown(peer_.get(), SHUT_WR); }

  // The next request the client sent, or nothing when none is waiting.
  std::optional<std::vector<std::uint8_t>> request() const {
    std::vector<std::uint8_t> buf(8192);
    const ssize_t n = ::recv(peer_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  OwnedFd client_;
  OwnedFd peer_;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morv-core-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    // Another user must be able to reach the files inside.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all |
                                            std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string write(std::string_view name, std::string_view content) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p.string();
  }
  std::string path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The user id tests switch to when they run as root.
inline constexpr uid_t kNobody = 65534;

// Runs `fn` in a child process that cannot read files it does not own: as the
// user nobody when the test runs as root, as the test's own user otherwise (the
// files it must not read are then made unreadable to their owner). Returns what
// `fn` returned.
inline std::string as_unprivileged(const std::function<std::string()>& fn) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(3);
      }
    }
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unprivileged child failed: " + std::to_string(status));
  }
  return out;
}

// Makes a file unreadable and unwritable for the unprivileged side of
// as_unprivileged.
inline void forbid(const std::string& path) {
  const auto mode = ::geteuid() == 0
                        ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                        : std::filesystem::perms::none;
  std::filesystem::permissions(path, mode);
}

}  // namespace morv_core::testsupport
