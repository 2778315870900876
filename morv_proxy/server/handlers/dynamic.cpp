/*
 * Resolves an authority given at request time and wraps the addresses in a move-only object that
 * cleans up after itself. resolve_dynamic refuses malformed text first, then takes a resolver from
 * the list kept in RuntimeState, awaits the lookup and builds the endpoints together with a state
 * on a new slot. That slot is also the key of the balancer state in the thread's GenerationLocals,
 * so release erases it there, whether the object is destroyed or assigned over.
 */
#include "morv_proxy/server/handlers/dynamic.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_ir/authority.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_resolver/directive.hpp"
#include "morv_resolver/runtime.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;
namespace {}  // namespace

DynamicUpstream::DynamicUpstream(morv_ir::Upstream u, UpstreamStatePtr s)
    : upstream(std::move(u)), state(std::move(s)) {}

// Moving a shared_ptr leaves the source null, and release returns early on a null state. The
// moved-from object can therefore be destroyed without erasing the slot that now belongs to this
// one.
DynamicUpstream::DynamicUpstream(DynamicUpstream&& other) noexcept
    : upstream(std::move(other.upstream)), state(std::move(other.state)) {}

DynamicUpstream& DynamicUpstream::operator=(DynamicUpstream&& other) noexcept {
  if (this != &other) {
    // The old slot must be forgotten before state is overwritten, since its number is read through
    // state. Without the self check, this call would drop the object's own state.
    release();
    upstream = std::move(other.upstream);
    state = std::move(other.state);
  }
  return *this;
}

DynamicUpstream::~DynamicUpstream() { release(); }

void DynamicUpstream::release() noexcept {
  if (!state) return;
  // Every request gets a new slot, so a balancer state left behind would never be used again
  // and the generation's table would grow with every request. A request dropped after its
  // generation state is gone has nothing left to forget.
  if (GenerationLocals* locals = generation_locals_if_any()) {
    // Erased before the reset below, which may free the state that holds the slot number.
    locals->get<Selectors>().by_slot.erase(state->slot);
  }
  state.reset();
}

ResolverPtr resolver_for(const RuntimeState& state,
                         const std::optional<morv_ir::phase::ResolverConfig>& config) {
  if (!config) return nullptr;
  return state.with_resolvers([&](ResolverList& list) -> ResolverPtr {
    // Settings are compared as a whole, so a config whose timeout_ms differs by 1 gets a resolver
    // of its own.
    for (const auto& [known, resolver] : list) {
      if (known == *config) return resolver;
    }
    auto created = morv_resolver::runtime::Resolver::create(
        morv_resolver::directive::ResolverSettings::from_config(*config),
        morv_resolver::directive::millis(config->timeout_ms));
    // A failed start adds nothing to the list, so the next call with these settings tries to
    // create the resolver again.
    if (!created) {
      server_events().warn(fmt::format("resolver could not be started: {}", created.error()));
      return nullptr;
    }
    list.emplace_back(*config, *created);
    return *created;
  });
}

std::string_view authority_host(std::string_view authority) {
  const auto split = morv_ir::split_authority(authority);
  return split ? split->host : authority;
}

boost::asio::awaitable<std::expected<DynamicUpstream, DynamicFailure>> resolve_dynamic(
    const RuntimeState& state, std::string authority,
    std::optional<morv_ir::phase::ResolverConfig> config, std::uint16_t default_port,
    bool http2) {
  const auto split = morv_ir::split_authority(authority);
  if (!split) {
    // A port or bracket the authority rules refuse must not be taken as part of a host name
    // and sent to the resolver.
    const bool port = split.error() == morv_ir::AuthorityError::BadPort;
    co_return std::unexpected(DynamicFailure{
        500, fmt::format("invalid {} in upstream \"{}\"", port ? "port" : "host", authority)});
  }
  const std::string_view host = split->host;
  // The authority's own port wins: "both.test:8443" gives 8443, while "same.test" takes
  // default_port.
  const std::uint16_t port = split->port.value_or(default_port);
  if (host.empty()) {
    if (authority.empty()) {
      co_return std::unexpected(DynamicFailure{500, "invalid URL prefix in \"http://\""});
    }
    co_return std::unexpected(
        DynamicFailure{500, fmt::format("no host in upstream \"{}\"", authority)});
  }
  ResolverPtr resolver = resolver_for(state, config);
  std::string host_text(host);
  auto resolved = co_await morv_resolver::runtime::resolve_maybe(resolver, host_text);
  if (!resolved) {
    std::string message = resolved.error().to_string();
    const bool repeated = resolver && !resolver->outcome_changed(host_text, message);
    co_return std::unexpected(DynamicFailure{502, std::move(message), repeated});
  }
  // Success is passed as an empty message, the counterpart of the error text passed above, under
  // the same host.
  if (resolver && resolver->outcome_changed(host_text, {})) {
    server_events().info("upstream name resolves again", morv_core::event::kv("host", host_text));
  }

  morv_ir::Upstream upstream;
  upstream.id = 0;
  upstream.name = std::move(host_text);
  upstream.policy = morv_ir::LbPolicy{morv_ir::LbPolicy::RoundRobin{}};
  upstream.keepalive_idle = 0;
  if (http2) upstream.protocol = morv_ir::UpstreamProtocol::H2c;
  std::vector<EndpointSpec> specs;
  for (const morv_ir::SocketAddr& addr : resolved->socket_addrs(port)) {
    morv_ir::Endpoint endpoint{.addr = addr, .weight = 1, .max_fails = 0, .fail_timeout_secs = 10};
    specs.push_back(EndpointSpec::from(endpoint));
    upstream.endpoints.push_back(endpoint);
  }
  // The authority is moved only here, after the last message that reads it. specs and
  // upstream.endpoints were filled by the same loop, so an index means the same address in both.
  auto upstream_state = std::make_shared<UpstreamState>(std::move(authority), specs, next_slot());
  co_return DynamicUpstream(std::move(upstream), std::move(upstream_state));
}

}  // namespace morv_proxy::server::handlers
