#include "morv_proxy/server/conn/conn_http2.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "morv_core/duration.hpp"
#include "morv_core/task.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/conn_http2_detail.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"
#include "morv_proxy/server/conn/tls_close.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

Http2Settings http2_settings(std::uint64_t keepalive_timeout_secs,
                             std::uint64_t client_header_timeout_secs) {
  using morv_core::seconds_capped;
  Http2Settings s;
  s.idle = seconds_capped(keepalive_timeout_secs);
  // No limit when it is 0, as for every timeout.
  s.first_idle = keepalive_timeout_secs != 0       ? s.idle
                 : client_header_timeout_secs == 0 ? morv_core::kLongestPeriod
                                                   : seconds_capped(client_header_timeout_secs);
  return s;
}

}  // namespace morv_proxy::server::conn

namespace morv_proxy::server::conn::http2::detail {

boost::asio::awaitable<void> Wakeup::wait() {
  if (!pending_) {
    waiting_ = true;
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiting_ = false;
  }
  pending_ = false;
}

bool Conn::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_send_callback(cbs, on_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, on_send_data);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, on_frame_not_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Windows reopen as handlers read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  AbuseLimits::apply(opt);
  nghttp2_option_set_no_closed_streams(opt, 1);

  nghttp2_mem mem = memory_.table();
  const int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, &mem);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const std::array<nghttp2_settings_entry, 4> iv{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, http2::kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(http2::kWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, http2::kMaxFrameBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, http2::kMaxHeaderListBytes},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()) != 0) {
    return false;
  }
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, http2::kWindowBytes) !=
      0) {
    return false;
  }
  // A connection whose handshake spanned the start of the drain was never told of it.
  if (drain_begun()) on_drain();
  return true;
}

boost::asio::awaitable<void> Conn::run() {
  using namespace boost::asio::experimental::awaitable_operators;
  timer_.arm(ConnTimer::Read, settings_.first_idle);
  if (limits_.watches_stalls()) {
    co_await (read_loop() || write_loop() || stall_watch());
  } else {
    co_await (read_loop() || write_loop());
  }
  timer_.disarm(ConnTimer::Read);
  finished_ = true;
  if (orderly_) co_await io_.end_session();
  // Every stream still open ends with the connection; its handler is cancelled.
  while (!open_.empty()) close_stream(*open_.back());
  ready_.clear();
  while (live_handlers_ != 0) co_await tasks_done_.wait();
  // The waiting workers end: none is handed a stream.
  std::vector<Parked> idle = std::move(idle_workers_);
  idle_workers_.clear();
  for (Parked& p : idle) {
    Resume resume = std::move(p.resume);
    std::move(resume)();
  }
}

boost::asio::awaitable<void> Conn::read_loop() {
  // The full read buffer is taken only while a request body is expected, or when the last read
  // filled the small one (a burst). Otherwise the connection reads into the small buffer, so that
  // tens of thousands of kept-alive connections do not each hold a full one: a client that
  // leaves a connection open after its answers sends nothing more, and the read that waits for
  // its next bytes may wait for the whole idle time.
  std::unique_ptr<std::uint8_t[]> full;
  std::array<std::uint8_t, kIdleReadBytes> small;
  bool burst = false;
  while (true) {
    while (AbuseLimits::reading_paused(nghttp2_session_get_outbound_queue_size(session_))) {
      co_await drained_.wait();
      const boost::asio::cancellation_state state =
          co_await boost::asio::this_coro::cancellation_state;
      if (loop_ended(state)) co_return;
    }
    shed_if_idle();
    const bool large = burst || bodies_ != 0;
    if (!large) {
      full.reset();
    } else if (!full) {
      full = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes);
    }
    std::uint8_t* const buffer = large ? full.get() : small.data();
    const std::size_t room = large ? kReadBytes : small.size();
    auto n = co_await io_.read_some(boost::asio::buffer(buffer, room));
    if (!n) {
      const boost::asio::cancellation_state state =
          co_await boost::asio::this_coro::cancellation_state;
      if (!loop_ended(state) && timer_.fired(ConnTimer::Read) && active_ == 0) {
        co_await go_away(NGHTTP2_NO_ERROR);
      }
      co_return;
    }
    if (*n == 0) {
      // A write cut short by the end of the loops would leave a broken record before the alert.
      orderly_ = !writing_;
      co_return;
    }
    burst = *n == room;
    // A block that announces a string past the limit never reaches the session, which would
    // refuse it as a compression failure rather than as the excess it is.
    if (scan_.feed(buffer, *n)) header_overflow_ = true;
    const ssize_t rv =
        header_overflow_ ? ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE}
                         : nghttp2_session_mem_recv(session_, buffer, *n);
    if (rv < 0) {
      // A header block past the limit ends the connection as abuse, whatever the library made
      // of the callback's refusal.
      const std::uint32_t code = header_overflow_ ? std::uint32_t{NGHTTP2_ENHANCE_YOUR_CALM}
                                                  : AbuseLimits::goaway_code(rv);
      co_await refuse_client(code, boost::asio::buffer(buffer, room));
      co_return;
    }
    spawn_ready();
    // The idle timer ran out while these bytes came, and they opened no stream.
    if (active_ == 0 && timer_.fired(ConnTimer::Read)) {
      co_await go_away(NGHTTP2_NO_ERROR);
      co_return;
    }
    kick();
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      orderly_ = !writing_;
      co_return;
    }
  }
}

