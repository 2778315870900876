/*
 * Carries bytes to and from an upstream over one TCP socket that can be wrapped in TLS after it
 * has connected. The order is connect, then for TLS start_tls and handshake, then reads and
 * writes, then shutdown. The timed operations arm the timer, wait, and disarm it; all but shutdown
 * then ask whether it fired and turn the outcome into an IoResult. The state lives in a Core on
 * the heap, so moving an UpStream leaves the socket and timer at their addresses. A moved-from
 * UpStream has no Core and can only be assigned to or destroyed.
 */
#include "morv_proxy/upstream/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "morv_proxy/server/conn_timer.hpp"

namespace morv_proxy::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using clock = std::chrono::steady_clock;
using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;

// Makes an awaited operation hand back its error code in a tuple instead of throwing, so the code
// after the wait, which disarms the timer, runs on failure too.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Codes from the system and generic categories are errno values and keep their number. The end of
// a stream comes from Asio's own categories, where the number is no errno, so it is matched by
// name; what is left keeps only its message.
IoError upstream_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  if (ec == asio::error::eof) return IoError(ErrorKind::UnexpectedEof, "end of stream");
  if (ec == asio::ssl::error::stream_truncated) {
    return IoError(ErrorKind::UnexpectedEof, "stream truncated");
  }
  return IoError(ErrorKind::Other, ec.message());
}

IoError upstream_timed_out() { return IoError(ErrorKind::TimedOut, "upstream timed out"); }

IoError upstream_closed() {
  return IoError(ErrorKind::UnexpectedEof, "upstream closed mid-response");
}

// The connection and its one timer. The timer watches the lowest socket, so it
// is made anew when the socket moves into a TLS stream.
struct UpStream::Core {
  // The timer is given the member, not the parameter s, which has been moved from by then.
  explicit Core(tcp::socket s) : plain(std::move(s)) { timer.emplace(*plain); }

  // The socket is in exactly one place: in plain until start_tls, inside the TLS stream
  // afterwards.
  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // The timer goes first, so that it does not outlive the open socket it watches. No TLS closing
  // message is sent; that is the work of shutdown().
  void close() {
    timer.reset();
    boost::system::error_code ignored;
    lowest().close(ignored);
  }

  std::optional<tcp::socket> plain;
  std::unique_ptr<UpstreamTlsStream> tls;
  // Declared last and so destroyed first, before the socket it refers to.
  std::optional<ConnTimer> timer;
};

