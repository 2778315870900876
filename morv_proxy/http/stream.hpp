#pragma once
// One connection to an upstream server, plain TCP or TLS over TCP. Every
// operation is bounded by its own period; the periods share the connection's one
// re-armed timer (`ConnTimer`), so a read or write costs a clock read rather than
// a timer operation.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "morv_core/error.hpp"
#include "morv_ir/net.hpp"

namespace morv_proxy::http {

using Duration = std::chrono::steady_clock::duration;
using UpstreamTlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The I/O error for an Asio error code: errno-based codes keep their kind and the
// system's text; others carry the library's text.
morv_core::IoError upstream_error(const boost::system::error_code& ec);

// The error of every upstream wait whose period ran out.
morv_core::IoError upstream_timed_out();
// The upstream closed before a head or a body of known length was complete.
morv_core::IoError upstream_closed();

// The bytes read from a connection and not consumed yet. Kept with the
// connection and reused by every response read on it; growing it never
// zero-fills.
class ReadBuffer {
 public:
  std::string_view data() const noexcept { return {mem_.get() + begin_, end_ - begin_}; }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  // Room for `n` more bytes after the data, moving or growing the storage.
  boost::asio::mutable_buffer prepare(std::size_t n);
  void commit(std::size_t n) noexcept { end_ += n; }
  void consume(std::size_t n) noexcept;
  // Drops the data, and the storage too when a large response grew it.
  void reset() noexcept;

 private:
  std::unique_ptr<char[]> mem_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class UpStream {
 public:
  struct Core;

  // A fresh TCP connection to `addr` under `period`; TCP_NODELAY is set (a
  // failure to set it is ignored).
  static boost::asio::awaitable<morv_core::IoResult<UpStream>> connect(
      const morv_ir::SocketAddr& addr, Duration period);

  UpStream(UpStream&&) noexcept;
  UpStream& operator=(UpStream&&) noexcept;
  ~UpStream();

  bool is_tls() const noexcept;
  // Whether an idle connection is fit for the next request: nothing unread
  // waits on it and the upstream has not closed it. On TLS the layer reads
  // what has arrived without waiting, so that records the upstream may send on
  // its own pass while any application data or close unfits the connection.
  bool idle_clean() noexcept;
  // Puts a plain connection that goes idle under the generation's watch, so that the next
  // `idle_clean` needs no system call while nothing arrives on it; `idle_clean` ends the idle
  // stay. Connections that are never kept idle stay out of the watch and cost nothing.
  void keep_watched();
  // Whether a read gave the end of the stream because a TLS upstream closed
  // without close_notify: a body that ends with the connection was cut then.
  bool truncated() const noexcept;
  boost::asio::ip::tcp::socket& socket() noexcept;
  // The TLS stream; only for a connection that carries TLS.
  UpstreamTlsStream& tls() noexcept;

  // Wraps the TCP connection in a client TLS stream of `context`; the caller
  // sets up the stream's SSL object, then runs `handshake`.
  UpstreamTlsStream& start_tls(boost::asio::ssl::context& context);
  // The client handshake under `period`.
  boost::asio::awaitable<morv_core::IoResult<void>> handshake(Duration period);

  // The connection's read buffer: bytes of the response read so far.
  ReadBuffer& buffer() noexcept;
  // One read of at most `max` bytes appended to `buffer()`; 0 at the end of the stream.
  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_more(std::size_t max,
                                                                     Duration period);

  // read_more done at once, without the event loop, on a plain connection: the bytes read (0 at
  // the end of the stream), or nothing when the read would wait, failed, or the connection is
  // TLS; read_more then waits or reports the error. For a read that most likely finds its bytes:
  // Asio hands even such a read to the loop, one more pass through it.
  std::optional<std::size_t> try_read_more(std::size_t max) noexcept;
  // One read of at most `buffer.size()` bytes; 0 at the end of the stream.
  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer, Duration period);
  // Writes all of `buffers` under one period.
  boost::asio::awaitable<morv_core::IoResult<void>> write(
      std::span<const boost::asio::const_buffer> buffers, Duration period);
  boost::asio::awaitable<morv_core::IoResult<void>> write(boost::asio::const_buffer buffer,
                                                          Duration period);
  // Ends the sending side: the TLS close_notify under `period`, then the TCP
  // shutdown. Errors are dropped.
  boost::asio::awaitable<void> shutdown(Duration period);
  // Ends the sending side of the TCP connection at once, beneath any TLS, while reads go on: the
  // half close of a tunnel whose client has finished sending.
  void shutdown_send() noexcept;

 private:
  explicit UpStream(std::unique_ptr<Core> core) noexcept;
  // One read into `buffer`, which is the read buffer's free room when `commit` is set.
  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_into(
      boost::asio::mutable_buffer buffer, Duration period, bool commit);
  std::unique_ptr<Core> core_;
};

}  // namespace morv_proxy::http
