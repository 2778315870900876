#include "morv_proxy/server/conn_http2.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_core/duration.hpp"
#include "morv_core/task.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/http1_parse.hpp"
#include "morv_proxy/server/drain.hpp"
#include "morv_proxy/server/tls_close.hpp"

namespace morv_proxy::server {

using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;
namespace http_syntax = morv_engine::http_syntax;
using morv_ir::iequals;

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

namespace {

// Bytes read from the client at once.
constexpr std::size_t kReadBytes = 32 * 1024;
// Frames gathered before they are written; one more frame may go over it.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Reading pauses while more outgoing frames than this wait (acknowledgements, resets, window
// updates the client provokes without reading what it is sent).
constexpr std::size_t kMaxQueuedFrames = 1024;
// Handlers still running, counting those cancelled and not finished yet; new streams beyond it
// are refused.
constexpr std::size_t kMaxLiveHandlers = 2 * http2::kMaxConcurrentStreams;
// How long a connection that was told GOAWAY may take to write its last frames.
constexpr std::chrono::seconds kCloseWait{5};
// Bytes read ahead from a file body for its next frames.
constexpr std::size_t kFileChunk = 64 * 1024;
// File bodies that keep their descriptor open between reads, per connection. The others open
// their file again for each read, so that streams whose windows the client keeps closed do not
// hold a descriptor each, and no client can run the process out of them.
constexpr std::size_t kHeldFiles = 8;
// Received DATA of one stream is gathered into pieces of up to this size for the handler.
constexpr std::size_t kPieceBytes = 64 * 1024;
// Incoming RST_STREAM frames: a burst, then so many a second; beyond, the connection is ended.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetRate = 33;
// CONTINUATION frames allowed after one HEADERS frame.
constexpr std::size_t kMaxContinuations = 8;
// Per-stream objects a connection keeps from ended streams for the next ones, and the largest
// field list kept, so that what is kept stays small next to what the streams themselves hold.
constexpr std::size_t kMaxSpares = 64;
constexpr std::size_t kSpareHeaderFields = 32;

// Wakes one waiting coroutine of the connection's thread; a notice given while nobody waits is
// kept for the next wait.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  void notify() noexcept {
    pending_ = true;
    if (waiting_) timer_.cancel();
  }

  boost::asio::awaitable<void> wait() {
    if (!pending_) {
      waiting_ = true;
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      waiting_ = false;
    }
    pending_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  bool pending_ = false;
};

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

// Memory for the session's own objects (stream records, queued frames, header buffers). Every
// stream takes and gives back a few small blocks; kept on the connection's free lists, they do
// not go back and forth through the general allocator, whose per-size caches a hundred open
// streams overflow. What is kept is bounded per size, and all of it goes with the connection.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  ~SessionMemory() {
    for (char*& head : free_) {
      while (head != nullptr) {
        char* next = link(head);
        std::free(head);
        head = next;
      }
    }
  }

  nghttp2_mem table() noexcept {
    return nghttp2_mem{this, on_malloc, on_free, on_calloc, on_realloc};
  }

 private:
  // A block starts with its size class; the caller's part stays aligned as malloc's is.
  static constexpr std::size_t kHead = alignof(std::max_align_t);
  static constexpr std::size_t kMinBlock = 64;
  static constexpr std::size_t kClasses = 5;
  static constexpr std::size_t kLarge = kClasses;
  static constexpr std::size_t kMaxFree = 128;

  static std::size_t class_of(std::size_t size) noexcept {
    std::size_t c = 0;
    for (std::size_t block = kMinBlock; block - kHead < size; block <<= 1) {
      if (++c == kClasses) return kLarge;
    }
    return c;
  }
  static std::size_t room(std::size_t c) noexcept { return (kMinBlock << c) - kHead; }
  static char*& link(char* block) noexcept { return *reinterpret_cast<char**>(block); }
  static char* block_of(void* p) noexcept { return static_cast<char*>(p) - kHead; }
  static std::size_t& class_in(char* block) noexcept {
    return *reinterpret_cast<std::size_t*>(block);
  }

  void* allocate(std::size_t size) noexcept {
    if (size > SIZE_MAX - kHead) return nullptr;
    const std::size_t c = class_of(size);
    char* block = nullptr;
    if (c != kLarge && free_[c] != nullptr) {
      block = free_[c];
      free_[c] = link(block);
      --kept_[c];
    } else {
      block = static_cast<char*>(std::malloc(c == kLarge ? size + kHead : kMinBlock << c));
      if (block == nullptr) return nullptr;
    }
    class_in(block) = c;
    return block + kHead;
  }

  void release(void* p) noexcept {
    if (p == nullptr) return;
    char* block = block_of(p);
    const std::size_t c = class_in(block);
    if (c == kLarge || kept_[c] == kMaxFree) {
      std::free(block);
      return;
    }
    link(block) = free_[c];
    free_[c] = block;
    ++kept_[c];
  }

  void* resize(void* p, std::size_t size) noexcept {
    if (p == nullptr) return allocate(size);
    char* block = block_of(p);
    const std::size_t c = class_in(block);
    if (c == kLarge) {
      if (size > SIZE_MAX - kHead) return nullptr;
      char* grown = static_cast<char*>(std::realloc(block, size + kHead));
      return grown == nullptr ? nullptr : grown + kHead;
    }
    if (size <= room(c)) return p;
    void* moved = allocate(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, room(c));
    release(p);
    return moved;
  }

  static void* on_malloc(std::size_t size, void* self) {
    return static_cast<SessionMemory*>(self)->allocate(size);
  }
  static void on_free(void* p, void* self) { static_cast<SessionMemory*>(self)->release(p); }
  static void* on_calloc(std::size_t n, std::size_t size, void* self) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = static_cast<SessionMemory*>(self)->allocate(n * size);
    if (p != nullptr) std::memset(p, 0, n * size);
    return p;
  }
  static void* on_realloc(void* p, std::size_t size, void* self) {
    return static_cast<SessionMemory*>(self)->resize(p, size);
  }

  std::array<char*, kClasses> free_{};
  std::array<std::size_t, kClasses> kept_{};
};