namespace {

// The copies have no bounds of their own: the octets must fit the array, 4 bytes for IPv4 and 16
// for IPv6. The scope id is passed on because a link-local IPv6 address needs it to select an
// interface.
tcp::endpoint endpoint_of(const morv_ir::SocketAddr& addr) {
  const auto octets = addr.ip().octets();
  if (addr.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::copy(octets.begin(), octets.end(), b.begin());
    return {asio::ip::address_v4(b), addr.port()};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(octets.begin(), octets.end(), b.begin());
  return {asio::ip::address_v6(b, addr.scope_id()), addr.port()};
}

// The result of an operation that ran under the core's timer.
IoError failure(const boost::system::error_code& ec, bool fired) {
  // An aborted operation means a timeout only if the timer fired. This test comes before
  // upstream_error, which would report the abort as a plain errno. Any other error keeps its own
  // text even when the timer has fired as well.
  if (fired && ec == asio::error::operation_aborted) return upstream_timed_out();
  return upstream_error(ec);
}

}  // namespace

UpStream::UpStream(std::unique_ptr<Core> core) noexcept : core_(std::move(core)) {}
UpStream::UpStream(UpStream&&) noexcept = default;
UpStream& UpStream::operator=(UpStream&& other) noexcept {
  // Without this test, assigning an object to itself would close its live connection.
  if (this != &other) {
    if (core_) core_->close();
    core_ = std::move(other.core_);
  }
  return *this;
}
UpStream::~UpStream() {
  if (core_) core_->close();
}

boost::asio::awaitable<IoResult<UpStream>> UpStream::connect(const morv_ir::SocketAddr& addr,
                                                             Duration period) {
  const tcp::endpoint ep = endpoint_of(addr);
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Opening here, with the protocol of the address, reports a failure such as running out of
  // descriptors before a Core or timer exists.
  socket.open(ep.protocol(), ec);
  if (ec) co_return std::unexpected(upstream_error(ec));
  // From here on up owns the socket, so each early return closes it through the destructor. The
  // reference to the Core stays valid when up is moved to the caller.
  UpStream up(std::make_unique<Core>(std::move(socket)));
  Core& core = *up.core_;
  core.timer->arm(ConnTimer::Write, period);
  auto [connect_ec] = co_await core.plain->async_connect(ep, kAwait);
  core.timer->disarm(ConnTimer::Write);
  const bool fired = core.timer->fired(ConnTimer::Write);
  if (connect_ec) co_return std::unexpected(failure(connect_ec, fired));
  // A failure to set the option is ignored: the connection works without it, only small writes may
  // be delayed.
  core.plain->set_option(tcp::no_delay(true), ec);
  co_return up;
}

bool UpStream::is_tls() const noexcept { return core_->tls != nullptr; }

tcp::socket& UpStream::socket() noexcept { return core_->lowest(); }

// Valid only after start_tls; before that there is no stream to refer to.
UpstreamTlsStream& UpStream::tls() noexcept { return *core_->tls; }

// Call it once, on a connected stream with no operation pending: a second call would find plain
// empty. The old timer is dropped before the socket moves away from under it, and the new one
// watches the socket at its new place. Nothing is sent until handshake().
UpstreamTlsStream& UpStream::start_tls(asio::ssl::context& context) {
  Core& core = *core_;
  core.timer.reset();
  core.tls = std::make_unique<UpstreamTlsStream>(std::move(*core.plain), context);
  core.plain.reset();
  core.timer.emplace(core.tls->next_layer());
  return *core.tls;
}

boost::asio::awaitable<IoResult<void>> UpStream::handshake(Duration period) {
  Core& core = *core_;
  // One period covers the whole handshake, its writes included, under the Read timer.
  core.timer->arm(ConnTimer::Read, period);
  auto [ec] = co_await core.tls->async_handshake(asio::ssl::stream_base::client, kAwait);
  core.timer->disarm(ConnTimer::Read);
  const bool fired = core.timer->fired(ConnTimer::Read);
  if (ec) co_return std::unexpected(failure(ec, fired));
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<std::size_t>> UpStream::read_some(asio::mutable_buffer buffer,
                                                                  Duration period) {
  Core& core = *core_;
  core.timer->arm(ConnTimer::Read, period);
  auto [ec, n] = core.tls ? co_await core.tls->async_read_some(buffer, kAwait)
                          : co_await core.plain->async_read_some(buffer, kAwait);
  core.timer->disarm(ConnTimer::Read);
  const bool fired = core.timer->fired(ConnTimer::Read);
  if (!ec) co_return n;
  // The end of the stream is reported as 0 bytes rather than an error. An empty buffer would give
  // 0 as well, so callers should pass room for at least one byte.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
  co_return std::unexpected(failure(ec, fired));
}

boost::asio::awaitable<IoResult<void>> UpStream::write(std::span<const asio::const_buffer> buffers,
                                                       Duration period) {
  Core& core = *core_;
  core.timer->arm(ConnTimer::Write, period);
  // async_write returns once all the bytes are sent or an error occurs, so n is not needed on
  // success, and period limits the whole write. The span's array and the bytes it names must live
  // until then; after a failure a part may already have been sent.
  auto [ec, n] = core.tls ? co_await asio::async_write(*core.tls, buffers, kAwait)
                          : co_await asio::async_write(*core.plain, buffers, kAwait);
  core.timer->disarm(ConnTimer::Write);
  const bool fired = core.timer->fired(ConnTimer::Write);
  if (ec) co_return std::unexpected(failure(ec, fired));
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<void>> UpStream::write(asio::const_buffer buffer, Duration period) {
  // A coroutine of its own, so that the buffer outlives the write.
  co_return co_await write(std::span<const asio::const_buffer>(&buffer, 1), period);
}

boost::asio::awaitable<void> UpStream::shutdown(Duration period) {
  Core& core = *core_;
  if (core.tls) {
    core.timer->arm(ConnTimer::Write, period);
    // The result is dropped, since the connection is ending either way; the timer bounds the wait
    // for an upstream that does not answer the TLS close.
    co_await core.tls->async_shutdown(kAwait);
    core.timer->disarm(ConnTimer::Write);
  }
  boost::system::error_code ignored;
  // Only the sending side is shut; the socket itself stays open until the UpStream is destroyed or
  // assigned to.
  core.lowest().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace morv_proxy::server
