#pragma once
// The FastCGI record layer (protocol version 1, responder role): record headers,
// what the client sends for one request, and reading the application's records.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morv_proxy::fastcgi {
class Conn;
}

namespace morv_proxy::fastcgi::record {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kBeginRequest = 1;
inline constexpr std::uint8_t kEndRequest = 3;
inline constexpr std::uint8_t kParams = 4;
inline constexpr std::uint8_t kStdin = 5;
inline constexpr std::uint8_t kStdout = 6;
inline constexpr std::uint8_t kStderr = 7;
inline constexpr std::uint16_t kRequestId = 1;
inline constexpr std::size_t kHeaderLen = 8;

// Appends one record (header with no padding, then the content) to `out`. The
// content must fit the 16-bit length field.
void push(std::vector<std::uint8_t>& out, std::uint8_t type, std::span<const std::uint8_t> content);

// The BEGIN_REQUEST record of a responder request that lets the application close
// the connection when it is done.
void push_begin_request(std::vector<std::uint8_t>& out);

struct Record {
  std::uint8_t type = 0;
  std::uint16_t request_id = 0;
  std::vector<std::uint8_t> content;
};

struct RecordError {
  enum class Form : std::uint8_t { Closed, Truncated, Version, RequestId, Io };
  Form form = Form::Closed;
  std::uint16_t value = 0;  // the version byte or the request id
  std::string io_text;      // the I/O error's text for Io

  std::string text() const;
};

// Outcome of filling a buffer completely from a connection.
enum class Fill : std::uint8_t { Filled, EndedAtStart, EndedInside, Error };
struct FillResult {
  Fill outcome = Fill::Filled;
  std::string error;  // the I/O error's text for Error
};

// Fills `buf` completely from `conn`.
boost::asio::awaitable<FillResult> read_full(Conn& conn, std::span<std::uint8_t> buf);

// Reads the application's records one at a time from a connection it borrows.
class Reader {
 public:
  explicit Reader(Conn& conn, std::uint16_t expected_id = kRequestId)
      : conn_(&conn), expected_id_(expected_id) {}

  // The next record, or why there is none.
  boost::asio::awaitable<std::variant<Record, RecordError>> next();

  Conn& conn() noexcept { return *conn_; }

 private:
  Conn* conn_;
  std::uint16_t expected_id_;
};

}  // namespace morv_proxy::fastcgi::record
