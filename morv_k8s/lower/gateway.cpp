#include <algorithm>
#include <set>
#include <span>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using Group = std::vector<const api::Listener*>;

// Where a group of listeners binds: a port, and whether it is the port's UDP side. UDP listeners
// share a port number with TCP-based ones without meeting them.
struct PortSide {
  std::uint16_t port = 0;
  bool udp = false;
  friend auto operator<=>(const PortSide&, const PortSide&) = default;
};

bool is_udp(const api::Listener& l) { return l.protocol == "UDP"; }

// The Gateway's assigned addresses; a text that is neither a plain IPv4 nor a plain IPv6
// address binds to 0.0.0.0.
std::vector<ir::IpAddr> bind_addresses(const Options& options, const ObjectKey& key) {
  std::vector<ir::IpAddr> out;
  auto assigned = options.addresses.find(key);
  if (assigned == options.addresses.end()) return out;
  for (const std::string& text : assigned->second.items) {
    out.push_back(ir::IpAddr::parse(text).value_or(ir::IpAddr::v4_unspecified()));
  }
  return out;
}

// The port that the listeners of `port` bind: their own, or the Gateway's internal one.
std::uint16_t bind_port(const Options& options, const ObjectKey& key, std::uint16_t port) {
  const auto gateway = options.internal_ports.find(key);
  if (gateway == options.internal_ports.end()) return port;
  const auto internal = gateway->second.find(port);
  return internal == gateway->second.end() ? port : internal->second;
}

// The listeners by port (each port's TCP side first), ascending; each group in spec order.
std::map<PortSide, Group> port_groups(const std::vector<api::Listener>& listeners) {
  std::map<PortSide, Group> groups;
  for (const api::Listener& l : listeners) groups[{l.port, is_udp(l)}].push_back(&l);
  return groups;
}

// The conflict reason of each listener in conflict, by name: every listener of a port that
// mixes protocols (or TLS modes) it cannot serve together conflicts by protocol; one that shares
// its hostname with another listener of its port told apart by the same name, by hostname. TCP
// and UDP listeners have no hostname to tell their connections apart by: two of one protocol on a
// port conflict whatever hostnames they name.
std::map<std::string, std::string_view, std::less<>> conflicted_listeners(
    const std::map<PortSide, Group>& groups) {
  std::map<std::string, std::string_view, std::less<>> conflicted;
  for (const auto& [side, group] : groups) {
    std::set<std::string_view> protocols;
    for (const api::Listener* l : group) protocols.insert(port_protocol(*l));
    for (const api::Listener* l : group) {
      const bool named = l->protocol != "TCP" && l->protocol != "UDP";
      const auto same_pair = std::ranges::count_if(group, [&](const api::Listener* other) {
        return (!named || other->hostname == l->hostname) &&
               name_space(port_protocol(*other)) == name_space(port_protocol(*l));
      });
      if (!shareable(protocols)) {
        conflicted.insert_or_assign(l->name, "ProtocolConflict");
      } else if (same_pair > 1) {
        conflicted.emplace(l->name, "HostnameConflict");
      }
    }
  }
  return conflicted;
}

// Why the files of one of the certificates could not be written, if so.
const std::string* unwritable(const Options& options, const std::vector<ir::CertPair>& pairs) {
  for (const ir::CertPair& pair : pairs) {
    std::string_view base = pair.cert_path;
    base.remove_suffix(std::min(base.size(), std::string_view(".crt").size()));
    auto it = options.unwritable_certs.find(base);
    if (it != options.unwritable_certs.end()) return &it->second;
  }
  return nullptr;
}

ListenerOutcome decide_outcome(bool protocol_ok, bool filters_ok, bool kinds_ok,
                               bool certificates_resolved, bool conflicted) {
  if (!protocol_ok) return ListenerOutcome::UnsupportedProtocol;
  if (!filters_ok) return ListenerOutcome::UnsupportedFilters;
  if (!kinds_ok) return ListenerOutcome::InvalidRouteKinds;
  if (!certificates_resolved) return ListenerOutcome::CertificateUnresolved;
  if (conflicted) return ListenerOutcome::Conflicted;
  return ListenerOutcome::Programmed;
}