std::string_view view_of(const std::uint8_t* p, std::size_t n) noexcept {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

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

// Memory of ended streams' records, kept for the connection's next streams: a record is too
// large for the general allocator's small per-size caches, which a hundred open streams would
// overflow anyway. Shared by every record taken from it, so that it stays until the last one
// has gone, whichever of the connection and its streams goes last.
struct StreamStore {
  StreamStore() { spare.reserve(kMaxSpares); }
  StreamStore(const StreamStore&) = delete;
  StreamStore& operator=(const StreamStore&) = delete;
  ~StreamStore() {
    for (void* p : spare) ::operator delete(p);
  }
  std::vector<void*> spare;
  std::size_t bytes = 0;
};

template <class T>
struct StoreAllocator {
  using value_type = T;

  explicit StoreAllocator(std::shared_ptr<StreamStore> s) noexcept : store(std::move(s)) {}
  template <class U>
  StoreAllocator(const StoreAllocator<U>& other) noexcept : store(other.store) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (store->bytes == bytes && !store->spare.empty()) {
      void* p = store->spare.back();
      store->spare.pop_back();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (store->spare.size() < kMaxSpares && (store->bytes == 0 || store->bytes == bytes)) {
      store->bytes = bytes;
      store->spare.push_back(p);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const StoreAllocator<U>& other) const noexcept {
    return store == other.store;
  }

  std::shared_ptr<StreamStore> store;
};

// One stream: its request (head and incoming body, which the handler reads through this
// object) and its response (what the session pulls its DATA frames from).
struct Stream final : RequestBody {
  Stream(Conn& c, std::int32_t stream_id) : conn(&c), id(stream_id) {}

  std::optional<std::uint64_t> length() const noexcept override { return content_length; }
  boost::asio::awaitable<IoResult<std::string_view>> read() override;
  bool finished() const noexcept override { return in_ended && in.empty(); }

  Conn* conn;
  std::int32_t id;
  // Position in the connection's list of open streams.
  std::size_t slot = 0;
  // The request head is complete: the stream keeps the connection from being idle.
  bool active = false;

  std::string method;
  std::string path;
  std::string authority;
  morv_engine::headers::HeaderMap headers;
  std::size_t header_bytes = 0;
  bool too_large = false;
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
  // The handler has answered: later body bytes are dropped as they come.
  bool abandoned = false;
  // Wakes the handler waiting for body bytes, then the body pump waiting for room.
  std::optional<Wakeup> wake;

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
  bool body_done = false;
  bool body_failed = false;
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
      : Member(current_drain()),
        io_(io),
        timer_(timer),
        settings_(settings),
        service_(service),
        ex_(ex),
        drain_timer_(ex),
        wake_writer_(ex),
        drained_(ex),
        tasks_done_(ex),
        parked_(ex),
        stall_wake_(ex),
        stall_timer_(ex) {
    out_.reserve(kWriteBatch + 2 * http2::kMaxFrameBytes);
  }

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

  void kick() noexcept { wake_writer_.notify(); }
  void arm_idle_if_quiet();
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
  bool watches_stalls() const noexcept {
    return settings_.send_timeout > std::chrono::steady_clock::duration::zero();
  }
  void pass_budget_on();
  bool waits_on_window(Stream& s) noexcept;
  // Resets the streams stalled past the send timeout; true when every stream was, for the whole
  // connection to end instead. `next` is when the next stalled stream runs out.
  bool check_stalls(std::optional<std::chrono::steady_clock::time_point>& next);

  Http2Io& io_;
  ConnTimer& timer_;
  Http2Settings settings_;
  RequestService& service_;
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
  // When a DATA frame last went out, or the connection started.
  std::chrono::steady_clock::time_point last_sent_ = std::chrono::steady_clock::now();

  // Reused to build response header blocks.
  std::vector<nghttp2_nv> nv_;
};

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
  // The library's own limits, set here so that they hold whatever its defaults become.
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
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
  if (settings_.send_timeout > std::chrono::steady_clock::duration::zero()) {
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
  const auto buffer = std::make_unique<std::uint8_t[]>(kReadBytes);
  while (true) {
    while (nghttp2_session_get_outbound_queue_size(session_) > kMaxQueuedFrames) {
      co_await drained_.wait();
    }
    auto n = co_await io_.read_some(boost::asio::buffer(buffer.get(), kReadBytes));
    if (!n) {
      if (timer_.fired(ConnTimer::Read) && active_ == 0) co_await go_away(NGHTTP2_NO_ERROR);
      co_return;
    }
    if (*n == 0) {
      // A write cut short by the end of the loops would leave a broken record before the alert.
      orderly_ = !writing_;
      co_return;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, buffer.get(), *n);
    if (rv < 0) co_await go_away(NGHTTP2_PROTOCOL_ERROR);
    spawn_ready();
    // The idle timer ran out while these bytes came, and they opened no stream.
    if (active_ == 0 && timer_.fired(ConnTimer::Read)) co_await go_away(NGHTTP2_NO_ERROR);
    kick();
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      orderly_ = !writing_;
      co_return;
    }
  }
}

boost::asio::awaitable<void> Conn::go_away(std::uint32_t code) {
  going_away_ = true;
  // Fails when the session is already ending, with its own GOAWAY queued.
  nghttp2_session_terminate_session(session_, code);
  timer_.arm(ConnTimer::Read, kCloseWait);
  kick();
  // The writer ends the connection once the GOAWAY is out; the wait above bounds that.
  while (true) co_await parked_.wait();
}

boost::asio::awaitable<void> Conn::write_loop() {
  while (true) {
    if (nghttp2_session_send(session_) != 0) co_return;
    if (!out_.empty()) {
      writing_ = true;
      auto r = co_await io_.write_all(boost::asio::buffer(out_));
      writing_ = false;
      out_.clear();
      drained_.notify();
      if (!r) co_return;
      arm_idle_if_quiet();
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      orderly_ = true;
      co_return;
    }
    // What is left waits on the client's windows, on bodies, or on nothing.
    if (stall_idle_) stall_wake_.notify();
    co_await wake_writer_.wait();
  }
}

void Conn::arm_idle_if_quiet() {
  if (active_ == 0 && !writing_ && out_.empty() && !going_away_ && !finished_ &&
      !timer_.armed(ConnTimer::Read)) {
    timer_.arm(ConnTimer::Read, settings_.idle);
  }
}

ssize_t Conn::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                      void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (c.out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  c.out_.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

void Conn::end_with_trailers(Stream& s, std::int32_t stream_id, std::uint32_t* flags) {
  const Trailers* trailers = s.response->body.trailers();
  if (trailers == nullptr) return;
  const auto bytes = [](std::string_view t) {
    return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(t.data()));
  };
  std::vector<nghttp2_nv> nv;
  nv.reserve(trailers->size());
  // The upstream's names come lower case and checked by its session; what this side cannot send
  // on HTTP/2 is left out all the same.
  for (const auto& [name, value] : *trailers) {
    if (name.empty() || name.front() == ':' || http_syntax::is_hop_by_hop(name)) continue;
    const auto v = http_syntax::outgoing_value(value);
    if (name == "content-length" || !v) continue;
    nv.push_back(nghttp2_nv{bytes(name), bytes(*v), name.size(), v->size(), NGHTTP2_NV_FLAG_NONE});
  }
  if (nv.empty()) return;
  // The trailing HEADERS frame ends the stream instead of the last DATA frame.
  if (nghttp2_submit_trailer(session_, stream_id, nv.data(), nv.size()) == 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }
}

ssize_t Conn::on_read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t*,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void* user) {
  auto& c = *static_cast<Conn*>(user);
  auto& s = *static_cast<Stream*>(source->ptr);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  switch (s.source) {
    case Stream::Source::Full: {
      const std::size_t total = s.response->body.full_bytes().size();
      const std::size_t n = std::min(length, total - s.full_sent);
      if (s.full_sent + n == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    case Stream::Source::File:
      return c.read_file(s, length, flags);
    case Stream::Source::Streaming: {
      if (s.out_bytes == 0) {
        if (s.body_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (s.body_done) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          *flags &= ~static_cast<std::uint32_t>(NGHTTP2_DATA_FLAG_NO_COPY);
          c.end_with_trailers(s, stream_id, flags);
          return 0;
        }
        s.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      const std::size_t n = std::min(length, s.out_bytes);
      if (n == s.out_bytes && s.body_done && !s.body_failed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        c.end_with_trailers(s, stream_id, flags);
      }
      return static_cast<ssize_t>(n);
    }
    case Stream::Source::None:
      break;
  }
  *flags = NGHTTP2_DATA_FLAG_EOF;
  return 0;
}

ssize_t Conn::read_file(Stream& s, std::size_t length, std::uint32_t* flags) {
  sendfile::Region* region = s.response->body.file_region();
  if (s.file_sent == s.file_chunk.size()) {
    s.file_chunk.clear();
    s.file_sent = 0;
    if (region == nullptr || region->len == 0) {
      *flags = NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // A file let go while the stream waited, or one read without holding it, is opened again;
    // one replaced meanwhile resets the stream.
    if (!region->file && !region->reopen()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t want =
        region->len < kFileChunk ? static_cast<std::size_t>(region->len) : kFileChunk;
    // Past the connection's budget nothing is read ahead: only what goes out now.
    if (!under_budget()) want = std::min(want, length);
    s.file_chunk.resize(want);
    ssize_t got = 0;
    do {
      got = ::pread(region->file.get(), s.file_chunk.data(), want,
                    static_cast<off_t>(region->offset));
    } while (got < 0 && errno == EINTR);
    // A read error, or a file that shrank while it was being sent: the stream is reset.
    if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s.file_chunk.resize(static_cast<std::size_t>(got));
    hold_ahead(s.file_chunk.size());
    region->offset += static_cast<std::uint64_t>(got);
    region->len -= static_cast<std::uint64_t>(got);
    if (region->len == 0) {
      let_file_go(s, *region);
    } else {
      hold_or_close(s, *region);
    }
  }
  const std::size_t n = std::min(length, s.file_chunk.size() - s.file_sent);
  if (s.file_sent + n == s.file_chunk.size() && region->len == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

void Conn::hold_or_close(Stream& s, sendfile::Region& region) noexcept {
  if (s.holds_file || !region.file) return;
  if (held_files_ < kHeldFiles || !region.origin) {
    s.holds_file = true;
    ++held_files_;
    return;
  }
  region.file.reset();
}

void Conn::let_file_go(Stream& s, sendfile::Region& region) noexcept {
  if (s.holds_file) {
    s.holds_file = false;
    --held_files_;
  }
  region.file.reset();
}

int Conn::on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* source, void* user) {
  auto& c = *static_cast<Conn*>(user);
  auto& s = *static_cast<Stream*>(source->ptr);
  if (c.out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  c.out_.append(reinterpret_cast<const char*>(framehd), 9);
  const std::size_t padlen = frame->data.padlen;
  if (padlen > 0) c.out_.push_back(static_cast<char>(padlen - 1));
  switch (s.source) {
    case Stream::Source::Full:
      c.out_.append(s.response->body.full_bytes().substr(s.full_sent, length));
      s.full_sent += length;
      break;
    case Stream::Source::File:
      c.out_.append(s.file_chunk, s.file_sent, length);
      s.file_sent += length;
      c.release_ahead(length);
      break;
    case Stream::Source::Streaming: {
      std::size_t left = length;
      while (left != 0 && !s.out.empty()) {
        const Body::Frame& f = s.out.front();
        const std::size_t avail = f.data.size() - s.out_front_sent;
        const std::size_t take = std::min(avail, left);
        c.out_.append(static_cast<const char*>(f.data.data()) + s.out_front_sent, take);
        left -= take;
        s.out_front_sent += take;
        if (s.out_front_sent == f.data.size()) {
          s.out.pop();
          s.out_front_sent = 0;
        }
      }
      s.out_bytes -= length - left;
      if (s.wake && s.out_bytes < http2::kSendBufferBytes) s.wake->notify();
      c.release_ahead(length - left);
      break;
    }
    case Stream::Source::None:
      break;
  }
  if (padlen > 1) c.out_.append(padlen - 1, '\0');
  if (c.watches_stalls()) {
    s.since = std::chrono::steady_clock::now();
    c.last_sent_ = s.since;
  }
  return 0;
}

int Conn::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const std::int32_t id = frame->hd.stream_id;
  if (c.live_handlers_ >= kMaxLiveHandlers || c.finished_) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::allocate_shared<Stream>(StoreAllocator<Stream>(c.stream_store_), c, id);
  if (!c.spare_headers_.empty()) {
    s->headers = std::move(c.spare_headers_.back());
    c.spare_headers_.pop_back();
  }
  s->slot = c.open_.size();
  nghttp2_session_set_stream_user_data(session, id, s.get());
  c.receiving_ = s.get();
  c.open_.push_back(std::move(s));
  return 0;
}

int Conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = c.receiving_ != nullptr && c.receiving_->id == frame->hd.stream_id
                  ? c.receiving_
                  : c.stream_of(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Counted as the announced limit counts them; fields beyond it are not kept.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > http2::kMaxHeaderListBytes) {
    s->too_large = true;
    return 0;
  }
  const std::string_view n = view_of(name, namelen);
  const std::string_view v = view_of(value, valuelen);
  // Names are told apart by their length first: most fields are none of those looked for.
  const auto is = [n](std::string_view wanted) {
    return n.size() == wanted.size() && std::memcmp(n.data(), wanted.data(), n.size()) == 0;
  };
  if (!n.empty() && n.front() == ':') {
    if (is(":method")) {
      s->method.assign(v);
    } else if (is(":path")) {
      s->path.assign(v);
    } else if (is(":authority")) {
      s->authority.assign(v);
    }
    return 0;
  }
  // The session has checked the field (lower-case name, no connection-specific field, a valid
  // content-length); HTTP/2 may split cookies into several fields, HTTP/1 readers expect one.
  if (is("cookie")) {
    if (const auto existing = s->headers.get("cookie")) {
      std::string joined(*existing);
      joined.append("; ");
      joined.append(v);
      s->headers.set("cookie", std::move(joined));
      return 0;
    }
  } else if (is("expect")) {
    if (iequals(v, "100-continue")) s->expect_continue = true;
  } else if (is("content-length")) {
    // The same reading as on HTTP/1: a length that cannot be read is refused, not ignored.
    if (!s->lengths.add(v)) s->bad_length = true;
    s->content_length = s->lengths.value();
  }
  s->headers.append(std::string(n), std::string(v));
  return 0;
}

int Conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    c.window_opened(frame->hd.stream_id);
    return 0;
  }
  // A new initial window moves every stream's.
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    c.window_opened(0);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c.stream_of(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s->in_ended = true;
    if (s->wake) s->wake->notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c.prepare(*s);
  }
  return 0;
}

void Conn::window_opened(std::int32_t stream_id) {
  if (window_waiters_ == 0) return;
  const auto wake = [](Stream& s) {
    if (s.wants_window && s.wake) s.wake->notify();
  };
  if (stream_id != 0) {
    if (Stream* s = stream_of(stream_id)) wake(*s);
    return;
  }
  for (const auto& s : open_) wake(*s);
}

void Conn::prepare(Stream& s) {
  s.active = true;
  if (active_++ == 0) timer_.disarm(ConnTimer::Read);
  std::shared_ptr<Stream> shared = open_[s.slot];
  ready_.push_back(std::move(shared));
  if (s.too_large) {
    s.refused_status = 431;
    return;
  }
  const bool connect = s.method == "CONNECT";
  const auto target = http1::parse_target(s.method, connect ? s.authority : s.path);
  if (!target || s.bad_length) {
    s.refused_status = 400;
    return;
  }
  Request& r = s.request;
  r.method = s.method;
  r.target_text = connect ? std::string_view(s.authority) : std::string_view(s.path);
  r.target = *target;
  // The request's authority takes the place of an HTTP/1 target's in the Host checks.
  r.target.authority = s.authority;
  // Route guards and the Host sent upstream read the Host field, which an HTTP/2 client leaves
  // out for :authority; a request that goes on as HTTP/1.1 gets it from there.
  if (!s.authority.empty() && !s.headers.get("host")) {
    s.headers.append(std::string("host"), std::string(s.authority));
  }
  r.version = HttpVersion::Http2;
  r.headers = &s.headers;
  r.body = &s;
  r.upgrade = nullptr;
}

int Conn::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t len, void* user) {
  auto& c = *static_cast<Conn*>(user);
  Stream* s = c.stream_of(stream_id);
  if (s == nullptr || s->abandoned || s->closed) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  const std::string_view bytes = view_of(data, len);
  if (!s->in.empty() && s->in.back().size() + len <= kPieceBytes) {
    s->in.back().append(bytes);
  } else {
    s->in.push(std::string(bytes));
  }
  s->in_bytes += len;
  s->unconsumed += len;
  c.unread_ += len;
  if (c.settings_.stats != nullptr && c.unread_ > c.settings_.stats->peak_unread) {
    c.settings_.stats->peak_unread = c.unread_;
  }
  if (s->wake) s->wake->notify();
  return 0;
}

int Conn::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c.stream_of(frame->hd.stream_id);
  // The response is complete while the client is still sending its body: it can stop.
  if (s != nullptr && !s->in_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Conn::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int, void*) {
  // A response head the session could not send (too large for it): the stream cannot go on.
  if (frame->hd.type == NGHTTP2_HEADERS) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_INTERNAL_ERROR);
  }
  return 0;
}

