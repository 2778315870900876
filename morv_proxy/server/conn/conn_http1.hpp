#pragma once
// HTTP/1.x on one client connection: reads request heads under the header timer, refuses what
// the parser refuses (400, 414, 431; the HTTP/2 preface without an answer), hands each request to
// the request service, writes its response (head and a small body in one write, file bodies by
// sendfile on plain connections), keeps the connection alive while both sides allow it, drains a
// request body that the handler left unread (or closes), and hands the connection over after a
// 101 response.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv_proxy/http/conn_timer.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/server/drain.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

class TlsWire;

struct Http1Settings {
  // How long the connection waits for each request head, from the moment it starts waiting.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  // Off: the connection closes after its first response.
  bool keep_alive = true;
  // Plain connections: where a connection that starts with the HTTP/2 preface (prior knowledge,
  // as h2c and gRPC clients without TLS send it) leaves every byte read so far, from the preface
  // on; serve_http1 then returns, and the caller serves HTTP/2 from them with none of the HTTP/1
  // connection's memory still held. None: such a connection is closed without an answer.
  std::string* prior_knowledge = nullptr;
};

// Body bytes that the connection reads and drops after a response whose handler left the request
// body unread; a longer body closes the connection instead.
inline constexpr std::uint64_t kMaxDrainBytes = 1 << 20;
// After its last response, the connection reads and drops what the client still sends for at
// most this long, so that closing does not reset the response away before the client reads it.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::size_t kLingerBytes = 64 * 1024;

class ConnService;

// The per-request step of a connection.
class RequestService {
 public:
  virtual ~RequestService() = default;
  // Never fails: every failure is a response. A response with "connection: close" is the last.
  virtual boost::asio::awaitable<Response> respond(Request& request) = 0;
  // The service when it also answers in steps that the connection's own frame awaits
  // (serve_io.hpp).
  virtual ConnService* stepwise() noexcept { return nullptr; }
  // A request refused with `status` while its head was read (`received`: the bytes of the head
  // so far): the service logs it, since no request reaches respond().
  virtual void refused_head(std::uint16_t /*status*/, std::string_view /*received*/) {}
  // The drain that ends the connection: its listener's, which the whole thread's begins too.
  virtual Drain* drain() const noexcept { return current_drain(); }
};

// Serves HTTP/1.x on a plain wire until the client or the protocol ends it.
boost::asio::awaitable<void> serve_http1(SendTimeout& wire, ConnTimer& timer,
                                         const Http1Settings& settings, RequestService& service);
// The same over TLS (after the handshake).
boost::asio::awaitable<void> serve_http1(TlsWire& stream, ConnTimer& timer,
                                         const Http1Settings& settings, RequestService& service);

// The Date header value of this second.
std::string_view http_date_now();

// The length the answer to a HEAD request announces, on either protocol: the one its handler
// listed (a proxied answer carries the upstream's, its body being empty), else its body's; none
// when neither is known.
std::optional<std::uint64_t> head_length(const Response& r);

}  // namespace morv_proxy::server::conn
