#pragma once
// A listener of a generation and its connections: the listening socket (bound again every 200 ms
// until the previous generation lets the address go), the accept loop with the listener's
// connection limit, and each connection from its first byte: TCP_NODELAY, the TLS handshake under
// the header timeout, the client-certificate verdict, then HTTP/1.x or HTTP/2 through the
// connection's per-request step.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "morv_core/error.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/server/conn_http1.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server {

// Process-wide connection ids: 1 for the first connection, unique across listeners and
// generations.
std::uint64_t next_connection_id() noexcept;

inline constexpr std::chrono::milliseconds kBindRetry{200};
// After a failed accept (out of descriptors, for one), so that the loop does not spin while the
// cause lasts.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Whatever the configuration's backlog says.
inline constexpr int kListenBacklog = 128;

// The listening socket: SO_REUSEADDR, non-blocking, close-on-exec, never SO_REUSEPORT.
morv_core::IoResult<boost::asio::ip::tcp::acceptor> bind_listener(
    const boost::asio::any_io_executor& executor, const morv_ir::SocketAddr& addr);

// Told the outcome of each bind attempt, on the generation's thread: null once bound, else
// the error of the attempt that failed.
using BindObserver = std::function<void(const morv_core::IoError* error)>;

// Binds (retrying until it succeeds) and runs the accept loop; ends only when its task is
// dropped with the generation.
boost::asio::awaitable<void> run_listener(morv_ir::SocketAddr addr, ProxyServer::Ptr handle,
                                          BindObserver on_bind = {});

// Accepts connections of `handle`'s listener for ever, each served by its own task.
boost::asio::awaitable<void> accept_loop(ProxyServer::Ptr handle,
                                         boost::asio::ip::tcp::acceptor acceptor);

// How a connection times its heads: `keepalive_timeout_secs` 0 turns keep-alive off, and the one
// head such a connection reads still gets `client_header_timeout_secs`.
Http1Settings http1_settings(std::uint64_t keepalive_timeout_secs,
                             std::uint64_t client_header_timeout_secs);

// Serves one accepted connection to its end; never fails.
boost::asio::awaitable<void> serve_connection(ProxyServer::Ptr handle,
                                              boost::asio::ip::tcp::socket stream,
                                              morv_ir::SocketAddr peer);

}  // namespace morv_proxy::server
