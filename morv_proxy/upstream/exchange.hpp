#pragma once
// One request and response on one upstream connection: the request head and
// body go out, the response head comes back and is parsed, and the result is
// the client response with what remains to be done for its body.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <variant>

#include "morv_core/error.hpp"
#include "morv_proxy/http/body.hpp"
#include "morv_proxy/http/request_body.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/http/stream.hpp"
#include "morv_proxy/upstream/pool.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

// Bodies with a known length up to this size are read within the exchange.
inline constexpr std::uint64_t kMaxFullBody = 65536;

// How a body still to be read ends.
enum class Framing : std::uint8_t { ContentLength, Chunked, UntilClose };

// The state of one exchange once the response head is read. Bytes read past the
// head stay in the connection's read buffer for whoever reads on.
struct BodyOutcome {
  // The whole response is read and the connection ended exactly at its framing.
  struct CompleteReusable {
    Response response;
    UpStream conn;
  };
  // The whole response is read; the connection is closed.
  struct Complete {
    Response response;
  };
  // 101: the connection becomes a tunnel.
  struct Upgrade {
    Response response;
    UpStream conn;
  };
  // The response's body streams from the connection through `sender`.
  struct Stream {
    Response response;
    Framing framing = Framing::UntilClose;
    std::uint64_t length = 0;  // ContentLength only
    UpStream conn;
    BodySender sender;
    // The connection may be pooled once the body has been read to its end.
    bool reusable = false;
  };
  std::variant<CompleteReusable, Complete, Upgrade, Stream> value;

  Response& response() noexcept;
};

// How far an exchange got before it failed: what tells the keep-alive race on a pooled connection
// from a request the upstream took.
struct ExchangeProgress {
  // The whole request was written.
  bool written = false;
  // A byte of the answer arrived: the upstream took the request.
  bool responded = false;
};

// Runs one exchange on `conn`. On error the connection is closed. Errors:
// "upstream timed out", "upstream closed mid-response", "upstream headers too
// large", "malformed upstream response", the body's and the connection's own.
// `progress`, when given, follows the exchange.
boost::asio::awaitable<morv_core::IoResult<BodyOutcome>> exchange(
    UpStream conn, const UpstreamTimeouts& timeouts, UpstreamBody body, std::string_view head,
    bool head_request, ExchangeProgress* progress = nullptr);

// Reads until the connection's buffer holds at least `want` bytes.
boost::asio::awaitable<morv_core::IoResult<void>> fill_to(UpStream& conn, std::size_t want,
                                                          Duration period);

}  // namespace morv_proxy::upstream
