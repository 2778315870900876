#include "morv_proxy/fastcgi/client.hpp"

#include <fmt/format.h>
#include <sys/un.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "morv_core/error.hpp"

namespace morv_proxy::fastcgi::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string Target::text() const {
  if (const auto* tcp = std::get_if<Tcp>(&where)) {
    return fmt::format("fastcgi://{}", tcp->addr.to_string());
  }
  return fmt::format("fastcgi://unix:{}", std::get<Unix>(where).path);
}

std::string Error::text() const {
  switch (form) {
    case Form::Connect:
      return fmt::format("connect() to upstream failed ({})", detail);
    case Form::Timeout:
      return fmt::format("upstream timed out while {}", detail);
    case Form::Record:
      return record.text();
    case Form::Head:
      return head.text();
    case Form::BadType:
      return fmt::format("upstream sent invalid FastCGI record type: {}", type);
    case Form::NoResponse:
      return "upstream sent no FastCGI response";
  }
  return "upstream sent no FastCGI response";
}

std::uint16_t Error::status() const noexcept { return form == Form::Timeout ? 504 : 502; }

std::expected<std::vector<std::uint8_t>, std::string> encode_request(
    std::span<const params::Pair> pairs, std::span<const std::uint8_t> body) {
  auto encoded = params::encode(pairs);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + encoded->size() + 512);
  record::push_begin_request(out);
  params::records(out, *encoded);
  constexpr std::size_t kPiece = 32768;
  while (!body.empty()) {
    std::size_t n = std::min(kPiece, body.size());
    record::push(out, record::kStdin, body.first(n));
    body = body.subspan(n);
  }
  record::push(out, record::kStdin, {});
  return out;
}

namespace {

template <class Socket, class Endpoint>
asio::awaitable<std::expected<Conn, Error>> connect_socket(Endpoint ep,
                                                           std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  Socket sock(ex);
  asio::steady_timer timer(ex, timeout);
  boost::system::error_code ec;
  auto res = co_await (sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec)) ||
                       timer.async_wait(asio::use_awaitable));
  if (res.index() == 1) {
    co_return std::unexpected(
        Error{.form = Error::Form::Timeout, .detail = "connecting to upstream"});
  }
  if (ec) co_return std::unexpected(Error{.form = Error::Form::Connect, .detail = ec.message()});
  co_return Conn(std::move(sock));
}

}  // namespace

asio::awaitable<std::expected<Conn, Error>> connect(const Target& target,
                                                    std::chrono::milliseconds timeout) {
  if (const auto* tcp = std::get_if<Target::Tcp>(&target.where)) {
    ::sockaddr_storage ss{};
    std::size_t len = tcp->addr.to_sockaddr(ss);
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    co_return co_await connect_socket<asio::ip::tcp::socket>(ep, timeout);
  }
  const std::string& path = std::get<Target::Unix>(target.where).path;
  // A leading NUL names an abstract socket: the name is at most 107 bytes after
  // it and is not NUL-terminated. A file path needs room for its terminator.
  ::sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::size_t len = path.size();
  bool abstract = !path.empty() && path.front() == '\0';
  if (abstract) {
    len = std::min(len, sizeof sun.sun_path);
  } else if (len >= sizeof sun.sun_path) {
    co_return std::unexpected(
        Error{.form = Error::Form::Connect, .detail = morv_core::errno_text(ENAMETOOLONG)});
  }
  std::memcpy(sun.sun_path, path.data(), len);
  asio::local::stream_protocol::endpoint ep;
  std::memcpy(ep.data(), &sun, sizeof sun);
  ep.resize(offsetof(::sockaddr_un, sun_path) + len);
  co_return co_await connect_socket<asio::local::stream_protocol::socket>(ep, timeout);
}

}  // namespace morv_proxy::fastcgi::client
