/*
 * Drives one loopback TCP connection and splits what arrives into HTTP responses. Received bytes
 * collect in pending_, which the reading methods share, so bytes left over by one call are there
 * for the next. Each public reading method turns its timeout into one fixed deadline, so a slow
 * trickle of data can't extend the wait. The free functions below parse text only and never touch
 * the socket.
 */
#include "testing/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace morv_testing {
namespace {

// Maps only ASCII letters, so the result doesn't depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor doesn't run for an object whose constructor throws, so the descriptor has to be
  // closed here.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::read_some(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This check must precede poll, which takes a negative timeout as "wait forever". Less than a
    // whole millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string RawClient::read_to_close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_some(deadline)) {
  }
  // Includes bytes that earlier calls left behind, and leaves pending_ empty.
  return std::exchange(pending_, {});
}

std::vector<std::string> RawClient::read_responses(std::size_t n,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> out;
  while (out.size() < n) {
    // Looks in pending_ before reading, since one read can bring several responses. On a timeout
    // or close the result holds fewer than `n`, and an incomplete response stays in pending_.
    if (const auto len = response_length(pending_)) {
      out.push_back(pending_.substr(0, *len));
      pending_.erase(0, *len);
      continue;
    }
    if (!read_some(deadline)) break;
  }
  return out;
}

// Has its own loop because read_some returns false for a timeout and for a close alike. Data that
// arrives first is kept for later reads.
bool RawClient::closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// For "HTTP/1.1 200 OK", "Content-Length: 5" and "hello", the blank line is found at 34, the head
// is 38 bytes and the result 43; with only 40 bytes there is none yet. Without a content-length
// the response ends at its head.
std::optional<std::size_t> response_length(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t head = end + 4;
  std::size_t body = 0;
  if (const auto cl = header_of(bytes.substr(0, head), "content-length")) {
    std::from_chars(cl->data(), cl->data() + cl->size(), body);
  }
  const int status = status_of(bytes);
  // These statuses carry no body even when a content-length is present, as a 304 may have. An
  // interim 1xx therefore counts as a response of its own.
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) body = 0;
  if (bytes.size() < head + body) return std::nullopt;
  return head + body;
}

int status_of(std::string_view response) {
  if (response.size() < 12 || response.substr(0, 5) != "HTTP/") return 0;
  int status = 0;
  // In "HTTP/1.1 200" the code occupies offsets 9 to 11, hence the minimum size of 12.
  std::from_chars(response.data() + 9, response.data() + 12, status);
  return status;
}

std::optional<std::string> header_of(std::string_view response, std::string_view name) {
  const std::size_t end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, end);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    // The first pass skips the status line, later ones the header just examined. The last header
    // has no line end within `head`, so `eol` is npos and the loop stops after it.
    head.remove_prefix(pos + 2);
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = eol;
  }
  return std::nullopt;
}

std::string body_of(std::string_view response) {
  const std::size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  return std::string(response.substr(end + 4));
}

}  // namespace morv_testing
