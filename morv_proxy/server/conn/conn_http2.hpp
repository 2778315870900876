#pragma once
// HTTP/2 on one client connection, on nghttp2's session engine driven by our own reads and writes
// on the generation's loop. Each stream's request goes through the same request service as an
// HTTP/1 request, in a handler that one of the connection's workers runs (a task that takes the
// next stream once its handler has ended); a stream the client resets cancels its handler. Request
// bodies are handed to the handler as it reads them and the client's windows are only reopened
// for what it has read; response bodies are pulled under the client's flow control, with at most
// one send buffer of streamed bytes held per stream; many frames go out in one write.
//
// What one connection can make the server hold is bounded: 128 open streams (and a bounded
// number of cancelled handlers still finishing), 16 KiB of fields per header block (a client that
// sends more, or announces more in one string, is sent GOAWAY with ENHANCE_YOUR_CALM and the
// connection is closed once the client stops sending or after a short wait), one
// connection window of unread request body bytes, one send buffer of response bytes per stream
// and one send budget over all of them, and a bounded queue of outgoing frames (reading pauses
// while it is full). A client that keeps its windows closed on waiting response bytes for the send
// timeout loses those streams, or the connection when every stream waits on it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "morv_core/error.hpp"
#include "morv_proxy/http/conn_timer.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/server/conn/conn_http1.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

namespace http2 {

// The settings this server announces.
inline constexpr std::uint32_t kMaxConcurrentStreams = 128;
inline constexpr std::int32_t kWindowBytes = 1048576;
inline constexpr std::uint32_t kMaxFrameBytes = 16384;
inline constexpr std::uint32_t kMaxHeaderListBytes = 16384;
// Response bytes taken from a streamed body ahead of the client's flow control, per stream.
inline constexpr std::size_t kSendBufferBytes = 409600;
// Response bytes taken from bodies ahead of the client's flow control, over all streams of a
// connection: 128 streams filling their send buffers would otherwise hold 50 MiB for a client
// that reads nothing. A stream whose body is still producing may add one piece past it.
inline constexpr std::size_t kSendBudgetBytes = 2 * 1024 * 1024;

}  // namespace http2

// The byte stream under an HTTP/2 connection (the TLS stream over the wire).
class Http2Io {
 public:
  virtual ~Http2Io() = default;
  // Bytes read; 0 at the end of the stream.
  virtual boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<morv_core::IoResult<void>> write_all(
      boost::asio::const_buffer bytes) = 0;
  // Ends the session in order once the connection is done without a fault (TLS: close_notify).
  virtual boost::asio::awaitable<void> end_session() { co_return; }
  // Ends the sending side of the wire, while reads go on.
  virtual void close_send() noexcept {}
};

// Http2Io over an Asio stream (the wire itself).
template <class Stream>
class StreamIo final : public Http2Io {
 public:
  explicit StreamIo(Stream& stream) : stream_(stream) {}

  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    auto [ec, n] =
        co_await stream_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return n;
    // A TLS client that closes without close_notify ends the stream all the same.
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
      co_return std::size_t{0};
    }
    co_return std::unexpected(http::SendTimeout::from_code(ec));
  }

  boost::asio::awaitable<morv_core::IoResult<void>> write_all(
      boost::asio::const_buffer bytes) override {
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, bytes, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (!ec) co_return morv_core::IoResult<void>{};
    co_return std::unexpected(http::SendTimeout::from_code(ec));
  }

  void close_send() noexcept override {
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }

 private:

  Stream& stream_;
};

// What a test can see of a connection's bounds.
struct Http2Stats {
  // The most streamed response bytes held for one stream at once.
  std::size_t peak_send_buffered = 0;
  // The most response bytes held ahead of the client's flow control over all streams at once.
  std::size_t peak_buffered = 0;
  // The most request body bytes received and not yet read by handlers, over the connection.
  std::size_t peak_unread = 0;
  // Handlers started, and handlers cancelled because their stream was reset or the connection
  // ended before they had answered.
  std::uint64_t handlers = 0;
  std::uint64_t cancelled = 0;
};

struct Http2Settings {
  // The wait for the first stream of the connection.
  std::chrono::steady_clock::duration first_idle = std::chrono::seconds(75);
  // A connection with no open stream for this long is sent GOAWAY and closed. Zero: once its
  // last stream is done.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(75);
  // A stream whose response bytes wait this long on a closed window is reset (CANCEL); when every
  // stream of the connection waits so, the connection is sent GOAWAY and closed. Zero: no limit.
  std::chrono::steady_clock::duration send_timeout{};
  Http2Stats* stats = nullptr;
};

// From the configuration: idle connections get `keepalive_timeout_secs`; with 0 (no keep-alive)
// the first stream is awaited for `client_header_timeout_secs` and the connection ends with its
// streams.
Http2Settings http2_settings(std::uint64_t keepalive_timeout_secs,
                             std::uint64_t client_header_timeout_secs);

// Serves HTTP/2 until the client or the protocol ends the connection. The timer's read slot is
// the idle timer; it must cancel the pending reads of `io` when it fires.
boost::asio::awaitable<void> serve_http2(Http2Io& io, ConnTimer& timer,
                                         const Http2Settings& settings, RequestService& service);
// The same on a TLS connection that negotiated "h2".
boost::asio::awaitable<void> serve_http2(TlsWire& stream, ConnTimer& timer,
                                         const Http2Settings& settings, RequestService& service);

}  // namespace morv_proxy::server::conn
