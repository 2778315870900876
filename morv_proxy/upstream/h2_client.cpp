#include "morv_proxy/upstream/h2_client.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <forward_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv_core/duration.hpp"
#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/http/token_name.hpp"
#include "morv_proxy/upstream/request_head.hpp"
#include "morv_proxy/upstream/tls_connect.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
namespace {

namespace asio = boost::asio;
using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;
using morv_core::event::kv;
using namespace detail;

// Each stream's receive window, and the connection's: a client that reads slowly holds at most
// this much of its response here, and a few slow streams do not stall the others.
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Streams one connection carries at most, whatever its peer allows; also the number taken
// before the peer's SETTINGS tell.
constexpr std::uint32_t kMaxStreams = 100;
// A request the upstream did not process (a stream refused, or above the last stream id of a
// GOAWAY) goes again on another connection this many times at most: a peer that replaces its
// connections under load refuses some streams on each, and one that refuses every stream must
// still get an answer.
constexpr int kMaxReplays = 4;
// Fresh connections one attempt opens that turn out to take no stream for it (a GOAWAY right
// after their SETTINGS, or their room taken by the attempts that waited for them).
constexpr int kMaxFreshConnections = 4;
// The response head and the trailers of one stream, names and values together.
constexpr std::size_t kMaxHeaderBytes = 65536;
// Request body bytes read from the client ahead of the stream's send window.
constexpr std::size_t kSendAhead = 65536;
// Bytes handed to the session per wake-up of the reader: on TLS, every record that came with the
// one awaited, so that the answers of many streams go through one pass, as they do on cleartext.
constexpr std::size_t kReadBatch = 65536;
// Bytes gathered into one write.
constexpr std::size_t kWriteBatch = 65536;
// Room of the write batch kept between writes.
constexpr std::size_t kKeptBatch = 4096;
// A connection without streams is closed after this long.
constexpr std::chrono::seconds kIdle{60};

IoError session_failed() { return IoError(ErrorKind::InvalidData, "malformed upstream HTTP/2"); }

nghttp2_nv nv_of(std::string_view name, std::string_view value) {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Wakes the one task waiting on it.
struct Signal {
  explicit Signal(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool waiting = false;
  void notify() {
    if (waiting) timer.cancel();
  }
};

// One request on an HTTP/2 connection, shared by the attempt, the response body's pump, the task
// that feeds a streamed request body, and the connection, which holds it while the session knows
// the stream.
struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& ex) : wake(ex), room(ex) {}

  std::int32_t id = -1;
  // Request body bytes waiting for DATA frames, and whether its end was read.
  std::string out;
  std::size_t out_sent = 0;
  bool out_end = false;
  // The client's trailers, sent after the body; `trailers_sent` once they are submitted.
  Trailers out_trailers;
  bool trailers_sent = false;
  // Request body bytes handed to the session so far: a request that is still being sent is not
  // a silent upstream.
  std::uint64_t fed = 0;
  // What ended the feed of a streamed body early on the client's side.
  std::optional<IoError> feed_failure;
  // The session waits for more request body.
  bool deferred = false;
  // The request's HEADERS frame left: from then on the upstream may act on the request.
  bool headers_sent = false;

  std::uint16_t status = 0;
  morv_ir::TextPairs headers;
  Trailers trailers;
  std::size_t header_bytes = 0;
  bool head_done = false;
  bool in_trailers = false;
  // Response body bytes the client has not taken yet; they count against the windows until then.
  std::string data;
  // END_STREAM arrived: the response is whole.
  bool ended = false;
  // The session closed the stream with `error_code`.
  bool closed = false;
  std::uint32_t error_code = 0;
  // The connection failed under the stream.
  std::optional<IoError> failure;

  // Wakes the task that waits for the answer, and the one that waits for room to send the body.
  Signal wake;
  Signal room;
  void notify() {
    wake.notify();
    room.notify();
  }
};

// Waits for `signal` for at most `period`: false when the period passed. A wait that a cancelled
// task gives up counts as a change; the caller asks whether it was abandoned.
asio::awaitable<bool> await_change(Signal& signal, Duration period) {
  signal.timer.expires_after(period);
  signal.waiting = true;
  auto [ec] = co_await signal.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  signal.waiting = false;
  co_return ec == asio::error::operation_aborted;
}

// Waits for the answer to move for at most `read`: false when neither it nor the request body
// did for the whole period, or when the request's deadline passed. A client that streams its
// request while the upstream waits to answer until the end keeps the exchange alive.
asio::awaitable<bool> await_answer(H2Stream& s, Duration read, const RequestDeadline& deadline) {
  while (true) {
    const std::uint64_t fed = s.fed;
    const bool changed = co_await await_change(s.wake, deadline.left(read));
    if (changed) co_return true;
    if (s.fed == fed || deadline.passed()) co_return false;
  }
}

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(const asio::any_io_executor& ex, Duration send, std::uint64_t keepalive)
      : ready_(ex),
        write_deadline_(ex),
        idle_(ex),
        settings_deadline_(ex),
        send_(send),
        keepalive_(keepalive) {
    ready_.expires_at(asio::steady_timer::time_point::max());
  }
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  bool dead() const noexcept { return dead_; }
  bool connecting() const noexcept { return connecting_; }
  // The peer sent GOAWAY, or the stream ids ran out: streams that run finish, none start.
  bool draining() const noexcept { return going_away_; }
  std::int32_t last_stream_id() const noexcept { return last_stream_id_; }
  // Whether the peer's SETTINGS allow any stream at all (true while they have not come).
  bool allows_streams() const {
    return connecting_ || session_ == nullptr ||
           nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) !=
               0;
  }

  // Whether one more stream fits: while the connection is made, counting the attempts that wait
  // for it; once it is ready, by the streams the peer's SETTINGS allow (the attempts that waited
  // open their streams as soon as they are woken, one after the other, and each asks again).
  bool has_room() const {
    if (dead_ || going_away_) return false;
    if (connecting_) return waiting_ < kMaxStreams;
    if (nghttp2_session_check_request_allowed(session_) == 0) return false;
    const std::uint32_t allowed = std::min<std::uint32_t>(
        kMaxStreams,
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    return streams_.size() < allowed;
  }

  // Connects (with the TLS handshake of `key`, HTTP/2 chosen by ALPN, each under `connect`),
  // starts the session and waits for the peer's SETTINGS, which say how many streams it takes,
  // within `connect` again; then the attempts that wait for the connection go on.
  asio::awaitable<IoResult<void>> open(const PoolKey& key,
                                       const std::optional<morv_ir::UpstreamTls>& tls,
                                       Duration connect) {
    auto conn = co_await UpStream::connect(key.addr, connect);
    if (!conn) {
      fail(conn.error());
      co_return std::unexpected(conn.error());
    }
    if (dead_) co_return std::unexpected(*failure_);
    if (key.tls && tls) {
      auto shaken = co_await tls_handshake(*conn, *key.tls, *tls, connect, "h2");
      if (dead_) co_return std::unexpected(*failure_);
      if (!shaken) {
        in_handshake_ = true;
        fail(shaken.error());
        co_return std::unexpected(shaken.error());
      }
    }
    up_.emplace(std::move(*conn));
    // The writes that the socket takes at once are made without waiting (see flush).
    if (!up_->is_tls()) {
      boost::system::error_code ignored;
      up_->socket().non_blocking(true, ignored);
    }
    if (!start_session()) {
      fail(session_failed());
      co_return std::unexpected(session_failed());
    }
    asio::co_spawn(up_->socket().get_executor(), run(shared_from_this()),
                   morv_core::task::logged(server_events(), "HTTP/2 upstream reader"));
    flush();
    settings_deadline_.expires_after(connect);
    settings_deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->connecting_) self->fail(upstream_timed_out());
    });
    co_await await_ready();
    if (dead_) co_return std::unexpected(*failure_);
    // A task that gave up waiting leaves the deadline to the others.
    if (connecting_) co_return std::unexpected(IoError(ErrorKind::BrokenPipe, "client went away"));
    settings_deadline_.cancel();
    co_return IoResult<void>{};
  }

  // Waits while another attempt connects; the result is the connection's state afterwards.
  asio::awaitable<void> await_ready() {
    ++waiting_;
    while (connecting_ && !dead_) {
      co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
      // g++ 12 miscompiles a co_await inside a condition: every result is named first.
      const bool gone = co_await abandoned();
      if (gone) break;
    }
    --waiting_;
  }
  const std::optional<IoError>& failure() const noexcept { return failure_; }
  // The connection failed in its TLS handshake (or its ALPN), not in the TCP connect.
  bool failed_in_handshake() const noexcept { return in_handshake_; }

  // Opens the stream; false when the session takes no new stream.
  bool submit(const std::shared_ptr<H2Stream>& s, std::span<const nghttp2_nv> nv, bool body) {
    if (dead_ || going_away_) return false;
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = read_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                                   body ? &provider : nullptr, s.get());
    if (id < 0) return false;
    s->id = id;
    streams_.emplace(id, s);
    idle_.cancel();
    flush();
    return true;
  }

  // More request body waits, or its end was read.
  void resume(H2Stream& s) {
    if (dead_ || s.closed || !s.deferred) return;
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
    flush();
  }

  // The client took `n` bytes of the stream's response: the windows open by as much.
  void consume(H2Stream& s, std::size_t n) {
    if (dead_ || n == 0) return;
    nghttp2_session_consume(session_, s.id, n);
    flush();
  }

  // Nobody reads the stream any more: it is reset, and what it held is given back.
  void cancel(H2Stream& s) {
    if (dead_ || s.closed || s.id < 0) return;
    const std::size_t held = s.data.size();
    s.data.clear();
    if (held > 0) nghttp2_session_consume(session_, s.id, held);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    flush();
  }

  // Ends the connection: every stream on it fails with `error`.
  void fail(const IoError& error) {
    if (dead_) return;
    dead_ = true;
    failure_ = error;
    ready_.cancel();
    idle_.cancel();
    write_deadline_.cancel();
    settings_deadline_.cancel();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      s->failure = error;
      s->notify();
    }
    if (up_) {
      boost::system::error_code ignored;
      up_->socket().close(ignored);
    }
  }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, on_frame_not_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Window updates follow what the client takes, not what arrives: a slow client holds its
    // upstream back instead of filling this server's memory.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_peer_max_concurrent_streams(option, kMaxStreams);
    const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
        0) {
      return false;
    }
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  // `self` keeps the connection alive while it reads.
  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<H2Conn> self) {
    std::vector<std::uint8_t> buffer(kReadBatch);
    arm_idle(true);
    const bool tls = up_->is_tls();
    while (!dead_) {
      boost::system::error_code ec;
      std::size_t n = 0;
      // One read and one write at a time on a TLS stream, as on the socket.
      if (tls) {
        auto [e, got] = co_await up_->tls().async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
        ec = e;
        n = got;
        if (!ec) n += drain_tls(asio::buffer(buffer) + n);
      } else {
        auto [e, got] = co_await up_->socket().async_read_some(asio::buffer(buffer),
                                                               asio::as_tuple(asio::use_awaitable));
        ec = e;
        n = got;
      }
      if (dead_) break;
      if (ec) {
        const bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        fail(closed ? upstream_closed() : upstream_error(ec));
        break;
      }
      if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0) {
        fail(session_failed());
        break;
      }
      // A draining connection closes once its last stream is done.
      if (going_away_ && streams_.empty()) {
        fail(upstream_closed());
        break;
      }
      flush();
    }
  }

  // The records that came with the one just read (Asio's stream decrypts one record per read):
  // taken at once from the TLS layer's buffer, without another pass through the event loop each.
  // Straight from the SSL object, whose input is a memory buffer: no socket read happens here,
  // and what the layer may have to send (an alert) waits for the stream's next operation, which
  // orders it with the writer's. An error is left for the next awaited read to report, after the
  // bytes before it were handled.
  std::size_t drain_tls(asio::mutable_buffer room) {
    SSL* ssl = up_->tls().native_handle();
    std::size_t total = 0;
    while (room.size() > 0 && (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)) {
      ERR_clear_error();
      // The room is at most one batch.
      const int got = SSL_read(ssl, room.data(), static_cast<int>(room.size()));
      if (got <= 0) {
        // Nothing of it stays behind for another connection's TLS calls on this thread to find.
        ERR_clear_error();
        break;
      }
      total += static_cast<std::size_t>(got);
      room += static_cast<std::size_t>(got);
    }
    return total;
  }

  // The frames the session has queued go out once the current turn of the event loop is over,
  // so that the requests and window updates of that turn share one write. On cleartext the
  // socket nearly always takes them at once: they are written from a posted handler, without a
  // task or a write deadline, which only the rare write that must wait gets.
  void flush() {
    if (dead_ || writing_ || session_ == nullptr || !nghttp2_session_want_write(session_)) return;
    writing_ = true;
    if (up_->is_tls()) {
      spawn_writer();
      return;
    }
    asio::post(up_->socket().get_executor(), [self = shared_from_this()] { self->write_now(); });
  }

  void spawn_writer() {
    asio::co_spawn(up_->socket().get_executor(), write_out(shared_from_this()),
                   morv_core::task::logged(server_events(), "HTTP/2 upstream writer"));
  }

  // Adds the session's frames to the batch, up to its size.
  void fill_batch() {
    while (batch_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(session_failed());
        return;
      }
      if (n == 0) return;
      batch_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // An empty batch keeps its room for the next write, unless a burst made it large.
  void reset_batch() {
    if (batch_.capacity() > kKeptBatch) {
      std::string().swap(batch_);
    } else {
      batch_.clear();
    }
  }

  void write_now() {
    while (!dead_) {
      fill_batch();
      if (dead_ || batch_.empty()) break;
      boost::system::error_code ec;
      const std::size_t n = up_->socket().write_some(asio::buffer(batch_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        spawn_writer();
        return;
      }
      if (ec) {
        fail(upstream_error(ec));
        break;
      }
      batch_.erase(0, n);
      // The rest waits for room in the socket.
      if (!batch_.empty()) {
        spawn_writer();
        return;
      }
    }
    reset_batch();
    writing_ = false;
  }

  asio::awaitable<void> write_out([[maybe_unused]] std::shared_ptr<H2Conn> self) {
    while (!dead_) {
      fill_batch();
      if (dead_ || batch_.empty()) break;
      // A write that stalls past the send period ends the connection.
      write_deadline_.expires_after(send_);
      write_deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto conn = weak.lock()) conn->fail(upstream_timed_out());
      });
      boost::system::error_code ec;
      if (up_->is_tls()) {
        auto [e, n] = co_await asio::async_write(up_->tls(), asio::buffer(batch_),
                                                 asio::as_tuple(asio::use_awaitable));
        ec = e;
      } else {
        auto [e, n] = co_await asio::async_write(up_->socket(), asio::buffer(batch_),
                                                 asio::as_tuple(asio::use_awaitable));
        ec = e;
      }
      write_deadline_.cancel();
      reset_batch();
      if (ec) {
        fail(upstream_error(ec));
        break;
      }
    }
    reset_batch();
    writing_ = false;
  }

  // A connection without streams is closed after a while, once its last stream closed at once
  // when no idle connection is to be kept.
  void arm_idle(bool at_start = false) {
    if (dead_ || !streams_.empty()) return;
    idle_.expires_after(keepalive_ == 0 && !at_start ? std::chrono::steady_clock::duration::zero()
                                                     : kIdle);
    idle_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto conn = weak.lock();
      if (conn && conn->streams_.empty()) conn->fail(upstream_closed());
    });
  }

  static H2Conn& of(void* user) { return *static_cast<H2Conn*>(user); }
  static H2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    const std::size_t waiting = s.out.size() - s.out_sent;
    if (waiting == 0) {
      if (s.out_end) {
        end_body(session, id, s, flags);
        return 0;
      }
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, waiting);
    std::memcpy(buf, s.out.data() + s.out_sent, n);
    s.out_sent += n;
    s.fed += n;
    if (s.out_sent == s.out.size()) {
      s.out.clear();
      s.out_sent = 0;
      if (s.out_end) end_body(session, id, s, flags);
    }
    // The body's reader waits for room.
    s.room.notify();
    return static_cast<ssize_t>(n);
  }

  // The last DATA frame of the request: it ends the stream, or the client's trailers do.
  static void end_body(nghttp2_session* session, std::int32_t id, H2Stream& s,
                       std::uint32_t* flags) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (s.out_trailers.empty() || s.trailers_sent) return;
    std::vector<nghttp2_nv> nv;
    nv.reserve(s.out_trailers.size());
    for (const auto& [name, value] : s.out_trailers) nv.push_back(nv_of(name, value));
    // The session copies the fields; a stream it cannot add them to ends with the body.
    if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      s.trailers_sent = true;
    }
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    H2Stream* s = stream_of(session, frame->hd.stream_id);
    if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (s->head_done) {
      s->in_trailers = true;
    } else {
      // A final head after interim ones starts afresh.
      s->status = 0;
      s->headers.clear();
    }
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                       std::size_t valuelen, std::uint8_t, void*) {
    H2Stream* s = stream_of(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->header_bytes += namelen + valuelen;
    if (s->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (s->in_trailers) {
      s->trailers.emplace_back(n, v);
      return 0;
    }
    if (n == ":status") {
      unsigned status = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), status);
      if (r.ec != std::errc() || v.size() != 3) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      s->status = static_cast<std::uint16_t>(status);
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    s->headers.emplace_back(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Conn& c = of(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
        c.connecting_) {
      c.connecting_ = false;
      c.ready_.cancel();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.going_away_ = true;
      c.last_stream_id_ = frame->goaway.last_stream_id;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* s = stream_of(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done && !s->in_trailers) {
      if (s->status >= 200) {
        s->head_done = true;
      } else {
        // An interim head: the final one follows.
        s->header_bytes = 0;
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->ended = true;
    s->notify();
    return 0;
  }

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id,
                     const std::uint8_t* data, std::size_t len, void*) {
    H2Stream* s = stream_of(session, id);
    if (s == nullptr) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    s->data.append(reinterpret_cast<const char*>(data), len);
    s->notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t error_code,
                             void* user) {
    H2Conn& c = of(user);
    if (H2Stream* s = stream_of(session, id)) {
      s->closed = true;
      s->error_code = error_code;
      s->notify();
    }
    c.streams_.erase(id);
    c.arm_idle();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (H2Stream* s = stream_of(session, frame->hd.stream_id)) s->headers_sent = true;
    return 0;
  }

  // A request whose HEADERS could not leave (the peer said GOAWAY first) was never seen.
  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int,
                               void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Conn& c = of(user);
    if (H2Stream* s = stream_of(session, frame->hd.stream_id)) {
      s->closed = true;
      s->error_code = NGHTTP2_REFUSED_STREAM;
      s->notify();
    }
    c.streams_.erase(frame->hd.stream_id);
    c.arm_idle();
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::optional<UpStream> up_;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer ready_;
  asio::steady_timer write_deadline_;
  asio::steady_timer idle_;
  asio::steady_timer settings_deadline_;
  Duration send_;
  std::uint64_t keepalive_;
  std::optional<IoError> failure_;
  // Frames on their way to the socket.
  std::string batch_;
  std::size_t waiting_ = 0;
  std::int32_t last_stream_id_ = 0;
  bool connecting_ = true;
  bool in_handshake_ = false;
  bool dead_ = false;
  bool going_away_ = false;
  bool writing_ = false;
};

// The connections of one generation thread, per upstream and endpoint.
struct H2Pool {
  std::unordered_map<PoolKey, std::vector<std::shared_ptr<H2Conn>>> conns;
};

// The request head as an HTTP/2 header block: the request line becomes the pseudo-header fields,
// Host the authority, and the fields that describe an HTTP/1.1 connection stay behind. Views into
// the request (or its head) and into the block's own storage, which must outlive it.
struct HeaderBlock {
  std::vector<nghttp2_nv> nv;
  // The target as sent.
  std::string path;
  // Names that came with capitals, lowered; nodes, so that the views into them stay put.
  std::forward_list<std::string> names;
  std::array<char, 24> length{};
};

constexpr std::size_t kAuthority = 2;

void begin_block(std::string_view method, std::string_view path, const AttemptRequest& r,
                 std::size_t fields, HeaderBlock& out) {
  out.nv.reserve(fields + 5);
  out.nv.push_back(nv_of(":method", method));
  out.nv.push_back(nv_of(":scheme", r.tls ? "https" : "http"));
  out.nv.push_back(nv_of(":authority", r.upstream.name));
  out.nv.push_back(nv_of(":path", path));
}

// One field of the head; the last Host is the authority.
void add_field(std::string_view name, std::string_view value, HeaderBlock& out) {
  if (token_is(name, "host")) {
    out.nv[kAuthority] = nv_of(":authority", value);
    return;
  }
  if (morv_engine::http_syntax::is_hop_by_hop(name)) return;
  if (std::ranges::any_of(name, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    name = out.names.emplace_front(morv_ir::to_lower(name));
  }
  out.nv.push_back(nv_of(name, value));
}

// Straight from the request, without writing it as HTTP/1.1 text first.
void header_block(const ProxyRequestInput& in, const AttemptRequest& r, HeaderBlock& out) {
  // An empty target would be an unreadable request.
  append_encoded_target(out.path, in.uri.empty() ? std::string_view("/") : in.uri);
  begin_block(in.method, out.path, r, in.headers.size() + in.edits.size(), out);
  each_proxy_field(in, [&](std::string_view name, std::string_view value) {
    if (token_is(name, "content-length")) {
      // The digits live as long as the call only.
      const std::size_t n = std::min(value.size(), out.length.size());
      std::copy_n(value.begin(), n, out.length.begin());
      value = std::string_view(out.length.data(), n);
    }
    add_field(name, value, out);
  });
  if (r.te_trailers) out.nv.push_back(nv_of("te", "trailers"));
}

// From the head written for HTTP/1.1, for the requests that build one (a mirror's, a cache
// fill's).
void header_block(std::string_view head, const AttemptRequest& r, HeaderBlock& out) {
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  begin_block(method, target, r, static_cast<std::size_t>(std::ranges::count(head, '\n')), out);
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos) break;
    const std::string_view field = head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    add_field(field.substr(0, colon), value, out);
  }
  if (r.te_trailers) out.nv.push_back(nv_of("te", "trailers"));
}

// The client response of a stream whose head arrived: the fields as for an HTTP/1.x upstream,
// and a body that is already whole or streams from the connection.
Response response_of(const std::shared_ptr<H2Conn>& conn, const std::shared_ptr<H2Stream>& s,
                     bool head_request, Duration read, RequestDeadline deadline);

asio::awaitable<void> pump_response(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> s,
                                    BodySender sender, Duration read, RequestDeadline deadline) {
  while (true) {
    if (!s->data.empty()) {
      const std::size_t n = s->data.size();
      BodyItem item = Bytes::take(std::exchange(s->data, std::string()));
      // Room in the channel takes the bytes without a wait, and without a coroutine of its own.
      bool sent = sender.try_send(item);
      if (!sent) sent = co_await sender.send(std::move(item));
      if (!sent) {
        conn->cancel(*s);
        co_return;
      }
      conn->consume(*s, n);
      continue;
    }
    if (s->ended) {
      if (!s->trailers.empty()) sender.set_trailers(std::move(s->trailers));
      // An answer that came before the whole request body: the rest is not sent, and the
      // stream, still open on this side, is closed.
      conn->cancel(*s);
      co_return;
    }
    IoError error = upstream_closed();
    if (s->failure) {
      error = *s->failure;
    } else if (s->feed_failure) {
      error = *s->feed_failure;
    } else if (s->closed) {
      error = IoError(ErrorKind::ConnectionReset,
                      fmt::format("upstream reset the stream code={}", s->error_code));
    } else {
      // The request's deadline cuts an answer that is still coming, as on HTTP/1.1.
      const bool changed = co_await await_answer(*s, read, deadline);
      if (changed) continue;
      conn->cancel(*s);
      error = upstream_timed_out();
    }
    server_events().warn("upstream body failed mid-stream", kv("err", error.message()));
    BodyItem failure = std::unexpected(error);
    co_await sender.send(std::move(failure));
    co_return;
  }
}

Response response_of(const std::shared_ptr<H2Conn>& conn, const std::shared_ptr<H2Stream>& s,
                     bool head_request, Duration read, RequestDeadline deadline) {
  Response response;
  response.status = s->status;
  std::optional<std::uint64_t> length;
  response.headers.reserve(s->headers.size() + 1);
  for (auto& [name, value] : s->headers) {
    if (name == "content-length") {
      std::uint64_t n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (r.ec == std::errc() && r.ptr == value.data() + value.size()) length = n;
      if (!head_request) continue;
    }
    if (name == "date" || name == "server" || name == "x-pad") continue;
    response.headers.emplace_back(std::move(name), std::move(value));
  }
  response.headers.emplace_back("server", std::string(signature()));
  const bool no_body = head_request || s->status == 204 || s->status == 304;
  if (no_body) {
    conn->cancel(*s);
    // The answer to HEAD keeps the upstream's length, or announces none.
    if (head_request && !length && s->status != 204 && s->status != 304) {
      response.body = Body::streaming(BodyReceiver{}, std::nullopt);
    }
    return response;
  }
  if (s->ended && s->trailers.empty()) {
    const std::size_t n = s->data.size();
    response.body = Body::full(std::exchange(s->data, std::string()));
    conn->consume(*s, n);
    conn->cancel(*s);
    return response;
  }
  auto [sender, receiver] = body_channel(s->wake.timer.get_executor());
  response.body = Body::streaming(std::move(receiver), length);
  if (s->ended) {
    // The whole answer is here (a unary gRPC call's usually is, trailers and all): it goes into
    // the channel at once, which ends when the sender is dropped, and needs no pump.
    const std::size_t n = s->data.size();
    bool queued = true;
    if (n > 0) {
      BodyItem item = Bytes::take(std::exchange(s->data, std::string()));
      queued = sender.try_send(item);
      if (!queued) s->data = std::string(item->view());
    }
    if (queued) {
      if (!s->trailers.empty()) sender.set_trailers(std::move(s->trailers));
      conn->consume(*s, n);
      conn->cancel(*s);
      return response;
    }
  }
  asio::co_spawn(s->wake.timer.get_executor(),
                 pump_response(conn, s, std::move(sender), read, deadline),
                 morv_core::task::logged(server_events(), "HTTP/2 upstream body pump"));
  return response;
}

std::uint64_t ms_since(std::uint64_t start) noexcept {
  const std::uint64_t now = now_ms();
  return now > start ? now - start : 0;
}

// The attempt's answer when `conn` could not be opened.
Forwarded open_failed(const AttemptRequest& r, const morv_ir::SocketAddr& addr, const H2Conn& conn,
                      const IoError& error) {
  return conn.failed_in_handshake() ? handshake_failed(r, addr, error)
                                    : connect_failed(r, addr, error);
}

// A connection with room for one more stream: a live one, one being made, or a new one. Null when
// none could be had; `out` says why then.
asio::awaitable<std::shared_ptr<H2Conn>> acquire(const AttemptRequest& r,
                                                 const morv_ir::SocketAddr& addr,
                                                 const std::shared_ptr<H2Conn>& avoid,
                                                 std::optional<std::uint64_t>& connect_ms,
                                                 Forwarded& out) {
  const std::uint64_t start = now_ms();
  // Connections of one TLS identity only: a verified stream never rides an unverified connection.
  const PoolKey key = pool_key(r, addr);
  auto& list = local<H2Pool>().conns[key];
  int fresh = 0;
  while (true) {
    std::erase_if(list, [](const auto& c) { return c->dead() || c->draining(); });
    std::shared_ptr<H2Conn> conn;
    for (const auto& c : list) {
      if (c != avoid && c->has_room()) {
        conn = c;
        break;
      }
    }
    if (!conn) {
      const auto executor = co_await asio::this_coro::executor;
      conn = std::make_shared<H2Conn>(executor, r.timeouts.send, r.upstream.keepalive_idle);
      list.push_back(conn);
      auto opened = co_await conn->open(key, r.tls, r.timeouts.left(r.timeouts.connect));
      // A connection that went away as soon as it was made (a peer replacing its connections)
      // or whose room the attempts that waited for it took: another is looked for. A peer that
      // takes no stream at all is not asked again and again.
      const bool replaced = opened ? conn->allows_streams() : conn->draining();
      if ((!opened || !conn->has_room()) && replaced && ++fresh < kMaxFreshConnections) continue;
      if (!opened) {
        const bool gone = co_await abandoned();
        if (gone) {
          out = client_failed(r, kClientGone, std::nullopt);
        } else {
          out = open_failed(r, addr, *conn, opened.error());
        }
        co_return nullptr;
      }
      if (!conn->has_room()) {
        out = failed(r, 502,
                     fmt::format("upstream takes no HTTP/2 streams addr={}", addr.to_string()),
                     AttemptOutcome::error(), ms_since(start), false);
        co_return nullptr;
      }
    } else if (conn->connecting()) {
      co_await conn->await_ready();
      const bool gone = co_await abandoned();
      if (gone) {
        out = client_failed(r, kClientGone, std::nullopt);
        co_return nullptr;
      }
      if (conn->dead() && conn->draining() && ++fresh < kMaxFreshConnections) continue;
      if (conn->dead()) {
        out = open_failed(r, addr, *conn, conn->failure().value_or(upstream_closed()));
        co_return nullptr;
      }
      // The peer allows fewer streams than waited for this connection: another is looked for.
      if (!conn->has_room()) continue;
    }
    connect_ms = ms_since(start);
    co_return conn;
  }
}

// Feeds a streamed request body to its stream as a task of its own, beside the wait for the
// answer and the answer's body: the client's bytes go on as they come, as far as the stream's
// send window lets them, while the upstream answers (a bidirectional gRPC call needs both at
// once). The client's connection owns the body: it stops the task and waits for its end before
// the body goes.
class H2Feed final : public BodyReader, public std::enable_shared_from_this<H2Feed> {
 public:
  H2Feed(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> s, UpstreamBody body,
         const UpstreamTimeouts& timeouts)
      : conn_(std::move(conn)),
        s_(std::move(s)),
        body_(std::move(body)),
        timeouts_(timeouts),
        done_(s_->room.timer.get_executor()) {}

  void start() {
    const auto executor = done_.get_executor();
    auto task = run(shared_from_this());
    asio::co_spawn(
        executor, std::move(task),
        asio::bind_cancellation_slot(cancel_.slot(), [self = shared_from_this(),
                                                      executor](std::exception_ptr error) mutable {
          self->ended_ = true;
          self->done_.cancel();
          // A stop ends the task by cancelling what it waits for.
          if (!self->stopped_) {
            morv_core::task::logged(server_events(), "HTTP/2 upstream body feed")(error);
          }
          // The signal goes once the task has let go of its slot.
          asio::post(executor, [gone = std::move(self)] {});
        }));
  }

  void stop() noexcept override {
    if (stopped_) return;
    stopped_ = true;
    // The upstream would wait for the rest of a request that no longer comes, or answer a
    // client that is gone: its stream is reset unless it is over.
    conn_->cancel(*s_);
    if (!ended_) cancel_.emit(asio::cancellation_type::terminal);
  }

  asio::awaitable<void> finished() override {
    while (!ended_) co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<H2Feed> self) {
    H2Stream& s = *s_;
    while (!s.out_end) {
      while (s.out.size() - s.out_sent >= kSendAhead && !s.closed && !s.failure) {
        const bool changed = co_await await_change(s.room, timeouts_.left(timeouts_.send));
        if (!changed) {
          fail(upstream_timed_out());
          co_return;
        }
      }
      // The upstream answered whole or failed: what is left of the body goes nowhere.
      if (s.closed || s.failure || s.ended) co_return;
      // The exchange is alive while either side moves: the wait for the answer counts the
      // request's bytes too, and ends it when neither moved for the read period. A client that
      // sends nothing while its answer streams (a subscription) is not cut by a wait of its own.
      auto piece = co_await body_.next_piece(morv_core::kLongestPeriod);
      if (!piece) {
        fail(piece.error());
        co_return;
      }
      if (piece->empty()) {
        if (const Trailers* trailers = body_.trailers()) s.out_trailers = *trailers;
        s.out_end = true;
      } else {
        s.out.append(*piece);
      }
      conn_->resume(s);
    }
  }

  // The client's side failed: the stream is reset, and the attempt or the answer's body says
  // why.
  void fail(const IoError& error) {
    s_->feed_failure = error;
    conn_->cancel(*s_);
    s_->notify();
  }

  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2Stream> s_;
  UpstreamBody body_;
  UpstreamTimeouts timeouts_;
  asio::steady_timer done_;
  asio::cancellation_signal cancel_;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace

std::size_t h2_connections() {
  std::size_t n = 0;
  for (const auto& [key, list] : local<H2Pool>().conns) {
    n += static_cast<std::size_t>(
        std::ranges::count_if(list, [](const auto& c) { return !c->dead(); }));
  }
  return n;
}

asio::awaitable<void> forward_h2(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                                 UpstreamBody body, Forwarded& out) {
  const std::uint64_t start = now_ms();
  HeaderBlock block;
  if (r.fields != nullptr) {
    header_block(*r.fields, r, block);
  } else {
    header_block(r.head, r, block);
  }
  // A buffered body goes again whole; a stream only while no feed has taken it.
  bool replayable = true;
  std::shared_ptr<H2Conn> avoid;
  // A stream the upstream did not process (refused, or above the last stream id of its GOAWAY)
  // goes again on another connection, up to kMaxReplays times; then the refusal is the
  // endpoint's answer.
  for (int round = 0;; ++round) {
    std::optional<std::uint64_t> connect_ms;
    std::shared_ptr<H2Conn> conn = co_await acquire(r, addr, avoid, connect_ms, out);
    if (!conn) co_return;
    const auto executor = co_await asio::this_coro::executor;
    auto s = std::make_shared<H2Stream>(executor);
    if (const Bytes* bytes = body.bytes()) {
      s->out.assign(bytes->view());
      s->out_end = true;
    }
    const bool has_body = body.is_streaming() || !s->out.empty();
    if (!conn->submit(s, block.nv, has_body)) {
      s->closed = true;
      s->error_code = NGHTTP2_REFUSED_STREAM;
    } else if (RequestBody* source = body.source()) {
      // The body goes on while the answer is awaited and relayed; the client's connection
      // stops the feed when the exchange is over for it.
      auto feed = std::make_shared<H2Feed>(conn, s, std::move(body), r.timeouts);
      source->reader = feed;
      feed->start();
      replayable = false;
    }
    bool timed_out = false;
    // Each wait for the answer's head is one of the stream's: its idle limit, or its deadline.
    const Duration period = r.timeouts.stream_wait();
    while (!s->head_done && !s->closed && !s->failure) {
      const bool changed = co_await await_answer(*s, period, r.timeouts.deadline);
      if (!changed) {
        timed_out = true;
        break;
      }
      const bool gone = co_await abandoned();
      if (gone) {
        conn->cancel(*s);
        out = client_failed(r, kClientGone, connect_ms);
        co_return;
      }
    }
    if (!s->head_done && s->feed_failure) {
      conn->cancel(*s);
      const IoError& failed_body = *s->feed_failure;
      const bool gone = co_await abandoned();
      if (const auto status = client_fault_status(failed_body)) {
        out = client_failed(r, *status, connect_ms);
      } else if (gone || failed_body.kind() == ErrorKind::BrokenPipe) {
        out = client_failed(r, kClientGone, connect_ms);
      } else {
        out = failed(r, 504, fmt::format("upstream timed out addr={}", addr.to_string()),
                     AttemptOutcome::timeout(), connect_ms, true);
      }
      co_return;
    }
    if (s->head_done) {
      out.header_ms = ms_since(start);
      out.connect_ms = connect_ms;
      out.response = response_of(conn, s, r.head_request, period, r.timeouts.deadline);
      out.outcome = AttemptOutcome::with_status(out.response.status);
      out.request_sent = true;
      co_return;
    }
    if (timed_out) {
      conn->cancel(*s);
      out = failed(r, 504, fmt::format("upstream timed out addr={}", addr.to_string()),
                   AttemptOutcome::timeout(), connect_ms, true);
      co_return;
    }
    const bool unprocessed = !s->headers_sent ||
                             (s->closed && s->error_code == NGHTTP2_REFUSED_STREAM) ||
                             (conn->draining() && s->id > conn->last_stream_id());
    if (unprocessed && replayable && round < kMaxReplays) {
      avoid = conn;
      continue;
    }
    const std::string why =
        s->failure ? s->failure->message() : fmt::format("stream reset code={}", s->error_code);
    out = failed(r, 502,
                 fmt::format("upstream exchange failed addr={} err={}", addr.to_string(), why),
                 AttemptOutcome::error(), connect_ms, !unprocessed);
    co_return;
  }
}

}  // namespace morv_proxy::upstream
