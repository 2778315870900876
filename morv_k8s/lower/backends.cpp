#include <algorithm>
#include <iterator>
#include <limits>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::phase::ContentHandler;

// "namespace/name", also for an empty namespace.
std::string key_text(const ObjectKey& key) { return key.namespace_ + "/" + key.name; }

std::unexpected<Refusal> problem(std::string_view reason, std::string message) {
  return std::unexpected(Refusal{std::string(reason), std::move(message)});
}

ContentHandler fixed_status(std::uint16_t status) {
  return ContentHandler::Return{status, std::nullopt, std::nullopt};
}

// "ns/web:80@1,ns/api:8080@3": equal backend lists share one upstream.
std::string upstream_name(std::span<const Backend> backends) {
  std::string name;
  for (const Backend& b : backends) {
    if (!name.empty()) name += ',';
    name += key_text(b.service) + ":" + std::to_string(b.port) + "@" + std::to_string(b.weight);
  }
  return name;
}

// The backend's weight shared among its addresses, at least 1. Computed in 64 bits; a share
// beyond the 32-bit range is capped there.
std::uint32_t endpoint_weight(std::uint32_t weight, std::size_t addresses) {
  const std::uint64_t share = std::uint64_t{1000} * weight / addresses;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(share, 1, std::numeric_limits<std::uint32_t>::max()));
}

// The endpoint addresses of a Service port, by the port's name.
std::vector<world::EndpointAddr> service_port_endpoints(const World& world,
                                                        const ObjectKey& service,
                                                        std::uint16_t port) {
  auto info = world.services.find(service);
  if (info == world.services.end()) return {};
  auto service_port = std::ranges::find(info->second.ports, port, &world::ServicePort::port);
  if (service_port == info->second.ports.end()) return {};
  const std::string_view port_name =
      service_port->name ? std::string_view(*service_port->name) : std::string_view();
  auto endpoints = world.endpoints.find(service);
  if (endpoints == world.endpoints.end()) return {};
  std::vector<world::EndpointAddr> out;
  for (const world::EndpointAddr& a : endpoints->second) {
    if ((a.port_name ? std::string_view(*a.port_name) : std::string_view()) == port_name) {
      out.push_back(a);
    }
  }
  return out;
}

// Appends the endpoints of one backend; whether it had any.
bool append_endpoints(const World& world, const UpstreamBackend& b,
                      std::vector<ir::Endpoint>& out) {
  const std::vector<world::EndpointAddr> addresses =
      service_port_endpoints(world, b.service, b.port);
  if (addresses.empty()) return false;
  const std::uint32_t weight = endpoint_weight(b.weight, addresses.size());
  for (const world::EndpointAddr& a : addresses) {
    out.push_back({ir::SocketAddr(a.ip, a.port, 0, 0), weight, 1, 10, false, false});
  }
  return true;
}

// How long one lookup of an ExternalName Service's name may take.
constexpr std::uint64_t kExternalNameLookupMs = 5000;

// An ExternalName Service's name as it is resolved (without a final dot), or why it cannot be:
// it must be a DNS name (RFC 1123 labels, as the API server checks them), and not the name of a
// Service of the cluster ("name.namespace.svc..."), which would reach that Service without the
// ReferenceGrant a reference across namespaces needs.
std::expected<std::string, Refusal> external_target(const ObjectKey& key,
                                                    std::string_view name) {
  const std::string quoted = morv_ir::quoted(std::string(name));
  if (name.ends_with('.')) name.remove_suffix(1);
  bool valid = !name.empty() && name.size() <= 253;
  std::size_t label_index = 0;
  bool cluster_service = false;
  for (std::size_t start = 0; valid && start <= name.size(); ++label_index) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    valid = !label.empty() && label.size() <= 63 && alnum(label.front()) && alnum(label.back()) &&
            std::ranges::all_of(label, [&](char c) { return alnum(c) || c == '-'; });
    if (label_index >= 2 && label == "svc") cluster_service = true;
    start = end + 1;
  }
  if (!valid) {
    return problem("UnsupportedValue", "Service " + key_text(key) +
                                           " is type ExternalName and its externalName " +
                                           quoted + " is not a DNS name");
  }
  if (cluster_service) {
    return problem("RefNotPermitted",
                   "Service " + key_text(key) + " is type ExternalName and its externalName " +
                       quoted + " names a Service of the cluster; refer to that Service instead");
  }
  return std::string(name);
}

}  // namespace