// The SNI entry of a programmed HTTPS listener.
ir::SniCert sni_entry(const api::Listener& listener, std::vector<ir::CertPair> certificates) {
  ir::SniCert entry;
  if (listener.hostname) entry.names.push_back(server_name_for(*listener.hostname));
  entry.certificates = std::move(certificates);
  return entry;
}

// What a port's listeners serve.
enum class PortMode : std::uint8_t { Http, Passthrough, TlsStream, Tcp, Udp };

// TLS of a port: client certificates are required in the handshake when a CA file checks them; the
// default certificates come from the first entry without names, else from the first entry.
ir::TlsConfig tls_config(std::vector<ir::SniCert> sni, const FrontendCheck& frontend,
                         PortMode mode) {
  const std::optional<std::string>& client_ca = frontend.client_ca;
  ir::TlsConfig tls;
  auto unnamed = std::ranges::find_if(sni, [](const ir::SniCert& e) { return e.names.empty(); });
  tls.certificates = (unnamed != sni.end() ? *unnamed : sni.front()).certificates;
  tls.sni = std::move(sni);
  tls.client_ca = client_ca;
  tls.require_client_cert = client_ca.has_value();
  // A client without a valid certificate is not served at all: its connection fails.
  tls.client_cert_in_handshake = client_ca.has_value();
  tls.client_cert_optional = client_ca.has_value() && frontend.insecure_fallback;
  // Browsers and client libraries expect h2 on TLS; HTTP/1.1 stays for the rest. A terminated
  // stream offers no protocol: what it carries is the backend's business.
  if (mode == PortMode::Http) tls.alpn = {"h2", "http/1.1"};
  tls.min_version = ir::TlsVersion::Tls12;
  tls.ciphers = std::nullopt;
  tls.session_tickets = true;
  tls.session_cache_capacity = std::nullopt;
  tls.session_timeout_secs = 300;
  tls.prefer_server_ciphers = false;
  // Each listener is a site of its own: a connection opened for one listener's hostname never
  // serves the routes of another, also where one certificate covers both.
  tls.refuse_misdirected = mode == PortMode::Http;
  return tls;
}

// The server of a port with a programmed listener, and one listener per bind address that
// the server serves, all appended together.
// `passthrough`: the names of the port's passthrough listeners; beside terminating ones, the port
// passes the connections they take through and terminates the rest.
void emit_port(std::span<const ir::IpAddr> binds, std::uint16_t port,
               std::vector<Candidate>& candidates, std::vector<ir::SniCert> sni,
               const FrontendCheck& frontend, std::vector<ir::Server>& servers,
               std::vector<ir::Listener>& listeners, PortMode mode = PortMode::Http,
               std::vector<ir::StreamRoute> streams = {},
               std::vector<ir::ServerName> passthrough = {}) {
  const auto server_id = static_cast<std::uint32_t>(servers.size());
  const bool mixed = !passthrough.empty() && !sni.empty();
  if (!passthrough.empty() && sni.empty()) mode = PortMode::Passthrough;
  std::optional<ir::TlsConfig> tls =
      sni.empty() ? std::nullopt : std::optional(tls_config(std::move(sni), frontend, mode));
  if (mixed) tls->passthrough = std::move(passthrough);
  // Only a port that also terminates sorts its routes by side.
  if (!mixed) {
    for (ir::StreamRoute& stream : streams) stream.passthrough = false;
  }

  ir::Server server;
  server.id = server_id;
  server.names = {ir::ServerName::Any{}};
  for (const ir::IpAddr& bind : binds) {
    server.listeners.push_back(static_cast<std::uint64_t>(listeners.size()));
    ir::Listener& listener = listeners.emplace_back();
    listener.addr = ir::SocketAddr(bind, port, 0, 0);
    listener.default_server = ir::ServerRef{server_id};
    listener.reuseport = false;
    listener.backlog = 511;
    listener.tls = tls;
    // HTTP/2 only over TLS, where ALPN selects it; plain listeners stay HTTP/1.1.
    if (mode == PortMode::Http) {
      listener.protocols = {.http1 = true, .h2 = listener.tls.has_value()};
    } else {
      listener.protocols = {.tls_passthrough = mode == PortMode::Passthrough,
                            .tls_stream = mode == PortMode::TlsStream,
                            .tcp = mode == PortMode::Tcp,
                            .udp = mode == PortMode::Udp};
    }
    if (mixed) listener.protocols.tls_passthrough = true;
  }
  server.stream_routes = std::move(streams);
  server.locations.reserve(candidates.size());
  ir::matcher::Rules::Ordered ordered;
  ordered.rules.reserve(candidates.size());
  const std::vector<std::size_t> order = candidate_order(candidates);
  for (std::size_t i = 0; i < order.size(); ++i) {
    Candidate& c = candidates[order[i]];
    const ir::matcher::LocationId id{static_cast<std::uint32_t>(i)};
    c.location.id = id;
    server.locations.push_back(std::move(c.location));
    ordered.rules.push_back({std::move(c.path), std::move(c.guards), id});
  }
  server.location_set.rules = std::move(ordered);
  servers.push_back(std::move(server));
}

}  // namespace

