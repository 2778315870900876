#include "morv_proxy/refusals.hpp"

#include <nghttp2/nghttp2.h>

#include <atomic>

#include "morv_core/event.hpp"
#include "morv_proxy/throttle.hpp"

namespace morv_proxy::refusals {
namespace {

using morv_core::event::kv;

const morv_core::event::Target& events() {
  static const morv_core::event::Target target("morv_proxy::server");
  return target;
}

struct Entry {
  std::string_view label;
  std::string_view message;
  morv_core::event::Level level;
};

using morv_core::event::Level;

constexpr std::array<Entry, kReasons> kEntries = {{
    {"connection_budget", "connection refused: the connection budget is spent", Level::Warn},
    {"idle_close", "idle connection closed to make room", Level::Info},
    {"slow_close", "slow connection closed to make room", Level::Info},
    {"header_timeout", "client sent no complete request head in time", Level::Info},
    {"handshake_timeout", "client did not complete its TLS handshake in time", Level::Info},
    {"http2_protocol", "HTTP/2 connection closed for a protocol error", Level::Info},
    {"http2_abuse", "HTTP/2 connection closed for exceeding a limit", Level::Warn},
    {"413", "request refused: body too large", Level::Info},
    {"414", "request refused: target too long", Level::Info},
    {"431", "request refused: header fields too large", Level::Info},
    {"client_hello_timeout", "client did not complete its ClientHello in time", Level::Info},
    {"accept_failed", "accept failed", Level::Error},
    {"udp_session_evicted", "UDP session closed to make room", Level::Info},
    {"udp_no_endpoint", "UDP datagram dropped: no endpoint to relay it to", Level::Info},
    {"udp_session_refused", "UDP datagram dropped: no session could be opened", Level::Warn},
    {"udp_looping_source", "UDP datagram dropped: it came from where the relay sends",
     Level::Warn},
    {"proxy_header_untrusted", "connection closed: PROXY header from a peer not trusted",
     Level::Warn},
    {"proxy_header_malformed", "connection closed: PROXY header malformed or missing",
     Level::Info},
    {"client_connection_limit", "connection refused: the client's connection limit is reached",
     Level::Info},
    {"listener_connection_limit",
     "connection refused: the listener's connection limit is reached", Level::Info},
}};

// One reason's counter and its log line.
struct Tally {
  std::atomic<std::uint64_t> count{0};
  throttle::Line line;
};

std::array<Tally, kReasons>& tallies() {
  static std::array<Tally, kReasons> instance;
  return instance;
}

}  // namespace

std::string_view label(Reason reason) noexcept {
  return kEntries[static_cast<std::size_t>(reason)].label;
}

void refused(Reason reason, std::string_view peer, std::string_view err) {
  const auto index = static_cast<std::size_t>(reason);
  Tally& t = tallies()[index];
  t.count.fetch_add(1, std::memory_order_relaxed);
  const Entry& e = kEntries[index];
  if (!events().enabled(e.level)) return;
  const std::optional<std::uint64_t> suppressed = t.line.pass();
  if (!suppressed) return;
  // An address not known is "-", and never a view without data, which formatting refuses.
  const std::string_view shown = peer.empty() ? std::string_view("-") : peer;
  if (!err.empty()) {
    events().log(e.level, e.message, kv("reason", e.label), kv("peer", shown), kv("err", err),
                 kv("suppressed", *suppressed));
    return;
  }
  events().log(e.level, e.message, kv("reason", e.label), kv("peer", shown),
               kv("suppressed", *suppressed));
}

void went_away(std::uint32_t error_code, std::string_view peer) {
  switch (error_code) {
    case NGHTTP2_NO_ERROR:
      return;
    // What the session sends when a client overruns the limits it counts itself (a flood of
    // resets, settings or acknowledgements), and what a limit of ours sends.
    case NGHTTP2_ENHANCE_YOUR_CALM:
    case NGHTTP2_INTERNAL_ERROR:
      refused(Reason::Http2Abuse, peer);
      return;
    default:
      refused(Reason::Http2Protocol, peer);
  }
}

std::array<std::uint64_t, kReasons> totals() noexcept {
  std::array<std::uint64_t, kReasons> out{};
  for (std::size_t i = 0; i < kReasons; ++i) {
    out[i] = tallies()[i].count.load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace morv_proxy::refusals