BackendProtocol backend_protocol(const std::optional<std::string>& app_protocol) {
  if (!app_protocol) return BackendProtocol::Http1;
  if (*app_protocol == "https" || *app_protocol == "kubernetes.io/tls") return BackendProtocol::Tls;
  if (*app_protocol == "kubernetes.io/h2c") return BackendProtocol::H2c;
  if (*app_protocol == "kubernetes.io/ws") return BackendProtocol::WebSocket;
  if (*app_protocol == "kubernetes.io/wss") return BackendProtocol::WebSocketTls;
  if (*app_protocol == "morv.dev/fastcgi") return BackendProtocol::FastCgi;
  return BackendProtocol::Http1;
}

ir::var::Template host_template(ir::var::VarTable& vars) {
  ir::var::Template t;
  t.push_var(std::get<ir::var::VarRef>(var(vars, "http_host", ir::var::VarKind::Header{"host"})));
  return t;
}

BackendContent Ctx::backend_content(const std::vector<api::HttpBackendRef>& refs,
                                    std::string_view route_namespace) {
  // A rule that names no backend has nowhere to send a request: that is the server's fault, not
  // a missing page.
  if (refs.empty()) return {fixed_status(500), std::nullopt};
  BackendSet set = lower_backends(refs, route_namespace);
  if (set.usable.empty()) return {fixed_status(500), std::move(set.problem)};

  auto proxy_to = [&](std::span<const Backend> backends) {
    ContentHandler::Proxy proxy;
    if (const Backend& b = backends.front(); !b.external_name.empty()) {
      proxy.target = external_target_of(b);
    } else {
      proxy.target = ir::phase::ProxyTarget::Upstream{upstream_for(backends)};
    }
    proxy.uri = std::nullopt;
    proxy.set_headers.push_back(ir::phase::HeaderOp::Set{"Host", host_template(vars)});
    std::ranges::move(upgrade_headers(vars), std::back_inserter(proxy.set_headers));
    proxy.pass_request_body = true;
    proxy.http_version_11 = true;
    proxy.tls = backend_tls(backends.front());
    // A backend answers the request it was sent; it never chooses what else the gateway serves.
    proxy.answer_as_is = true;
    return proxy;
  };
  // A FastCGI port is handed the request as CGI parameters; a TrafficPolicy's `fastcgi` block
  // names the scripts' folder (applied with the policies), without which the rule is refused.
  auto content_for = [&](std::span<const Backend> backends) -> ContentHandler {
    if (backends.front().protocol != BackendProtocol::FastCgi) return proxy_to(backends);
    ContentHandler::FastCgi fcgi;
    fcgi.target = ir::phase::FastCgiTarget::Upstream{upstream_for(backends)};
    set_fastcgi(fcgi, vars, "", "index.php", {});
    return ContentHandler{std::move(fcgi)};
  };

  // The requests meant for unusable references take the last part of the shares and are
  // answered 500; the usable references share the rest by weight. Each request draws its share
  // at random, so the parts hold exactly in expectation, whatever the pace of requests.
  std::uint64_t usable_weight = 0;
  for (const Backend& b : set.usable) usable_weight += b.weight;
  const std::uint64_t total = usable_weight + set.refused_weight;
  const auto share_at = [&](std::uint64_t weight) {
    return static_cast<std::uint32_t>(weight * ir::matcher::kShareScale / total);
  };
  // A refused weight, however small against the rest, keeps a share of its own.
  const std::uint32_t refused_from =
      set.refused_weight == 0 ? ir::matcher::kShareScale
                              : std::min(share_at(usable_weight), ir::matcher::kShareScale - 1);

  // References with filters of their own, or spoken to in another protocol, each get their part
  // of the requests, so that a request carries the filters of the backend it goes to and is sent
  // the way that backend speaks. Otherwise one upstream holds them all, and a request can fail
  // over from one backend to another.
  ContentHandler proxy = fixed_status(500);  // stands for the split, which answers instead
  std::vector<api::HttpRouteFilter> same_filters;
  std::vector<BackendSplit> split;
  // A name resolved at request time is an upstream of its own.
  const bool one_protocol =
      (set.usable.size() == 1 ||
       std::ranges::all_of(set.usable, [](const Backend& b) { return b.external_name.empty(); })) &&
      std::ranges::all_of(set.usable, [&](const Backend& b) {
        return b.protocol == set.usable.front().protocol &&
               policy_of(b.service, b.port) ==
                   policy_of(set.usable.front().service, set.usable.front().port);
      });
  if (one_protocol &&
      std::ranges::all_of(set.filters, [&](const auto& f) { return f == set.filters.front(); })) {
    proxy = content_for(set.usable);
    same_filters = std::move(set.filters.front());
  } else {
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < set.usable.size(); ++i) {
      const std::uint32_t from = std::min(share_at(before), refused_from);
      before += set.usable[i].weight;
      const std::uint32_t to = std::min(share_at(before), refused_from);
      if (from == to) continue;
      split.push_back(
          {content_for(std::span(&set.usable[i], 1)), std::move(set.filters[i]), from, to});
    }
  }
  return {std::move(proxy), std::move(set.problem), refused_from, std::move(same_filters),
          std::move(split)};
}

