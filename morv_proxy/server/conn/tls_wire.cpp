#include "morv_proxy/server/conn/tls_wire.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <new>

namespace morv_proxy::server::conn {

namespace {




// The most plaintext one record carries: a write goes to the library a record at a time, so
// that what a full socket leaves unsent is at most one record.
constexpr std::size_t kTlsRecordBytes = SSL3_RT_MAX_PLAIN_LENGTH;

// Where small slices are joined into one record, so that a response head and a short body go
// out in one record and one send. The bytes are handed to the library at once, and a retried
// write joins the same slices again, so one room serves every connection of the thread.
thread_local std::array<char, kTlsRecordBytes> tls_join_room;

// The library's calls report their failure through the thread's error queue, where an entry left
// by another connection would pass for theirs. It is almost always empty, and clearing it costs
// more than looking.
void clear_errors() noexcept {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Raises a flag of the stream for as long as it lives: until a write or the handshake ends,
// however it ends.
class TlsFlagScope {
 public:
  explicit TlsFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TlsFlagScope() { flag_ = false; }
  TlsFlagScope(const TlsFlagScope&) = delete;
  TlsFlagScope& operator=(const TlsFlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// The BIO through which the library reaches the socket.
struct TlsWire::Io {
  static TlsWire& of(BIO* bio) { return *static_cast<TlsWire*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    TlsWire& self = of(bio);
    const ssize_t got = ::recv(self.wire_.socket().native_handle(), data,
                               static_cast<std::size_t>(len), MSG_DONTWAIT);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) {
      self.eof_ = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(bio);
      return -1;
    }
    self.read_error_ = error_code(errno, boost::system::system_category());
    return -1;
  }

  // Takes every byte: what the socket does not take now waits in the connection's own buffer.
  static int write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    TlsWire& self = of(bio);
    // After a failed send the bytes are dropped; the write under way reports the failure.
    if (self.write_error_) return len;
    auto size = static_cast<std::size_t>(len);
    std::size_t sent = 0;
    if (self.out_begin_ == self.out_end_ && !self.corked_) {
      const boost::asio::const_buffer slice(data, size);
      const auto r = self.wire_.try_write(std::span<const boost::asio::const_buffer>(&slice, 1));
      if (r) {
        sent = *r;
      } else if (r.error().kind() != morv_core::ErrorKind::WouldBlock) {
        self.write_error_ = http::SendTimeout::to_code(r.error());
        return len;
      }
    }
    if (sent < size) self.keep(data + sent, size - sent);
    return len;
  }

  // The library flushes after each flight of the handshake, whose messages then go out in one
  // send; at other times the bytes are already on their way.
  static long ctrl(BIO* bio, int cmd, long, void*) {
    if (cmd != BIO_CTRL_FLUSH) return 0;
    TlsWire& self = of(bio);
    if (!self.corked_ || self.write_error_ || self.out_begin_ == self.out_end_) return 1;
    const boost::asio::const_buffer slice(self.out_.get() + self.out_begin_,
                                          self.out_end_ - self.out_begin_);
    const auto r = self.wire_.try_write(std::span<const boost::asio::const_buffer>(&slice, 1));
    if (r) {
      self.out_begin_ += *r;
    } else if (r.error().kind() != morv_core::ErrorKind::WouldBlock) {
      self.write_error_ = http::SendTimeout::to_code(r.error());
    }
    return 1;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "client wire");
      if (m == nullptr) throw std::bad_alloc();
      BIO_meth_set_read(m, &Io::read);
      BIO_meth_set_write(m, &Io::write);
      BIO_meth_set_ctrl(m, &Io::ctrl);
      BIO_meth_set_create(m, &Io::create);
      return m;
    }();
    return made;
  }
};

TlsWire::TlsWire(http::SendTimeout& wire, SSL_CTX* context) : wire_(wire) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) throw std::bad_alloc();
  BIO* bio = BIO_new(Io::method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Buffers are released once empty, so an idle connection holds none; a record is read with
  // what follows it in one receive.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsWire::~TlsWire() { SSL_free(ssl_); }

bool TlsWire::has_pending() const noexcept { return SSL_has_pending(ssl_) != 0; }

void TlsWire::keep(const char* data, std::size_t n) {
  if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
  if (out_cap_ - out_end_ < n) {
    const std::size_t held = out_end_ - out_begin_;
    const std::size_t cap = std::max(held + n, std::max(2 * out_cap_, kTlsRecordBytes + 256));
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (held != 0) std::memcpy(fresh.get(), out_.get() + out_begin_, held);
    out_ = std::move(fresh);
    out_cap_ = cap;
    out_begin_ = 0;
    out_end_ = held;
  }
  std::memcpy(out_.get() + out_end_, data, n);
  out_end_ += n;
}

boost::system::error_code TlsWire::failure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  if (read_error_) return read_error_;
  if (write_error_) return write_error_;
  if (eof_) {
    // The end of the socket, not a fault of the session: told apart by the client's
    // close_notify as Asio's TLS stream does.
    ERR_clear_error();
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return boost::asio::error::eof;
    return boost::asio::ssl::error::stream_truncated;
  }
  const unsigned long err = ERR_get_error();
  if (ssl_error == SSL_ERROR_SYSCALL && err == 0) {
    return boost::asio::ssl::error::unspecified_system_error;
  }
  return error_code(static_cast<int>(err), boost::asio::error::get_ssl_category());
}

