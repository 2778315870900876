#include "morv_proxy/http/stream.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include "morv_proxy/http/conn_timer.hpp"
#include "morv_proxy/http/descriptors.hpp"
#include "morv_proxy/http/locals.hpp"

namespace morv_proxy::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using clock = std::chrono::steady_clock;
using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

IoError upstream_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  if (ec == asio::error::eof) return IoError(ErrorKind::UnexpectedEof, "end of stream");
  if (ec == asio::ssl::error::stream_truncated) {
    return IoError(ErrorKind::UnexpectedEof, "stream truncated");
  }
  return IoError(ErrorKind::Other, ec.message());
}

IoError upstream_timed_out() { return IoError(ErrorKind::TimedOut, "upstream timed out"); }

IoError upstream_closed() {
  return IoError(ErrorKind::UnexpectedEof, "upstream closed mid-response");
}

// Named rather than anonymous: the connection's core holds it.
namespace stream_detail {

class ReadyWatch;

}  // namespace stream_detail

using stream_detail::ReadyWatch;

// The connection and its one timer. The timer watches the lowest socket, so it
// is made anew when the socket moves into a TLS stream.
struct UpStream::Core {
  explicit Core(tcp::socket s) : plain(std::move(s)) { timer.emplace(*plain); }
  Core(tcp::socket s, descriptors::Held held) : Core(std::move(s)) {
    descriptor.emplace(std::move(held));
  }

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

  void close();

  // Given back after the socket closes, the last member to go.
  std::optional<descriptors::Held> descriptor;
  std::optional<tcp::socket> plain;
  std::unique_ptr<UpstreamTlsStream> tls;
  std::optional<ConnTimer> timer;
  ReadBuffer buffer;
  // The generation's watch, from the connection's first stay in the pool on; null when there is
  // none, and then every take asks the kernel.
  std::shared_ptr<ReadyWatch> watch;
  bool watch_tried = false;
  // In the pool, counted by the watch.
  bool idle = false;
  // The watch saw the upstream close or fail the connection.
  bool closed = false;
  // Since the last read, or the last check of the kernel, the watch has not seen the socket
  // readable, and that read left nothing behind.
  bool quiet = false;
  // The TLS upstream ended the stream without close_notify.
  bool truncated = false;
};

namespace stream_detail {

// The plain upstream connections of one generation thread, in an epoll set of their own that the
// event loop waits on as one descriptor. The loop's own waits on a socket are spent by any edge,
// even one whose bytes a read has taken since, and a fresh wait costs a system call; this set is
// read in one call for all its connections, and each socket's readiness is checked again at that
// moment, so only a socket that holds something unread is reported. A connection that the set has
// not reported since its last read has nothing waiting but what came after the last look, and
// taking it from the pool needs no call of its own. Each connection leaves the set before its
// socket closes, so a reported connection is always alive.
class ReadyWatch : public std::enable_shared_from_this<ReadyWatch> {
 public:
  ReadyWatch(const asio::any_io_executor& executor, int set) : set_(executor, set) {}

  // The watch of the calling thread's generation for connections of `executor`'s event loop; null
  // outside a generation, or when the set cannot be made.
  static std::shared_ptr<ReadyWatch> of(const asio::any_io_executor& executor);

  bool add(int fd, UpStream::Core* core) noexcept {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = core;
    return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void remove(int fd) noexcept {
    epoll_event ev{};
    ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, &ev);
  }

  // The set is waited on only while some connection in it is idle: busy ones are read anyway, and
  // every look at the set costs two system calls, a wait that is not queued none. A wait queued
  // anew checks the set at once, so nothing that came meanwhile is missed.
  void idle_began() {
    if (idle_++ == 0 && !waiting_) wait();
  }
  void idle_ended() noexcept {
    if (idle_ > 0 && --idle_ == 0 && waiting_) {
      waiting_ = false;
      boost::system::error_code ignored;
      set_.cancel(ignored);
    }
  }

 private:
  void drain() {
    std::array<epoll_event, 64> events;
    while (true) {
      const int n = ::epoll_wait(set_.native_handle(), events.data(), events.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<std::size_t>(i)];
        auto* core = static_cast<UpStream::Core*>(ev.data.ptr);
        // Bytes seen here may be the answer that a read is about to take, and that read vouches
        // for the socket again; a close stays seen whatever is read before it.
        if ((ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) core->closed = true;
        core->quiet = false;
      }
      if (n < static_cast<int>(events.size())) break;
    }
    if (idle_ > 0) wait();
  }