int Conn::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto& c = *static_cast<Conn*>(user);
  if (Stream* s = c.stream_of(stream_id)) c.close_stream(*s);
  return 0;
}

void Conn::close_stream(Stream& s) {
  if (s.closed) return;
  s.closed = true;
  if (receiving_ == &s) receiving_ = nullptr;
  if (s.unconsumed != 0) {
    // The stream's own window no longer matters; the connection's is given back.
    if (!finished_) nghttp2_session_consume_connection(session_, s.unconsumed);
    unread_ -= s.unconsumed;
    s.unconsumed = 0;
  }
  s.in.clear();
  s.in_bytes = 0;
  // What was taken from the body for the client goes, and with it its share of the budget.
  const std::size_t ahead = s.out_bytes + (s.file_chunk.size() - s.file_sent);
  s.out.clear();
  s.out_bytes = 0;
  s.out_front_sent = 0;
  s.file_chunk = std::string();
  s.file_sent = 0;
  if (ahead != 0) release_ahead(ahead);
  if (s.response) {
    if (sendfile::Region* region = s.response->body.file_region()) let_file_go(s, *region);
  }
  if (!finished_) nghttp2_session_set_stream_user_data(session_, s.id, nullptr);
  if (s.task_running) {
    if (!s.responded || !s.body_done) {
      if (settings_.stats != nullptr) ++settings_.stats->cancelled;
    }
    s.worker->cancel.emit(boost::asio::cancellation_type::terminal);
  }
  if (s.wake) s.wake->notify();
  if (s.active) {
    s.active = false;
    --active_;
  }
  // Drops the connection's hold; the stream goes now, or when its handler ends.
  const std::size_t slot = s.slot;
  std::shared_ptr<Stream> gone = std::move(open_[slot]);
  if (slot + 1 != open_.size()) {
    open_[slot] = std::move(open_.back());
    open_[slot]->slot = slot;
  }
  open_.pop_back();
  arm_idle_if_quiet();
}

