#include "morv_proxy/server/conn/conn_http1.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "morv_core/yield.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_engine/httpdate.hpp"
#include "morv_engine/response.hpp"
#include "morv_ir/text.hpp"
#include "morv_proxy/http/token_name.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/budget.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"
#include "morv_proxy/server/conn/tls_close.hpp"
#include "morv_proxy/server/drain.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;
namespace http_syntax = morv_engine::http_syntax;
using morv_ir::iequals;
using namespace std::string_view_literals;

std::string_view http_date_now() {
  // One text per second per thread; the generation thread formats it once a second at most.
  struct Cache {
    std::time_t second = -1;
    std::array<char, 40> text{};
    std::size_t len = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    const std::string s = morv_engine::httpdate::format(static_cast<std::int64_t>(now));
    cache.len = std::min(s.size(), cache.text.size());
    std::memcpy(cache.text.data(), s.data(), cache.len);
    cache.second = now;
  }
  return std::string_view(cache.text.data(), cache.len);
}

std::optional<std::uint64_t> head_length(const Response& r) {
  if (const auto listed = r.header("content-length")) {
    if (const auto n = http_syntax::parse_content_length(*listed)) return n;
  }
  return r.body.size_hint();
}

namespace {

namespace http1 = morv_proxy::http::http1;

constexpr std::size_t kInitialBuffer = 8192;
// Room for the largest acceptable head and one byte more, which tells that it is too large.
constexpr std::size_t kMaxBuffer = http1::kMaxHeadBytes + 1;
// After a large head the buffer shrinks back once it holds little, so that idle kept-alive
// connections do not keep large buffers.
constexpr std::size_t kShrinkAbove = 64 * 1024;

// A TLS connection waiting for its next request reads its first bytes into a room of this size
// inside the connection, and takes its read buffer only once they are there.
constexpr std::size_t kIdleTlsRead = 1024;

// The connection's read buffer: bytes received and not yet consumed, reused for every request.
// It is taken when first needed and may be given back while it holds nothing, so that a
// connection waiting for its next request holds none.
class ClientReadBuffer {
 public:
  std::string_view data() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const noexcept { return begin_ == end_; }
  std::size_t size() const noexcept { return end_ - begin_; }

