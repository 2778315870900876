// BackendTLSPolicies: which policy each Service port follows, the TLS settings it gives the
// connections to that port's backends, and the policy's status towards each Gateway that
// routes to the port.

#include <algorithm>
#include <array>
#include <set>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "morv_proxy/tls/certs.hpp"
#include "morv_proxy/tls/upstream_tls.hpp"

namespace morv_k8s::lower {
namespace {

// The most ancestor entries a policy's status holds.
constexpr std::size_t kMostAncestors = 16;

// A server may send this many intermediates between its certificate and an anchor.
constexpr std::uint32_t kBackendChainDepth = 4;

// The core API group is written as the empty string, so a Service reference leaves `group` empty.
// Assigning targets and gathering status ancestors both use this test and so skip the same
// references.
bool targets_service(const api::PolicyTargetReference& ref) {
  return ref.group.empty() && ref.kind == "Service";
}

// Older first, then by namespace and name: the order in which policies of one target win.
bool takes_precedence(const std::pair<ObjectKey, api::BackendTlsPolicy>& a,
                      const std::pair<ObjectKey, api::BackendTlsPolicy>& b) {
  const auto& ca = a.second.metadata.creationTimestamp;
  const auto& cb = b.second.metadata.creationTimestamp;
  if (ca != cb) {
    // A policy with no creation time sorts after one that has it. When both lack it the optionals
    // compare equal, and the key decides below.
    if (!ca || !cb) return ca.has_value();
    return *ca < *cb;
  }
  return a.first < b.first;
}

}  // namespace

std::optional<std::uint16_t> Ctx::port_named(const ObjectKey& service,
                                             std::string_view name) const {
  auto info = world.services.find(service);
  if (info == world.services.end()) return std::nullopt;
  // The name is wrapped in an optional to compare with the port's optional name. An unnamed port
  // holds no value and so never matches, not even an empty `name`.
  auto port = std::ranges::find(info->second.ports, std::optional<std::string>(name),
                                &world::ServicePort::name);
  if (port == info->second.ports.end()) return std::nullopt;
  return static_cast<std::uint16_t>(port->port);
}

namespace {

// Only the first refusal is kept and later ones are dropped, so the order of the checks in
// resolve_backend_tls_policies decides which reason a policy's status shows.
void add_refusal(std::optional<Refusal>& slot, std::string_view reason, std::string message) {
  if (!slot) slot = Refusal{std::string(reason), std::move(message)};
}

}  // namespace

// Returns the PEM text behind one CA reference, ending in a newline. A wrong kind is refused with
// the caller's `kind_reason`; a missing object, a missing entry or text without a certificate all
// end as InvalidCACertificateRef. `field` opens the message, so that the user can find the
// reference.
std::expected<std::string, Refusal> Ctx::ca_bundle_of(const ObjectKey& target,
                                                      std::string_view group, std::string_view kind,
                                                      const std::string& field,
                                                      std::string_view kind_reason) const {
  std::optional<std::string> pem;
  std::string missing;
  if (group.empty() && kind == "ConfigMap") {
    auto cm = world.config_map_cas.find(target);
    // An absent key means there is no such ConfigMap, while a key with an empty optional means it
    // exists without a ca.crt entry. The Secret map below makes no such difference, hence its
    // single message for both cases.
    if (cm == world.config_map_cas.end()) {
      missing = "ConfigMap " + world::to_string(target) + " not found";
    } else if (!cm->second) {
      missing = "ConfigMap " + world::to_string(target) + " has no ca.crt entry";
    } else {
      pem = cm->second;
    }
  } else if (group.empty() && kind == "Secret") {
    auto secret = world.secret_cas.find(target);
    if (secret == world.secret_cas.end()) {
      missing = "Secret " + world::to_string(target) + " not found or has no ca.crt entry";
    } else {
      pem = secret->second;
    }
  } else {
    return std::unexpected(
        Refusal{std::string(kind_reason), field + " names kind " + morv_ir::quoted(kind) +
                                              " of group " + morv_ir::quoted(group) +
                                              "; only core ConfigMaps and Secrets are read"});
  }
  // The key is the PEM text itself, so the verdict hangs on the content and not on which object
  // holds it. The inner function gives a reason on failure and nothing on success, so a true
  // result means the bundle is unusable.
  const auto holds_no_certificate = [&pem] {
    return decided_once("ca:" + *pem, [&pem]() -> std::optional<std::string> {
      if (morv_proxy::tls::certs_from_pem("ca.crt", *pem)) return std::nullopt;
      return "no PEM certificate";
    });
  };
  // `pem` must be tested first, because the lambda dereferences it. Resetting it sends this case
  // through the same refusal as a missing object.
  if (pem && holds_no_certificate()) {
    missing = world::to_string(target) + " ca.crt holds no PEM certificate";
    pem.reset();
  }
  if (!pem) return std::unexpected(Refusal{"InvalidCACertificateRef", field + ": " + missing});
  // Callers join several bundles end to end. Without the final newline, the END line of one
  // certificate and the BEGIN line of the next would run together and the joined file would not
  // parse.
  if (!pem->ends_with('\n')) *pem += '\n';
  return std::move(*pem);
}

// Names the file by a digest of its content, so equal bundles get the same path. Nothing is
// written to disk here: path and content are only recorded in `ca_files`. The path has to be built
// before `bundle` is moved away.
std::string Ctx::ca_file(std::string bundle) {
  std::string path = options.cert_dir + "/ca-" + short_digest(bundle) + ".crt";
  ca_files.emplace_back(path, std::move(bundle));
  return path;
}

// For example, Service "web" in namespace "shop" gives "web.shop.svc.cluster.local".
std::string service_dns_name(const ObjectKey& service) {
  return service.name + "." + service.namespace_ + ".svc.cluster.local";
}

// Works in two passes: the first checks each policy by itself and builds its TLS settings, the
// second hands out the targets by precedence. policy_of, backend_tls and
// backend_tls_policy_statuses read the results, so this has to run before them.
void Ctx::resolve_backend_tls_policies() {
  const auto& all = world.backend_tls_policies;
  // Outcomes share their index with `world.backend_tls_policies`; the values in `policy_targets`
  // are the same indexes. The full size is set up front, so the reference `out` stays valid
  // through the loop.
  policy_outcomes.assign(all.size(), {});
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [key, policy] = all[i];
    PolicyOutcome& out = policy_outcomes[i];
    const api::BackendTlsValidation& v = policy.spec.validation;

    ir::UpstreamTls tls;
    tls.verify = true;
    tls.verify_depth = kBackendChainDepth;
    tls.server_name = true;
    tls.name = v.hostname;
    // A refusal does not end the checks: the CA references are still read, so that the status can
    // report both conditions.
    if (!morv_proxy::tls::is_dns_name(v.hostname)) {
      add_refusal(out.not_accepted, "Invalid",
                  "validation.hostname " + morv_ir::quoted(v.hostname) + " is not a DNS name");
    }
    for (const api::SubjectAltName& san : v.subjectAltNames) {
      if (san.type == "Hostname" && san.hostname) {
        tls.verify_dns_names.push_back(*san.hostname);
      } else if (san.type == "URI" && san.uri) {
        tls.verify_uris.push_back(*san.uri);
      } else {
        add_refusal(out.not_accepted, "Invalid",
                    "validation.subjectAltNames of type " + morv_ir::quoted(san.type) +
                        " lacks its value or names an unknown type");
      }
    }

    std::string bundle;
    std::size_t valid = 0;
    for (std::size_t r = 0; r < v.caCertificateRefs.size(); ++r) {
      const api::LocalObjectReference& ref = v.caCertificateRefs[r];
      auto pem =
          ca_bundle_of(ObjectKey{key.namespace_, ref.name}, ref.group, ref.kind,
                       "validation.caCertificateRefs[" + std::to_string(r) + "]", "InvalidKind");
      if (!pem) {
        // Only the first broken reference is reported, and the rest are still tried. With one good
        // and one broken reference, `valid` is 1: the policy stays accepted, trusts the good
        // bundle, and shows ResolvedRefs as False.
        if (!out.refs) out.refs = std::move(pem.error());
        continue;
      }
      ++valid;
      bundle += *pem;
    }
    // An empty value counts as not set, and the policy then needs at least one usable reference.
    // Having no references at all also ends in NoValidCACertificate.
    if (v.wellKnownCACertificates && !v.wellKnownCACertificates->empty()) {
      if (*v.wellKnownCACertificates == "System" && v.caCertificateRefs.empty()) {
        tls.system_ca = true;
      } else {
        add_refusal(out.not_accepted, "Invalid",
                    "validation.wellKnownCACertificates " +
                        morv_ir::quoted(*v.wellKnownCACertificates) +
                        " is not supported: only System, without caCertificateRefs");
      }
    } else if (valid == 0) {
      add_refusal(out.not_accepted, "NoValidCACertificate",
                  "no caCertificateRefs entry holds a usable CA certificate");
    }
    if (valid > 0) tls.trusted_ca = ca_file(std::move(bundle));
    // A policy that cannot verify keeps verification on without anchors: every connection it
    // governs fails its handshake instead of going out unverified.
    out.tls = std::move(tls);
  }

