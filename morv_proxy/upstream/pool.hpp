#pragma once
// Idle upstream connections of one data-plane generation thread, kept per
// upstream and endpoint so that later requests skip the connect and the TLS
// handshake. Only the generation's own thread touches its pool, so it takes no
// lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/http/deadline.hpp"
#include "morv_proxy/http/stream.hpp"

namespace morv_engine::health {
class EndpointSet;
}

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

// The periods of one proxied request: each bounds one wait; the deadline, when there is
// one, bounds them all together.
struct UpstreamTimeouts {
  // The TCP connect and, separately, the TLS handshake.
  Duration connect{};
  // Each write of the request head and body.
  Duration send{};
  // Each read of the response; also the idle limit of an upgrade tunnel.
  Duration read{};
  // The wait for each frame of a streamed client body.
  Duration client_body{};
  // The end of the whole request, when its route or a gRPC call's deadline bounds it: no wait
  // goes beyond it.
  RequestDeadline deadline{};
  // Each wait of an exchange with an HTTP/2 backend, which is a stream that may stay quiet
  // between messages; zero: `read`.
  Duration stream{};
  // Each read of an HTTP/1.1 answer's body once its head came, and the idle limit of an upgraded
  // tunnel; zero: `read`.
  Duration body{};

  static UpstreamTimeouts from_secs(std::uint64_t connect, std::uint64_t send, std::uint64_t read,
                                    std::uint64_t client_body);
  // `period`, shortened to the time left before the deadline.
  Duration left(Duration period) const noexcept { return deadline.left(period); }
  Duration stream_wait() const noexcept { return stream != Duration::zero() ? stream : read; }
  Duration body_wait() const noexcept { return body != Duration::zero() ? body : read; }
};

// The TLS settings a connection was made with and the name its certificate was
// checked against. Connections and connectors are shared only between equal
// identities. The settings themselves, not a copy of their fields, so that a
// setting added to the configuration also tells identities apart; their own
// optional name is left empty, since `name` holds it resolved.
struct TlsIdentity : morv_ir::UpstreamTls {
  // The settings' name when set, else the upstream's host.
  std::string name;

  static TlsIdentity of(const morv_ir::UpstreamTls& settings, std::string_view host);

  friend bool operator==(const TlsIdentity&, const TlsIdentity&) = default;
};

struct PoolKey {
  // The upstream's slot (its `UpstreamState`).
  std::uint64_t slot = 0;
  morv_ir::SocketAddr addr;
  // Present exactly when the connection carries TLS.
  std::optional<TlsIdentity> tls;

  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

// How an upstream keeps idle connections: how many at most, and for how long each (by default
// the configuration's default).
struct KeepIdle {
  KeepIdle(std::uint64_t most,
           Duration idle = std::chrono::milliseconds(morv_ir::Upstream{}.keepalive_timeout_ms))
      : limit(most), timeout(idle) {}
  static KeepIdle of(const morv_ir::Upstream& upstream);

  std::uint64_t limit = 0;
  Duration timeout{};
};

class ConnPool {
 public:
  // The oldest idle connection for the key that the upstream has neither closed
  // nor sent unasked bytes on; others are closed on the way. An upstream that
  // closes the connection later is found out by the exchange that uses it.
  std::optional<UpStream> take(const PoolKey& key);

  // Keeps a connection whose response ended exactly at its framing. The limit
  // is the upstream's `keepalive_idle`, shared by all its endpoints and TLS
  // identities: 0 closes the connection; a full pool closes its oldest idle
  // connection of the upstream to make room, so that connections a restarted
  // endpoint has long closed do not crowd out live ones. A connection still
  // idle when its timeout has passed is closed, so that quiet upstreams do not
  // hold descriptors on either side.
  void put(PoolKey key, UpStream conn, KeepIdle keep);

  // Closes the idle connections of `slot` whose endpoint is no longer in
  // `endpoints`. Cheap when nothing changed: the set's generation is compared
  // with the one seen last.
  void prune(std::uint64_t slot, const morv_engine::health::EndpointSet& endpoints);

  // Idle connections held for the upstream.
  std::size_t idle(std::uint64_t slot) const;

 private:
  struct Idle {
    UpStream conn;
    std::uint64_t seq = 0;
    std::chrono::steady_clock::time_point expires{};
  };
  struct Queue {
    Queue(morv_ir::SocketAddr a, std::optional<TlsIdentity> t) : addr(a), tls(std::move(t)) {}
    Queue(Queue&&) noexcept = default;
    Queue& operator=(Queue&&) noexcept = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    morv_ir::SocketAddr addr;
    std::optional<TlsIdentity> tls;
    std::deque<Idle> conns;  // oldest first
  };
  struct Slot {
    std::size_t idle = 0;
    std::uint64_t generation = 0;
    std::vector<Queue> queues;
  };

  Queue* find(Slot& slot, const PoolKey& key);
  bool evict_oldest(Slot& slot);
  // Waits for the earliest expiry unless the timer already waits for one no later.
  void arm(const boost::asio::any_io_executor& executor,
           std::chrono::steady_clock::time_point expires);
  // Closes every connection whose time is up, then waits for the next one.
  void expire();

  std::unordered_map<std::uint64_t, Slot> slots_;
  std::uint64_t next_seq_ = 0;
  // One timer for the whole pool, set for the earliest expiry; made with the first connection
  // kept, on the thread's own executor.
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> armed_;
};

}  // namespace morv_proxy::upstream

template <>
struct std::hash<morv_proxy::upstream::TlsIdentity> {
  std::size_t operator()(const morv_proxy::upstream::TlsIdentity& id) const noexcept;
};

template <>
struct std::hash<morv_proxy::upstream::PoolKey> {
  std::size_t operator()(const morv_proxy::upstream::PoolKey& key) const noexcept;
};