  // Free room at the end; empty only when the buffer is full at its largest.
  boost::asio::mutable_buffer space() {
    if (!data_) {
      data_ = std::make_unique_for_overwrite<char[]>(kInitialBuffer);
      cap_ = kInitialBuffer;
    } else if (end_ == cap_) {
      if (begin_ != 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (cap_ < kMaxBuffer) {
        resize(std::min(cap_ * 2, kMaxBuffer));
      }
    }
    return boost::asio::mutable_buffer(data_.get() + end_, cap_ - end_);
  }
  void commit(std::size_t n) noexcept { end_ += n; }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void shrink_if_idle() {
    if (cap_ > kShrinkAbove && size() <= kInitialBuffer) resize(kInitialBuffer);
  }
  // Gives the memory back when nothing is buffered.
  void release() noexcept {
    if (!empty()) return;
    data_.reset();
    cap_ = 0;
    begin_ = end_ = 0;
  }
  // Appends bytes that were read elsewhere; `bytes` fits in an empty buffer.
  void append(std::string_view bytes) {
    const boost::asio::mutable_buffer room = space();
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }

 private:
  void resize(std::size_t cap) {
    auto fresh = std::make_unique<char[]>(cap);
    std::memcpy(fresh.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(fresh);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct PlainIo {
  SendTimeout& wire;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(boost::asio::mutable_buffer b) {
    return wire.read_some(b);
  }
  auto read_op(boost::asio::mutable_buffer b) { return wire.read_op(b); }
  IoResult<std::size_t> read_result(const boost::system::error_code& ec, std::size_t n) {
    return wire.read_result(ec, n);
  }
  IoResult<std::size_t> try_write(std::span<const boost::asio::const_buffer> s) {
    return wire.try_write(s);
  }
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const boost::asio::const_buffer> s) {
    return wire.write_all(s);
  }
  void shutdown_send() noexcept { wire.shutdown_send(); }
  boost::asio::awaitable<void> end_session() { co_return; }
  boost::asio::awaitable<IoResult<std::size_t>> read_raw(boost::asio::mutable_buffer b) {
    return wire.read_some(b);
  }
  sendfile::Queue* queue() const noexcept { return wire.queue().get(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return wire.socket(); }
  // Bytes from the client wait to be read.
  bool has_input() noexcept {
    boost::system::error_code ec;
    return wire.socket().available(ec) != 0 || ec;
  }
};

// TLS: the layer encrypts what it is given, so every write goes through it and file bodies never
// come as placeholders.
struct TlsIo {
  TlsWire& stream;
  ConnTimer& timer;

  auto read_op(boost::asio::mutable_buffer b) { return stream.read_some(b); }
  IoResult<std::size_t> read_result(const boost::system::error_code& ec, std::size_t n) {
    if (!ec) return n;
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
      return 0;
    }
    if (ec == boost::asio::error::operation_aborted && timer.fired(ConnTimer::Read)) {
      return std::unexpected(IoError(ErrorKind::TimedOut, "client timed out"));
    }
    return std::unexpected(IoError(ErrorKind::Other, ec.message()));
  }
  boost::asio::awaitable<IoResult<std::size_t>> read_some(boost::asio::mutable_buffer b) {
    auto [ec, n] = co_await read_op(b);
    co_return read_result(ec, n);
  }
  IoResult<std::size_t> try_write(std::span<const boost::asio::const_buffer>) {
    return std::unexpected(IoError(ErrorKind::WouldBlock, "operation would block"));
  }
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const boost::asio::const_buffer> s) {
    const boost::system::error_code ec = co_await stream.write_all(s);
    if (!ec) co_return IoResult<void>{};
    if (ec == boost::asio::error::timed_out)
      co_return std::unexpected(SendTimeout::send_timed_out());
    co_return std::unexpected(IoError(ErrorKind::Other, ec.message()));
  }
  void shutdown_send() noexcept { stream.next_layer().shutdown_send(); }
  boost::asio::awaitable<void> end_session() { return close_tls(stream, timer); }
  // After close_notify nothing more is read through TLS; what the client still sends is read
  // from the wire beneath and dropped.
  boost::asio::awaitable<IoResult<std::size_t>> read_raw(boost::asio::mutable_buffer b) {
    return stream.next_layer().read_some(b);
  }
  sendfile::Queue* queue() const noexcept { return nullptr; }
  boost::asio::ip::tcp::socket& socket() noexcept { return stream.next_layer().socket(); }
  bool has_input() noexcept {
    if (stream.has_pending()) return true;
    boost::system::error_code ec;
    return stream.next_layer().socket().available(ec) != 0 || ec;
  }
};

void advance(std::span<boost::asio::const_buffer>& slices, std::size_t n) {
  while (!slices.empty() && n >= slices.front().size()) {
    n -= slices.front().size();
    slices = slices.subspan(1);
  }
  if (n != 0) slices.front() += n;
  while (!slices.empty() && slices.front().size() == 0) slices = slices.subspan(1);
}

using morv_ir::append_decimal;

// Room in a response head beyond its fields and reason phrase: the status line's other bytes (17),
// the date line (at most 48), the length or framing line (at most 38), the connection line (at most
// 24) and the blank line.
constexpr std::size_t kHeadLinesRoom = 160;

// Copies the pieces of a head into room that a bound has made sure of.
struct HeadWriter {
  char* at;

  void put(std::string_view s) noexcept {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  template <class Int>
  void decimal(Int n) noexcept {
    at = std::to_chars(at, at + 20, n).ptr;
  }
};

HttpVersion version_of(http1::Version v) {
  return v == http1::Version::Http10 ? HttpVersion::Http10 : HttpVersion::Http11;
}

// A connection waiting for its handler's answer. Watching the client socket costs nothing while
// the answer comes at once, as most do: a tick of the generation's WaitingClients finds the
// connections that have waited past it, and only those start to watch.
class Waiting {
 public:
  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  virtual ~Waiting() = default;

  // Called by a tick while the connection still waits: past the first tick after it began.
  virtual void waited() = 0;

 private:
  friend class WaitingClients;
  Waiting* prev_ = nullptr;
  Waiting* next_ = nullptr;
  std::uint64_t since_ = 0;
  bool linked_ = false;
};

// The connections of an event loop that wait for their handlers' answers, and the tick that looks
// at them: a timer that runs only while some connection waits. A service of the loop, so that its
// timer goes before the loop's own services do.
class WaitingClients final : public boost::asio::execution_context::service {
 public:
  // How often the waiting connections are looked at; a vanished client is noticed within about
  // two of these.
  static constexpr std::chrono::milliseconds kTick{200};
  static boost::asio::execution_context::id id;

  explicit WaitingClients(boost::asio::execution_context& context) : service(context) {}
  WaitingClients(const WaitingClients&) = delete;
  WaitingClients& operator=(const WaitingClients&) = delete;
  ~WaitingClients() override { detach_all(); }

  // `socket` gives the tick its executor when it is not running yet.
  void link(Waiting& w, boost::asio::ip::tcp::socket& socket) {
    w.since_ = ticks_;
    w.prev_ = nullptr;
    w.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &w;
    head_ = &w;
    w.linked_ = true;
    if (!ticking_ && !shut_) start(socket.get_executor());
  }
  void unlink(Waiting& w) noexcept {
    if (!w.linked_) return;
    if (w.prev_ != nullptr) {
      w.prev_->next_ = w.next_;
    } else {
      head_ = w.next_;
    }
    if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.linked_ = false;
  }

 private:
  void shutdown() override {
    shut_ = true;
    timer_.reset();
  }
  void detach_all() noexcept {
    while (head_ != nullptr) unlink(*head_);
  }
  void start(const boost::asio::any_io_executor& executor) {
    if (!timer_) timer_.emplace(executor);
    ticking_ = true;
    timer_->expires_after(kTick);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      // Aborted: the loop is shutting down, this service with it.
      if (ec == boost::asio::error::operation_aborted || shut_) return;
      tick();
    });
  }
  void tick() {
    ticking_ = false;
    ++ticks_;
    // The timer runs on while connections wait, and stops once none does.
    if (head_ == nullptr) return;
    for (Waiting* w = head_; w != nullptr;) {
      Waiting* next = w->next_;
      // Linked before the tick before this one: it has waited a whole tick at least.
      if (w->since_ + 1 < ticks_) w->waited();
      w = next;
    }
    if (!ticking_) start(timer_->get_executor());
  }

  Waiting* head_ = nullptr;
  std::uint64_t ticks_ = 0;
  bool ticking_ = false;
  bool shut_ = false;
  std::optional<boost::asio::steady_timer> timer_;
};

boost::asio::execution_context::id WaitingClients::id;

// Whether the client of `fd` has closed its side or reset the connection, also with bytes still
// unread before the end.
bool client_hung_up(int fd) noexcept {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// When the generation drains, a connection waiting for a request head (nothing of it received,
// or only part) closes, after the grace of a recent exchange or of a head begun; one in
// the middle of a request answers it with "connection: close" and closes. A connection that
// starts while the drain is under way starts drained.
// Waiting for a head, it is one of the connections that may be closed to make room for a new one.
template <class Io>
class Http1Conn final : public Drain::Member, Waiting, Waiter {
 public:
  // `gone`, when given, cancels the operation the connection's task waits in: it is raised when
  // the client goes away while its request waits for an answer.
  Http1Conn(Io& io, ConnTimer& timer, const Http1Settings& settings, RequestService& service,
            boost::asio::cancellation_signal* gone = nullptr)
      : Member(service.drain()),
        io_(io),
        timer_(timer),
        settings_(settings),
        service_(service),
        steps_(service.stepwise()),
        draining_(drain_begun()),
        gone_(gone) {
    if (gone_ != nullptr) {
      waiting_ = &boost::asio::use_service<WaitingClients>(
          boost::asio::query(io_.socket().get_executor(), boost::asio::execution::context));
    }
  }
  ~Http1Conn() override {
    if (waiting_ != nullptr) waiting_->unlink(*this);
  }

  boost::asio::awaitable<void> run();

  void on_drain() override {
    draining_ = true;
    // A request whose head is here is answered, with "connection: close".
    if (!in_head_ || io_.has_input()) return;
    // The timer cancels the wait for the rest of the head; the loop then ends the connection.
    // A head that has begun to come has the whole grace to end.
    const auto quiet =
        buf_.empty() ? ConnTimer::clock::now() - last_exchange_ : ConnTimer::clock::duration{};
    timer_.arm(ConnTimer::Read,
               quiet >= kDrainGrace ? ConnTimer::clock::duration{} : kDrainGrace - quiet);
  }

  // The request has waited past a tick: from now on a client that goes away cancels it.
  void waited() override {
    if (watching_ || client_gone_) return;
    // A body being read shows the client's end itself.
    if (body_ != nullptr && body_->started() && !body_->finished()) return;
    // A close that came before the watch has no event left to wake it.
    if (client_hung_up(io_.socket().native_handle())) {
      gone();
      return;
    }
    watch();
  }

 private:
  class InBody;

  refusals::Reason close_for_room() override {
    timer_.arm(ConnTimer::Read, ConnTimer::clock::duration{});
    return buf_.empty() && !io_.has_input() ? refusals::Reason::IdleClose
                                            : refusals::Reason::SlowClose;
  }
  // The header timer ended the wait for a head: a refusal unless the connection was cut to make
  // room or by the drain, or it was a kept-alive connection that the client left idle.
  void head_timed_out(bool first) {
    if (draining_ || evicted() || (!first && buf_.empty())) return;
    refusals::refused(refusals::Reason::HeaderTimeout, peer_of(io_.socket()));
  }

  // Waits for the client socket to be readable: the end of the connection, or bytes of the next
  // request. The event loop has the socket registered already, so this costs no system call.
  void watch() {
    if (!watch_) watch_ = std::make_shared<WatchState>();
    watching_ = true;
    const std::uint64_t serial = watch_->serial;
    io_.socket().async_wait(boost::asio::socket_base::wait_read,
                            [this, state = watch_, serial](const boost::system::error_code& ec) {
                              // A wait of an answered request: the connection may be gone.
                              if (serial != state->serial) return;
                              watching_ = false;
                              if (ec) return;
                              if (client_hung_up(io_.socket().native_handle())) {
                                gone();
                              } else {
                                watch();
                              }
                            });
  }
  void gone() {
    client_gone_ = true;
    gone_->emit(boost::asio::cancellation_type::terminal);
  }
  // The answer is there: the watch ends.
  void answered() noexcept {
    if (waiting_ != nullptr) waiting_->unlink(*this);
    if (!watching_) return;
    watching_ = false;
    ++watch_->serial;
    boost::system::error_code ignored;
    io_.socket().cancel(ignored);
  }

  struct WatchState {
    // Moves on when a watch ends, so that its wake-up does nothing.
    std::uint64_t serial = 0;
  };

  // The request body read out of the connection's buffer and socket.
  class InBody final : public RequestBody {
   public:
    InBody(Http1Conn& conn, const http1::RequestHead& head)
        : conn_(conn),
          decoder_(http1::BodyDecoder::for_head(head)),
          expect_continue_(head.expect_continue),
          length_(head.framing == http1::Framing::Chunked
                      ? std::nullopt
                      : std::optional<std::uint64_t>(head.content_length)) {}

    std::optional<std::uint64_t> length() const noexcept override { return length_; }
    bool finished() const noexcept override { return decoder_.done(); }
    bool started() const noexcept { return started_; }
    bool failed() const noexcept { return decoder_.error().has_value(); }
    std::optional<std::uint64_t> remaining() const noexcept { return decoder_.remaining(); }

    std::optional<IoResult<std::string_view>> try_read() override {
      conn_.buf_.consume(held_);
      held_ = 0;
      if (decoder_.done()) return std::string_view{};
      if (decoder_.error()) return std::unexpected(framing_error());
      // The client waits for leave to send its body.
      if (expect_continue_) return std::nullopt;
      started_ = true;
      while (!conn_.buf_.empty()) {
        const auto step = decoder_.feed(conn_.buf_.data());
        if (decoder_.error()) return std::unexpected(framing_error());
        if (!step.data.empty()) {
          held_ = step.consumed;
          return step.data;
        }
        conn_.buf_.consume(step.consumed);
        if (decoder_.done()) return std::string_view{};
      }
      return std::nullopt;
    }

    boost::asio::awaitable<IoResult<std::string_view>> read() override {
      if (expect_continue_ && !decoder_.done() && !decoder_.error()) {
        expect_continue_ = false;
        started_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const boost::asio::const_buffer b = boost::asio::buffer(kContinue);
        auto w = co_await conn_.io_.write_all(std::span(&b, 1));
        if (!w) co_return std::unexpected(w.error());
      }
      while (true) {
        if (auto ready = try_read()) co_return std::move(*ready);
        auto n = co_await conn_.fill();
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) {
          co_return std::unexpected(
              IoError(ErrorKind::UnexpectedEof, "client closed the connection inside the body"));
        }
      }
    }

    // Reads and drops the rest of the body, up to `limit` bytes.
    boost::asio::awaitable<bool> drain(std::uint64_t limit) {
      std::uint64_t dropped = 0;
      while (!decoder_.done()) {
        auto piece = co_await read();
        if (!piece) co_return false;
        dropped += piece->size();
        if (dropped > limit) co_return false;
      }
      conn_.buf_.consume(held_);
      held_ = 0;
      co_return true;
    }

   private:
    IoError framing_error() const {
      return decoder_.error() == http1::BodyDecoder::Error::TooLarge
                 ? IoError(ErrorKind::InvalidData, "request body too large")
                 : IoError(ErrorKind::InvalidData, "invalid chunked request body");
    }

    Http1Conn& conn_;
    http1::BodyDecoder decoder_;
    bool expect_continue_;
    std::optional<std::uint64_t> length_;
    std::size_t held_ = 0;
    bool started_ = false;
  };

  // The connection after a 101 response; buffered bytes come first.
  class Upgraded final : public UpgradedIo {
   public:
    explicit Upgraded(Http1Conn& conn) : conn_(conn) {}
    boost::asio::awaitable<IoResult<std::size_t>> read_some(
        boost::asio::mutable_buffer buffer) override {
      if (!conn_.buf_.empty()) {
        const std::string_view d = conn_.buf_.data();
        const std::size_t n = std::min(d.size(), buffer.size());
        std::memcpy(buffer.data(), d.data(), n);
        conn_.buf_.consume(n);
        co_return n;
      }
      co_return co_await conn_.io_.read_some(buffer);
    }
    boost::asio::awaitable<IoResult<void>> write_all(
        std::span<const boost::asio::const_buffer> slices) override {
      return conn_.io_.write_all(slices);
    }
    void shutdown_send() noexcept override { conn_.io_.shutdown_send(); }

   private:
    Http1Conn& conn_;
  };

  // Reads more bytes into the buffer: their count, 0 at the end of the stream.
  boost::asio::awaitable<IoResult<std::size_t>> fill() {
    const boost::asio::mutable_buffer room = buf_.space();
    if (room.size() == 0) {
      co_return std::unexpected(IoError(ErrorKind::InvalidData, "request head too large"));
    }
    auto n = co_await io_.read_some(room);
    if (n) buf_.commit(*n);
    co_return n;
  }

  // A plain socket is read at once, without the event loop: after the wait before a read, the
  // bytes are almost always there, and Asio would hand even a read that found them to the loop,
  // one more pass through it per request. Nothing when the read would wait or failed: the loop's
  // read then waits, or reports the error.
  std::optional<std::size_t> try_read(boost::asio::mutable_buffer room) noexcept {
    if constexpr (!std::is_same_v<Io, PlainIo>) {
      return std::nullopt;
    } else {
      const ssize_t got =
          ::recv(io_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (got < 0) return std::nullopt;
      return static_cast<std::size_t>(got);
    }
  }

  // How far a response got without waiting for the client.
  enum class Sent : std::uint8_t { Done, Failed, More };
  // Writes what of the response can go out at once: the head and a full or file body, as long
  // as the socket takes them. Not a coroutine: most answers go out whole here, and a request then
  // allocates no frame for its write.
  Sent start_response(Response& r, bool head_request, bool& keep);
  // The rest of a response that start_response left: the slices a full socket held back, more of
  // a full body, or a streamed body.
  boost::asio::awaitable<bool> finish_response(Response& r);
  // One non-blocking write of the batch; what the socket did not take is left in pending_.
  Sent try_flush();
  // Writes the batch, waiting for the client as needed.
  boost::asio::awaitable<bool> flush();
  boost::asio::awaitable<void> refuse(std::uint16_t status);
  boost::asio::awaitable<void> linger();

  Io& io_;
  ConnTimer& timer_;
  Http1Settings settings_;
  RequestService& service_;
  // The service when it answers in steps, which this connection's frame awaits itself.
  ConnService* steps_;
  ClientReadBuffer buf_;
  // Where a TLS connection with nothing buffered reads the first bytes of its next request.
  std::array<char, std::is_same_v<Io, PlainIo> ? 0 : kIdleTlsRead> idle_read_;
  http1::RequestHead head_;
  std::string out_;
  // The response being written: slices gathered for one write, the slices of a write that found
  // the socket full, and how its body goes.
  std::array<boost::asio::const_buffer, 16> batch_;
  std::size_t count_ = 0;
  std::span<boost::asio::const_buffer> pending_;
  std::optional<std::uint64_t> length_;
  bool chunked_ = false;
  // Every byte of a full or file body is in the batch or was written.
  bool ended_ = false;
  // Bytes of a streamed body written so far, for its access-log line.
  std::uint64_t streamed_ = 0;
  // Waiting for the head of a request: nothing of it received yet, or not all of it.
  bool in_head_ = false;
  bool draining_ = false;
  // When the connection opened or last wrote a response.
  ConnTimer::clock::time_point last_exchange_ = ConnTimer::clock::now();
  boost::asio::cancellation_signal* gone_;
  WaitingClients* waiting_ = nullptr;
  // The body of the request being answered.
  InBody* body_ = nullptr;
  std::shared_ptr<WatchState> watch_;
  bool watching_ = false;
  // The client went away while its request waited for an answer.
  bool client_gone_ = false;
};

template <class Io>
boost::asio::awaitable<void> Http1Conn<Io>::run() {
  for (bool first = true;; first = false) {
    // While draining, the next request (or the first of a connection that started drained)
    // must come within the grace.
    timer_.arm(ConnTimer::Read, draining_ ? std::min<ConnTimer::clock::duration>(
                                                kDrainGrace, settings_.header_timeout)
                                          : settings_.header_timeout);
    in_head_ = true;
    start_waiting(io_.socket());
    // Set after the wait below: the next request is most likely there to be read at once.
    bool waited = false;
    if (!first && buf_.empty()) {
      waited = true;
      // A client sends its next request once it has read the last response: a read now would
      // find nothing and cost a system call. The other ready work goes first, which gives the
      // request time to arrive.
      co_await morv_core::yield_turn();
    }
    std::size_t from = 0;
    http1::HeadScan scan;
    // The socket was reported readable while nothing was buffered.
    bool readable = false;
    while (true) {
      scan = http1::scan_head(buf_.data(), from);
      if (scan.error || scan.head_end != 0) break;
      // The timer ran out while nothing was waiting on the socket for it to cancel.
      if (timer_.fired(ConnTimer::Read)) {
        head_timed_out(first);
        co_await io_.end_session();
        co_return;
      }
      constexpr bool kPlain = std::is_same_v<Io, PlainIo>;
      // With nothing buffered the wait may be long: the read buffer is given back for it and
      // taken again when bytes come. A plain socket is waited on for readability; a TLS layer
      // may hold bytes of its own, so its read goes through it, into a small room.
      const bool idle = kPlain && buf_.empty() && !std::exchange(readable, false);
      // Read here rather than through fill(): one frame less per request.
      IoResult<std::size_t> n = 0;
      if (buf_.empty() && !kPlain) {
        buf_.release();
        auto [ec, got] = co_await io_.read_op(boost::asio::buffer(idle_read_));
        n = io_.read_result(ec, got);
        if (n && *n != 0) buf_.append(std::string_view(idle_read_.data(), *n));
      } else if (const boost::asio::mutable_buffer room = buf_.space(); room.size() == 0) {
        n = std::unexpected(IoError(ErrorKind::InvalidData, "request head too large"));
      } else if (const std::optional<std::size_t> got =
                     std::exchange(waited, false) || idle ? try_read(room) : std::nullopt) {
        n = *got;
        if (*got != 0) buf_.commit(*got);
      } else if (idle && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        buf_.release();
        auto [ec] = co_await io_.socket().async_wait(
            boost::asio::socket_base::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) {
          // The bytes are there now: read at once. Should the read still find nothing, the
          // loop's read waits for them instead, with the buffer.
          readable = true;
          waited = true;
          continue;
        }
        n = io_.read_result(ec, 0);
      } else {
        auto [ec, got_later] = co_await io_.read_op(room);
        n = io_.read_result(ec, got_later);
        if (n) buf_.commit(*n);
      }
      // End of stream, the header timer or a read error: closed without an answer. Only a
      // failed read is no orderly end.
      if (!n || *n == 0) {
        if (!n && n.error().kind() == ErrorKind::TimedOut) head_timed_out(first);
        if (n || n.error().kind() == ErrorKind::TimedOut) co_await io_.end_session();
        co_return;
      }
    }
    in_head_ = false;
    // Told to close to make room while its head came in: its place went to another connection,
    // and taking the request now would hold more requests than the budget has places.
    if (evicted()) {
      co_await io_.end_session();
      co_return;
    }
    stop_waiting();
    timer_.disarm(ConnTimer::Read);
    std::optional<http1::HeadError> error = scan.error;
    if (!error) {
      error =
          http1::parse_head(buf_.data().substr(scan.skipped, scan.head_end - scan.skipped), head_);
    }
    if (error) {
      if (*error != http1::HeadError::Preface) {
        const std::uint16_t status = http1::status_of(*error);
        service_.refused_head(status, buf_.data().substr(scan.skipped));
        co_await refuse(status);
      } else if (first && settings_.prior_knowledge != nullptr) {
        settings_.prior_knowledge->assign(buf_.data().substr(scan.skipped));
      }
      co_return;
    }
    buf_.consume(scan.head_end);

    InBody body(*this, head_);
    PendingUpgrade upgrade;
    Request request;
    request.method = head_.method;
    request.target_text = head_.target_text;
    request.target = head_.target;
    request.version = version_of(head_.version);
    request.headers = &head_.headers;
    request.body = &body;
    request.upgrade = head_.upgrade ? &upgrade : nullptr;

    Response response;
    ConnService::Exchange exchange;
    const bool at_once = steps_ != nullptr && steps_->begin(request, exchange, response);
    if (!at_once) {
      const bool watched = waiting_ != nullptr;
      if (watched) {
        body_ = &body;
        waiting_->link(*this, io_.socket());
      }
      std::exception_ptr failure;
      bool cancelled = false;
      try {
        response = co_await awaited_answer(service_, steps_, request, exchange);
      } catch (const boost::system::system_error&) {
        failure = std::current_exception();
        cancelled = true;
      } catch (...) {
        failure = std::current_exception();
      }
      if (watched) {
        answered();
        body_ = nullptr;
      }
      if (failure || (watched && client_gone_)) {
        // A task that reads the body ends before the body goes, also after a cancellation, which
        // would fail every await at once.
        if (body.reader) {
          co_await boost::asio::this_coro::reset_cancellation_state();
          co_await let_reader_go(body);
        }
        // Cancelled because the client went away: nothing is left to answer.
        if (failure && !(watched && cancelled && client_gone_)) std::rethrow_exception(failure);
        co_return;
      }
    }
    if (steps_ != nullptr) steps_->end(exchange, request, response, true);
    if (response.status < 200 && !(response.status == 101 && upgrade.owner)) {
      // Only a switch that something takes the connection over for can stand as the answer:
      // after any other interim status the client would wait for a final one for ever.
      response = Response{};
      response.status = 502;
      response.headers.emplace_back("server", std::string(signature()));
    }

    bool keep = settings_.keep_alive && head_.keep_alive && !draining_;
    if (!body.finished()) {
      // A body the handler left unread is read and dropped after the response, unless it is
      // too long for that or the client is still waiting for leave to send it.
      const auto left = body.remaining();
      if (body.failed() || (left && *left > kMaxDrainBytes) ||
          (head_.expect_continue && !body.started())) {
        keep = false;
      }
    }
    const bool head_request = head_.method == "HEAD";
    const Sent sent = start_response(response, head_request, keep);
    bool written = sent != Sent::Failed;
    if (sent == Sent::More) written = co_await finish_response(response);
    // A task that read the body beside the answer (a full-duplex upstream exchange) ends here;
    // what it left is read and dropped below, as for a handler that left the body unread.
    if (body.reader) co_await let_reader_go(body);
    if (steps_ != nullptr) steps_->sent(exchange, response, {streamed_, response.body.trailers()});
    if (!written) co_return;
    last_exchange_ = ConnTimer::clock::now();
    if (sendfile::Queue* q = io_.queue(); q != nullptr && !q->empty()) q->clear();

    if (response.status == 101 && request.upgrade != nullptr) {
      if (upgrade.owner) {
        Upgraded upgraded(*this);
        co_await upgrade.owner(upgraded);
      }
      co_return;
    }
    if (!keep) {
      co_await linger();
      co_return;
    }
    if (!body.finished()) {
      timer_.arm(ConnTimer::Read, settings_.header_timeout);
      const bool drained = co_await body.drain(kMaxDrainBytes);
      timer_.disarm(ConnTimer::Read);
      if (!drained) {
        co_await linger();
        co_return;
      }
    }
    buf_.shrink_if_idle();
  }
}

template <class Io>
typename Http1Conn<Io>::Sent Http1Conn<Io>::start_response(Response& r, bool head_request,
                                                           bool& keep) {
  const bool upgrade = r.status == 101;
  const bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  length_ = head_request ? head_length(r) : r.body.size_hint();
  chunked_ = false;
  ended_ = false;
  streamed_ = 0;
  pending_ = {};
  if (!bodyless && !length_) {
    if (head_.version == http1::Version::Http11) {
      chunked_ = true;
    } else {
      keep = false;
    }
  }

  // The head is copied in one pass into the reused buffer, sized beforehand by a bound: an
  // append per piece would check the room and call out again for every few bytes.
  const std::string_view reason = morv_engine::response::reason_phrase(r.status);
  std::size_t bound = reason.size() + kHeadLinesRoom;
  for (const auto& [name, value] : r.headers) bound += name.size() + value.size() + 4;
  out_.clear();
  out_.resize_and_overwrite(bound, [&](char* const begin, std::size_t) {
    HeadWriter w{begin};
    w.put("HTTP/1.1 "sv);
    w.decimal(r.status);
    w.put(" "sv);
    w.put(reason);
    w.put("\r\n"sv);
    bool has_date = false;
    for (const auto& [name, raw_value] : r.headers) {
      // One rule for every field this server writes, on either protocol.
      const std::optional<std::string_view> value = http_syntax::outgoing_value(raw_value);
      if (!value || !http_syntax::is_token(name)) continue;
      if (token_is(name, "content-length") || token_is(name, "transfer-encoding")) continue;
      if (!upgrade && token_is(name, "connection")) {
        if (http_syntax::has_element(*value, "close")) keep = false;
        continue;
      }
      // A switch of protocols keeps the fields that announce it; other hop-by-hop fields belong
      // to no connection of this server's.
      if (http_syntax::is_hop_by_hop(name) &&
          !(upgrade && (token_is(name, "connection") || token_is(name, "upgrade")))) {
        continue;
      }
      if (token_is(name, "date")) has_date = true;
      w.put(name);
      w.put(": "sv);
      w.put(*value);
      w.put("\r\n"sv);
    }
    if (!has_date) {
      w.put("date: "sv);
      w.put(http_date_now());
      w.put("\r\n"sv);
    }
    if (!bodyless) {
      if (length_) {
        w.put("content-length: "sv);
        w.decimal(*length_);
        w.put("\r\n"sv);
      } else if (chunked_) {
        w.put("transfer-encoding: chunked\r\n"sv);
      }
    }
    if (!upgrade) {
      if (!keep) {
        w.put("connection: close\r\n"sv);
      } else if (head_.version == http1::Version::Http10) {
        w.put("connection: keep-alive\r\n"sv);
      }
    }
    w.put("\r\n"sv);
    return static_cast<std::size_t>(w.at - begin);
  });

  count_ = 0;
  batch_[count_++] = boost::asio::buffer(out_);
  if (head_request || bodyless) {
    ended_ = true;
    return try_flush();
  }
  if (r.body.is_full() || r.body.is_file()) {
    // Head and body in as few writes as possible: a small body goes with the head.
    while (true) {
      const http::Body::Frame f = r.body.poll_frame();
      const bool data = f.kind == http::Body::Frame::Kind::Data;
      if (data) batch_[count_++] = f.data;
      if (!data || count_ == batch_.size()) {
        ended_ = !data;
        if (count_ != 0) {
          const Sent sent = try_flush();
          if (sent != Sent::Done) return sent;
        }
        if (ended_) return Sent::Done;
      }
    }
  }
  // A streamed body: the head first, then each chunk as it comes.
  const Sent sent = try_flush();
  return sent == Sent::Failed ? Sent::Failed : Sent::More;
}

template <class Io>
typename Http1Conn<Io>::Sent Http1Conn<Io>::try_flush() {
  std::span<boost::asio::const_buffer> slices(batch_.data(), count_);
  count_ = 0;
  auto n = io_.try_write(slices);
  if (n) {
    advance(slices, *n);
    if (slices.empty()) return Sent::Done;
  } else if (n.error().kind() != ErrorKind::WouldBlock) {
    return Sent::Failed;
  }
  pending_ = slices;
  return Sent::More;
}

template <class Io>
boost::asio::awaitable<bool> Http1Conn<Io>::flush() {
  if (try_flush() == Sent::Failed) co_return false;
  if (pending_.empty()) co_return true;
  const std::span<boost::asio::const_buffer> pending = std::exchange(pending_, {});
  const auto w = co_await io_.write_all(pending);
  co_return w.has_value();
}

template <class Io>
boost::asio::awaitable<bool> Http1Conn<Io>::finish_response(Response& r) {
  if (!pending_.empty()) {
    const std::span<boost::asio::const_buffer> pending = std::exchange(pending_, {});
    const auto w = co_await io_.write_all(pending);
    if (!w) co_return false;
  }
  if (ended_) co_return true;

  if (r.body.is_full() || r.body.is_file()) {
    while (true) {
      const http::Body::Frame f = r.body.poll_frame();
      if (f.kind == http::Body::Frame::Kind::Data) batch_[count_++] = f.data;
      if (f.kind != http::Body::Frame::Kind::Data || count_ == batch_.size()) {
        if (count_ != 0) {
          const bool flushed = co_await flush();
          if (!flushed) co_return false;
        }
        if (f.kind != http::Body::Frame::Kind::Data) co_return true;
      }
    }
  }

  const std::optional<std::uint64_t> length = length_;
  const bool chunked = chunked_;
  std::uint64_t sent = 0;
  char size_line[24];
  static constexpr std::string_view kCrLf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  while (true) {
    http::Body::Frame f = co_await r.body.next_frame();
    if (f.kind == http::Body::Frame::Kind::Error) co_return false;
    if (f.kind != http::Body::Frame::Kind::Data) break;
    if (f.data.size() == 0) continue;
    if (length && f.data.size() > *length - sent) co_return false;
    sent += f.data.size();
    if (chunked) {
      auto res = std::to_chars(size_line, size_line + sizeof size_line - 2, f.data.size(), 16);
      *res.ptr++ = '\r';
      *res.ptr++ = '\n';
      batch_[count_++] =
          boost::asio::buffer(size_line, static_cast<std::size_t>(res.ptr - size_line));
      batch_[count_++] = f.data;
      batch_[count_++] = boost::asio::buffer(kCrLf);
    } else {
      batch_[count_++] = f.data;
    }
    const bool flushed = co_await flush();
    if (!flushed) co_return false;
    streamed_ = sent;
  }
  if (length && sent != *length) co_return false;
  if (chunked) {
    // The fields that follow the body (an HTTP/2 upstream's trailers, gRPC's status above all)
    // go in the chunked trailer section; one that cannot be written there is left out.
    std::string last;
    if (const http::Trailers* trailers = r.body.trailers()) {
      last = "0\r\n";
      for (const auto& [name, value] : *trailers) {
        if (!http_syntax::is_token(name) || http_syntax::is_hop_by_hop(name)) continue;
        if (name == "content-length" || name == "transfer-encoding") continue;
        const auto v = http_syntax::outgoing_value(value);
        if (!v) continue;
        last.append(name).append(": ").append(*v).append("\r\n");
      }
      last.append("\r\n");
    }
    batch_[count_++] = last.empty() ? boost::asio::buffer(kLastChunk) : boost::asio::buffer(last);
    const bool flushed = co_await flush();
    if (!flushed) co_return false;
  }
  // A response without a length on HTTP/1.0 ends with the connection.
  co_return true;
}

template <class Io>
boost::asio::awaitable<void> Http1Conn<Io>::refuse(std::uint16_t status) {
  out_.clear();
  out_.append("HTTP/1.1 ");
  append_decimal(out_, status);
  out_.push_back(' ');
  out_.append(morv_engine::response::reason_phrase(status));
  out_.append("\r\nserver: ");
  out_.append(signature());
  out_.append("\r\ndate: ");
  out_.append(http_date_now());
  out_.append("\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  if (const auto why = refusals::of_status(status)) refusals::refused(*why, peer_of(io_.socket()));
  const boost::asio::const_buffer b = boost::asio::buffer(out_);
  const auto written = co_await io_.write_all(std::span(&b, 1));
  if (!written) co_return;
  co_await linger();
}

template <class Io>
boost::asio::awaitable<void> Http1Conn<Io>::linger() {
  co_await io_.end_session();
  io_.shutdown_send();
  timer_.arm(ConnTimer::Read, kLingerTime);
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    buf_.consume(buf_.size());
    auto n = co_await io_.read_raw(buf_.space());
    if (!n || *n == 0) break;
    dropped += *n;
  }
  timer_.disarm(ConnTimer::Read);
}

// Runs the connection in a task of its own whose operations a vanished client can cancel.
template <class Io>
boost::asio::awaitable<void> serve_cancellable(Io& io, ConnTimer& timer,
                                               const Http1Settings& settings,
                                               RequestService& service) {
  boost::asio::cancellation_signal gone;
  Http1Conn<Io> conn(io, timer, settings, service, &gone);
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::co_spawn(
      executor, conn.run(),
      boost::asio::bind_cancellation_slot(gone.slot(), boost::asio::use_awaitable));
}

}  // namespace

boost::asio::awaitable<void> serve_http1(SendTimeout& wire, ConnTimer& timer,
                                         const Http1Settings& settings, RequestService& service) {
  PlainIo io{wire};
  co_await serve_cancellable(io, timer, settings, service);
}

boost::asio::awaitable<void> serve_http1(TlsWire& stream, ConnTimer& timer,
                                         const Http1Settings& settings, RequestService& service) {
  TlsIo io{stream, timer};
  co_await serve_cancellable(io, timer, settings, service);
}

}  // namespace morv_proxy::server::conn