Refusal parameters_refusal(std::string_view field, const api::ParametersReference& ref) {
  return {"InvalidParameters",
          std::string(field) + " names group " + morv_ir::quoted(ref.group) + ", kind " +
              morv_ir::quoted(ref.kind) + ", name " + morv_ir::quoted(ref.name) +
              ": this controller takes no parameters, so no kind of parameters resource is "
              "supported"};
}

std::optional<Refusal> Ctx::gateway_refusal(const api::Gateway& gateway) const {
  if (gateway.spec.infrastructure && gateway.spec.infrastructure->parametersRef) {
    return parameters_refusal("spec.infrastructure.parametersRef",
                              *gateway.spec.infrastructure->parametersRef);
  }
  auto of_class = class_refusals.find(gateway.spec.gatewayClassName);
  if (of_class == class_refusals.end()) return std::nullopt;
  return Refusal{of_class->second.reason, "GatewayClass " + morv_ir::quoted(of_class->first) +
                                              " is not accepted: " + of_class->second.message};
}

bool Ctx::allowed_kinds_ok(const api::Listener& listener) const {
  if (!listener.allowedRoutes || !listener.allowedRoutes->kinds) return true;
  const std::span<const std::string_view> kinds = route_kinds_of(listener.protocol);
  return std::ranges::all_of(*listener.allowedRoutes->kinds, [&](const api::RouteGroupKind& k) {
    return std::ranges::find(kinds, k.kind) != kinds.end() &&
           (!k.group || k.group->empty() || *k.group == api::kGatewayGroup);
  });
}