std::vector<ir::phase::ProxyMirror> Ctx::lower_mirrors(const std::vector<MirrorFilter>& mirrors,
                                                       std::string_view route_namespace,
                                                       std::optional<Refusal>& problem) {
  std::vector<ir::phase::ProxyMirror> out;
  for (const MirrorFilter& mirror : mirrors) {
    // The reference is checked as a backendRef is; a weight has no meaning here.
    api::HttpBackendRef ref = mirror.ref;
    ref.weight.reset();
    ref.filters.clear();
    BackendSet set = lower_backends({ref}, route_namespace);
    if (set.problem) {
      set.problem->message = "filters[].requestMirror " + set.problem->message;
      if (!problem) problem = std::move(set.problem);
      continue;
    }
    if (set.usable.empty()) continue;
    if (!set.usable.front().external_name.empty()) {
      if (!problem) {
        problem = Refusal{"UnsupportedValue", "filters[].requestMirror Service " +
                                                  key_text(set.usable.front().service) +
                                                  " is type ExternalName; copies go to Services "
                                                  "with endpoints only"};
      }
      continue;
    }
    out.push_back({upstream_for(set.usable), mirror.share, backend_tls(set.usable.front())});
  }
  return out;
}

BackendSet Ctx::lower_backends(const std::vector<api::HttpBackendRef>& refs,
                               std::string_view route_namespace, std::string_view route_kind,
                               std::string_view route_group) const {
  BackendSet set;
  // Every reference is checked, so that each one's problems are found; only the first counts.
  auto check =
      [&](const api::HttpBackendRef& ref) -> std::expected<std::optional<Backend>, Refusal> {
    const std::uint32_t weight =
        ref.weight ? static_cast<std::uint32_t>(std::max<std::int32_t>(*ref.weight, 0)) : 1;
    if ((ref.kind && *ref.kind != "Service") || (ref.group && !ref.group->empty())) {
      return problem("InvalidKind", "backendRef " + morv_ir::quoted(ref.name) +
                                        " is not a core/v1 Service; morv routes to Services only");
    }
    const std::string ns = ref.namespace_ ? *ref.namespace_ : std::string(route_namespace);
    if (ns != route_namespace &&
        !grant_allows(ns, lowering_grpc ? "GRPCRoute" : route_kind, route_namespace, "Service",
                      ref.name, route_group)) {
      return problem("RefNotPermitted", "backendRef " + ns + "/" + ref.name +
                                            " is in another namespace and no ReferenceGrant "
                                            "permits it");
    }
    ObjectKey key{ns, ref.name};
    auto service = world.services.find(key);
    if (service == world.services.end()) {
      return problem("BackendNotFound", "Service " + key_text(key) + " does not exist");
    }
    const world::ServiceInfo& info = service->second;
    std::string external_name;
    if (info.service_type == "ExternalName") {
      // Connections of a stream route are relayed to endpoints the configuration lists.
      if (route_kind != "HTTPRoute" && route_kind != "AuthPolicy") {
        return problem("UnsupportedValue", "Service " + key_text(key) +
                                               " is type ExternalName; a " +
                                               std::string(route_kind) +
                                               " relays to Services with endpoints only");
      }
      auto target = external_target(key, info.external_name);
      if (!target) return std::unexpected(std::move(target.error()));
      external_name = std::move(*target);
    }
    if (!ref.port) {
      return problem("UnsupportedValue", "backendRef " + key_text(key) + " must name a port");
    }
    auto port = std::ranges::find(info.ports, *ref.port, &world::ServicePort::port);
    // An ExternalName Service need not list its ports: the reference's port is the one
    // connected to at the name's addresses.
    const bool unlisted = !external_name.empty() && info.ports.empty();
    if (port == info.ports.end() && !unlisted) {
      return problem("BackendNotFound",
                     "Service " + key_text(key) + " has no port " + std::to_string(*ref.port));
    }
    const std::optional<std::string> no_protocol;
    BackendProtocol protocol =
        backend_protocol(port == info.ports.end() ? no_protocol : port->app_protocol);
    if (lowering_grpc) {
      // gRPC is HTTP/2, which a WebSocket or FastCGI port does not speak.
      if (protocol == BackendProtocol::WebSocket || protocol == BackendProtocol::WebSocketTls ||
          protocol == BackendProtocol::FastCgi) {
        return problem("UnsupportedProtocol",
                       "Service " + key_text(key) + " port " + std::to_string(*ref.port) +
                           " asks for appProtocol " + morv_ir::quoted(*port->app_protocol) +
                           "; a GRPCRoute's backends are reached over HTTP/2");
      }
      // A port that asks for TLS, or that a BackendTLSPolicy puts under it, is spoken to over
      // TLS; any other (h2c, or without a word of its own) with prior knowledge.
      const bool tls = protocol == BackendProtocol::Tls ||
                       (protocol == BackendProtocol::Http1 && policy_of(key, *ref.port));
      protocol = tls ? BackendProtocol::H2Tls : BackendProtocol::H2c;
    }
    if (protocol == BackendProtocol::FastCgi && !external_name.empty()) {
      return problem("UnsupportedProtocol", "Service " + key_text(key) +
                                                " is type ExternalName; FastCGI backends are "
                                                "Services with endpoints");
    }
    if (weight == 0) return std::nullopt;
    return Backend{std::move(key), *ref.port, weight, protocol, std::move(external_name)};
  };
  for (const api::HttpBackendRef& ref : refs) {
    auto checked = check(ref);
    if (!checked) {
      if (!set.problem) set.problem = std::move(checked.error());
      set.refused_weight +=
          ref.weight ? static_cast<std::uint32_t>(std::max<std::int32_t>(*ref.weight, 0)) : 1;
    } else if (*checked) {
      set.usable.push_back(std::move(**checked));
      set.filters.push_back(ref.filters);
    }
  }
  return set;
}