  // Each Service port (or whole Service) follows its oldest policy.
  std::vector<std::size_t> order(all.size());
  // Indexes are sorted rather than policies, because outcomes and targets refer to a policy by its
  // place in `all`.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(
      order, [&](std::size_t a, std::size_t b) { return takes_precedence(all[a], all[b]); });
  for (std::size_t i : order) {
    const auto& [key, policy] = all[i];
    for (const api::PolicyTargetReference& ref : policy.spec.targetRefs) {
      if (!targets_service(ref)) continue;
      // A target reference has no namespace of its own, so a policy reaches only Services beside
      // it. A missing sectionName becomes the empty string, which stands for the whole Service.
      // That is a different key from any named port, so a policy for "web" and one for its port
      // "https" do not conflict.
      const auto target = std::make_pair(ObjectKey{key.namespace_, ref.name},
                                         ref.sectionName.value_or(std::string()));
      // emplace keeps an entry that is already there, so the walk in order of precedence lets the
      // first policy win. Refused policies take their targets too, which keeps their ports from
      // falling back to unverified connections. Comparing with `i` lets one policy name the same
      // target twice without conflicting with itself.
      auto [at, fresh] = policy_targets.emplace(target, i);
      if (!fresh && at->second != i) {
        add_refusal(policy_outcomes[i].not_accepted, "Conflicted",
                    "policy " + world::to_string(all[at->second].first) +
                        " is older and targets the same Service" +
                        (target.second.empty() ? "" : " port " + target.second));
      }
    }
  }
}

