/*
 * Puts an outside authorisation service in front of the locations a policy covers.
 * apply_external_auth resolves the service through auth_backend, keeps one internal proxy location
 * per policy in auth_locations, and adds to the guarded location an access step that names it.
 * add_auth_locations later copies into a server the kept locations its access steps name. It must
 * therefore run once the server's locations have been through apply_external_auth. When the
 * service cannot be resolved, the guarded location answers 500 instead.
 */
#include <algorithm>
#include <utility>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::var::Intrinsic;
using ir::var::VarKind;
using ir::phase::AccessOp;
using ir::phase::ContentHandler;

ir::var::Template var_template(ir::var::VarTable& vars, std::string_view name, VarKind kind) {
  ir::var::Template t;
  t.push_var(std::get<ir::var::VarRef>(var(vars, name, std::move(kind))));
  return t;
}

// Whole seconds, at least one, that cover `ms`.
std::uint32_t covering_secs(std::uint64_t ms) {
  // Adding 999 before dividing rounds up: 1500 ms gives 2 and 1000 ms gives 1, while 0 ms is
  // lifted to 1.
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (ms + 999) / 1000));
}

}  // namespace

// Runs the reference through lower_backends as a list of one, so its refusals come back unchanged,
// then turns down protocols the subrequest cannot speak.
std::expected<Backend, Refusal> Ctx::auth_backend(const api::HttpBackendRef& ref,
                                                  std::string_view policy_namespace) const {
  api::HttpBackendRef one = ref;
  // A single backend has no traffic to share out, so its weight is dropped, and route filters are
  // kept out of the subrequest.
  one.weight.reset();
  one.filters.clear();
  BackendSet set = lower_backends({one}, policy_namespace, "AuthPolicy", api::kPolicyGroup);
  if (set.problem) return std::unexpected(std::move(*set.problem));
  // Relies on lower_backends leaving at least one usable entry whenever it reports no problem.
  Backend& b = set.usable.front();
  // The subrequest is one HTTP/1.1 exchange, in the clear or over TLS.
  if (b.protocol == BackendProtocol::H2c || b.protocol == BackendProtocol::FastCgi) {
    return std::unexpected(Refusal{
        "UnsupportedProtocol", "Service " + b.service.namespace_ + "/" + b.service.name +
                                   " port " + std::to_string(b.port) +
                                   " is not spoken to over HTTP/1.1; an authorisation service "
                                   "must be"});
  }
  // `b` is a reference into the local `set`, so without the move the backend would be copied.
  return std::move(b);
}

