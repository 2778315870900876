/*
 * Reads and writes over whichever socket type the variant holds, by passing generic lambdas to
 * std::visit. I/O errors come back through ec, which both calls clear first, so a stale error
 * cannot be taken for a new one.
 */
#include "morv_proxy/fastcgi/conn.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace morv_proxy::fastcgi {

namespace asio = boost::asio;

asio::awaitable<std::size_t> Conn::read_some(std::span<std::uint8_t> buf,
                                             boost::system::error_code& ec) {
  ec.clear();
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const auto read = [&](auto& s) {
    return s.async_read_some(asio::buffer(buf.data(), buf.size()), token);
  };
  std::size_t n = co_await std::visit(read, sock_);
  // asio reports the end of the stream as an error; callers see it as 0 bytes with ec clear.
  if (ec == asio::error::eof) {
    ec.clear();
    co_return 0;
  }
  co_return n;
}

asio::awaitable<std::size_t> Conn::write_all(std::span<const std::uint8_t> bytes,
                                             boost::system::error_code& ec) {
  ec.clear();
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const auto write = [&](auto& s) {
    return asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), token);
  };
  // async_write repeats partial writes, so a short count comes with ec set.
  co_return co_await std::visit(write, sock_);
}

void Conn::close() noexcept {
  std::visit(
      [](auto& s) {
        boost::system::error_code ignored;
        s.close(ignored);
      },
      sock_);
}

}  // namespace morv_proxy::fastcgi
