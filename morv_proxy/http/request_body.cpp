/*
 * Carries a client's request body to an upstream, either whole from memory or frame by frame as it
 * arrives, and gathers bodies into memory under a byte limit. Waits for client frames go through
 * read_within, which races the read against a timer shortened by the request's deadline; an empty
 * frame marks the end. write_to sends buffered bytes in one write and leaves streams to
 * write_stream, while next_piece hands a stream out unframed. Failures on the client's side carry
 * fixed message texts, by which client_fault_status later tells them from the connection's own
 * errors.
 */
#include "morv_proxy/http/request_body.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "morv_engine/http_syntax.hpp"

namespace morv_proxy::http {

namespace asio = boost::asio;
using morv_core::ErrorKind;
using morv_core::IoError;
using morv_core::IoResult;

namespace {

// The next frame of the incoming body, or nothing when `timeout` passed first. A frame already
// received costs no timer: a body in many small chunks pays for one per read that waits.
asio::awaitable<std::optional<IoResult<std::string_view>>> read_within(RequestBody& incoming,
                                                                       Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  // try_read can yield a failed read as well as a frame. Both are passed on here, so an empty
  // outer optional means a timeout and nothing else.
  if (auto ready = incoming.try_read()) co_return std::move(ready);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(timeout);
  // The first to finish cancels the other: index 0 is the read, index 1 the timer. as_tuple makes
  // a cancelled timer report its error as a value instead of throwing.
  auto first = co_await (incoming.read() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// The loop behind collect_limited and collect_up_to. Crossing `limit` is an error and drops what
// was gathered; crossing `bound` is a success that keeps the crossing frame and reports the body
// as incomplete.
asio::awaitable<std::expected<Collected, CollectError>> collect(RequestBody& incoming,
                                                                std::uint64_t limit,
                                                                std::optional<std::uint64_t> bound,
                                                                Duration timeout,
                                                                RequestDeadline deadline) {
  // Most requests carry no body: no read, no timer and no shared buffer for them.
  if (incoming.finished()) co_return Collected{Bytes{}, true};
  std::string bytes;
  while (true) {
    // The wait is worked out again on each turn, so a new frame gets a full `timeout` unless the
    // deadline is nearer.
    auto frame = co_await read_within(incoming, deadline.left(timeout));
    if (!frame) co_return std::unexpected(CollectError::TimedOut);
    if (!*frame) co_return std::unexpected(CollectError::ReadFailed);
    const std::string_view data = **frame;
    // A body of exactly `bound` bytes ends here as complete, because the bound test below is
    // strict and the loop reads on to find the end.
    if (data.empty()) co_return Collected{Bytes::take(std::move(bytes)), true};
    // Tested before the append, so `bytes` never grows past the limit. With a limit of 1000 and
    // 900 bytes held, a frame of 100 passes and one of 101 is refused.
    if (limit != 0 && bytes.size() + data.size() > limit) {
      co_return std::unexpected(CollectError::TooLarge);
    }
    bytes.append(data);
    if (bound && bytes.size() > *bound) co_return Collected{Bytes::take(std::move(bytes)), false};
  }
}

// These texts also serve as identifiers: client_fault_status compares messages with them, so each
// must stay distinct from the messages of connection errors.
constexpr std::string_view kClientTimedOut = "client body timed out";
constexpr std::string_view kClientFailed = "client body failed";
constexpr std::string_view kClientInvalid = "invalid client body";
constexpr std::string_view kClientExceeded = "client body exceeded its declared length";
constexpr std::string_view kClientTooLarge = "client body too large";

// A failed read of the incoming body: bytes that break its framing, or a client that went away.
IoError client_body_failed(const IoError& cause) {
  // The cause's own message is replaced, since only the fixed texts are recognised later. Kinds
  // other than InvalidData, a ConnectionReset for one, become BrokenPipe.
  if (cause.kind() == ErrorKind::InvalidData) {
    return IoError(ErrorKind::InvalidData, std::string(kClientInvalid));
  }
  return IoError(ErrorKind::BrokenPipe, std::string(kClientFailed));
}

IoError exceeded() { return IoError(ErrorKind::InvalidData, std::string(kClientExceeded)); }
IoError too_large() { return IoError(ErrorKind::InvalidData, std::string(kClientTooLarge)); }

// Bytes of the stream gathered into one write when the client's frames are already there: a body
// sent in many small chunks goes upstream in few writes.
constexpr std::size_t kGatherBytes = 64 * 1024;

// `data` (the frame just read), followed by the frames of `incoming` that are there without
// waiting, up to about kGatherBytes, copied into `gathered`; `ended` when the body's end was among
// them. A failed read is returned, the bytes before it dropped. A frame's bytes are the body's
// only until its next read (an HTTP/2 stream reuses the piece's storage), so `data` is copied
// before the body is read again; a frame as large as a gathering is passed on as it is.
IoResult<std::string_view> gather(RequestBody& incoming, std::string_view data,
                                  std::string& gathered, bool& ended) {
  // The view returned by the previous call may point into `gathered`, so that piece must be fully
  // written before the next call clears it.
  gathered.clear();
  if (data.size() >= kGatherBytes) return data;
  gathered.assign(data);
  // The size is tested before each read, so the result can overshoot by part of a frame: with
  // 65535 bytes held, one more frame is still taken whole.
  while (gathered.size() < kGatherBytes) {
    auto more = incoming.try_read();
    if (!more) break;
    if (!*more) return std::unexpected(more->error());
    // The end marker is used up here, so the caller must learn of it through `ended` and not read
    // again.
    if ((*more)->empty()) {
      ended = true;
      break;
    }
    gathered.append(**more);
  }
  return std::string_view(gathered);
}

// Writes `data` as it is, or as one chunk of chunked framing.
asio::awaitable<IoResult<void>> write_piece(UpStream& conn, std::string_view data, bool chunked,
                                            Duration send) {
  if (!chunked) co_return co_await conn.write(asio::buffer(data), send);
  char size[24];
  // A 64-bit size needs at most 16 hex digits and two bytes of line end, which fits in 24. Six
  // bytes give "6\r\n". `data` must not be empty when chunked: a chunk of size 0 would end the
  // body.
  const auto end = fmt::format_to_n(size, sizeof size, "{:x}\r\n", data.size()).out;
  const asio::const_buffer parts[] = {asio::buffer(size, static_cast<std::size_t>(end - size)),
                                      asio::buffer(data), asio::buffer(std::string_view("\r\n"))};
  co_return co_await conn.write(std::span<const asio::const_buffer>(parts), send);
}

}  // namespace

std::optional<std::uint64_t> declared_length(const morv_engine::headers::HeaderMap& headers) {
  morv_engine::http_syntax::ContentLength length;
  for (std::string_view value : headers.get_all("content-length")) {
    // One unreadable field makes the whole answer none, whatever the earlier fields held.
    if (!length.add(value)) return std::nullopt;
  }
  return length.value();
}

std::uint64_t UpstreamBody::len() const noexcept {
  if (const Bytes* b = std::get_if<Bytes>(&form_)) return b->size();
  const Stream& s = std::get<Stream>(form_);
  // Without a declared length this is the prefix size and does not grow as frames are sent;
  // framed_length tells such a stream from one declared at that size.
  return s.length.value_or(s.prefix.size());
}

std::optional<std::uint64_t> UpstreamBody::framed_length() const noexcept {
  if (const Bytes* b = std::get_if<Bytes>(&form_)) return b->size();
  return std::get<Stream>(form_).length;
}

RequestBody* UpstreamBody::source() const noexcept {
  const Stream* s = std::get_if<Stream>(&form_);
  return s != nullptr ? s->incoming : nullptr;
}

const Trailers* UpstreamBody::trailers() const noexcept {
  const Stream* s = std::get_if<Stream>(&form_);
  return s != nullptr && s->incoming->finished() ? s->incoming->trailers() : nullptr;
}

asio::awaitable<void> let_reader_go(RequestBody& body) {
  if (!body.reader) co_return;
  // The local pointer keeps the reader alive across the wait below, and a second call finds
  // body.reader null and returns at once.
  const std::shared_ptr<BodyReader> reader = std::move(body.reader);
  body.reader = nullptr;
  reader->stop();
  co_await reader->finished();
}

std::uint16_t status_of(CollectError error) noexcept {
  switch (error) {
    case CollectError::TooLarge:
      return 413;
    case CollectError::TimedOut:
      return 408;
    case CollectError::ReadFailed:
      break;
  }
  return 400;
}

std::optional<std::uint16_t> client_fault_status(const IoError& error) noexcept {
  const std::string& text = error.message();
  // The kind alone could not decide: InvalidData covers both too large (413) and invalid or
  // exceeded (400).
  if (text == kClientTimedOut) return 408;
  if (text == kClientTooLarge) return 413;
  if (text == kClientFailed || text == kClientInvalid || text == kClientExceeded) return 400;
  return std::nullopt;
}

asio::awaitable<IoResult<void>> UpstreamBody::write_to(UpStream& conn, Duration send,
                                                       Duration client_body) {
  if (const Bytes* b = std::get_if<Bytes>(&form_)) {
    if (b->empty()) co_return IoResult<void>{};
    co_return co_await conn.write(asio::buffer(b->view()), send);
  }
  co_return co_await write_stream(conn, send, client_body);
}

asio::awaitable<IoResult<void>> UpstreamBody::write_stream(UpStream& conn, Duration send,
                                                           Duration client_body) {
  Stream& s = std::get<Stream>(form_);
  const bool chunked = !s.length;
  // Counting starts with the prefix, so the checks cover the whole body: with length 11, a prefix
  // of 6 and a frame of 5 just fit.
  std::uint64_t sent = s.prefix.size();
  if (s.length && sent > *s.length) co_return std::unexpected(exceeded());
  if (!s.prefix.empty()) {
    auto written = co_await write_piece(conn, s.prefix.view(), chunked, send);
    if (!written) co_return written;
  }
  std::string gathered;
  for (bool ended = false; !ended;) {
    auto frame = co_await read_within(*s.incoming, s.deadline.left(client_body));
    if (!frame)
      co_return std::unexpected(IoError(ErrorKind::TimedOut, std::string(kClientTimedOut)));
    if (!*frame) co_return std::unexpected(client_body_failed((*frame).error()));
    if ((*frame)->empty()) break;
    const auto more = gather(*s.incoming, **frame, gathered, ended);
    if (!more) co_return std::unexpected(client_body_failed(more.error()));
    const std::string_view data = *more;
    sent += data.size();
    // Checked before the write, so bytes past the declared length never reach the upstream, which
    // would take them for the start of another request. The whole gathered piece is refused.
    if (s.length && sent > *s.length) co_return std::unexpected(exceeded());
    if (s.limit != 0 && sent > s.limit) co_return std::unexpected(too_large());
    auto written = co_await write_piece(conn, data, chunked, send);
    if (!written) co_return written;
  }
  // The closing chunk goes out only after the client's body ended properly. On the error returns
  // above it is left out, so the upstream cannot take a cut body for a whole one.
  if (chunked) co_return co_await conn.write(asio::buffer(std::string_view("0\r\n\r\n")), send);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::string_view>> UpstreamBody::next_piece(Duration client_body) {
  // Only for a stream: std::get throws on a buffered body.
  Stream& s = std::get<Stream>(form_);
  if (!s.prefix_taken) {
    s.prefix_taken = true;
    s.taken = s.prefix.size();
    if (s.length && s.taken > *s.length) co_return std::unexpected(exceeded());
    // An empty prefix must not be returned, since an empty piece tells the caller that the body
    // has ended; the first frame is read instead.
    if (!s.prefix.empty()) co_return s.prefix.view();
  }
  auto frame = co_await read_within(*s.incoming, s.deadline.left(client_body));
  if (!frame) co_return std::unexpected(IoError(ErrorKind::TimedOut, std::string(kClientTimedOut)));
  if (!*frame) co_return std::unexpected(client_body_failed((*frame).error()));
  const std::string_view data = **frame;
  s.taken += data.size();
  if (s.length && s.taken > *s.length) co_return std::unexpected(exceeded());
  if (s.limit != 0 && s.taken > s.limit) co_return std::unexpected(too_large());
  co_return data;
}

asio::awaitable<std::expected<Bytes, CollectError>> collect_limited(RequestBody& incoming,
                                                                    std::uint64_t limit,
                                                                    Duration timeout,
                                                                    RequestDeadline deadline) {
  auto all = co_await collect(incoming, limit, std::nullopt, timeout, deadline);
  if (!all) co_return std::unexpected(all.error());
  // Without a bound a successful collection is a complete one, so the flag can be dropped.
  co_return std::move(all->bytes);
}

asio::awaitable<std::expected<Collected, CollectError>> collect_up_to(RequestBody& incoming,
                                                                      std::uint64_t bound,
                                                                      Duration timeout,
                                                                      RequestDeadline deadline) {
  // A limit of 0 means TooLarge cannot come out of this call.
  co_return co_await collect(incoming, 0, bound, timeout, deadline);
}

}  // namespace morv_proxy::http