api::GatewayStatus Ctx::lower_gateway(const ObjectKey& key, const api::Gateway& gateway,
                                      std::vector<ir::Server>& servers,
                                      std::vector<ir::Listener>& listeners, RouteStatusMap& routes,
                                      RouteStatusMap& tls_route_statuses) {
  const std::int64_t generation = gateway.metadata.generation.value_or(0);
  const std::vector<ir::IpAddr> binds = bind_addresses(options, key);
  // Without an address of its own the Gateway would bind the wildcard address and answer on the
  // ports of every other Gateway: it gets no listener until it has one.
  const bool has_address = !binds.empty();
  // A Gateway that is not accepted keeps its listener and route statuses, but serves nothing.
  const std::optional<Refusal> refused = gateway_refusal(gateway);
  const std::optional<kube::Condition> client_cert = use_backend_client_cert(key, gateway);
  // Each Gateway makes its own: its client certificate goes to authorisation services too.
  auth_locations.clear();
  const auto groups = port_groups(gateway.spec.listeners);
  const auto conflicted = conflicted_listeners(groups);
  listener_refusals.clear();
  // The listeners of the ListenerSets that joined come after the Gateway's own on their ports,
  // in the order the sets join.
  std::vector<JoiningSet> sets = joining_sets(world, key, gateway, sets_naming(key), conflicted);
  std::map<PortSide, Group> served = groups;
  std::map<const api::Listener*, std::pair<JoiningSet*, std::size_t>> from_set;
  for (JoiningSet& set : sets) {
    if (!set.allowed) continue;
    const std::vector<api::Listener>& joined = set.entry->second.spec.listeners;
    for (std::size_t i = 0; i < joined.size(); ++i) {
      served[{joined[i].port, is_udp(joined[i])}].push_back(&joined[i]);
      from_set.emplace(&joined[i], std::pair(&set, i));
    }
  }

  bool any_programmed = false;
  std::vector<api::ListenerStatus> statuses;
  statuses.reserve(gateway.spec.listeners.size());
  for (const auto& [side, group] : served) {
    const std::uint16_t port = side.port;
    std::vector<Candidate> candidates;
    std::vector<ir::SniCert> sni;
    std::vector<ir::StreamRoute> streams;
    std::vector<ir::ServerName> passthrough;
    PortMode mode = PortMode::Http;
    bool port_programmed = false;
    const FrontendCheck frontend = frontend_validation(key, gateway, port);
    for (const api::Listener* listener : group) {
      const auto joined = from_set.find(listener);
      JoiningSet* const set = joined == from_set.end() ? nullptr : joined->second.first;
      // A set's listener is the set's own: routes and certificate grants name the set.
      const ObjectKey& owner = set ? set->entry->first : key;
      parent_kind = set ? "ListenerSet" : "Gateway";
      set_gateway = set ? &key : nullptr;
      const bool is_tls = listener->protocol == "TLS";
      // TCPRoutes or UDPRoutes, for a listener of protocol TCP or UDP.
      const std::string_view l4_kind = listener->protocol == "TCP"   ? "TCPRoute"
                                       : listener->protocol == "UDP" ? "UDPRoute"
                                                                     : "";
      const bool protocol_ok = listener->protocol == "HTTP" || listener->protocol == "HTTPS" ||
                               is_tls || !l4_kind.empty();
      const bool kinds_ok = allowed_kinds_ok(*listener);
      // Resolved before the outcome is known, so that a conflicted listener's material is still
      // queued.
      std::expected<std::vector<ir::CertPair>, Refusal> certificates;
      if (listener->protocol == "HTTPS" || (is_tls && !tls_passthrough(*listener))) {
        certificates = resolve_listener_tls(owner, *listener);
        // Without a CA to check client certificates against, nobody could be let in.
        if (certificates && frontend.no_valid) certificates = std::unexpected(*frontend.refs);
      }
      // Routes of the listener's kind attach to it: TLSRoutes to TLS listeners, HTTPRoutes to
      // the others.
      auto attach = [&](std::vector<Candidate>& into) {
        if (!l4_kind.empty()) return attach_l4_routes(l4_kind, owner, *listener, port, streams);
        if (!is_tls) return attach_routes(owner, *listener, port, into, routes);
        const std::size_t first = streams.size();
        const std::int32_t n =
            attach_tls_routes(owner, *listener, port, streams, tls_route_statuses);
        for (std::size_t i = first; i < streams.size(); ++i) {
          streams[i].passthrough = tls_passthrough(*listener);
        }
        return n;
      };
      const auto conflict = set ? conflicted.end() : conflicted.find(listener->name);
      const std::string_view conflict_reason =
          set ? set->conflicts[joined->second.second]
              : (conflict != conflicted.end() ? conflict->second : std::string_view());
      const bool is_conflicted = !conflict_reason.empty();
      // Material that is fine but could not be stored keeps only this listener off the data
      // plane; its references are resolved all the same.
      const std::string* unstored =
          certificates.has_value() ? unwritable(options, *certificates) : nullptr;
      ListenerOutcome outcome =
          decide_outcome(protocol_ok, !asks_listener_filters(*listener), kinds_ok,
                         certificates.has_value() && !unstored, is_conflicted);
      // A set's listener that conflicts with one that came first is refused, whatever it is.
      if (set && is_conflicted && outcome != ListenerOutcome::UnsupportedFilters) {
        outcome = ListenerOutcome::Conflicted;
      }

      std::int32_t attached = 0;
      if (outcome == ListenerOutcome::CertificateUnresolved ||
          outcome == ListenerOutcome::Conflicted ||
          outcome == ListenerOutcome::UnsupportedFilters ||
          (outcome == ListenerOutcome::Programmed && refused)) {
        // The routes get their statuses and count, but nothing is programmed; a conflicted
        // listener, or one whose filters are not served, refuses them.
        std::vector<Candidate> discarded;
        const std::size_t kept = streams.size();
        if (outcome == ListenerOutcome::Conflicted) {
          listener_conflict = conflict_reason.empty() ? std::string_view("Conflicted")
                                                      : conflict_reason;
        } else if (outcome == ListenerOutcome::UnsupportedFilters) {
          listener_conflict = kFiltersRefused;
        }
        attached = attach(discarded);
        listener_conflict = {};
        streams.resize(kept);
      } else if (outcome == ListenerOutcome::Programmed) {
        if (!certificates->empty()) sni.push_back(sni_entry(*listener, std::move(*certificates)));
        if (is_tls && tls_passthrough(*listener)) {
          passthrough.push_back(listener->hostname ? server_name_for(*listener->hostname)
                                                   : ir::ServerName{ir::ServerName::Any{}});
        } else if (is_tls) {
          mode = PortMode::TlsStream;
        }
        if (!l4_kind.empty()) mode = side.udp ? PortMode::Udp : PortMode::Tcp;
        const std::size_t first = candidates.size();
        attached = attach(candidates);
        isolate_listener(*listener, group, std::span(candidates).subspan(first));
        port_programmed = any_programmed = true;
        for (const ir::IpAddr& bind : set ? std::span<const ir::IpAddr>() : binds) {
          listener_addrs[key].emplace_back(
              listener->name, ir::SocketAddr(bind, bind_port(options, key, port), 0, 0));
        }
      }

      const Refusal* refusal = certificates.has_value() ? nullptr : &certificates.error();
      auto conditions =
          listener_conditions(*listener, outcome, refusal, conflict_reason, generation);
      if (set && is_conflicted && outcome != ListenerOutcome::UnsupportedFilters) {
        const std::string why = "listener not accepted: a listener that comes before it on port " +
                                std::to_string(listener->port) +
                                (conflict_reason == "ProtocolConflict"
                                     ? " has another protocol or TLS mode"
                                     : " has the same protocol and hostname");
        conditions[0] = condition("Accepted", false, std::string(conflict_reason), why, generation);
        conditions[1] =
            condition("Programmed", false, std::string(conflict_reason), why, generation);
      }
      if (unstored && outcome == ListenerOutcome::CertificateUnresolved) {
        conditions[1] =
            condition("Programmed", false, "Pending",
                      "listener not programmed: the gateway could not store its "
                      "certificate and key (" +
                          *unstored + "); the gateway's operator must mend its --cert-dir",
                      generation);
        conditions[2] = condition("ResolvedRefs", true, "ResolvedRefs", "", generation);
      }
      if (listener->protocol == "HTTPS" && frontend.refs) {
        conditions[2] = condition("ResolvedRefs", false, frontend.refs->reason,
                                  frontend.refs->message, generation);
        if (frontend.no_valid) {
          conditions[0] =
              condition("Accepted", false, "NoValidCACertificate",
                        "no CA certificate reference of the port can be used", generation);
        }
      }
      if (outcome == ListenerOutcome::Programmed && refused) {
        conditions[1] =
            condition("Programmed", false, "Invalid",
                      "listener not programmed: the Gateway is not accepted", generation);
      } else if (outcome == ListenerOutcome::Programmed && !has_address) {
        conditions[1] =
            condition("Programmed", false, "Pending",
                      "listener not programmed: the Gateway has no address assigned", generation);
      }
      // A listener refused for its port's mixed protocols takes no route kind there.
      const bool protocol_conflict = conflict_reason == "ProtocolConflict";
      std::vector<api::ListenerStatus>& into = set ? set->listeners : statuses;
      into.push_back({listener->name,
                      protocol_conflict ? std::vector<api::RouteGroupKind>{}
                                        : supported_kinds(*listener),
                      attached, std::move(conditions)});
    }
    if (port_programmed && has_address) {
      emit_port(binds, bind_port(options, key, port), candidates, std::move(sni),
                frontend, servers, listeners, mode, std::move(streams), std::move(passthrough));
      add_auth_locations(servers.back());
      std::vector<std::string_view> own;
      for (const api::Listener* listener : group) {
        if (!from_set.contains(listener)) own.push_back(listener->name);
      }
      servers.back().access_logs = policies.gateway_logs(key, own, vars);
      if (!side.udp) {
        for (std::size_t i = listeners.size() - binds.size(); i < listeners.size(); ++i) {
          policies.apply_listener(key, own, listeners[i]);
        }
      }
    }
  }

  parent_kind = "Gateway";
  set_gateway = nullptr;
  report_unmatched_parents(key, gateway, routes, routes_naming(key), {});
  report_unmatched_parents(key, gateway, tls_route_statuses, tls_routes_naming(key), "TLSRoute");
  for (const std::string_view kind : {"TCPRoute", "UDPRoute"}) {
    report_unmatched_parents(key, gateway, l4_route_statuses(kind), l4_routes_naming(kind, key),
                             kind);
  }
  for (const JoiningSet& set : sets) {
    const ObjectKey& set_key = set.entry->first;
    if (!set.allowed) {
      const std::string why = "it has not joined Gateway " + world::to_string(key) +
                              ", whose spec.allowedListeners does not admit its namespace";
      refuse_set_parents(set_key, routes, routes_naming(set_key), {}, why);
      refuse_set_parents(set_key, tls_route_statuses, tls_routes_naming(set_key), "TLSRoute", why);
      for (const std::string_view kind : {"TCPRoute", "UDPRoute"}) {
        refuse_set_parents(set_key, l4_route_statuses(kind), l4_routes_naming(kind, set_key), kind,
                           why);
      }
      continue;
    }
    parent_kind = "ListenerSet";
    const std::vector<api::Listener>& joined = set.entry->second.spec.listeners;
    report_unmatched_parents(set_key, joined, routes, routes_naming(set_key), {});
    report_unmatched_parents(set_key, joined, tls_route_statuses, tls_routes_naming(set_key),
                             "TLSRoute");
    for (const std::string_view kind : {"TCPRoute", "UDPRoute"}) {
      report_unmatched_parents(set_key, joined, l4_route_statuses(kind),
                               l4_routes_naming(kind, set_key), kind);
    }
    parent_kind = "Gateway";
  }
  const std::int32_t attached_sets =
      listener_set_statuses_of(sets, gateway, refused ? &*refused : nullptr, has_address);
  backend_client_cert.reset();
  api::GatewayStatus status = gateway_status(key, gateway, std::move(statuses), any_programmed,
                                             refused ? &*refused : nullptr, generation);
  if (gateway.spec.allowedListeners || !sets.empty()) status.attachedListenerSets = attached_sets;
  if (client_cert) status.conditions.push_back(*client_cert);
  return status;
}

}  // namespace morv_k8s::lower
