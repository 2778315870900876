/*
 * Writes response slices to a client's socket, mixing memory with bytes taken from files. A slice
 * that points into one static array is a placeholder: its length counts, its content does not, and
 * the bytes come from the first region in the queue. Regions therefore have to be queued in the
 * order in which their placeholders are written. write_all drives the path: try_write makes one
 * non-blocking attempt on memory or, through try_transfer, on the queue, and a WouldBlock error
 * leads to writable and another attempt.
 */
#include "morv_proxy/http/send.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>

#include "morv_proxy/http/joined_write.hpp"

namespace morv_proxy::http {

using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;

namespace {

IoError would_block() { return IoError(ErrorKind::WouldBlock, "operation would block"); }

}  // namespace

namespace sendfile {

alignas(64) const char PLACEHOLDER[kPlaceholderSize] = {};

boost::asio::const_buffer placeholder(std::size_t n) noexcept {
  return boost::asio::const_buffer(PLACEHOLDER, n < kPlaceholderSize ? n : kPlaceholderSize);
}

// Slices are told apart by address, so one that has been advanced part of the way is still
// recognised. std::less orders pointers into unrelated arrays, for which a plain < has no
// specified result.
bool is_placeholder(boost::asio::const_buffer slice) noexcept {
  const auto* p = static_cast<const char*>(slice.data());
  return std::less_equal<const char*>()(PLACEHOLDER, p) &&
         std::less<const char*>()(p, PLACEHOLDER + kPlaceholderSize);
}

// Adds up the placeholders at the front: sizes 10 and 5 followed by text give 15. No value, as
// opposed to 0, means that the first slice is memory.
std::optional<std::size_t> leading_run(std::span<const boost::asio::const_buffer> slices) noexcept {
  if (slices.empty() || !is_placeholder(slices.front())) return std::nullopt;
  std::size_t run = 0;
  for (const auto& s : slices) {
    if (!is_placeholder(s)) break;
    run += s.size();
  }
  return run;
}

std::size_t split_at(std::span<const boost::asio::const_buffer> slices) noexcept {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (is_placeholder(slices[i])) return i;
  }
  return slices.size();
}

// Swaps in a new descriptor only if the path still leads to the same file with the same size and
// modification time, since offset and len refer to that content. On failure the region keeps the
// descriptor it had.
bool Region::reopen() {
  if (!origin) return false;
  int fd = -1;
  do {
    fd = ::open(origin->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  morv_core::OwnedFd opened(fd);
  struct stat st {};
  if (!opened || ::fstat(opened.get(), &st) != 0) return false;
  if (st.st_dev != origin->dev || st.st_ino != origin->ino || st.st_size != origin->size ||
      st.st_mtim.tv_sec != origin->mtime.tv_sec || st.st_mtim.tv_nsec != origin->mtime.tv_nsec) {
    return false;
  }
  file = std::move(opened);
  return true;
}

IoResult<std::size_t> Region::moved(int socket, std::size_t want, std::string& copy) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "file offset out of range"));
  }
  if (!fallback) {
    // sendfile advances this local copy and leaves the descriptor's own position alone;
    // Queue::transfer moves the region's offset by the count returned.
    auto from = static_cast<off_t>(offset);
    const std::size_t count = want < kMaxSendfileChunk ? want : kMaxSendfileChunk;
    while (true) {
      const ssize_t n = ::sendfile(socket, file.get(), &from, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) return std::unexpected(would_block());
      // sendfile cannot serve this pair of descriptors, so the region remembers it and later calls
      // go straight to pread and send.
      if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      return std::unexpected(IoError::from_errno(err));
    }
  }
  const std::size_t chunk = want < kPlaceholderSize ? want : kPlaceholderSize;
  copy.resize(chunk);
  ssize_t got = 0;
  do {
    got = ::pread(file.get(), copy.data(), chunk, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(IoError::from_errno(errno));
  if (got == 0) {
    return std::unexpected(
        IoError(ErrorKind::UnexpectedEof, "file shrank while it was being sent"));
  }
  // The socket may take fewer bytes than were read; only those sent are counted, so the rest is
  // read again on the next call. MSG_NOSIGNAL turns a closed connection into an EPIPE error
  // instead of a SIGPIPE.
  ssize_t sent = 0;
  do {
    sent = ::send(socket, copy.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN) return std::unexpected(would_block());
    return std::unexpected(IoError::from_errno(errno));
  }
  return static_cast<std::size_t>(sent);
}

void Queue::push(Region region) {
  std::lock_guard lock(mutex_);
  regions_.push_back(std::move(region));
}

// Serves the front region only, so a call can move less than asked: with 10 bytes left and a max
// of 15 it moves at most 10, then drops the region, and the caller comes back for the other 5. The
// lock spans the system calls because the front region and copy_ are in use throughout.
IoResult<std::size_t> Queue::transfer(int socket, std::size_t max) {
  std::lock_guard lock(mutex_);
  if (regions_.empty()) {
    return std::unexpected(
        IoError(ErrorKind::Other, "sendfile placeholder with no pending file region"));
  }
  Region& front = regions_.front();
  const std::size_t want = front.len < max ? static_cast<std::size_t>(front.len) : max;
  const auto moved = front.moved(socket, want, copy_);
  if (!moved) return moved;
  // sendfile reports the end of the file as 0, which must not pass for progress, or write_all
  // would retry without end.
  if (*moved == 0) {
    return std::unexpected(
        IoError(ErrorKind::UnexpectedEof, "file shrank while it was being sent"));
  }
  front.offset += *moved;
  front.len -= *moved;
  if (front.len == 0) regions_.pop_front();
  return moved;
}

void Queue::clear() {
  std::lock_guard lock(mutex_);
  regions_.clear();
}

bool Queue::empty() const {
  std::lock_guard lock(mutex_);
  return regions_.empty();
}

std::size_t Queue::size() const {
  std::lock_guard lock(mutex_);
  return regions_.size();
}

}  // namespace sendfile