boost::asio::awaitable<boost::system::error_code> TlsWire::flush() {
  while (out_begin_ != out_end_) {
    const boost::asio::const_buffer slice(out_.get() + out_begin_, out_end_ - out_begin_);
    const auto r = wire_.try_write(std::span<const boost::asio::const_buffer>(&slice, 1));
    if (r) {
      out_begin_ += *r;
      continue;
    }
    if (r.error().kind() != morv_core::ErrorKind::WouldBlock) {
      write_error_ = http::SendTimeout::to_code(r.error());
      co_return write_error_;
    }
    const auto ready = co_await wire_.writable();
    if (!ready) co_return http::SendTimeout::to_code(ready.error());
  }
  // Given back: a connection that waits holds no send buffer.
  out_.reset();
  out_begin_ = out_end_ = out_cap_ = 0;
  co_return write_error_;
}

boost::asio::awaitable<boost::system::error_code> TlsWire::wait(bool read, bool send) {
  if (send && out_begin_ != out_end_) {
    const error_code ec = co_await flush();
    if (ec) co_return ec;
  }
  if (!read) co_return error_code{};
  auto [ec] = co_await wire_.socket().async_wait(boost::asio::socket_base::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

boost::asio::awaitable<boost::system::error_code> TlsWire::handshake() {
  // Each message of a flight is a record of its own: gathered, they go out in one send.
  const TlsFlagScope corked(corked_);
  while (true) {
    clear_errors();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) co_return co_await flush();
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return failure(e);
    // The server's flight goes out before the client's answer is awaited.
    const error_code ec = co_await wait(e == SSL_ERROR_WANT_READ, true);
    if (ec) co_return ec;
  }
}

boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsWire::read_some(
    boost::asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::tuple<error_code, std::size_t>{};
  while (true) {
    clear_errors();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
    if (r == 1) co_return std::tuple{error_code{}, n};
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      co_return std::tuple{failure(e), std::size_t{0}};
    }
    // What the read itself wrote (the answer to a key update) and the socket did not take is
    // sent here, unless a write under way sends it.
    const bool read = e == SSL_ERROR_WANT_READ;
    const error_code ec = co_await wait(read, !read || !writing_);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

boost::asio::awaitable<boost::system::error_code> TlsWire::write_all(
    std::span<const boost::asio::const_buffer> slices) {
  const TlsFlagScope writing(writing_);
  std::size_t at = 0;  // bytes of slices.front() already written
  while (!slices.empty() && slices.front().size() == at) {
    slices = slices.subspan(1);
    at = 0;
  }
  while (!slices.empty()) {
    if (out_begin_ != out_end_) {
      const error_code ec = co_await flush();
      if (ec) co_return ec;
    }
    if (write_error_) co_return write_error_;
    while (true) {
      // A short slice with more behind it is joined with them into one record.
      const char* data = static_cast<const char*>(slices.front().data()) + at;
      std::size_t len = std::min(slices.front().size() - at, kTlsRecordBytes);
      if (len < kTlsRecordBytes && slices.size() > 1) {
        std::memcpy(tls_join_room.data(), data, len);
        for (std::size_t i = 1; i < slices.size() && len < kTlsRecordBytes; ++i) {
          const std::size_t take = std::min(slices[i].size(), kTlsRecordBytes - len);
          std::memcpy(tls_join_room.data() + len, slices[i].data(), take);
          len += take;
        }
        data = tls_join_room.data();
      }
      clear_errors();
      std::size_t written = 0;
      const int r = SSL_write_ex(ssl_, data, len, &written);
      if (r == 1) {
        while (written != 0) {
          const std::size_t step = std::min(written, slices.front().size() - at);
          written -= step;
          at += step;
          if (at == slices.front().size()) {
            slices = slices.subspan(1);
            at = 0;
          }
        }
        while (!slices.empty() && slices.front().size() == at) {
          slices = slices.subspan(1);
          at = 0;
        }
        break;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return failure(e);
      const error_code ec = co_await wait(e == SSL_ERROR_WANT_READ, true);
      if (ec) co_return ec;
    }
  }
  co_return co_await flush();
}

boost::asio::awaitable<boost::system::error_code> TlsWire::shutdown() {
  while (true) {
    clear_errors();
    const int r = SSL_shutdown(ssl_);
    if (r >= 0) break;
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_WRITE) co_return failure(e);
    const error_code ec = co_await flush();
    if (ec) co_return ec;
  }
  co_return co_await flush();
}

}  // namespace morv_proxy::server::conn