  void wait() {
    waiting_ = true;
    set_.async_wait(asio::posix::stream_descriptor::wait_read,
                    [weak = weak_from_this()](const boost::system::error_code& ec) {
                      // A cancelled wait leaves the flag to the one that may have replaced it.
                      if (ec) return;
                      const auto self = weak.lock();
                      if (!self) return;
                      self->waiting_ = false;
                      self->drain();
                    });
  }

  asio::posix::stream_descriptor set_;
  std::size_t idle_ = 0;
  bool waiting_ = false;
};

// The slot of the generation's watch; the connections in the set keep it alive.
struct ReadyWatchSlot {
  std::shared_ptr<ReadyWatch> watch;
  const asio::execution_context* context = nullptr;
  bool failed = false;
};

std::shared_ptr<ReadyWatch> ReadyWatch::of(const asio::any_io_executor& executor) {
  GenerationLocals* locals = generation_locals_if_any();
  if (locals == nullptr) return nullptr;
  ReadyWatchSlot& slot = locals->get<ReadyWatchSlot>();
  const asio::execution_context* context = &asio::query(executor, asio::execution::context);
  if (slot.watch) return slot.context == context ? slot.watch : nullptr;
  if (slot.failed) return nullptr;
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    slot.failed = true;
    return nullptr;
  }
  try {
    slot.watch = std::make_shared<ReadyWatch>(executor, set);
  } catch (const boost::system::system_error&) {
    ::close(set);
    slot.failed = true;
    return nullptr;
  }
  slot.context = context;
  return slot.watch;
}

}  // namespace stream_detail

void UpStream::Core::close() {
  timer.reset();
  if (watch) {
    if (idle) watch->idle_ended();
    idle = false;
    watch->remove(lowest().native_handle());
    watch.reset();
  }
  boost::system::error_code ignored;
  lowest().close(ignored);
}

asio::mutable_buffer ReadBuffer::prepare(std::size_t n) {
  if (capacity_ - end_ < n) {
    const std::size_t used = end_ - begin_;
    if (capacity_ - used >= n && begin_ > 0) {
      std::memmove(mem_.get(), mem_.get() + begin_, used);
    } else {
      const std::size_t want = std::max(used + n, capacity_ * 2);
      auto grown = std::make_unique_for_overwrite<char[]>(want);
      if (used > 0) std::memcpy(grown.get(), mem_.get() + begin_, used);
      mem_ = std::move(grown);
      capacity_ = want;
    }
    begin_ = 0;
    end_ = used;
  }
  return {mem_.get() + end_, n};
}

