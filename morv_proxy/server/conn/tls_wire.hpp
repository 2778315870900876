#pragma once
// The TLS layer of a client connection. The TLS library reads and writes the socket itself
// through a small BIO of ours: a record goes from the socket into the library and from the
// library onto the socket with no buffer of ours between them, and an idle connection holds no
// record buffer at all (the library releases its own once they are empty).
//
// A write the socket does not take whole leaves its tail in a buffer of ours, taken only then
// and given back once flushed: the library's view is that every record went out, so a record it
// writes while reading (the answer to a client's key update) never meets a half-written one.
// Only one write and one read may be under way at once, which is what an HTTP/2 connection and
// a relayed stream need; both run on the connection's one thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <tuple>

#include "morv_proxy/http/send.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace morv_proxy::server::conn {

class TlsWire {
 public:
  using error_code = boost::system::error_code;

  // A server session of `context` over `wire`; the wire must outlive it.
  TlsWire(http::SendTimeout& wire, ssl_ctx_st* context);
  ~TlsWire();
  TlsWire(const TlsWire&) = delete;
  TlsWire& operator=(const TlsWire&) = delete;

  ssl_st* native_handle() noexcept { return ssl_; }
  http::SendTimeout& next_layer() noexcept { return wire_; }

  // The server handshake. Errors as Asio's TLS stream gives them: a client that closes before
  // it ends is `stream_truncated`, a protocol fault the TLS library's error, a wait cut by the
  // connection timer `operation_aborted`.
  boost::asio::awaitable<boost::system::error_code> handshake();
  // Decrypted bytes into `buffer`: `eof` after the client's close_notify, `stream_truncated`
  // when it closed without one, `operation_aborted` when the connection timer cut the wait.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);
  // Writes every byte of `slices`, waiting for the client under the wire's send timeout
  // (`timed_out` once it ran out).
  boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const boost::asio::const_buffer> slices);
  // Sends close_notify and what is still unsent before it; the caller bounds the wait.
  boost::asio::awaitable<boost::system::error_code> shutdown();
  // Decrypted or received bytes wait in the TLS library.
  bool has_pending() const noexcept;

 private:
  struct Io;
  friend struct Io;

  // What the library asked for before its call can go on: with `send`, what waits to be sent
  // goes out; with `read`, the client's next bytes are awaited.
  boost::asio::awaitable<error_code> wait(bool read, bool send);
  // Sends what the socket did not take earlier, waiting for it as needed.
  boost::asio::awaitable<boost::system::error_code> flush();
  // One TLS library call's failure as an error code, from `ssl_error` (SSL_get_error).
  boost::system::error_code failure(int ssl_error);
  // Keeps bytes the socket did not take, behind those it already holds.
  void keep(const char* data, std::size_t n);

  http::SendTimeout& wire_;
  ssl_st* ssl_ = nullptr;
  // Bytes the socket did not take, from `out_begin_` to `out_end_`; none while it takes all.
  std::unique_ptr<char[]> out_;
  std::size_t out_begin_ = 0;
  std::size_t out_end_ = 0;
  std::size_t out_cap_ = 0;
  // The socket's read and write failures, which the TLS library sees only as a failed call.
  boost::system::error_code read_error_;
  boost::system::error_code write_error_;
  bool eof_ = false;
  // In the handshake: what the library writes is kept until it flushes the flight.
  bool corked_ = false;
  // A write_all is under way: it sends what a read leaves unsent, so the read need not wait.
  bool writing_ = false;
};

}  // namespace morv_proxy::server::conn