void Conn::begin_going_away(std::uint32_t code) {
  going_away_ = true;
  // Fails when the session is already ending, with its own GOAWAY queued.
  nghttp2_session_terminate_session(session_, code);
  timer_.arm(ConnTimer::Read, kCloseWait);
  kick();
}

boost::asio::awaitable<void> Conn::refuse_client(std::uint32_t code,
                                                 boost::asio::mutable_buffer scratch) {
  refusing_ = true;
  begin_going_away(code);
  // The close wait bounds this as it bounds the GOAWAY's write: its timer cancels the read.
  while (true) {
    auto n = co_await io_.read_some(scratch);
    if (!n || *n == 0) co_return;
  }
}

boost::asio::awaitable<void> Conn::go_away(std::uint32_t code) {
  begin_going_away(code);
  // The writer ends the connection once the GOAWAY is out; the wait above bounds that. Returns
  // when the loops end, and the caller's loop then ends too.
  while (true) {
    co_await parked_.wait();
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    if (loop_ended(state)) co_return;
  }
}

boost::asio::awaitable<void> Conn::write_loop() {
  while (true) {
    if (nghttp2_session_send(session_) != 0) co_return;
    if (!out_.empty()) {
      writing_ = true;
      auto r = co_await io_.write_all(boost::asio::buffer(out_));
      writing_ = false;
      out_.clear();
      shed_if_idle();
      drained_.notify();
      if (!r) co_return;
      arm_idle_if_quiet();
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      if (!refusing_) {
        orderly_ = true;
        co_return;
      }
      // The GOAWAY is out: the client sees the end of the stream after it, and the reader ends
      // the connection once the client has closed its side too.
      if (!send_closed_) {
        send_closed_ = true;
        io_.close_send();
      }
    }
    // What is left waits on the client's windows, on bodies, or on nothing.
    if (stall_idle_) stall_wake_.notify();
    co_await wake_writer_.wait();
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    if (loop_ended(state)) co_return;
  }
}

void Conn::arm_idle_if_quiet() {
  if (active_ == 0 && !writing_ && out_.empty() && !going_away_ && !finished_ &&
      !timer_.armed(ConnTimer::Read)) {
    timer_.arm(ConnTimer::Read, settings_.idle);
  }
}

void Conn::shed_if_idle() {
  if (active_ != 0 || live_handlers_ != 0 || writing_ || !out_.empty() || !open_.empty()) return;
  // A batch that grew for a large answer.
  if (out_.capacity() > kIdleReadBytes) std::string().swap(out_);
  memory_.release_kept();
  stream_store_->release_kept();
  spare_headers_ = {};
}

void Conn::spawn_ready() {
  for (auto& s : ready_) {
    if (s->closed) continue;
    if (s->refused_status != 0) {
      Response r;
      r.status = s->refused_status;
      if (const auto why = refusals::of_status(r.status)) refusals::refused(*why);
      r.headers.emplace_back("server", std::string(signature()));
      abandon_body(*s);
      answer(*s, std::move(r));
      continue;
    }
    s->task_running = true;
    ++live_handlers_;
    if (settings_.stats != nullptr) ++settings_.stats->handlers;
    start_handler(s);
  }
  ready_.clear();
}