// Returns an index into `policy_outcomes`. backend_content also compares these indexes to tell
// whether several backends can share one upstream.
std::optional<std::size_t> Ctx::policy_of(const ObjectKey& service, std::uint16_t port) const {
  auto info = world.services.find(service);
  if (info == world.services.end()) return std::nullopt;
  // A port the Service does not list, as an ExternalName Service may leave out, or one without a
  // name can still fall under a policy for the whole Service.
  auto service_port = std::ranges::find(info->second.ports, port, &world::ServicePort::port);
  if (service_port != info->second.ports.end() && service_port->name) {
    // A policy for the port itself goes before one for the whole Service.
    if (auto it = policy_targets.find({service, *service_port->name}); it != policy_targets.end()) {
      return it->second;
    }
  }
  if (auto it = policy_targets.find({service, std::string()}); it != policy_targets.end()) {
    return it->second;
  }
  return std::nullopt;
}

// An empty result means cleartext. A policy puts a port under TLS even if its appProtocol asks for
// none; without a policy the protocol alone decides.
std::optional<ir::UpstreamTls> Ctx::backend_tls(const Backend& backend) const {
  std::optional<ir::UpstreamTls> tls;
  // Cleartext HTTP/2 has no TLS to verify.
  const auto policy = backend.protocol != BackendProtocol::H2c
                          ? policy_of(backend.service, backend.port)
                          : std::nullopt;
  if (policy) {
    // This is a copy, so the client certificate set below belongs to this connection's settings
    // and does not alter the outcome shared by other backends.
    tls = policy_outcomes[*policy].tls;
  } else if (backend.protocol == BackendProtocol::Tls ||
             backend.protocol == BackendProtocol::WebSocketTls ||
             backend.protocol == BackendProtocol::H2Tls) {
    // A Service port that asks for TLS without a policy is reached encrypted but unverified;
    // the Service's own DNS name goes out as the server name, so that a backend serving
    // several names can pick its certificate.
    tls.emplace();
    tls->server_name = true;
    // An ExternalName backend is connected to under its external name, so that name is sent
    // instead of the cluster's.
    tls->name = backend.external_name.empty() ? service_dns_name(backend.service)
                                              : backend.external_name;
  }
  // The certificate is the one last set by use_backend_client_cert, which therefore has to run for
  // a Gateway before its backends are lowered.
  if (tls) tls->client_cert = backend_client_cert;
  return tls;
}

