#pragma once
// One FastCGI request against one target: connect, send the whole request in one
// write, read records until the CGI head is complete.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_proxy/fastcgi/cgi_headers.hpp"
#include "morv_proxy/fastcgi/conn.hpp"
#include "morv_proxy/fastcgi/params.hpp"
#include "morv_proxy/fastcgi/record.hpp"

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
  enum class Form : std::uint8_t { Connect, Timeout, Record, Head, BadType, NoResponse };
  Form form = Form::NoResponse;
  std::string detail{};  // the I/O error's text (Connect) or the phase (Timeout)
  record::RecordError record{};
  cgi_headers::HeadError head{};
  std::uint8_t type = 0;  // BadType

  std::string text() const;
  // 504 for timeouts, 502 for everything else.
  std::uint16_t status() const noexcept;
};

// The whole request, BEGIN_REQUEST to the empty STDIN record, in one buffer. A
// parameter too long for the length encoding is refused with its text.
std::expected<std::vector<std::uint8_t>, std::string> encode_request(
    std::span<const params::Pair> params, std::span<const std::uint8_t> body);

// Opens the connection within `timeout`.
boost::asio::awaitable<std::expected<Conn, Error>> connect(const Target& target,
                                                           std::chrono::milliseconds timeout);

}  // namespace morv_proxy::fastcgi::client
