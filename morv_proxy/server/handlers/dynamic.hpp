#pragma once
// Proxy targets named at request time: the rendered authority is split into host and port, the
// host is resolved through the resolver of the location's resolver settings (one resolver per
// distinct setting, shared by the generation), and the addresses become a one-request upstream
// that the failover loop serves like a configured one.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morv_ir/ir.hpp"
#include "morv_ir/phase.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::handlers {

// The host an authority names, for messages: the whole text when it does not split.
std::string_view authority_host(std::string_view authority);

// An upstream built for one request, with a state of its own (fresh health, a slot no other
// request shares). Destroying it forgets the balancer state the generation thread kept for its
// slot, so nothing of it outlives the request.
class DynamicUpstream {
 public:
  DynamicUpstream(morv_ir::Upstream upstream, UpstreamStatePtr state);
  DynamicUpstream(DynamicUpstream&& other) noexcept;
  DynamicUpstream& operator=(DynamicUpstream&& other) noexcept;
  DynamicUpstream(const DynamicUpstream&) = delete;
  DynamicUpstream& operator=(const DynamicUpstream&) = delete;
  ~DynamicUpstream();

  // `id` 0, the host as name, round robin, one endpoint per address, no idle connections.
  morv_ir::Upstream upstream;
  // Named by the whole authority text.
  UpstreamStatePtr state;

 private:
  void release() noexcept;
};

// Why a request-time upstream could not be built: the status to answer and the message for the
// request's error log.
struct DynamicFailure {
  std::uint16_t status = 502;
  std::string message;
  // The name failed the same way the last time it was looked up: already reported, so the
  // message is not worth another log line.
  bool repeated = false;
  friend bool operator==(const DynamicFailure&, const DynamicFailure&) = default;
};

// The shared resolver for these settings, created on first use; none without settings, or when
// the resolver cannot be started (a WARN event says why; a later call tries again).
ResolverPtr resolver_for(const RuntimeState& state,
                         const std::optional<morv_ir::phase::ResolverConfig>& config);

// The one-request upstream for `authority`. Suspends only while the resolver runs. Failures:
// 500 "invalid URL prefix in \"http://\"" (empty authority), 500 "no host in upstream \"{}\"",
// 502 "no resolver defined to resolve {}", 502 "{} could not be resolved ({}: {})". A name
// that resolves again after a failure is reported once as an INFO event. With `http2`, the
// addresses are spoken to over HTTP/2 (prior knowledge, or TLS as the location says).
boost::asio::awaitable<std::expected<DynamicUpstream, DynamicFailure>> resolve_dynamic(
    const RuntimeState& state, std::string authority,
    std::optional<morv_ir::phase::ResolverConfig> config, std::uint16_t default_port,
    bool http2 = false);

}  // namespace morv_proxy::server::handlers
