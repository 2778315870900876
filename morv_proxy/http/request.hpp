#pragma once
// One client request as the connection hands it to the request pipeline, whatever the protocol:
// the parsed head, the incoming body and, for a request that asks to switch protocols, the slot
// through which the pipeline takes the connection over after a 101 response.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_engine/headers.hpp"
#include "morv_proxy/http/http1_parse.hpp"

namespace morv_proxy::http {

enum class HttpVersion : std::uint8_t { Http09, Http10, Http11, Http2, Http3 };

// Fields that follow a body: an HTTP/2 peer's trailers, which gRPC's status and a client
// stream's metadata travel in.
using Trailers = std::vector<std::pair<std::string, std::string>>;

// A task that reads a request body on its own while the response goes back (the request half of
// a full-duplex upstream exchange). The connection that owns the body stops it and waits for its
// end before the body goes, however the request ends.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Asks the task to end at once: what it has not read stays unread, and the exchange it feeds
  // is abandoned unless it was complete.
  virtual void stop() noexcept = 0;
  // Waits until the task has ended.
  virtual boost::asio::awaitable<void> finished() = 0;
};

// The incoming request body.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The length the client announced, when it did (Content-Length).
  virtual std::optional<std::uint64_t> length() const noexcept = 0;
  // The next piece of the body; an empty view at its end. The view is valid until the next call.
  virtual boost::asio::awaitable<morv_core::IoResult<std::string_view>> read() = 0;
  // read() when its answer is there without waiting (bytes already received); none when read()
  // would wait. Lets a reader that bounds each wait start its timer only for reads that wait.
  virtual std::optional<morv_core::IoResult<std::string_view>> try_read() { return std::nullopt; }
  // Whether the whole body has been read.
  virtual bool finished() const noexcept = 0;
  // The fields that followed the body, once it has been read whole; null when there were none.
  virtual const Trailers* trailers() const noexcept { return nullptr; }

  // The task that reads the body beside its response, when one does.
  std::shared_ptr<BodyReader> reader;
};

// Stops the body's reader, if it has one, and waits for its end: from then on the connection
// alone reads the body (or drops what is left of it). A caller that may have been cancelled
// resets its cancellation state first: every await of a cancelled task fails at once.
boost::asio::awaitable<void> let_reader_go(RequestBody& body);

// The client connection after a 101 response, with the bytes already read after the request
// head coming first.
class UpgradedIo {
 public:
  virtual ~UpgradedIo() = default;
  // Bytes read (0 at the end of the stream).
  virtual boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<morv_core::IoResult<void>> write_all(
      std::span<const boost::asio::const_buffer> slices) = 0;
  // Ends the sending direction.
  virtual void shutdown_send() noexcept = 0;
};

// Present on requests with an Upgrade header. When the response is 101 and an owner was set,
// the connection awaits the owner with the raw connection and closes when it returns.
struct PendingUpgrade {
  std::function<boost::asio::awaitable<void>(UpgradedIo&)> owner;
};

struct Request {
  std::string_view method{};
  // The request target as received.
  std::string_view target_text{};
  // The target's parts; for HTTP/2 the authority comes from ":authority".
  http::http1::Target target{};
  HttpVersion version = HttpVersion::Http11;
  const morv_engine::headers::HeaderMap* headers = nullptr;
  RequestBody* body = nullptr;
  PendingUpgrade* upgrade = nullptr;
};

}  // namespace morv_proxy::http