void Ctx::apply_external_auth(const PolicyPlace& place, ir::Location& location) {
  const auto found = policies.external_auth(place);
  if (!found) return;
  const PolicyValues& v = *found->first;
  const ObjectKey& policy = *found->second;
  if (v.auth_refused) {
    // Without its service no request can be judged, and none goes through unjudged.
    location.content = ContentHandler::Return{500, std::nullopt, std::nullopt};
    return;
  }
  // The service is asked over HTTP/1.1 whatever kind of route it guards.
  struct Restore {
    bool& flag;
    bool was;
    // Puts the old value back on every way out, early returns included; until then the flag stays
    // false for the upstream and TLS steps below as well.
    ~Restore() { flag = was; }
  } restore{lowering_grpc, std::exchange(lowering_grpc, false)};
  std::expected<Backend, Refusal> backend = auth_backend(v.auth_ref, policy.namespace_);
  if (!backend) {
    // The policy's fail-open setting is not consulted here: a service that cannot be resolved
    // closes the location.
    location.content = ContentHandler::Return{500, std::nullopt, std::nullopt};
    return;
  }

  // The key is the policy alone, so the locations it guards share one entry; the first builds it
  // and later ones skip to their own access step.
  const std::string name = "auth " + world::to_string(policy);
  if (!auth_locations.contains(name)) {
    ContentHandler::Proxy proxy;
    if (!backend->external_name.empty()) {
      proxy.target = external_target_of(*backend);
    } else {
      proxy.target = ir::phase::ProxyTarget::Upstream{upstream_for(std::span(&*backend, 1))};
    }
    proxy.uri = std::nullopt;
    // The service is asked as itself, not as the site the client asked for, which it learns
    // from X-Forwarded-Host.
    proxy.set_headers.push_back(ir::phase::HeaderOp::Set{
        "Host", ir::var::Template::literal(backend->external_name.empty()
                                               ? service_dns_name(backend->service)
                                               : backend->external_name)});
    proxy.pass_request_body = false;
    proxy.http_version_11 = true;
    proxy.tls = backend_tls(*backend);
    proxy.answer_as_is = true;
    ir::Location l;
    l.kind = ir::matcher::LocationKind::Prefix{"/"};
    l.internal = true;
    l.content = std::move(proxy);
    // Each wait is bounded by the policy's time too; the subrequest as a whole is bounded by it.
    const std::uint32_t secs = covering_secs(v.auth_timeout_ms);
    l.limits.proxy_connect_timeout_secs = secs;
    l.limits.proxy_read_timeout_secs = secs;
    l.limits.proxy_send_timeout_secs = secs;
    l.limits.proxy_next_upstream = {};
    l.limits.proxy_next_upstream_tries = 0;
    l.limits.client_max_body_size = 0;
    auth_locations.emplace(name, std::move(l));
  }

  AccessOp::AuthRequest auth;
  // The prefix is joined directly to the request's URI, with no separator added: "/check" and "/a"
  // give "/check/a".
  auth.uri = ir::var::Template::literal(v.auth_prefix);
  auth.uri.push_var(std::get<ir::var::VarRef>(
      var(vars, "request_uri", VarKind{Intrinsic::RequestUri})));
  auth.location = name;
  auth.same_method = true;
  auth.pass_headers = v.auth_send;
  // What sign-in services read to learn which request they judge and where to send the client
  // back to.
  const std::pair<std::string_view, ir::var::Template> forwarded[] = {
      {"X-Forwarded-For", var_template(vars, "remote_addr", VarKind{Intrinsic::RemoteAddr})},
      {"X-Forwarded-Proto", var_template(vars, "scheme", VarKind{Intrinsic::Scheme})},
      {"X-Forwarded-Host", host_template(vars)},
      {"X-Forwarded-Method",
       var_template(vars, "request_method", VarKind{Intrinsic::RequestMethod})},
      {"X-Forwarded-Uri", var_template(vars, "request_uri", VarKind{Intrinsic::RequestUri})},
  };
  for (const auto& [field, value] : forwarded) {
    auth.set_headers.push_back({std::string(field), value});
  }
  auth.copy_headers = v.auth_copy;
  auth.relay = true;
  auth.timeout_ms = v.auth_timeout_ms;
  auth.fail_open = v.auth_fail_open;
  auth.failure_status = 503;
  // Appended, so access steps already on the location stay ahead of this one.
  location.access.emplace_back(std::move(auth));
}

// Gathers the distinct names this server's access steps use, then appends a copy of each matching
// location.
void Ctx::add_auth_locations(ir::Server& server) const {
  if (auth_locations.empty()) return;
  std::vector<std::string_view> names;
  for (const ir::Location& l : server.locations) {
    for (const AccessOp& op : l.access) {
      const auto* auth = op.get_if<AccessOp::AuthRequest>();
      if (auth == nullptr || !auth->location) continue;
      if (std::ranges::find(names, *auth->location) == names.end()) {
        names.push_back(*auth->location);
      }
    }
  }
  // Sorting makes the order, and so the ids given below, independent of which location named a
  // policy first.
  std::ranges::sort(names);
  for (const std::string_view name : names) {
    const auto found = auth_locations.find(name);
    if (found == auth_locations.end()) continue;
    // Copied rather than moved, because another server may need the same entry under a different
    // id.
    ir::Location l = found->second;
    // The id is the index the location is about to take, so it must be read before the push: with
    // three locations present, the new one gets 3.
    l.id = ir::matcher::LocationId{static_cast<std::uint32_t>(server.locations.size())};
    server.named_locations.emplace_back(std::string(name), l.id);
    server.locations.push_back(std::move(l));
  }
}

}  // namespace morv_k8s::lower