void ReadBuffer::consume(std::size_t n) noexcept {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::reset() noexcept {
  begin_ = end_ = 0;
  // A connection waiting in the pool keeps a small buffer only.
  constexpr std::size_t kKeep = 32 * 1024;
  if (capacity_ > kKeep) {
    mem_.reset();
    capacity_ = 0;
  }
}

namespace {

tcp::endpoint endpoint_of(const morv_ir::SocketAddr& addr) {
  const auto octets = addr.ip().octets();
  if (addr.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::copy(octets.begin(), octets.end(), b.begin());
    return {asio::ip::address_v4(b), addr.port()};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(octets.begin(), octets.end(), b.begin());
  return {asio::ip::address_v6(b, addr.scope_id()), addr.port()};
}

// The result of an operation that ran under the core's timer.
IoError failure(const boost::system::error_code& ec, bool fired) {
  if (fired && ec == asio::error::operation_aborted) return upstream_timed_out();
  return upstream_error(ec);
}

// An idle TLS connection may carry records the upstream sends on its own (session tickets, key
// updates), and raw bytes may already sit undecrypted in the TLS layer. So the layer itself reads
// whatever has arrived, without waiting: the connection is fit only when that gives no
// application data, no close and no error. Bytes of a late or unasked answer would otherwise
// become the response of the next request.
bool tls_idle_clean(UpstreamTlsStream& tls) noexcept {
  if (SSL_pending(tls.native_handle()) > 0) return false;
  tcp::socket& socket = tls.next_layer();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char c;
  tls.read_some(asio::buffer(&c, 1), ec);
  const bool quiet = ec == asio::error::would_block || ec == asio::error::try_again;
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  return quiet;
}

}  // namespace

UpStream::UpStream(std::unique_ptr<Core> core) noexcept : core_(std::move(core)) {}
UpStream::UpStream(UpStream&&) noexcept = default;
UpStream& UpStream::operator=(UpStream&& other) noexcept {
  if (this != &other) {
    if (core_) core_->close();
    core_ = std::move(other.core_);
  }
  return *this;
}
UpStream::~UpStream() {
  if (core_) core_->close();
}

boost::asio::awaitable<IoResult<UpStream>> UpStream::connect(const morv_ir::SocketAddr& addr,
                                                             Duration period) {
  const tcp::endpoint ep = endpoint_of(addr);
  const auto executor = co_await asio::this_coro::executor;
  std::optional<descriptors::Held> held = descriptors::Held::within_share();
  if (!held)
    co_return std::unexpected(IoError(ErrorKind::Other, std::string(descriptors::kShareSpent)));
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  if (ec) co_return std::unexpected(upstream_error(ec));
  UpStream up(std::make_unique<Core>(std::move(socket), std::move(*held)));
  Core& core = *up.core_;
  core.timer->arm(ConnTimer::Write, period);
  auto [connect_ec] = co_await core.plain->async_connect(ep, kAwait);
  core.timer->disarm(ConnTimer::Write);
  const bool fired = core.timer->fired(ConnTimer::Write);
  if (connect_ec) co_return std::unexpected(failure(connect_ec, fired));
  core.plain->set_option(tcp::no_delay(true), ec);
  co_return up;
}

bool UpStream::is_tls() const noexcept { return core_->tls != nullptr; }

bool UpStream::idle_clean() noexcept {
  Core& core = *core_;
  if (!core.buffer.empty()) return false;
  if (core.tls) return tls_idle_clean(*core.tls);
  if (core.idle) {
    core.idle = false;
    core.watch->idle_ended();
  }
  if (core.watch && core.quiet) return true;
  // Nothing vouches for the socket: ask the kernel.
  char c;
  const ssize_t n = ::recv(core.plain->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Closed by the upstream, or bytes that no response asked for.
  if (n >= 0) return false;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  // Empty now: from here on the watch reports whatever comes.
  core.quiet = core.watch != nullptr;
  return true;
}

void UpStream::keep_watched() {
  Core& core = *core_;
  if (core.tls) return;
  if (!core.watch_tried) {
    core.watch_tried = true;
    core.watch = ReadyWatch::of(core.plain->get_executor());
    // The set looks at the socket as it joins; until the first take has asked the kernel,
    // nothing is vouched for.
    if (core.watch && !core.watch->add(core.plain->native_handle(), &core)) core.watch.reset();
    core.quiet = false;
  }
  if (core.watch && !core.idle) {
    core.idle = true;
    core.watch->idle_began();
  }
}

bool UpStream::truncated() const noexcept { return core_->truncated; }

tcp::socket& UpStream::socket() noexcept { return core_->lowest(); }

UpstreamTlsStream& UpStream::tls() noexcept { return *core_->tls; }

UpstreamTlsStream& UpStream::start_tls(asio::ssl::context& context) {
  Core& core = *core_;
  core.timer.reset();
  // TLS connections are checked through their TLS layer.
  if (core.watch) {
    if (core.idle) core.watch->idle_ended();
    core.idle = false;
    core.watch->remove(core.plain->native_handle());
    core.watch.reset();
  }
  core.quiet = false;
  core.tls = std::make_unique<UpstreamTlsStream>(std::move(*core.plain), context);
  core.plain.reset();
  core.timer.emplace(core.tls->next_layer());
  return *core.tls;
}

boost::asio::awaitable<IoResult<void>> UpStream::handshake(Duration period) {
  Core& core = *core_;
  core.timer->arm(ConnTimer::Read, period);
  auto [ec] = co_await core.tls->async_handshake(asio::ssl::stream_base::client, kAwait);
  core.timer->disarm(ConnTimer::Read);
  const bool fired = core.timer->fired(ConnTimer::Read);
  if (ec) co_return std::unexpected(failure(ec, fired));
  co_return IoResult<void>{};
}

ReadBuffer& UpStream::buffer() noexcept { return core_->buffer; }

boost::asio::awaitable<IoResult<std::size_t>> UpStream::read_more(std::size_t max,
                                                                  Duration period) {
  // Not a coroutine itself: one frame per read instead of two.
  return read_into(core_->buffer.prepare(max), period, true);
}

std::optional<std::size_t> UpStream::try_read_more(std::size_t max) noexcept {
  Core& core = *core_;
  if (core.tls) return std::nullopt;
  const asio::mutable_buffer buffer = core.buffer.prepare(max);
  if (buffer.size() == 0) return std::nullopt;
  const ssize_t n = ::recv(core.plain->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  const auto got = static_cast<std::size_t>(n);
  // As read_plain: the end of the stream keeps no connection, and a read that did not fill its
  // buffer took every byte there was.
  core.quiet = got != 0 && core.watch && !core.closed && got < buffer.size();
  core.buffer.commit(got);
  return got;
}

boost::asio::awaitable<IoResult<std::size_t>> UpStream::read_some(asio::mutable_buffer buffer,
                                                                  Duration period) {
  return read_into(buffer, period, false);
}

namespace {

asio::awaitable<IoResult<std::size_t>> read_tls(UpStream::Core& core, asio::mutable_buffer buffer,
                                                Duration period, bool commit) {
  core.timer->arm(ConnTimer::Read, period);
  auto [ec, n] = co_await core.tls->async_read_some(buffer, kAwait);
  core.timer->disarm(ConnTimer::Read);
  const bool fired = core.timer->fired(ConnTimer::Read);
  if (!ec) {
    if (commit) core.buffer.commit(n);
    co_return n;
  }
  if (ec == asio::ssl::error::stream_truncated) core.truncated = true;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
  co_return std::unexpected(failure(ec, fired));
}

// One read through the event loop's own read operation. It tries the socket at once, and when
// nothing is there it waits on the loop's standing registration of the socket for the next edge.
// A wait of ours after a read of ours (`async_wait`) re-arms that registration with an epoll_ctl
// call each time, which most responses paid: they are seldom there the moment the request left.
asio::awaitable<IoResult<std::size_t>> read_plain(UpStream::Core& core, asio::mutable_buffer buffer,
                                                  Duration period, bool commit) {
  if (buffer.size() == 0) co_return 0;
  core.timer->arm(ConnTimer::Read, period);
  auto [ec, n] = co_await core.plain->async_read_some(buffer, kAwait);
  core.timer->disarm(ConnTimer::Read);
  if (ec) {
    // The end of the stream or a failure: the connection is not kept.
    core.quiet = false;
    if (ec == asio::error::eof) co_return 0;
    co_return std::unexpected(failure(ec, core.timer->fired(ConnTimer::Read)));
  }
  // A read that did not fill its buffer took every byte there was; a full one may have left
  // bytes behind that the set reports only at its next look.
  core.quiet = core.watch && !core.closed && n < buffer.size();
  if (commit) core.buffer.commit(n);
  co_return n;
}

}  // namespace

boost::asio::awaitable<IoResult<std::size_t>> UpStream::read_into(asio::mutable_buffer buffer,
                                                                  Duration period, bool commit) {
  // Not a coroutine itself: one frame per read.
  if (core_->tls) return read_tls(*core_, buffer, period, commit);
  return read_plain(*core_, buffer, period, commit);
}

boost::asio::awaitable<IoResult<void>> UpStream::write(std::span<const asio::const_buffer> buffers,
                                                       Duration period) {
  Core& core = *core_;
  core.timer->arm(ConnTimer::Write, period);
  std::tuple<boost::system::error_code, std::size_t> result;
  if (core.tls) {
    result = co_await asio::async_write(*core.tls, buffers, kAwait);
  } else {
    result = co_await asio::async_write(*core.plain, buffers, kAwait);
  }
  const auto [ec, n] = result;
  core.timer->disarm(ConnTimer::Write);
  const bool fired = core.timer->fired(ConnTimer::Write);
  if (ec) co_return std::unexpected(failure(ec, fired));
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<void>> UpStream::write(asio::const_buffer buffer, Duration period) {
  // A coroutine of its own, so that the buffer outlives the write.
  co_return co_await write(std::span<const asio::const_buffer>(&buffer, 1), period);
}

boost::asio::awaitable<void> UpStream::shutdown(Duration period) {
  Core& core = *core_;
  if (core.tls) {
    core.timer->arm(ConnTimer::Write, period);
    co_await core.tls->async_shutdown(kAwait);
    core.timer->disarm(ConnTimer::Write);
  }
  boost::system::error_code ignored;
  core.lowest().shutdown(tcp::socket::shutdown_send, ignored);
}

void UpStream::shutdown_send() noexcept {
  boost::system::error_code ignored;
  core_->lowest().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace morv_proxy::http