SendTimeout::SendTimeout(socket_type& socket, ConnTimer& timer, std::chrono::seconds timeout,
                         std::shared_ptr<sendfile::Queue> queue)
    : socket_(socket), timer_(timer), timeout_(timeout), queue_(std::move(queue)) {
  // Non-blocking mode lets a full send buffer come back as would_block instead of holding the
  // thread.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

IoError SendTimeout::send_timed_out() {
  return IoError(ErrorKind::TimedOut, "send_timeout: client stopped reading the response");
}

boost::system::error_code SendTimeout::to_code(const IoError& e) {
  if (e.os_error() != 0) return {e.os_error(), boost::system::system_category()};
  switch (e.kind()) {
    case ErrorKind::TimedOut:
      return boost::asio::error::timed_out;
    case ErrorKind::UnexpectedEof:
      return boost::asio::error::eof;
    default:
      return make_error_code(boost::system::errc::io_error);
  }
}

// Only system codes are errno values; others, such as asio's eof, keep just their message.
IoError SendTimeout::from_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError(ErrorKind::Other, ec.message());
}

boost::asio::awaitable<IoResult<std::size_t>> SendTimeout::read_some(
    boost::asio::mutable_buffer buffer) {
  // The socket's own read tries at once and, after a short read, waits for the next readiness
  // edge without a wasted read call.
  auto [ec, n] = co_await read_op(buffer);
  co_return read_result(ec, n);
}

// End of stream is a successful read of 0 bytes. A cancelled read counts as a timeout only when
// the read timer has fired; otherwise it passes through as an ordinary error.
IoResult<std::size_t> SendTimeout::read_result(const boost::system::error_code& ec, std::size_t n) {
  if (!ec) return n;
  if (ec == boost::asio::error::eof) return 0;
  if (ec == boost::asio::error::operation_aborted && timer_.fired(ConnTimer::Read)) {
    return std::unexpected(IoError(ErrorKind::TimedOut, "client timed out"));
  }
  return std::unexpected(from_code(ec));
}