ir::UpstreamRef Ctx::upstream_for(std::span<const Backend> backends) {
  std::string name = upstream_name(backends);
  // A GRPCRoute speaks HTTP/2 to a port an HTTPRoute may reach over HTTP/1.1: the two never
  // share an upstream.
  if (lowering_grpc) name += ";grpc";
  if (used_upstreams != nullptr) used_upstreams->insert(name);
  if (auto known = upstreams.find(name); known != upstreams.end()) return {known->second.id};

  ir::Upstream upstream;
  upstream.id = next_upstream_id++;
  upstream.name = name;
  upstream.policy = ir::LbPolicy::RoundRobin{};
  upstream.keepalive_idle = 32;
  // One upstream holds backends of one protocol only (see backend_content); the location's TLS
  // settings put HTTP/2 over TLS.
  if (!backends.empty() && (backends.front().protocol == BackendProtocol::H2c ||
                            backends.front().protocol == BackendProtocol::H2Tls)) {
    upstream.protocol = ir::UpstreamProtocol::H2c;
  }
  std::vector<UpstreamBackend>& fed = upstream_backends[name];
  for (const Backend& b : backends) {
    fed.push_back({b.service, b.port, b.weight});
    if (append_endpoints(world, fed.back(), upstream.endpoints)) {
      upstream_services.emplace_back(name, b.service);
    }
  }
  const ir::UpstreamRef ref{upstream.id};
  upstreams.emplace(std::move(name), std::move(upstream));
  return ref;
}

ir::phase::ProxyTarget Ctx::external_target_of(const Backend& backend) const {
  ir::phase::ProxyTarget::Dynamic target;
  target.authority = ir::var::Template::literal(backend.external_name);
  target.default_port = backend.port;
  // Without name servers no resolver is defined, and the requests answer 502 saying so.
  if (!options.dns_servers.empty()) {
    ir::phase::ResolverConfig resolver;
    resolver.servers = options.dns_servers;
    resolver.timeout_ms = kExternalNameLookupMs;
    target.resolver = std::move(resolver);
  }
  target.http2 =
      backend.protocol == BackendProtocol::H2c || backend.protocol == BackendProtocol::H2Tls;
  return ir::phase::ProxyTarget{std::move(target)};
}

std::vector<world::EndpointAddr> Ctx::resolve_endpoints(const ObjectKey& service,
                                                        std::uint16_t port) const {
  return service_port_endpoints(world, service, port);
}

std::vector<ir::Endpoint> upstream_endpoints(const World& world,
                                             std::span<const UpstreamBackend> backends) {
  std::vector<ir::Endpoint> out;
  for (const UpstreamBackend& b : backends) append_endpoints(world, b, out);
  return out;
}

}  // namespace morv_k8s::lower
