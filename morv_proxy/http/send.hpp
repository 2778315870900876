#pragma once
// The byte stream under every client connection: the accepted socket with the send timeout and,
// on plain HTTP/1.x connections, the sendfile path. File bodies do not carry file bytes: they
// yield slices of one static block of zeros (PLACEHOLDER) after queueing the file region; the
// wire recognises such a slice by its address and moves as many bytes of the region at the
// head of the queue to the socket with sendfile(2) instead. Ordinary bytes and placeholder bytes
// never go out in the same write.
//
// Writes are attempted at once without blocking; only a write that finds the socket full waits,
// and the first such write of a stall arms the connection timer for the send timeout.
#include <sys/types.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "morv_core/error.hpp"
#include "morv_core/fd.hpp"
#include "morv_proxy/http/conn_timer.hpp"

namespace morv_proxy::http {

namespace sendfile {

inline constexpr std::size_t kPlaceholderSize = 65536;
// The most one sendfile(2) call moves on Linux.
inline constexpr std::size_t kMaxSendfileChunk = 0x7ffff000;

// 65536 zero bytes whose address marks file data standing in for a queued region.
extern const char PLACEHOLDER[kPlaceholderSize];

// The first `n` bytes of PLACEHOLDER (n at most kPlaceholderSize).
boost::asio::const_buffer placeholder(std::size_t n) noexcept;

// A slice whose first byte lies inside PLACEHOLDER.
bool is_placeholder(boost::asio::const_buffer slice) noexcept;
// The placeholder bytes at the front of the list, when the list starts with a placeholder slice.
std::optional<std::size_t> leading_run(std::span<const boost::asio::const_buffer> slices) noexcept;
// The position of the first placeholder slice, or the list's length.
std::size_t split_at(std::span<const boost::asio::const_buffer> slices) noexcept;

// Where a region's file can be opened again, and what it was when first opened, so that a file
// replaced meanwhile is refused rather than sent in its place.
struct Origin {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

// A file region still to be sent.
struct Region {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  morv_core::OwnedFd file;
  // Set once sendfile(2) refused this file; the region then goes by read and send for good.
  bool fallback = false;
  // Set when the connection may close `file` while the region waits on its client (HTTP/2
  // streams whose windows stay closed would otherwise hold a descriptor each).
  std::optional<Origin> origin;

  // Opens the file of `origin` again into `file`: false when there is none, the open fails, or
  // the file is not the one first opened.
  bool reopen();

  // One non-blocking attempt to move up to `want` bytes of the region to the socket, starting at
  // `offset` (which the caller advances). `copy` is the buffer of the copy path.
  morv_core::IoResult<std::size_t> moved(int socket, std::size_t want, std::string& copy);
};

// The regions of one connection in the order their placeholder bytes will come.
class Queue {
 public:
  void push(Region region);
  // Moves up to `max` bytes of the front region to the socket; never 0 bytes on success.
  morv_core::IoResult<std::size_t> transfer(int socket, std::size_t max);
  // Drops every region (closing its file): a response that queued a region and then wrote none of
  // it must not hand it to the next response.
  void clear();
  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Region> regions_;
  std::string copy_;
};

}  // namespace sendfile

// The wire: the client socket with the send timeout and the optional sendfile queue.
class SendTimeout {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  // `timeout` zero: writes wait for the client without limit. The socket is put in non-blocking
  // mode. The timer must outlive the wire.
  SendTimeout(socket_type& socket, ConnTimer& timer, std::chrono::seconds timeout,
              std::shared_ptr<sendfile::Queue> queue);

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  socket_type& socket() noexcept { return socket_; }
  const std::shared_ptr<sendfile::Queue>& queue() const noexcept { return queue_; }

  // Bytes read (0 at the end of the stream). A read cancelled by the connection timer gives
  // TimedOut.
  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);
  // read_some in two steps, for a caller that awaits the socket in its own frame rather than in
  // one more coroutine: the socket's read, then its result by the same rules.
  auto read_op(boost::asio::mutable_buffer buffer) {
    return socket_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  morv_core::IoResult<std::size_t> read_result(const boost::system::error_code& ec, std::size_t n);

  // One non-blocking write of the front of `slices` by the rules above: bytes written (or file
  // bytes moved for placeholder bytes), or an error of kind WouldBlock. A completed write clears
  // the stall timer; a blocked one starts it.
  morv_core::IoResult<std::size_t> try_write(std::span<const boost::asio::const_buffer> slices);
  // Moves up to `n` bytes of the front queued region for `n` placeholder bytes offered.
  morv_core::IoResult<std::size_t> try_transfer(std::size_t n);
  // Waits until the socket takes bytes again; the send-timeout error once the stall timer ran out.
  boost::asio::awaitable<morv_core::IoResult<void>> writable();
  // Writes every slice, waiting for the client as needed.
  boost::asio::awaitable<morv_core::IoResult<void>> write_all(
      std::span<const boost::asio::const_buffer> slices);

  // Shuts the write side down; errors are ignored.
  void shutdown_send() noexcept;

  // The stream operations for a TLS layer stacked on the wire.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, token, socket_);
  }

  static morv_core::IoError send_timed_out();
  // An error of the wire as the error code of an Asio stream operation.
  static boost::system::error_code to_code(const morv_core::IoError& e);
  // An Asio stream operation's error code as an error of the wire.
  static morv_core::IoError from_code(const boost::system::error_code& ec);

 private:
  template <class ConstBuffers>
  struct WriteOp {
    enum class Step : std::uint8_t { Start, Waiting, Done };
    SendTimeout* wire;
    ConstBuffers buffers;
    Step step = Step::Start;

    // Tries once; waits for writability when the socket is full.
    template <class Self>
    void attempt(Self& self, bool first) {
      const auto r = wire->try_write_sequence(buffers);
      if (!r && r.error().kind() == morv_core::ErrorKind::WouldBlock) {
        step = Step::Waiting;
        wire->socket_.async_wait(socket_type::wait_write, std::move(self));
        return;
      }
      const boost::system::error_code ec = r ? boost::system::error_code{} : to_code(r.error());
      const std::size_t n = r ? *r : 0;
      if (first) {
        // Completion must not run inside the initiating call.
        step = Step::Done;
        boost::asio::post(wire->get_executor(), boost::asio::append(std::move(self), ec, n));
      } else {
        self.complete(ec, n);
      }
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          attempt(self, true);
          return;
        case Step::Waiting:
          if (ec) {
            if (ec == boost::asio::error::operation_aborted &&
                wire->timer_.fired(ConnTimer::Write)) {
              ec = boost::asio::error::timed_out;
            }
            self.complete(ec, 0);
            return;
          }
          attempt(self, false);
          return;
        case Step::Done:
          self.complete(ec, n);
          return;
      }
    }
  };

  template <class ConstBuffers>
  morv_core::IoResult<std::size_t> try_write_sequence(const ConstBuffers& buffers) {
    boost::asio::const_buffer slices[16];
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      slices[count++] = boost::asio::const_buffer(*it);
    }
    return try_write(std::span<const boost::asio::const_buffer>(slices, count));
  }

  socket_type& socket_;
  ConnTimer& timer_;
  std::chrono::seconds timeout_;
  std::shared_ptr<sendfile::Queue> queue_;
};

}  // namespace morv_proxy::http