// Sets the client certificate that later backend_tls calls attach. Returns nothing if the Gateway
// names none, otherwise a ResolvedRefs condition telling whether it could be read.
std::optional<kube::Condition> Ctx::use_backend_client_cert(const ObjectKey& key,
                                                            const api::Gateway& gateway) {
  // Cleared before any return, so that a Gateway with no certificate, or a broken reference, does
  // not present the one of the Gateway handled before it.
  backend_client_cert.reset();
  const auto& tls = gateway.spec.tls;
  if (!tls || !tls->backend || !tls->backend->clientCertificateRef) return std::nullopt;
  const std::int64_t generation = gateway.metadata.generation.value_or(0);
  auto pair =
      resolve_secret_pair(key, *tls->backend->clientCertificateRef, "InvalidClientCertificateRef",
                          "tls.backend.clientCertificateRef");
  if (!pair) {
    return condition("ResolvedRefs", false, pair.error().reason, pair.error().message, generation);
  }
  backend_client_cert = std::move(*pair);
  return condition("ResolvedRefs", true, "ResolvedRefs", "All references resolved", generation);
}

// First gathers the Gateways through which accepted routes reach each policy's targets, then
// writes one ancestor entry for each. It needs the outcomes of resolve_backend_tls_policies and
// the recorded parents of the GRPCRoutes.
std::vector<std::pair<ObjectKey, api::PolicyStatus>> Ctx::backend_tls_policy_statuses(
    const RouteStatusMap& routes, const RouteStatusMap& tls_parents,
    const std::set<std::pair<ObjectKey, ObjectKey>>& terminated) const {
  const auto& all = world.backend_tls_policies;
  if (all.empty()) return {};
  // A set lists a Gateway once, however many routes lead through it, and keeps the key order, so
  // the cap below cuts the same entries for the same input.
  std::vector<std::set<ObjectKey>> ancestors(all.size());
  // The Gateways among `parents` that accepted the route and `counts`, as ancestors of the
  // policies that govern one of the route's backends.
  const auto add_route = [&](const ObjectKey& route_key, const api::HttpRoute& route,
                             const std::vector<api::RouteParentStatus>& parents,
                             const auto& counts) {
    std::set<ObjectKey> gateways;
    for (const api::RouteParentStatus& p : parents) {
      const bool accepted = std::ranges::any_of(p.conditions, [](const kube::Condition& c) {
        return c.type == "Accepted" && c.status == "True";
      });
      const ParentNames names = parent_names(p.parentRef, route_key.namespace_);
      if (accepted && names.kind == "Gateway" && names.group == api::kGatewayGroup) {
        ObjectKey gateway{std::string(names.namespace_), std::string(names.name)};
        if (counts(gateway)) gateways.insert(std::move(gateway));
      }
    }
    if (gateways.empty()) return;
    for (const api::HttpRouteRule& rule : route.spec.rules) {
      for (const api::HttpBackendRef& ref : rule.backendRefs) {
        // An absent kind or group means a core Service, the same reading as in lower_backends.
        if ((ref.kind && *ref.kind != "Service") || (ref.group && !ref.group->empty())) continue;
        const ObjectKey service{ref.namespace_.value_or(route_key.namespace_), ref.name};
        for (std::size_t i = 0; i < all.size(); ++i) {
          const auto& [policy_key, policy] = all[i];
          if (policy_key.namespace_ != service.namespace_) continue;
          // This looks at the policy's own targetRefs and not at policy_of, so that a policy that
          // lost its target to an older one still gets an ancestor entry to carry its Conflicted
          // reason.
          const bool aims =
              std::ranges::any_of(policy.spec.targetRefs, [&](const api::PolicyTargetReference& t) {
                // A sectionName is turned into a port number to compare with the backendRef. If
                // "https" is port 443, a reference to 443 matches and one to 80 does not; neither
                // does a reference without a port, nor a name the Service lacks.
                return targets_service(t) && t.name == service.name &&
                       (!t.sectionName || (ref.port && port_named(service, *t.sectionName) ==
                                                           std::optional(*ref.port)));
              });
          if (aims) ancestors[i].insert(gateways.begin(), gateways.end());
        }
      }
    }
  };

  for (const RouteEntry* entry : sorted_routes) {
    const api::HttpRoute& route = *entry->second;
    // A GRPCRoute's parents are recorded apart: it may share its key with an HTTPRoute.
    const RouteStatusMap& recorded = grpc_origin(route) != nullptr ? grpc_route_statuses : routes;
    auto parents = recorded.find(entry->first);
    // A route with no recorded parents adds no ancestors.
    if (parents == recorded.end()) continue;
    add_route(entry->first, route, parents->second, [](const ObjectKey&) { return true; });
  }
  // A TLSRoute's connections meet its backends' policies only where a listener ends their TLS:
  // through a passthrough listener the client's own session reaches the backend, and the policy
  // has nothing to apply to.
  for (const RouteEntry& entry : tls_routes) {
    auto parents = tls_parents.find(entry.first);
    if (parents == tls_parents.end()) continue;
    add_route(entry.first, *entry.second, parents->second, [&](const ObjectKey& gateway) {
      return terminated.contains({gateway, entry.first});
    });
  }

  std::vector<std::pair<ObjectKey, api::PolicyStatus>> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [key, policy] = all[i];
    const PolicyOutcome& outcome = policy_outcomes[i];
    const std::int64_t generation = policy.metadata.generation.value_or(0);
    api::PolicyStatus status;
    for (const ObjectKey& gateway : ancestors[i]) {
      // The API stores no more entries than that.
      if (status.ancestors.size() == kMostAncestors) break;
      api::PolicyAncestorStatus entry;
      entry.ancestorRef.group = std::string(api::kGatewayGroup);
      entry.ancestorRef.kind = "Gateway";
      entry.ancestorRef.namespace_ = gateway.namespace_;
      entry.ancestorRef.name = gateway.name;
      entry.controllerName = options.controller_name;
      if (outcome.not_accepted) {
        entry.conditions.push_back(condition("Accepted", false, outcome.not_accepted->reason,
                                             outcome.not_accepted->message, generation));
      } else {
        entry.conditions.push_back(
            condition("Accepted", true, "Accepted", "Policy accepted", generation));
      }
      // Accepted and ResolvedRefs are set independently, since a broken reference refuses the
      // policy only when no usable CA is left.
      if (outcome.refs) {
        entry.conditions.push_back(condition("ResolvedRefs", false, outcome.refs->reason,
                                             outcome.refs->message, generation));
      } else {
        entry.conditions.push_back(
            condition("ResolvedRefs", true, "ResolvedRefs", "All references resolved", generation));
      }
      status.ancestors.push_back(std::move(entry));
    }
    // A policy that no Gateway reaches is returned as well, with an empty ancestor list.
    out.emplace_back(key, std::move(status));
  }
  return out;
}

}  // namespace morv_k8s::lower
