#pragma once
// Connections of the listeners that relay streams instead of serving HTTP: plain TCP, relayed
// unopened to the one route of the listener's server; TLS passthrough,
// where the ClientHello's server name chooses a stream route and the connection is relayed
// unopened to one of the route's endpoints, the ClientHello replayed first; and terminated TLS
// streams, where the listener's TLS is ended here and the plain stream relayed; and listeners
// that do both (or pass through beside HTTPS), where the ClientHello is read without taking it
// from the socket and its server name says which. Bytes are copied
// both ways, the end of one direction passed on as a half close, until both have ended or nothing
// moved for kStreamIdle.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/server/conn/tls_close.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_proxy::server::conn {

// A relayed stream in which nothing moved for this long is closed.
inline constexpr std::chrono::seconds kStreamIdle{3600};
// How long a backend gets to accept the connection.
inline constexpr std::chrono::seconds kStreamConnect{60};

// Which routes of a listener a connection may take: on a listener that both passes TLS through
// and terminates it, those of the connection's side (`StreamRoute::passthrough`); elsewhere all.
enum class RouteSide : std::uint8_t { All, Passthrough, Terminated };

// The route of `side` that takes a TLS server name: the one naming it exactly, else the one whose
// wildcard takes it with the longest suffix; null for none, and for a connection without a name.
const morv_ir::StreamRoute* choose_stream_route(std::span<const morv_ir::StreamRoute> routes,
                                                std::string_view server_name,
                                                RouteSide side = RouteSide::All);

// Whether a listener that both passes TLS through and terminates it passes the connections of
// this server name through (`TlsConfig::passthrough`).
bool passes_through(const morv_ir::TlsConfig& tls, std::string_view server_name);

// The side of the listener's routes that its terminated connections take.
RouteSide terminated_side(const ProxyServer& handle);

// The server names a listener that terminates TLS streams serves: those one of its stream routes
// takes. The handshake of any other name, or of none, is refused with an alert, as a passthrough
// listener refuses its ClientHello.
class StreamRouteGate final : public tls::ServerNameGate {
 public:
  explicit StreamRouteGate(const ProxyServer& handle);
  bool takes(std::string_view server_name) const override;

 private:
  std::span<const morv_ir::StreamRoute> routes_;
  RouteSide side_;
};

// Serves one connection of a TLS passthrough listener to its end; never fails.
boost::asio::awaitable<void> serve_passthrough(ProxyServer::Ptr handle,
                                               boost::asio::ip::tcp::socket stream,
                                               morv_ir::SocketAddr peer);

// Serves a connection of a listener that both passes TLS through and terminates it: reads its
// ClientHello, leaving it in the socket, and serves the connection as a passthrough one to its end
// when its server name is passed through, or when it is no ClientHello or the client left. False:
// the connection is untouched, for its TLS to be terminated.
boost::asio::awaitable<bool> serve_passed_through(ProxyServer::Ptr handle,
                                                  boost::asio::ip::tcp::socket& stream,
                                                  morv_ir::SocketAddr peer);
// Serves one connection of a listener that relays plain TCP (`Protocols::tcp`) to its end: it is
// relayed, unopened, to an endpoint of the server's stream route without names; never fails.
boost::asio::awaitable<void> serve_tcp_stream(ProxyServer::Ptr handle,
                                              boost::asio::ip::tcp::socket stream,
                                              morv_ir::SocketAddr peer);

// Relays the plain stream of a connection whose TLS the listener terminated, to the route its
// server name selects, and ends the session with close_notify. The client's end of its stream is
// passed on as a half close; the backend's ends the connection, since clients rarely read on
// after their TLS peer's close_notify.
boost::asio::awaitable<void> serve_terminated_stream(const ProxyServer& handle, TlsWire& secure,
                                                     ConnTimer& timer, std::string_view server_name,
                                                     const morv_ir::SocketAddr& peer);

}  // namespace morv_proxy::server::conn
