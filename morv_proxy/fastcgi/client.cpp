/*
 * Sends one request to a FastCGI application and turns the records that come back into a CGI head
 * and a streamed body. serve encodes the request, connects, writes it and collects STDOUT until
 * the head is complete; stream_body then hands the connection to pump_body, a task that outlives
 * serve and feeds the rest into a channel. Connecting, writing and reading a record each race
 * against a timer. A failure up to the accepted head comes back as an Error; a later one can no
 * longer change the status, so pump_body logs it and ends the body with an IoError.
 */
#include "morv_proxy/fastcgi/client.hpp"

#include <fmt/format.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "morv_core/error.hpp"
#include "morv_core/task.hpp"
#include "morv_engine/uri.hpp"
#include "morv_proxy/http/events.hpp"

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
    case Form::Encode:
      return detail;
  }
  return "upstream sent no FastCGI response";
}

std::uint16_t Error::status() const noexcept { return form == Form::Timeout ? 504 : 502; }

// Encodes the parameters first, so a refused one yields its reason before any record is built.
std::expected<std::vector<std::uint8_t>, std::string> encode_request(
    std::span<const params::Pair> pairs, std::span<const std::uint8_t> body) {
  auto encoded = params::encode(pairs);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + encoded->size() + 512);
  record::push_begin_request(out);
  params::records(out, *encoded);
  // A record's content length is a 16-bit field, so a long body has to be split: 70000 bytes go
  // out as pieces of 32768, 32768 and 4464.
  constexpr std::size_t kPiece = 32768;
  while (!body.empty()) {
    std::size_t n = std::min(kPiece, body.size());
    record::push(out, record::kStdin, body.first(n));
    body = body.subspan(n);
  }
  // The empty record ends the STDIN stream. An empty body skips the loop but still needs it, or
  // the application could wait for input.
  record::push(out, record::kStdin, {});
  return out;
}

namespace {

template <class Socket, class Endpoint>
asio::awaitable<std::expected<Conn, Error>> connect_socket(Endpoint ep,
                                                           std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Left unopened: async_connect opens it with the protocol of the endpoint.
  Socket sock(ex);
  asio::steady_timer timer(ex, timeout);
  boost::system::error_code ec;
  // The || operator waits for the first side that finishes without an exception. With its error
  // redirected into ec, a refused connect ends the race at once; if it threw, the race would go on
  // until the timer fired.
  auto res = co_await (sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec)) ||
                       timer.async_wait(asio::use_awaitable));
  // Tested before ec, where a cancelled connect leaves its own abort error.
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
    // Copying the raw address sets the family too, so one endpoint type serves IPv4 and IPv6.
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
  // With the 108-byte sun_path of Linux, an abstract name is cut to 108 bytes including its NUL,
  // while a file path of 108 bytes or more is refused.
  if (abstract) {
    len = std::min(len, sizeof sun.sun_path);
  } else if (len >= sizeof sun.sun_path) {
    co_return std::unexpected(
        Error{.form = Error::Form::Connect, .detail = morv_core::errno_text(ENAMETOOLONG)});
  }
  std::memcpy(sun.sun_path, path.data(), len);
  asio::local::stream_protocol::endpoint ep;
  std::memcpy(ep.data(), &sun, sizeof sun);
  // The length covers just the bytes in use, because trailing zeros would count as part of an
  // abstract name. A NUL followed by "ab" after the two-byte family gives 2 + 3 = 5.
  ep.resize(offsetof(::sockaddr_un, sun_path) + len);
  co_return co_await connect_socket<asio::local::stream_protocol::socket>(ep, timeout);
}

void log_stderr(const Diag& diag, std::span<const std::uint8_t> content) {
  // Line ends inside the text stay: "a\nb\r\n" is logged as "a\nb", and a lone "\n" logs nothing.
  std::string text = morv_engine::uri::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty()) return;
  diag(morv_ir::LogLevel::Error, fmt::format("FastCGI sent in stderr: \"{}\"", text));
}

namespace {

using RecordResult = std::variant<record::Record, record::RecordError>;

// The next record, or nothing when `timeout` passed first.
asio::awaitable<std::optional<RecordResult>> next_within(record::Reader& reader,
                                                         std::chrono::milliseconds timeout) {
  // Wrapped so that the race does not flatten the record's own variant into its result.
  struct Wrapped {
    RecordResult result;
  };
  // The awaited value is stored before it is returned: g++ 12 destroys a temporary taken from a
  // co_await inside a returned aggregate too early.
  auto read = [&reader]() -> asio::awaitable<Wrapped> {
    Wrapped w;
    w.result = co_await reader.next();
    co_return w;
  };
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  // If the timer wins, the read is cancelled and has finished before this coroutine resumes, so it
  // no longer touches the reader. The lambda is a named local because its coroutine reaches the
  // capture through the lambda object, which must live until the race is over.
  auto r = co_await (read() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r).result);
}

