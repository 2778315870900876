#pragma once
// One connection to a FastCGI application: a TCP stream or a Unix-domain stream
// (a path whose first byte is NUL names an abstract socket).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace morv_proxy::fastcgi {

class Conn {
 public:
  explicit Conn(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  explicit Conn(boost::asio::local::stream_protocol::socket s) : sock_(std::move(s)) {}

  // One read; 0 bytes with no error means the application closed the stream.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf,
                                                boost::system::error_code& ec);
  // Writes all of `bytes`.
  boost::asio::awaitable<std::size_t> write_all(std::span<const std::uint8_t> bytes,
                                                boost::system::error_code& ec);
  void close() noexcept;

 private:
  std::variant<boost::asio::ip::tcp::socket, boost::asio::local::stream_protocol::socket> sock_;
};

}  // namespace morv_proxy::fastcgi