void Conn::start_handler(const std::shared_ptr<Stream>& s) {
  if (!idle_workers_.empty()) {
    // Resumed here, the worker runs the handler until it first waits, as a new task would.
    Worker& w = *idle_workers_.back().worker;
    Resume resume = std::move(idle_workers_.back().resume);
    idle_workers_.pop_back();
    w.stream = s;
    std::move(resume)();
    return;
  }
  auto w = std::make_shared<Worker>();
  w->stream = s;
  Worker& record = *w;
  // The record goes from a handler of its own, once the task has let go of its signal.
  boost::asio::co_spawn(
      ex_, work(this, w),
      boost::asio::bind_cancellation_slot(
          record.cancel.slot(), [w, ex = ex_](const std::exception_ptr& error) mutable {
            morv_core::task::logged(server_events(), "stream worker")(error);
            boost::asio::post(ex, [gone = std::move(w)] {});
          }));
}

boost::asio::awaitable<void> Conn::work(Conn* conn, std::shared_ptr<Worker> w) {
  while (w->stream) {
    {
      // A running handler keeps the connection; a waiting worker does not.
      const std::shared_ptr<Conn> hold = conn->shared_from_this();
      const std::shared_ptr<Stream> s = std::move(w->stream);
      w->stream = nullptr;
      s->worker = w.get();
      // The handler's pass lives in this frame, which stays with the worker: awaited as a
      // coroutine of its own it would cost every stream one more frame.
      try {
        Response response;
        ConnService::Exchange exchange;
        ConnService* const steps = conn->steps_;
        if (steps == nullptr || !steps->begin(s->request, exchange, response)) {
          response = co_await awaited_answer(conn->service_, steps, s->request, exchange);
        }
        if (steps != nullptr) steps->end(exchange, s->request, response, true);
        if (!s->closed) {
          // A task that reads the body beside the answer (a full-duplex upstream exchange) goes
          // on reading it while the answer is sent.
          if (!s->reader) conn->abandon_body(*s);
          conn->answer(*s, std::move(response));
          if (s->source == Stream::Source::Streaming) co_await conn->pump(*s);
        }
        if (steps != nullptr) {
          // Taken from the body is as good as sent while the stream is open: the session sends
          // what is left of it before the stream's end. A closed stream sent what it had framed.
          const Response& answered = s->response ? *s->response : response;
          const Trailers* trailers = !s->failure_trailers.empty() ? &s->failure_trailers
                                                                  : answered.body.trailers();
          steps->sent(exchange, answered,
                      {s->closed ? s->streamed_sent : s->produced, trailers});
        }
      } catch (...) {
        // A stream that closed or a connection that finished ended the handler on purpose;
        // anything else is a fault, reset and reported.
        if (!s->closed && !conn->finished_) {
          server_events().error(
              "stream handler failed", morv_core::event::kv("stream", s->id),
              morv_core::event::kv("err", morv_core::task::describe(std::current_exception())));
          nghttp2_submit_rst_stream(conn->session_, NGHTTP2_FLAG_NONE, s->id,
                                    NGHTTP2_INTERNAL_ERROR);
          conn->kick();
        }
      }
      // The body's reader ends before the stream can go, however the handler ended; what it left
      // unread is dropped.
      if (s->reader) {
        // Awaited even when the handler was cancelled: a cancelled task's awaits fail at once.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_await let_reader_go(*s);
        if (!s->closed && !conn->finished_) conn->abandon_body(*s);
      }
      conn->task_ended(*s);
      s->worker = nullptr;
      conn->reuse_after_task(*s);
      if (conn->finished_ || conn->idle_workers_.size() >= kMaxSpares) co_return;
    }
    // The next stream's handler starts with no cancellation of the last one's.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
    const auto park = [conn, &w](auto&& resume) {
      conn->idle_workers_.push_back(Parked{w.get(), Resume(std::move(resume))});
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        park, boost::asio::use_awaitable);
  }
}