morv_core::IoError body_error(morv_core::ErrorKind kind, std::string text) {
  return morv_core::IoError(kind, std::move(text));
}

// Forwards STDOUT content until the stream ends, something fails or a send returns false. The
// timeout starts afresh for each record and does not run during a send, so a slow receiver cannot
// cause an upstream timeout.
asio::awaitable<void> pump_body(Conn conn, std::vector<std::uint8_t> already,
                                std::chrono::milliseconds read_timeout, Diag diag,
                                http::BodySender sender) {
  record::Reader reader(conn);
  if (!already.empty()) {
    std::string first(already.begin(), already.end());
    const bool sent = co_await sender.send(http::Bytes::take(std::move(first)));
    // This return skips the close at the end; the socket's destructor closes the connection when
    // the coroutine frame goes.
    if (!sent) co_return;
  }
  for (;;) {
    auto next = co_await next_within(reader, read_timeout);
    if (!next) {
      diag(morv_ir::LogLevel::Error,
           "upstream timed out while reading response body from upstream");
      // Sent as the last item, so that the receiver can tell a cut body from a finished one.
      co_await sender.send(
          std::unexpected(body_error(morv_core::ErrorKind::TimedOut, "fastcgi read timeout")));
      break;
    }
    if (auto* err = std::get_if<record::RecordError>(&*next)) {
      // A close is a normal end here and sends no error, whereas serve fails on it while the head
      // is incomplete.
      if (err->form == record::RecordError::Form::Closed) break;
      std::string text = err->text();
      diag(morv_ir::LogLevel::Error, text);
      co_await sender.send(
          std::unexpected(body_error(morv_core::ErrorKind::Other, std::move(text))));
      break;
    }
    auto& rec = std::get<record::Record>(*next);
    if (rec.type == record::kStdout) {
      if (rec.content.empty()) break;
      std::string chunk(rec.content.begin(), rec.content.end());
      const bool sent = co_await sender.send(http::Bytes::take(std::move(chunk)));
      if (!sent) break;
    } else if (rec.type == record::kEndRequest) {
      break;
    } else if (rec.type == record::kStderr) {
      log_stderr(diag, rec.content);
    } else {
      diag(morv_ir::LogLevel::Error,
           fmt::format("upstream sent invalid FastCGI record type: {}", rec.type));
      co_await sender.send(std::unexpected(body_error(
          morv_core::ErrorKind::Other, fmt::format("invalid FastCGI record type: {}", rec.type))));
      break;
    }
  }
  conn.close();
}

}  // namespace

http::Body stream_body(Conn conn, std::vector<std::uint8_t> already,
                         std::chrono::milliseconds read_timeout, Diag diag,
                         const asio::any_io_executor& executor) {
  auto [sender, receiver] = http::body_channel(executor, 8);
  // Everything is moved into the coroutine, because it goes on running after serve has returned
  // and its locals are gone.
  asio::co_spawn(executor,
                 pump_body(std::move(conn), std::move(already), read_timeout, std::move(diag),
                           std::move(sender)),
                 morv_core::task::logged(http::server_events(), "fastcgi body pump"));
  return http::Body::streaming(std::move(receiver), std::nullopt);
}

