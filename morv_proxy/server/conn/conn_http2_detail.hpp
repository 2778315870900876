#pragma once
// The parts of an HTTP/2 connection (conn_http2.hpp): the connection and its streams, shared by
// the files that drive the session (conn_http2_session.cpp), send what it produces
// (conn_http2_send.cpp) and run the connection and its handlers (conn_http2.cpp).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_engine/http_syntax.hpp"
#include "morv_proxy/server/conn/conn_http2.hpp"
#include "morv_proxy/server/conn/conn_http2_limits.hpp"
#include "morv_proxy/server/conn/conn_http2_memory.hpp"
#include "morv_proxy/server/conn/conn_http2_scan.hpp"
#include "morv_proxy/server/drain.hpp"

namespace morv_proxy::server::conn::http2::detail {

using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;
namespace http_syntax = morv_engine::http_syntax;
using morv_ir::iequals;

// Bytes read from the client at once.
inline constexpr std::size_t kReadBytes = 32 * 1024;
// Bytes read at once by a connection that expects no request body, and the largest write batch
// an idle connection keeps.
inline constexpr std::size_t kIdleReadBytes = 1024;
// Frames gathered before they are written; one more frame may go over it.
inline constexpr std::size_t kWriteBatch = 64 * 1024;
// Handlers still running, counting those cancelled and not finished yet; new streams beyond it
// are refused.
inline constexpr std::size_t kMaxLiveHandlers = 2 * http2::kMaxConcurrentStreams;
// How long a connection that was told GOAWAY may take to write its last frames.
inline constexpr std::chrono::seconds kCloseWait{5};
// Bytes read ahead from a file body for its next frames.
inline constexpr std::size_t kFileChunk = 64 * 1024;
// File bodies that keep their descriptor open between reads, per connection. The others open
// their file again for each read, so that streams whose windows the client keeps closed do not
// hold a descriptor each, and no client can run the process out of them.
inline constexpr std::size_t kHeldFiles = 8;
// Received DATA of one stream is gathered into pieces of up to this size for the handler.
inline constexpr std::size_t kPieceBytes = 64 * 1024;
// The largest field list kept from an ended stream for the next ones (see kMaxSpares).
inline constexpr std::size_t kSpareHeaderFields = 32;

// Wakes one waiting coroutine of the connection's thread; a notice given while nobody waits is
// kept for the next wait.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  void notify() noexcept {
    pending_ = true;
    if (waiting_) timer_.cancel();
  }

  // Defined in one source file: g++ names a coroutine frame's temporaries by a counter of the
  // translation unit, so an inline coroutine's frame type would differ between the files that
  // include this header, which link-time optimisation reports as an ODR violation.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  bool pending_ = false;
};

