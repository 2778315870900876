#pragma once
// The client's request body as an upstream receives it: held whole in memory
// (sent again on a retry by sharing the bytes), or streamed from the client
// connection while the upstream request is written (sent once). Also the
// collection of a client body into memory under a size limit and a per-frame
// timeout.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "morv_core/error.hpp"
#include "morv_engine/headers.hpp"
#include "morv_proxy/http/body.hpp"
#include "morv_proxy/http/deadline.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/stream.hpp"

namespace morv_proxy::http {

// Named apart from the connection's incoming `RequestBody`, which it wraps when
// streaming.
class UpstreamBody {
 public:
  // An empty buffered body.
  UpstreamBody() = default;
  static UpstreamBody buffered(Bytes bytes) { return UpstreamBody(std::move(bytes)); }
  // The incoming body must outlive every use of this one. `prefix` holds bytes
  // already read from it; a stream without a declared length goes upstream with
  // chunked framing. No wait for a frame goes beyond `deadline`. A stream that
  // goes past `limit` bytes (0: none) fails as too large.
  static UpstreamBody streaming(RequestBody& incoming, std::optional<std::uint64_t> length,
                                Bytes prefix = {}, RequestDeadline deadline = {},
                                std::uint64_t limit = 0) {
    return UpstreamBody(Stream{&incoming, length, std::move(prefix), deadline, limit});
  }

  // The bytes held, or the declared length of a stream (known before any byte is
  // read); for a stream without one, the bytes read so far.
  std::uint64_t len() const noexcept;
  // What the upstream request head announces: a length, or none for chunked framing.
  std::optional<std::uint64_t> framed_length() const noexcept;
  bool is_streaming() const noexcept { return std::holds_alternative<Stream>(form_); }
  // The bytes of a buffered body; null for a stream.
  const Bytes* bytes() const noexcept { return std::get_if<Bytes>(&form_); }
  // The incoming body a stream reads; null for a buffered body.
  RequestBody* source() const noexcept;
  // The fields that followed a stream read whole; null when there were none.
  const Trailers* trailers() const noexcept;

  // Sends the body: buffered bytes under one `send` period; a stream frame by
  // frame, each frame awaited under a fresh `client_body` period and written
  // under a fresh `send` period. Errors: the client's (see client_fault_status)
  // and the connection's own.
  boost::asio::awaitable<morv_core::IoResult<void>> write_to(UpStream& conn, Duration send,
                                                             Duration client_body);

  // The next piece of a stream, for a sender that frames the body itself (an HTTP/2 upstream):
  // the bytes read ahead first, then each frame awaited under a fresh `client_body` period; empty
  // at the end. Valid until the next call. Errors as for write_to, the client's only.
  boost::asio::awaitable<morv_core::IoResult<std::string_view>> next_piece(Duration client_body);

 private:
  struct Stream {
    RequestBody* incoming;
    std::optional<std::uint64_t> length;
    Bytes prefix;
    RequestDeadline deadline;
    std::uint64_t limit = 0;
    // For next_piece: the bytes taken so far, and whether the prefix is out.
    std::uint64_t taken = 0;
    bool prefix_taken = false;
  };
  explicit UpstreamBody(Bytes bytes) : form_(std::move(bytes)) {}
  explicit UpstreamBody(Stream stream) : form_(std::move(stream)) {}
  boost::asio::awaitable<morv_core::IoResult<void>> write_stream(UpStream& conn, Duration send,
                                                                 Duration client_body);
  std::variant<Bytes, Stream> form_;
};

// A body that must be held whole without a limit of its own (for an HTTP/1.0 upstream, which
// cannot read chunked framing, or for FastCGI) is held up to this size and sent with its
// length; a longer one is refused with 413.
inline constexpr std::uint64_t kHttp10BodyMax = 1048576;

// The length the content-length fields declare, read as the request parsers read it; none when
// absent, or when they cannot be read (the parsers refuse such a request before it gets here).
std::optional<std::uint64_t> declared_length(const morv_engine::headers::HeaderMap& headers);

// The status a failure of the client's side of a streamed body is answered with: 408 for
// "client body timed out"; 413 for "client body too large"; 400 for "invalid client body", "client
// body exceeded its declared length" and "client body failed" (the client went away). Nothing for
// any other error. Such a failure is the client's and never counts against the upstream.
std::optional<std::uint16_t> client_fault_status(const morv_core::IoError& error) noexcept;

enum class CollectError : std::uint8_t {
  TooLarge,    // 413
  TimedOut,    // 408
  ReadFailed,  // 400: a malformed body, or the client went away
};

// The status a collection failure is answered with.
std::uint16_t status_of(CollectError error) noexcept;

// Reads the whole incoming body, of which nothing has been read yet. `limit` 0
// means no limit; each wait for a frame gets its own `timeout`, and none goes
// beyond `deadline`: a body sent slowly but steadily ends there too. Bytes read
// before a failure are dropped.
boost::asio::awaitable<std::expected<Bytes, CollectError>> collect_limited(
    RequestBody& incoming, std::uint64_t limit, Duration timeout, RequestDeadline deadline = {});

// What `collect_up_to` read: the whole body, or its first bytes when the body
// went past the bound (the rest is still to be read from the incoming body).
struct Collected {
  Bytes bytes;
  bool complete = false;
};

// Reads the incoming body until its end or until it holds more than `bound`
// bytes; the frame that crosses the bound is kept. Fails as timed out or read failed;
// waits as for collect_limited.
boost::asio::awaitable<std::expected<Collected, CollectError>> collect_up_to(
    RequestBody& incoming, std::uint64_t bound, Duration timeout, RequestDeadline deadline = {});

}  // namespace morv_proxy::http
