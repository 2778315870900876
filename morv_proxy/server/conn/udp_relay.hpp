#pragma once
// Listeners that relay UDP datagrams. The datagrams from one client address and port form a
// session, bound to one endpoint of the upstream of the listener's stream route, chosen by weight
// when the session opens and kept while the session lives. Each session has a connected socket of
// its own towards its endpoint, and what comes back on it is sent to the client from the
// listener's socket, so that the answers come from the address the client sent to. A session ends
// when nothing moved either way for the idle time, when its endpoint leaves the route's upstream
// (the client's next datagram opens a session to an endpoint still there), when the process's
// session bound needs room (the oldest idle session of the worker goes first), and when its
// listener is removed or its generation drains.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "morv_ir/net.hpp"
#include "morv_proxy/server/conn/listener.hpp"
#include "morv_proxy/server/conn/udp_settings.hpp"
#include "morv_proxy/server/drain.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::conn {

// The sessions of one worker thread's UDP listeners: the thread's share of the process's session
// bound, the idle expiry and the datagram buffers. Used on that thread alone.
class UdpSessions;

// The table of a worker thread that takes `share` of the process's sessions.
std::shared_ptr<UdpSessions> make_udp_sessions(const boost::asio::any_io_executor& executor,
                                               const UdpSettings& settings, std::size_t share);

// Opens (or takes over) the listener's socket on `socket`'s address, retrying as run_listener
// does, and relays the datagrams of the UDP listener on that address in `runtime`'s newest routing
// until `drain` begins; its sessions end then.
boost::asio::awaitable<void> run_udp_listener(std::shared_ptr<ListenSocket> socket,
                                              std::shared_ptr<Runtime> runtime,
                                              std::shared_ptr<UdpSessions> sessions,
                                              std::shared_ptr<Drain> drain, BindObserver on_bind,
                                              bool speaks);

}  // namespace morv_proxy::server::conn
