#pragma once
// A blocking TCP client for tests that speak raw bytes to a server on 127.0.0.1: send what a
// test spells out, read what comes back until the server closes or a deadline passes, and cut
// HTTP/1.1 responses out of the bytes read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv_testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error on failure.
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const noexcept { return fd_; }
  // Sends every byte; false when the connection is gone.
  bool send(std::string_view bytes);
  // Ends the sending direction.
  void shutdown_send();
  // Reads until the server closes the connection or `timeout` passes; what was read either way.
  std::string read_to_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `n` complete HTTP responses (head plus content-length body) are in hand.
  std::vector<std::string> read_responses(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server closed the connection: reading gives end of stream (or a reset) before
  // `timeout` passes.
  bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // Reads what is there within `timeout`: false on end of stream, error or timeout.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// The length of the first complete response in `bytes` (head and content-length body), or none.
std::optional<std::size_t> response_length(std::string_view bytes);
// The status code of a response text; 0 when it has none.
int status_of(std::string_view response);
// The value of the first header of this name (case-insensitive) in a response text.
std::optional<std::string> header_of(std::string_view response, std::string_view name);
// The body of a response text (what follows the blank line).
std::string body_of(std::string_view response);

}  // namespace morv_testing
