#pragma once
// A listener of a generation and its connections: the listening socket (taken over from the
// previous generation when it served the same address, else bound, again every 200 ms while the
// address is taken), the accept loop with the listener's connection limit, and each connection from
// its first byte: TCP_NODELAY, the TLS handshake under the header timeout, the client-certificate
// verdict, then HTTP/1.x or HTTP/2 through the connection's per-request step.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/server/conn/conn_http1.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::conn {

// Process-wide connection ids: 1 for the first connection, unique across listeners and
// generations.
std::uint64_t next_connection_id() noexcept;

inline constexpr std::chrono::milliseconds kBindRetry{200};
// The spacing of "bind failed; retrying" lines of one listener: the first at once, then after
// this, doubling up to the cap.
inline constexpr std::chrono::milliseconds kBindReportFirst{100};
inline constexpr std::chrono::milliseconds kBindReportCap{30'000};
// After a failed accept (out of descriptors, for one), so that the loop does not spin while the
// cause lasts.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Whatever the configuration's backlog says.
inline constexpr int kListenBacklog = 128;

// The listening socket: SO_REUSEADDR, non-blocking, close-on-exec; SO_REUSEPORT when
// `reuse_port`, for the one socket of each worker thread on the same address.
morv_core::IoResult<boost::asio::ip::tcp::acceptor> bind_listener(
    const boost::asio::any_io_executor& executor, const morv_ir::SocketAddr& addr,
    bool reuse_port = false);

// The socket of a UDP listener: SO_REUSEADDR, non-blocking, close-on-exec; SO_REUSEPORT when
// `reuse_port`, so that each worker thread reads a socket of its own and the kernel keeps the
// datagrams of one client on one of them.
morv_core::IoResult<boost::asio::ip::udp::socket> bind_datagram(
    const boost::asio::any_io_executor& executor, const morv_ir::SocketAddr& addr,
    bool reuse_port = false);

// Told the outcome of each bind attempt, on the generation's thread: null once bound (or the
// shared socket taken over), else the error of the attempt that failed.
using BindObserver = std::function<void(const morv_core::IoError* error)>;

// The listening socket of one address, shared by every generation that serves it: a newer
// generation accepts from the same socket as the one it replaces, so the address never stops
// accepting and connections queued in its backlog are served, not reset. The first generation
// to bind the address stores the socket here; it closes when the last holder lets it go. With
// several worker threads, each has a socket of its own on the address (`reuse_port`: the kernel
// spreads new connections over them), and worker i of the next generation takes over socket i.
// A UDP listener's sockets are shared the same way (`datagram`).
class ListenSocket {
 public:
  explicit ListenSocket(morv_ir::SocketAddr addr, bool reuse_port = false,
                        bool datagram = false) noexcept
      : addr_(addr), reuse_port_(reuse_port), datagram_(datagram) {}
  ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  const morv_ir::SocketAddr& addr() const noexcept { return addr_; }
  // Whether a generation has bound it.
  bool bound() const noexcept { return fd_.load(std::memory_order_acquire) >= 0; }

  // A listening acceptor on the shared socket: a new descriptor for it when it is bound, else a
  // fresh bind whose socket is then shared.
  morv_core::IoResult<boost::asio::ip::tcp::acceptor> open(
      const boost::asio::any_io_executor& executor);
  // The same for the socket of a UDP listener.
  morv_core::IoResult<boost::asio::ip::udp::socket> open_datagram(
      const boost::asio::any_io_executor& executor);
  bool datagram() const noexcept { return datagram_; }

 private:
  // The descriptor `bound` holds, shared when no generation had bound the address yet.
  void share(int bound) noexcept;

  const morv_ir::SocketAddr addr_;
  const bool reuse_port_;
  const bool datagram_;
  std::atomic<int> fd_{-1};
};

// How many more open connections of a listener a worker thread holds than the least loaded
// thread before it hands the ones it accepts to that thread.
inline constexpr std::size_t kSpreadMargin = 2;

// What a worker thread's accept loop of one listener admits connections with, on its thread.
class Intake;

// Evens out the open connections of one listener over the worker threads of its generation. The
// kernel hashes each new connection to the socket of one thread, which leaves some threads with
// clearly more connections than others (64 clients over 4 threads: 13 on one, 20 on another),
// and every client of the busiest thread waits longer for each answer. A thread that holds
// kSpreadMargin or more open connections of the listener above the least loaded thread hands
// the socket it has just accepted to that thread's event loop, which admits it as if it had
// accepted it itself: limits, the budget, the PROXY header and the TLS handshake all happen
// there. Only the threads of one generation and one listener hand to each other, and a thread
// whose listener drains takes no more. Each lane is one worker thread; its state is guarded by
// its own lock, taken by any thread that weighs or hands to it.
class AcceptSpread : public std::enable_shared_from_this<AcceptSpread> {
 public:
  explicit AcceptSpread(std::size_t lanes) : lanes_(lanes) {}
  AcceptSpread(const AcceptSpread&) = delete;
  AcceptSpread& operator=(const AcceptSpread&) = delete;

  std::size_t lanes() const noexcept { return lanes_.size(); }

  // On the lane's thread: the lane takes connections through `intake` from now on.
  void open(std::size_t lane, std::shared_ptr<Intake> intake);
  // On the lane's thread: it takes no more. With `hold`, its thread's drain waits for the
  // sockets already on their way to it, which it then serves.
  void close(std::size_t lane, bool hold) noexcept;
  // On the thread of lane `from`, with a socket it has just accepted: true when the socket went
  // to a less loaded lane (which now owns the descriptor), false when `from` keeps it.
  bool hand_off(std::size_t from, int fd, const morv_ir::SocketAddr& peer);

 private:
  struct Lane {
    std::mutex mu;
    std::shared_ptr<Intake> intake;
    // Handed to the lane and not taken yet: counted in its load until they are.
    std::size_t pending = 0;
    bool open = false;
  };
  // On the lane's thread, as a socket handed to it arrives.
  void arrived(std::size_t lane, Intake& intake) noexcept;

  std::vector<Lane> lanes_;
};

// Binds or takes over the shared socket (retrying until one succeeds) and runs the accept loop,
// until the generation drains or is dropped. Failed binds are logged when `speaks` (one worker of
// a generation speaks for all: they bind the same address); `on_bind` hears of every attempt.
// With a `spread`, this loop is its lane `lane`.
boost::asio::awaitable<void> run_listener(std::shared_ptr<ListenSocket> socket,
                                          ProxyServer::Ptr handle, BindObserver on_bind = {},
                                          bool speaks = true,
                                          std::shared_ptr<AcceptSpread> spread = {},
                                          std::size_t lane = 0);

// Calls `attempt` until it opens the listener's socket (true) or the drain begins (false), every
// kBindRetry; failures are told to `on_bind` and logged when `speaks`, as run_listener does.
boost::asio::awaitable<bool> open_retrying(
    const ListenSocket& socket, const Drain* drain,
    const std::function<std::optional<morv_core::IoError>()>& attempt, const BindObserver& on_bind,
    bool speaks);

// Accepts connections of `handle`'s listener, each served by its own task, until the generation
// drains; with a `spread`, as its lane `lane`.
boost::asio::awaitable<void> accept_loop(ProxyServer::Ptr handle,
                                         boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<AcceptSpread> spread = {},
                                         std::size_t lane = 0);

// How a connection times its heads: `keepalive_timeout_secs` 0 turns keep-alive off, and the one
// head such a connection reads still gets `client_header_timeout_secs`.
Http1Settings http1_settings(std::uint64_t keepalive_timeout_secs,
                             std::uint64_t client_header_timeout_secs);

// Serves one accepted connection to its end; never fails.
boost::asio::awaitable<void> serve_connection(ProxyServer::Ptr handle,
                                              boost::asio::ip::tcp::socket stream,
                                              morv_ir::SocketAddr peer);

}  // namespace morv_proxy::server::conn