void Conn::spawn_ready() {
  for (auto& s : ready_) {
    if (s->closed) continue;
    if (s->refused_status != 0) {
      Response r;
      r.status = s->refused_status;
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
        Response response = co_await conn->service_.respond(s->request);
        if (!s->closed) {
          conn->abandon_body(*s);
          conn->answer(*s, std::move(response));
          if (s->source == Stream::Source::Streaming) co_await conn->pump(*s);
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
      conn->task_ended(*s);
      s->worker = nullptr;
      conn->reuse_after_task(*s);
      if (conn->finished_ || conn->idle_workers_.size() >= kMaxSpares) co_return;
    }
    // The next stream's handler starts with no cancellation of the last one's.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
        boost::asio::cancellation_type::none) {
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [conn, &w](auto&& resume) {
          conn->idle_workers_.push_back(Parked{w.get(), Resume(std::move(resume))});
        },
        boost::asio::use_awaitable);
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

void Conn::answer(Stream& s, Response&& response) {
  s.responded = true;
  if (response.status < 200 || response.status > 999) {
    // No interim status (a 101 above all) can end an HTTP/2 exchange.
    Response bad;
    bad.status = 502;
    bad.headers.emplace_back("server", std::string(signature()));
    response = std::move(bad);
  }
  s.response.emplace(std::move(response));
  Response& r = *s.response;
  const bool no_content = r.status == 204 || r.status == 304;
  const bool head = s.method == "HEAD";
  const std::optional<std::uint64_t> length =
      no_content ? std::nullopt : (head ? head_length(r) : r.body.size_hint());

  nv_.clear();
  const auto bytes = [](std::string_view t) {
    return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(t.data()));
  };
  // The session copies every name and value as the response is submitted.
  const auto add = [this, &bytes](std::string_view name, std::string_view value) {
    nv_.push_back(
        nghttp2_nv{bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  char status[4];
  const auto st = std::to_chars(status, status + sizeof status, r.status);
  add(":status", std::string_view(status, static_cast<std::size_t>(st.ptr - status)));
  bool has_date = false;
  for (auto& [name, value] : r.headers) {
    // One rule for every field this server writes, on either protocol; hop-by-hop fields have no
    // place on HTTP/2 at all. The server's own names come lower case, and are not copied.
    bool token = !name.empty();
    bool upper = false;
    for (const char c : name) {
      token = token && http_syntax::is_token_char(c);
      upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (!token) continue;
    // The response is the stream's own and is not read for its names again.
    if (upper) {
      for (char& c : name) c = morv_engine::headers::ascii_lower(c);
    }
    if (name == "content-length" || http_syntax::is_hop_by_hop(name)) continue;
    const auto v = http_syntax::outgoing_value(value);
    if (!v) continue;
    if (name == "date") has_date = true;
    add(name, *v);
  }
  if (!has_date) add("date", http_date_now());
  char digits[24];
  if (length) {
    const auto d = std::to_chars(digits, digits + sizeof digits, *length);
    add("content-length", std::string_view(digits, static_cast<std::size_t>(d.ptr - digits)));
  }

  s.source = Stream::Source::None;
  if (!no_content && !head) {
    if (r.body.is_full()) {
      if (!r.body.full_bytes().empty()) s.source = Stream::Source::Full;
    } else if (r.body.file_region() != nullptr) {
      if (r.body.file_region()->len != 0) {
        s.source = Stream::Source::File;
        hold_or_close(s, *r.body.file_region());
      }
    } else if (!r.body.is_file()) {
      s.source = Stream::Source::Streaming;
      s.declared = length;
    }
  }
  // A body that will not be sent is dropped now, so that whoever produces it stops.
  if (s.source == Stream::Source::None) r.body = Body::empty();
  if (watches_stalls()) s.since = std::chrono::steady_clock::now();

  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = on_read_data;
  const int rv = nghttp2_submit_response(session_, s.id, nv_.data(), nv_.size(),
                                         s.source == Stream::Source::None ? nullptr : &provider);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
  if (s.source != Stream::Source::Streaming) s.body_done = true;
  kick();
}

boost::asio::awaitable<void> Conn::pump(Stream& s) {
  Body& body = s.response->body;
  if (!s.wake) s.wake.emplace(ex_);
  bool held_by_window = false;
  while (!s.closed && !s.body_done) {
    if (s.out_bytes >= http2::kSendBufferBytes) {
      co_await s.wake->wait();
      continue;
    }
    if (static_cast<std::int64_t>(s.out_bytes) >= window_of(s)) {
      // A response held back by closed windows from now: the client has the send timeout to open
      // them. Updates that open no window of this stream's do not restart it.
      if (!held_by_window && s.out_bytes == 0 && watches_stalls()) {
        s.since = std::chrono::steady_clock::now();
      }
      held_by_window = true;
      s.wants_window = true;
      ++window_waiters_;
      co_await s.wake->wait();
      --window_waiters_;
      s.wants_window = false;
      continue;
    }
    held_by_window = false;
    if (!under_budget()) {
      if (!s.wants_budget) {
        s.wants_budget = true;
        // Entries of streams that have gone are dropped before they could pile up.
        if (budget_waiters_.size() >= 2 * kMaxLiveHandlers) {
          budget_waiters_.retain([](const std::weak_ptr<Stream>& w) {
            const auto waiter = w.lock();
            return waiter && !waiter->closed && waiter->wants_budget;
          });
        }
        budget_waiters_.push(open_[s.slot]);
      }
      co_await s.wake->wait();
      continue;
    }
    s.wants_budget = false;
    Body::Frame f = co_await body.next_frame();
    if (s.closed) break;
    switch (f.kind) {
      case Body::Frame::Kind::Data: {
        const std::size_t size = f.data.size();
        if (size == 0) break;
        s.produced += size;
        if (s.declared && s.produced > *s.declared) {
          s.body_failed = true;
          s.body_done = true;
          break;
        }
        // Bytes waiting where none did: the client has the send timeout from now to take them.
        if (s.out_bytes == 0 && watches_stalls()) s.since = std::chrono::steady_clock::now();
        s.out.push(std::move(f));
        s.out_bytes += size;
        hold_ahead(size);
        note_send_buffered(s.out_bytes);
        break;
      }
      case Body::Frame::Kind::End:
      case Body::Frame::Kind::Pending:
        s.body_done = true;
        // A body shorter than its announced length must not look complete.
        if (s.declared && s.produced != *s.declared) s.body_failed = true;
        break;
      case Body::Frame::Kind::Error:
        s.body_done = true;
        s.body_failed = true;
        break;
    }
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
      kick();
    }
    pass_budget_on();
  }
}

void Conn::pass_budget_on() {
  while (under_budget() && !budget_waiters_.empty()) {
    const std::shared_ptr<Stream> next = budget_waiters_.pop().lock();
    if (!next || next->closed || !next->wants_budget) continue;
    next->wants_budget = false;
    if (next->wake) next->wake->notify();
    // The one woken passes it on once it has taken its piece.
    return;
  }
}

bool Conn::waits_on_window(Stream& s) noexcept {
  if (s.closed || s.stall_reset || !s.response) return false;
  bool waiting = false;
  switch (s.source) {
    case Stream::Source::Full:
      waiting = s.full_sent < s.response->body.full_bytes().size();
      break;
    case Stream::Source::File: {
      const sendfile::Region* region = s.response->body.file_region();
      waiting = s.file_sent < s.file_chunk.size() || (region != nullptr && region->len != 0);
      break;
    }
    case Stream::Source::Streaming:
      waiting = s.out_bytes != 0 || s.wants_window;
      break;
    case Stream::Source::None:
      break;
  }
  if (!waiting) return false;
  return nghttp2_session_get_stream_remote_window_size(session_, s.id) <= 0 ||
         nghttp2_session_get_remote_window_size(session_) <= 0;
}

bool Conn::check_stalls(std::optional<std::chrono::steady_clock::time_point>& next) {
  const auto now = std::chrono::steady_clock::now();
  const auto due = [&](Stream& s) {
    return s.active && waits_on_window(s) && s.since + settings_.send_timeout <= now;
  };
  std::size_t waiting = 0;
  std::size_t stalled = 0;
  for (const auto& s : open_) {
    if (!s->active) continue;
    if (!waits_on_window(*s)) {
      // A stream held back by the budget with nothing of its own waits on the client as much.
      if (s->wants_budget && !s->closed) ++waiting;
      continue;
    }
    ++waiting;
    const auto deadline = s->since + settings_.send_timeout;
    if (deadline <= now) {
      ++stalled;
    } else if (!next || deadline < *next) {
      next = deadline;
    }
  }
  if (stalled == 0) return false;
  // A client that has taken nothing for the send timeout and keeps every window closed has
  // stopped reading, as an HTTP/1 client whose socket stays full: the connection ends.
  if (waiting == active_ && last_sent_ + settings_.send_timeout <= now) return true;
  for (const auto& s : open_) {
    if (!due(*s)) continue;
    s->stall_reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  }
  kick();
  return false;
}

boost::asio::awaitable<void> Conn::stall_watch() {
  while (true) {
    std::optional<std::chrono::steady_clock::time_point> next;
    if (check_stalls(next)) co_await go_away(NGHTTP2_NO_ERROR);
    if (next) {
      stall_timer_.expires_at(*next);
      co_await stall_timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      stall_idle_ = true;
      co_await stall_wake_.wait();
      stall_idle_ = false;
    }
  }
}

boost::asio::awaitable<IoResult<std::string_view>> Stream::read() {
  conn->consume(*this, held.size());
  held.clear();
  while (true) {
    if (!in.empty()) {
      held = in.pop();
      in_bytes -= held.size();
      co_return std::string_view(held);
    }
    if (in_ended) co_return std::string_view{};
    if (closed || abandoned) {
      co_return std::unexpected(IoError(ErrorKind::ConnectionReset, "client reset the stream"));
    }
    if (expect_continue && !sent_continue) conn->send_continue(*this);
    if (!wake) wake.emplace(conn->executor());
    co_await wake->wait();
  }
}

}  // namespace

boost::asio::awaitable<void> serve_http2(Http2Io& io, ConnTimer& timer,
                                         const Http2Settings& settings, RequestService& service) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(io, timer, settings, service, ex);
  if (!conn->start()) co_return;
  co_await conn->run();
}

}  // namespace morv_proxy::server

namespace morv_proxy::server {

namespace {

// The TLS stream with its orderly end.
class TlsHttp2Io final : public Http2Io {
 public:
  TlsHttp2Io(TlsStream& stream, ConnTimer& timer) : io_(stream), stream_(stream), timer_(timer) {}

  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    return io_.read_some(buffer);
  }
  boost::asio::awaitable<morv_core::IoResult<void>> write_all(
      boost::asio::const_buffer bytes) override {
    return io_.write_all(bytes);
  }
  boost::asio::awaitable<void> end_session() override { return close_tls(stream_, timer_); }

 private:
  StreamIo<TlsStream> io_;
  TlsStream& stream_;
  ConnTimer& timer_;
};

}  // namespace

boost::asio::awaitable<void> serve_http2(TlsStream& stream, ConnTimer& timer,
                                         const Http2Settings& settings, RequestService& service) {
  TlsHttp2Io io(stream, timer);
  co_await serve_http2(io, timer, settings, service);
}

}  // namespace morv_proxy::server