// The connection's loops run side by side until the first of them ends, which cancels the others
// (`||`). A cancelled wait of a loop returns without a throw, and the loop then asks this of its
// cancellation state and returns: awaiting anything more once cancelled would throw
// operation_aborted through every frame of the loop, a good part of the whole cost of a
// connection that a client opens only to be refused.
inline bool loop_ended(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// A first-in first-out list that allocates nothing until used and keeps its room for reuse.
template <class T>
class Fifo {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  T& front() noexcept { return items_[head_]; }
  T& back() noexcept { return items_.back(); }
  void push(T item) { items_.push_back(std::move(item)); }
  T pop() {
    T item = std::move(items_[head_]);
    items_[head_] = T{};
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= 64 && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return item;
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }
  // Drops the items `keep` refuses, keeping the order of the others.
  template <class F>
  void retain(F keep) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    std::erase_if(items_, [&keep](const T& item) { return !keep(item); });
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

class Conn;
struct Stream;

// Runs the handlers of a connection's streams, one after another. A handler started as a task of
// its own would cost every stream a new task (its frames, a trip through the loop to end it, and
// its completion); a worker that waits for the next stream once its handler has ended costs none
// of that. Its cancellation signal reaches the handler it runs.
struct Worker {
  boost::asio::cancellation_signal cancel;
  // The stream handed to it; empty when it is told to end.
  std::shared_ptr<Stream> stream;
};

// Resumes a worker waiting for its next stream.
using Resume = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

// One stream: its request (head and incoming body, which the handler reads through this
// object) and its response (what the session pulls its DATA frames from).
struct Stream final : RequestBody {
  Stream(Conn& c, std::int32_t stream_id) : conn(&c), id(stream_id) {}

  std::optional<std::uint64_t> length() const noexcept override { return content_length; }
  boost::asio::awaitable<IoResult<std::string_view>> read() override;
  std::optional<IoResult<std::string_view>> try_read() override;
  bool finished() const noexcept override { return in_ended && in.empty(); }
  const Trailers* trailers() const noexcept override {
    return in_ended && !in_trailers.empty() ? &in_trailers : nullptr;
  }

  Conn* conn;
  std::int32_t id;
  // Position in the connection's list of open streams.
  std::size_t slot = 0;
  // The request head is complete: the stream keeps the connection from being idle.
  bool active = false;
  // The request head is complete and its body is still coming.
  bool body_coming = false;

  std::string method;
  std::string path;
  std::string authority;
  morv_engine::headers::HeaderMap headers;
  std::size_t header_bytes = 0;
  // A content-length field that cannot be read, or that disagrees with another.
  bool bad_length = false;
  http_syntax::ContentLength lengths;
  bool expect_continue = false;
  bool sent_continue = false;
  std::optional<std::uint64_t> content_length;
  Request request;
  // Set for a request answered without a handler (a head the server refuses).
  std::uint16_t refused_status = 0;

  // Received body bytes not yet handed out, and the piece the handler holds.
  Fifo<std::string> in;
  std::size_t in_bytes = 0;
  std::string held;
  // Received bytes whose window has not been given back yet.
  std::size_t unconsumed = 0;
  bool in_ended = false;
  // The fields of the client's trailers, for an upstream that takes them.
  Trailers in_trailers;
  // The handler has answered, and no task reads the body beside the answer: later body bytes
  // are dropped as they come.
  bool abandoned = false;
  // Wakes the body pump waiting for room; and the reader of the body waiting for bytes, which
  // is the handler, or a task that reads it while the pump runs.
  std::optional<Wakeup> wake;
  std::optional<Wakeup> body_wake;

  enum class Source : std::uint8_t { None, Full, File, Streaming };
  std::optional<Response> response;
  Source source = Source::None;
  std::size_t full_sent = 0;
  std::string file_chunk;
  std::size_t file_sent = 0;
  // The file body's descriptor is one of the connection's held ones.
  bool holds_file = false;
  // Streamed frames taken from the body and not yet sent.
  Fifo<Body::Frame> out;
  std::size_t out_front_sent = 0;
  std::size_t out_bytes = 0;
  std::optional<std::uint64_t> declared;
  std::uint64_t produced = 0;
  // Of those, the bytes framed for the client.
  std::uint64_t streamed_sent = 0;
  bool body_done = false;
  bool body_failed = false;
  // The trailers that end a gRPC answer whose body failed once its head had gone, in place of a
  // reset the client would read as INTERNAL.
  Trailers failure_trailers;
  // The session waits for the body (its data source said "deferred").
  bool deferred = false;
  // The pump waits for the connection's send budget.
  bool wants_budget = false;
  // The pump waits for the client's windows to open: nothing more is taken from the body (a
  // proxied body stops reading its upstream) while what it holds fills them.
  bool wants_window = false;
  // Since when the response has been waiting on the client: its head or its last DATA frame was
  // sent, or bytes came to wait where none did.
  std::chrono::steady_clock::time_point since{};
  bool stall_reset = false;

  // The worker running the handler, while it runs.
  Worker* worker = nullptr;
  bool task_running = false;
  bool responded = false;
  bool closed = false;
};

// When the generation drains, the connection sends GOAWAY naming the last stream it took (after
// a notice and the grace); the streams up to it finish, and the connection ends with the last.
class Conn final : public std::enable_shared_from_this<Conn>, public Drain::Member {
 public:
  Conn(Http2Io& io, ConnTimer& timer, const Http2Settings& settings, RequestService& service,
       const boost::asio::any_io_executor& ex)
      : Member(service.drain()),
        io_(io),
        timer_(timer),
        settings_(settings),
        service_(service),
        steps_(service.stepwise()),
        ex_(ex),
        drain_timer_(ex),
        wake_writer_(ex),
        drained_(ex),
        tasks_done_(ex),
        parked_(ex),
        stall_wake_(ex),
        stall_timer_(ex) {}

  ~Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool start();
  boost::asio::awaitable<void> run();

  void on_drain() override {
    if (finished_ || going_away_ || session_ == nullptr) return;
    // First the notice, so that the client opens no more streams; streams it opened before
    // reading it are still taken during the grace, then the final GOAWAY names the last.
    if (nghttp2_submit_shutdown_notice(session_) != 0) return;
    kick();
    drain_timer_.expires_after(kDrainGrace);
    drain_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      const std::shared_ptr<Conn> self = weak.lock();
      if (ec || !self || self->finished_ || self->going_away_) return;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->kick();
    });
  }

  const boost::asio::any_io_executor& executor() const noexcept { return ex_; }
  void consume(Stream& s, std::size_t n);
  void send_continue(Stream& s);

 private:
  // Session callbacks.
  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                         void* user);
  static int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                          std::size_t length, nghttp2_data_source* source, void* user);
  // Sends the trailers of an ended streamed body, if it has any, as the stream's last frame.
  void end_with_trailers(Stream& s, std::int32_t stream_id, std::uint32_t* flags);
  // Ends a gRPC answer whose streamed body failed with `error` (null: unknown) by trailers that
  // carry a gRPC status; false for any other answer, whose stream is reset.
  static bool end_grpc_failure(Stream& s, const morv_core::IoError* error);
  static ssize_t on_read_data(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user);

  Stream* stream_of(std::int32_t id) const noexcept {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> stall_watch();
  boost::asio::awaitable<void> go_away(std::uint32_t code);
  // Ends the connection for a fault of the client's (GOAWAY with `code`), which may still be
  // sending: reads on into `scratch` and drops what comes until the client closes or the close
  // wait ends, so that bytes left unread do not make the system answer with a reset that
  // destroys the GOAWAY before the client has read it.
  boost::asio::awaitable<void> refuse_client(std::uint32_t code,
                                             boost::asio::mutable_buffer scratch);
  void begin_going_away(std::uint32_t code);

  void kick() noexcept { wake_writer_.notify(); }
  void body_ended(Stream& s) noexcept {
    if (s.body_coming) {
      s.body_coming = false;
      --bodies_;
    }
  }
  void arm_idle_if_quiet();
  // With no stream open and nothing to write, gives back what the connection keeps for the
  // streams and answers to come: an idle kept-alive connection holds no more than its session.
  void shed_if_idle();
  void prepare(Stream& s);
  void spawn_ready();
  void start_handler(const std::shared_ptr<Stream>& s);
  static boost::asio::awaitable<void> work(Conn* conn, std::shared_ptr<Worker> w);
  void answer(Stream& s, Response&& response);
  boost::asio::awaitable<void> pump(Stream& s);
  // Bytes the client's windows let the stream send now.
  std::int64_t window_of(const Stream& s) const noexcept {
    return std::min<std::int64_t>(nghttp2_session_get_stream_remote_window_size(session_, s.id),
                                  nghttp2_session_get_remote_window_size(session_));
  }
  // A window grew: the pumps waiting on it (all of them for stream 0) look again.
  void window_opened(std::int32_t stream_id);
  void abandon_body(Stream& s);
  void close_stream(Stream& s);
  void task_ended(Stream& s);
  // Once a stream's handler has ended: keeps its emptied field storage for the next streams.
  void reuse_after_task(Stream& s);
  ssize_t read_file(Stream& s, std::size_t length, std::uint32_t* flags);
  // Keeps the file body's descriptor open while the connection holds fewer than kHeldFiles,
  // else closes it when the file can be opened again.
  void hold_or_close(Stream& s, sendfile::Region& region) noexcept;
  void let_file_go(Stream& s, sendfile::Region& region) noexcept;
  void note_send_buffered(std::size_t n) {
    if (settings_.stats != nullptr && n > settings_.stats->peak_send_buffered) {
      settings_.stats->peak_send_buffered = n;
    }
  }
  // Response bytes taken from a body ahead of the client's windows, and sent or dropped.
  void hold_ahead(std::size_t n) {
    buffered_ += n;
    if (settings_.stats != nullptr && buffered_ > settings_.stats->peak_buffered) {
      settings_.stats->peak_buffered = buffered_;
    }
  }
  void release_ahead(std::size_t n) {
    buffered_ -= n;
    pass_budget_on();
  }
  bool under_budget() const noexcept { return buffered_ < http2::kSendBudgetBytes; }
  bool watches_stalls() const noexcept { return limits_.watches_stalls(); }
  void pass_budget_on();
  bool waits_on_window(Stream& s) noexcept;
  // Resets the streams stalled past the send timeout; true when every stream was, for the whole
  // connection to end instead. `next` is when the next stalled stream runs out.
  bool check_stalls(std::optional<std::chrono::steady_clock::time_point>& next);

  Http2Io& io_;
  ConnTimer& timer_;
  Http2Settings settings_;
  RequestService& service_;
  // The service when it answers in steps, which the stream's worker awaits itself.
  ConnService* steps_;
  boost::asio::any_io_executor ex_;
  // Declared before the session, which the destructor deletes first.
  SessionMemory memory_;
  std::shared_ptr<StreamStore> stream_store_ = std::make_shared<StreamStore>();
  nghttp2_session* session_ = nullptr;

  std::vector<std::shared_ptr<Stream>> open_;
  // The stream whose header block is being received: its fields come one by one, and finding
  // the stream in the session for each would cost a lookup each.
  Stream* receiving_ = nullptr;
  std::vector<std::shared_ptr<Stream>> ready_;
  std::size_t live_handlers_ = 0;
  // Open streams with a complete request head. A header block the client never finishes does
  // not count, so that it cannot hold the connection past the idle time.
  std::size_t active_ = 0;
  // Open streams whose request body is still coming: reads take the full buffer while there are
  // any.
  std::size_t bodies_ = 0;
  std::size_t unread_ = 0;
  // Response bytes taken from bodies and not sent yet, over all streams.
  std::size_t buffered_ = 0;
  // File bodies' descriptors kept open between reads.
  std::size_t held_files_ = 0;
  // Workers waiting for a stream. Each is resumed from here, and goes with the connection if
  // it is never resumed. A worker's record is its own, kept by its task until the task has fully
  // ended, since its signal holds the task's cancellation state.
  struct Parked {
    Worker* worker;
    Resume resume;
  };
  std::vector<Parked> idle_workers_;
  // Emptied request field lists that kept their room, for the next streams' fields.
  std::vector<morv_engine::headers::HeaderMap> spare_headers_;
  // Pumps waiting for the budget, woken one at a time as it frees.
  Fifo<std::weak_ptr<Stream>> budget_waiters_;
  // Pumps waiting for a window to open.
  std::size_t window_waiters_ = 0;
  std::string out_;
  bool writing_ = false;
  bool finished_ = false;
  bool going_away_ = false;
  // A header block went past the limit: the connection ends with ENHANCE_YOUR_CALM.
  bool header_overflow_ = false;
  // Follows the client's bytes ahead of the session for header blocks that announce more than
  // the limit in one string, which the session would refuse as a compression failure.
  HeaderScan scan_{http2::kMaxHeaderListBytes};
  // The connection ends for a client's fault: once the GOAWAY is out, the writer ends the
  // sending side and the reader drops what still comes.
  bool refusing_ = false;
  bool send_closed_ = false;
  // The session ended as the protocol ends it (the client left, or both sides were done after a
  // GOAWAY), not on a failed read or write.
  bool orderly_ = false;
  boost::asio::steady_timer drain_timer_;
  Wakeup wake_writer_;
  Wakeup drained_;
  Wakeup tasks_done_;
  Wakeup parked_;
  // The stall watch sleeps until the writer has nothing left it may send.
  Wakeup stall_wake_;
  bool stall_idle_ = false;
  boost::asio::steady_timer stall_timer_;
  // The send timeout, and when a DATA frame last went out (or the connection started).
  AbuseLimits limits_{settings_.send_timeout, std::chrono::steady_clock::now()};

  // Reused to build response header blocks.
  std::vector<nghttp2_nv> nv_;
};

}  // namespace morv_proxy::server::conn::http2::detail