void Conn::reuse_after_task(Stream& s) {
  // The handler was the only reader of the request's fields.
  if (spare_headers_.size() < kMaxSpares && s.headers.entries().capacity() <= kSpareHeaderFields) {
    s.headers.clear();
    spare_headers_.push_back(std::move(s.headers));
  }
}

void Conn::task_ended(Stream& s) {
  s.task_running = false;
  --live_handlers_;
  if (finished_ && live_handlers_ == 0) tasks_done_.notify();
}

void Conn::abandon_body(Stream& s) {
  s.abandoned = true;
  consume(s, s.unconsumed);
  s.in.clear();
  s.in_bytes = 0;
  s.held.clear();
}

void Conn::consume(Stream& s, std::size_t n) {
  if (n == 0 || s.closed || finished_) return;
  nghttp2_session_consume(session_, s.id, n);
  s.unconsumed -= n;
  unread_ -= n;
  kick();
}

void Conn::send_continue(Stream& s) {
  s.sent_continue = true;
  if (s.closed || finished_) return;
  static constexpr std::string_view kStatus = ":status";
  static constexpr std::string_view k100 = "100";
  nghttp2_nv nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(kStatus.data())),
                const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(k100.data())),
                kStatus.size(), k100.size(), NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
  kick();
}

std::optional<IoResult<std::string_view>> Stream::try_read() {
  conn->consume(*this, held.size());
  held.clear();
  if (!in.empty()) {
    held = in.pop();
    in_bytes -= held.size();
    return std::string_view(held);
  }
  if (in_ended) return std::string_view{};
  if (closed || abandoned) {
    return std::unexpected(IoError(ErrorKind::ConnectionReset, "client reset the stream"));
  }
  return std::nullopt;
}

boost::asio::awaitable<IoResult<std::string_view>> Stream::read() {
  while (true) {
    if (auto ready = try_read()) co_return std::move(*ready);
    if (expect_continue && !sent_continue) conn->send_continue(*this);
    if (!body_wake) body_wake.emplace(conn->executor());
    co_await body_wake->wait();
  }
}

}  // namespace morv_proxy::server::conn::http2::detail

namespace morv_proxy::server::conn {

boost::asio::awaitable<void> serve_http2(Http2Io& io, ConnTimer& timer,
                                         const Http2Settings& settings, RequestService& service) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<http2::detail::Conn>(io, timer, settings, service, ex);
  // A stream's worker may hold the connection past this frame, and past the listener's drain,
  // which this frame's caller keeps alive: when the loop is torn down, frames go in any order.
  struct LeaveDrain {
    http2::detail::Conn& conn;
    ~LeaveDrain() { conn.leave(); }
  } const leave_drain{*conn};
  if (!conn->start()) co_return;
  co_await conn->run();
}

namespace {

// The TLS stream with its orderly end.
class TlsHttp2Io final : public Http2Io {
 public:
  TlsHttp2Io(TlsWire& stream, ConnTimer& timer) : stream_(stream), timer_(timer) {}

  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.read_some(buffer);
    if (!ec) co_return n;
    // A client that closes without close_notify ends the stream all the same.
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
      co_return std::size_t{0};
    }
    co_return std::unexpected(http::SendTimeout::from_code(ec));
  }
  boost::asio::awaitable<morv_core::IoResult<void>> write_all(
      boost::asio::const_buffer bytes) override {
    const boost::system::error_code ec =
        co_await stream_.write_all(std::span<const boost::asio::const_buffer>(&bytes, 1));
    if (!ec) co_return morv_core::IoResult<void>{};
    co_return std::unexpected(http::SendTimeout::from_code(ec));
  }
  boost::asio::awaitable<void> end_session() override { return close_tls(stream_, timer_); }
  // Without close_notify, which would end the reads through TLS as well: the connection is
  // ending on a fault, and the client has what it needs in the GOAWAY before the end.
  void close_send() noexcept override { stream_.next_layer().shutdown_send(); }

 private:

  TlsWire& stream_;
  ConnTimer& timer_;
};

}  // namespace

boost::asio::awaitable<void> serve_http2(TlsWire& stream, ConnTimer& timer,
                                         const Http2Settings& settings, RequestService& service) {
  TlsHttp2Io io(stream, timer);
  co_await serve_http2(io, timer, settings, service);
}

}  // namespace morv_proxy::server::conn
