#pragma once
// The PROXY protocol header (versions 1 and 2) a load balancer in front opens each connection
// with to name the client it relays, and the per-listener counts of open connections. The
// header is read to its last byte and no further, so the client's own bytes stay unread for the
// HTTP or TLS reader that follows.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"

namespace morv_proxy::server::conn::proxy_header {

// The longest version 1 header, and the most a version 2 header may carry after its 16 fixed
// bytes (addresses and extensions).
inline constexpr std::size_t kV1Max = 107;
inline constexpr std::size_t kV2MaxBody = 1024;

// A whole header: its length, and the client it names (none for a health check of the balancer
// itself, LOCAL or UNKNOWN, whose connection stays the peer's).
struct Header {
  std::size_t length = 0;
  std::optional<morv_ir::SocketAddr> client;
};
// The bytes so far begin a header that needs at least `more` bytes more.
struct Incomplete {
  std::size_t more = 1;
};
struct Malformed {};
using Parsed = std::variant<Header, Incomplete, Malformed>;

// What `bytes`, the start of a connection, make of a header of `version` (V1 or V2).
Parsed parse(morv_ir::ProxyProtocol version, std::span<const std::uint8_t> bytes);

// Reads the header from the start of `socket`, within `limit`: the client it names, the peer
// itself when it names none, nothing when it is malformed, late or cut short.
boost::asio::awaitable<std::optional<std::optional<morv_ir::SocketAddr>>> read(
    boost::asio::ip::tcp::socket& socket, morv_ir::ProxyProtocol version,
    std::chrono::steady_clock::duration limit);

}  // namespace morv_proxy::server::conn::proxy_header

namespace morv_proxy::server::conn {

// The open connections of one listener address, shared by every thread and generation that
// serves it: in all, and per client address.
class ConnectionCounts {
 public:
  // The counts of the listener on `addr`; they live as long as the process.
  static ConnectionCounts& of(const morv_ir::SocketAddr& addr);

  // One connection counted until it is released or destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    void release() noexcept;

   private:
    friend class ConnectionCounts;
    ConnectionCounts* counts_ = nullptr;
    std::optional<morv_ir::IpAddr> client_;
  };

  // A hold on one more connection of the listener, unless `limit` are open.
  std::optional<Hold> take(std::uint32_t limit);
  // A hold on one more connection of `client`, unless `limit` of its are open.
  std::optional<Hold> take(const morv_ir::IpAddr& client, std::uint32_t limit);

 private:
  std::mutex mutex_;
  std::uint32_t open_ = 0;
  // Only the clients with a connection open: as many entries as connections at most.
  std::map<morv_ir::IpAddr, std::uint32_t> by_client_;
};

}  // namespace morv_proxy::server::conn
