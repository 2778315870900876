#pragma once
// One FastCGI request against one target: connect, send the whole request in one
// write, read records until the CGI head is complete.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/fastcgi/cgi_headers.hpp"
#include "morv_proxy/fastcgi/conn.hpp"
#include "morv_proxy/fastcgi/params.hpp"
#include "morv_proxy/fastcgi/record.hpp"
#include "morv_proxy/http/body.hpp"

namespace morv_proxy::fastcgi::client {

struct Target {
  struct Tcp {
    morv_ir::SocketAddr addr;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  struct Unix {
    std::string path;  // a first byte of NUL names an abstract socket
    friend bool operator==(const Unix&, const Unix&) = default;
  };
  std::variant<Tcp, Unix> where;

  // "fastcgi://127.0.0.1:9000", "fastcgi://[::1]:9000", "fastcgi://unix:/run/php.sock"
  std::string text() const;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Error {
  // Encode: a parameter too long for the record format; nothing was sent.
  enum class Form : std::uint8_t { Connect, Timeout, Record, Head, BadType, NoResponse, Encode };
  Form form = Form::NoResponse;
  std::string detail{};  // the I/O error's text (Connect), the phase (Timeout), the reason (Encode)
  record::RecordError record{};
  cgi_headers::HeadError head{};
  std::uint8_t type = 0;  // BadType

  std::string text() const;
  // 504 for timeouts, 502 for everything else.
  std::uint16_t status() const noexcept;
};

// Per-phase durations of one exchange.
struct Timeouts {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds send{0};
  std::chrono::milliseconds read{0};
};

// Where FastCGI diagnostics go: called with a level and a message. Shared within the generation
// thread by the exchange and its body task.
using Diag = std::function<void(morv_ir::LogLevel, std::string_view)>;

// The whole request, BEGIN_REQUEST to the empty STDIN record, in one buffer. A
// parameter too long for the length encoding is refused with its text.
std::expected<std::vector<std::uint8_t>, std::string> encode_request(
    std::span<const params::Pair> params, std::span<const std::uint8_t> body);

// Opens the connection within `timeout`.
boost::asio::awaitable<std::expected<Conn, Error>> connect(const Target& target,
                                                           std::chrono::milliseconds timeout);

// Logs the text of a STDERR record (invalid UTF-8 replaced, trailing line ends removed); an
// empty text logs nothing.
void log_stderr(const Diag& diag, std::span<const std::uint8_t> content);

struct Served {
  cgi_headers::CgiHead head;
  http::Body body;
};

// One request against one target: connect, send, read the head; the rest of the output streams
// into the returned body from a task of its own on the calling thread's executor.
boost::asio::awaitable<std::expected<Served, Error>> serve(const Target& target,
                                                           std::span<const params::Pair> params,
                                                           std::span<const std::uint8_t> body,
                                                           const Timeouts& timeouts, Diag diag);

// The body fed record by record from `conn`, starting with `already` (bytes that came after the
// head); the task that fills it owns the connection and closes it when it stops.
http::Body stream_body(Conn conn, std::vector<std::uint8_t> already,
                         std::chrono::milliseconds read_timeout, Diag diag,
                         const boost::asio::any_io_executor& executor);

}  // namespace morv_proxy::fastcgi::client