namespace {

std::size_t write_joined(SendTimeout::socket_type& socket,
                         std::span<const boost::asio::const_buffer> slices,
                         boost::system::error_code& ec) {
  JoinRoom room;
  if (const auto one = joined_write(slices, room)) return socket.write_some(*one, ec);
  return socket.write_some(slices, ec);
}

}  // namespace

// Takes either the memory before the first placeholder or the placeholder run at the front, never
// both, so file bytes stay in sequence with the text around them: text, placeholder, text needs at
// least three calls.
IoResult<std::size_t> SendTimeout::try_write(std::span<const boost::asio::const_buffer> slices) {
  if (slices.empty()) return 0;
  if (queue_) {
    if (const auto run = sendfile::leading_run(slices)) return try_transfer(*run);
    slices = slices.first(sendfile::split_at(slices));
  }
  boost::system::error_code ec;
  const std::size_t n = write_joined(socket_, slices, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    if (timeout_.count() != 0) timer_.arm_once(ConnTimer::Write, timeout_);
    return std::unexpected(would_block());
  }
  // Any result but would-block stops the timer, so the limit is on a stall and not on the whole
  // response. A timeout of zero sets no limit.
  timer_.disarm(ConnTimer::Write);
  if (ec) return std::unexpected(from_code(ec));
  return n;
}

IoResult<std::size_t> SendTimeout::try_transfer(std::size_t n) {
  if (!queue_) {
    return std::unexpected(
        IoError(ErrorKind::Other, "sendfile placeholder on a connection with no queue"));
  }
  auto moved = queue_->transfer(socket_.native_handle(), n);
  if (!moved && moved.error().kind() == ErrorKind::WouldBlock) {
    if (timeout_.count() != 0) timer_.arm_once(ConnTimer::Write, timeout_);
    return moved;
  }
  timer_.disarm(ConnTimer::Write);
  return moved;
}

// Arms no timer itself: it relies on the blocked write before it having done so.
boost::asio::awaitable<IoResult<void>> SendTimeout::writable() {
  auto [ec] = co_await socket_.async_wait(socket_type::wait_write,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_return IoResult<void>{};
  if (ec == boost::asio::error::operation_aborted && timer_.fired(ConnTimer::Write)) {
    co_return std::unexpected(send_timed_out());
  }
  co_return std::unexpected(from_code(ec));
}

boost::asio::awaitable<IoResult<void>> SendTimeout::write_all(
    std::span<const boost::asio::const_buffer> slices) {
  // The slice descriptors are copied, up to 16 at a time, so that they can be advanced without
  // changing the caller's; 40 slices go as 16, 16 and 8. The span and the memory behind it must
  // stay valid until the coroutine ends.
  std::array<boost::asio::const_buffer, 16> batch;
  while (!slices.empty()) {
    const std::size_t count = slices.size() < batch.size() ? slices.size() : batch.size();
    std::copy_n(slices.begin(), count, batch.begin());
    std::span<boost::asio::const_buffer> cur(batch.data(), count);
    slices = slices.subspan(count);
    while (!cur.empty()) {
      auto r = try_write(cur);
      if (!r) {
        if (r.error().kind() != ErrorKind::WouldBlock) co_return std::unexpected(r.error());
        auto w = co_await writable();
        if (!w) co_return w;
        continue;
      }
      std::size_t n = *r;
      // Takes n bytes off the front: after 15 bytes, slices of 10 and 8 leave one of 3.
      // Placeholders shrink in the same way, in step with the queue.
      while (n != 0 && !cur.empty()) {
        if (n >= cur.front().size()) {
          n -= cur.front().size();
          cur = cur.subspan(1);
        } else {
          cur.front() += n;
          n = 0;
        }
      }
      while (!cur.empty() && cur.front().size() == 0) cur = cur.subspan(1);
    }
  }
  co_return IoResult<void>{};
}

// Ends the sending direction only, so reading stays possible.
void SendTimeout::shutdown_send() noexcept {
  boost::system::error_code ignored;
  socket_.shutdown(socket_type::shutdown_send, ignored);
}

}  // namespace morv_proxy::http