// The references and spans must stay valid until the awaitable finishes. The body task uses none
// of them: it gets the connection, the left-over bytes, the read timeout and a copy of diag.
asio::awaitable<std::expected<Served, Error>> serve(const Target& target,
                                                    std::span<const params::Pair> pairs,
                                                    std::span<const std::uint8_t> body,
                                                    const Timeouts& timeouts, Diag diag) {
  // Encoded before connecting: a parameter that cannot be written fails the same way for every
  // target.
  auto request = encode_request(pairs, body);
  if (!request) {
    co_return std::unexpected(Error{.form = Error::Form::Encode, .detail = request.error()});
  }
  auto conn = co_await connect(target, timeouts.connect);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeouts.send);
    boost::system::error_code ec;
    // One deadline covers the whole write, and as in connect_socket the timer is tested before ec.
    auto w = co_await (conn->write_all(*request, ec) || timer.async_wait(asio::use_awaitable));
    if (w.index() == 1) {
      co_return std::unexpected(
          Error{.form = Error::Form::Timeout, .detail = "sending request to upstream"});
    }
    if (ec) co_return std::unexpected(Error{.form = Error::Form::Connect, .detail = ec.message()});
    if (std::get<0>(w) == 0 && !request->empty()) {
      co_return std::unexpected(
          Error{.form = Error::Form::Connect, .detail = morv_core::errno_text(EPIPE)});
    }
  }

  record::Reader reader(*conn);
  std::vector<std::uint8_t> head;
  bool had_stdout = false;
  std::size_t end = 0;
  // The head may be spread over several records, so content piles up in head and is searched again
  // after each one. Each pass has the full read timeout.
  for (;;) {
    auto next = co_await next_within(reader, timeouts.read);
    if (!next) {
      co_return std::unexpected(
          Error{.form = Error::Form::Timeout, .detail = "reading response header from upstream"});
    }
    const bool closed =
        std::holds_alternative<record::RecordError>(*next) &&
        std::get<record::RecordError>(*next).form == record::RecordError::Form::Closed;
    if (!closed && std::holds_alternative<record::RecordError>(*next)) {
      co_return std::unexpected(
          Error{.form = Error::Form::Record, .record = std::get<record::RecordError>(*next)});
    }
    // Null stands for a closed connection; the test of closed further down returns before rec is
    // dereferenced. It points into next, so it is valid for this pass only.
    const record::Record* rec = closed ? nullptr : &std::get<record::Record>(*next);
    if (rec != nullptr && rec->type == record::kStdout && !rec->content.empty()) {
      had_stdout = true;
      head.insert(head.end(), rec->content.begin(), rec->content.end());
      if (auto e = cgi_headers::find_end(head)) {
        end = *e;
        break;
      }
      // Checked after the search, so a head that completes in this record passes even if the body
      // bytes behind it take the buffer over the limit.
      if (head.size() > cgi_headers::kMaxHead) {
        co_return std::unexpected(
            Error{.form = Error::Form::Head, .head = {cgi_headers::HeadError::Form::TooBig, {}}});
      }
      continue;
    }
    // An empty STDOUT record, END_REQUEST and a close all mean that no more output will come.
    // Whether any came before decides between a bad head and no response at all.
    if (closed || rec->type == record::kStdout || rec->type == record::kEndRequest) {
      if (had_stdout) {
        co_return std::unexpected(Error{.form = Error::Form::Head,
                                        .head = {cgi_headers::HeadError::Form::NoValidHeader, {}}});
      }
      co_return std::unexpected(Error{.form = Error::Form::NoResponse});
    }
    if (rec->type == record::kStderr) {
      log_stderr(diag, rec->content);
      continue;
    }
    co_return std::unexpected(Error{.form = Error::Form::BadType, .type = rec->type});
  }

  auto parsed = cgi_headers::parse(std::span<const std::uint8_t>(head).first(end));
  if (!parsed) {
    // Set member by member: g++ 12 at -O2 takes the string inside a designated-initialiser
    // temporary in a coroutine for uninitialised and warns.
    Error err;
    err.form = Error::Form::Head;
    err.head = parsed.error();
    co_return std::unexpected(std::move(err));
  }
  if (parsed->status < 200) {
    // An interim status cannot end the exchange: the client would wait for a final response that
    // never comes, or take the body for a switched protocol.
    std::string value = std::to_string(parsed->status);
    // Status 103 with the reason "Early Hints" gives "103 Early Hints".
    if (parsed->reason) value += " " + *parsed->reason;
    co_return std::unexpected(
        Error{.form = Error::Form::Head,
              .head = {cgi_headers::HeadError::Form::InvalidStatus, std::move(value)}});
  }
  for (const std::string& w : parsed->warnings) diag(morv_ir::LogLevel::Warn, w);
  // The record that completed the head may also hold the start of the body. With 60 bytes
  // collected and end at 40, parse saw the first 40 and the other 20 become the first piece of the
  // body.
  std::vector<std::uint8_t> rest(head.begin() + static_cast<std::ptrdiff_t>(end), head.end());
  auto ex = co_await asio::this_coro::executor;
  // Moves the connection out of conn, over which the reader above was built, so neither may be
  // used from here on.
  http::Body out = stream_body(std::move(*conn), std::move(rest), timeouts.read, diag, ex);
  co_return Served{std::move(*parsed), std::move(out)};
}

}  // namespace morv_proxy::fastcgi::client
