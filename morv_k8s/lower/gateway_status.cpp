#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

constexpr std::string_view kNotProgrammed = "listener not programmed";
constexpr std::string_view kNoAddress = "the Gateway has no address assigned";

// The route kinds a listener of each served protocol takes, in the order it reports them when
// it names none.
constexpr std::array<std::string_view, 2> kHttpRouteKinds = {"HTTPRoute", "GRPCRoute"};
constexpr std::array<std::string_view, 1> kTlsRouteKinds = {"TLSRoute"};
constexpr std::array<std::string_view, 1> kTcpRouteKinds = {"TCPRoute"};
constexpr std::array<std::string_view, 1> kUdpRouteKinds = {"UDPRoute"};

bool names_kind(const api::RouteGroupKind& k, std::string_view kind) {
  return k.kind == kind && (!k.group || k.group->empty() || *k.group == api::kGatewayGroup);
}
// "A", "A and B", "A, B and C".
std::string kinds_text(std::span<const std::string_view> kinds) {
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += i + 1 == kinds.size() ? " and " : ", ";
    out += kinds[i];
  }
  return out;
}

std::string protocol_message(std::string_view protocol) {
  return "protocol " + morv_ir::quoted(protocol) +
         " is not supported: only HTTP, HTTPS, TLS, TCP and UDP listeners are programmed";
}

// Why a listener does not count among the Gateway's valid listeners: the reason of its refusal
// or of its conflict; empty when it counts.
std::string_view invalid_reason(const api::ListenerStatus& l) {
  for (const kube::Condition& c : l.conditions) {
    if (c.type == "Accepted" && c.status != "True") return c.reason;
  }
  for (const kube::Condition& c : l.conditions) {
    if (c.type == "Conflicted" && c.status == "True") return c.reason;
  }
  return {};
}

// The Gateway's Accepted condition as its listeners decide it: a listener that is refused or
// in conflict is not valid; with none valid the Gateway is refused, with some it is accepted,
// and in both cases the reason says that listeners are not valid and the message names them.
std::tuple<bool, std::string, std::string> listeners_verdict(
    std::span<const api::ListenerStatus> listeners) {
  std::string named;
  std::size_t invalid = 0;
  for (const api::ListenerStatus& l : listeners) {
    const std::string_view reason = invalid_reason(l);
    if (reason.empty()) continue;
    named += (invalid++ == 0 ? "" : ", ") + l.name + " (" + std::string(reason) + ")";
  }
  if (invalid == 0) return {true, "Accepted", "Gateway accepted by morv"};
  if (invalid == listeners.size()) {
    return {false, "ListenersNotValid",
            "no listener is valid: " + named + "; see listener conditions"};
  }
  return {true, "ListenersNotValid",
          "listeners not valid: " + named + "; the other listeners are accepted"};
}

// The InsecureFrontendValidationMode condition of a Gateway whose client-certificate checks
// fall back to serving clients without a valid certificate, on some port or by default.
std::optional<std::string> insecure_frontend_fields(const api::Gateway& gateway) {
  const auto& tls = gateway.spec.tls;
  if (!tls || !tls->frontend) return std::nullopt;
  const auto insecure = [](const api::FrontendTlsConfig& c) {
    return c.validation && c.validation->mode == "AllowInsecureFallback";
  };
  std::string fields;
  const auto add = [&](std::string field) { fields += (fields.empty() ? "" : ", ") + field; };
  if (tls->frontend->default_ && insecure(*tls->frontend->default_)) add("tls.frontend.default");
  for (std::size_t i = 0; i < tls->frontend->perPort.size(); ++i) {
    if (insecure(tls->frontend->perPort[i].tls)) {
      add("tls.frontend.perPort[" + std::to_string(i) + "]");
    }
  }
  if (fields.empty()) return std::nullopt;
  return fields;
}

}  // namespace

std::span<const std::string_view> route_kinds_of(std::string_view protocol) {
  if (protocol == "HTTP" || protocol == "HTTPS") return kHttpRouteKinds;
  if (protocol == "TLS") return kTlsRouteKinds;
  if (protocol == "TCP") return kTcpRouteKinds;
  if (protocol == "UDP") return kUdpRouteKinds;
  return {};
}

bool tls_passthrough(const api::Listener& listener) {
  return listener.protocol == "TLS" && listener.tls && listener.tls->mode &&
         *listener.tls->mode == "Passthrough";
}

std::string_view port_protocol(const api::Listener& l) {
  return tls_passthrough(l) ? std::string_view("TLS/Passthrough") : std::string_view(l.protocol);
}

bool shareable(const std::set<std::string_view>& protocols) {
  return protocols.size() < 2 ||
         (protocols.size() == 2 && protocols.contains("TLS/Passthrough") &&
          (protocols.contains("TLS") || protocols.contains("HTTPS")));
}

std::string_view name_space(std::string_view port_protocol) {
  return port_protocol == "HTTPS" || port_protocol.starts_with("TLS") ? std::string_view("TLS")
                                                                     : port_protocol;
}

std::vector<api::RouteGroupKind> supported_kinds(const api::Listener& listener) {
  const std::span<const std::string_view> kinds = route_kinds_of(listener.protocol);
  std::vector<api::RouteGroupKind> out;
  if (!listener.allowedRoutes || !listener.allowedRoutes->kinds) {
    for (std::string_view kind : kinds) {
      out.push_back({std::string(api::kGatewayGroup), std::string(kind)});
    }
    return out;
  }
  // Each served kind the listener names, in its order and in full form.
  for (const api::RouteGroupKind& k : *listener.allowedRoutes->kinds) {
    for (std::string_view kind : kinds) {
      if (names_kind(k, kind)) out.push_back({std::string(api::kGatewayGroup), std::string(kind)});
    }
  }
  return out;
}

bool admits_kind(const api::Listener& listener, std::string_view kind) {
  return std::ranges::any_of(supported_kinds(listener),
                             [&](const api::RouteGroupKind& k) { return k.kind == kind; });
}

std::string kind_refusal(const api::Listener& listener, std::string_view kind) {
  std::string out = "listener " + morv_ir::quoted(listener.name);
  const std::span<const std::string_view> served = route_kinds_of(listener.protocol);
  if (served.empty()) {
    return out + " takes no routes: its protocol " + morv_ir::quoted(listener.protocol) +
           " is not served";
  }
  const std::vector<api::RouteGroupKind> kinds = supported_kinds(listener);
  std::vector<std::string_view> names;
  for (const api::RouteGroupKind& k : kinds) names.push_back(k.kind);
  if (names.empty()) {
    return out + " takes no " + std::string(kind) + ": its allowedRoutes.kinds names none of " +
           kinds_text(served);
  }
  if (std::ranges::find(names, kind) != names.end()) {
    // Of a kind it takes, but the listener itself is not valid.
    return out + " takes no routes: its allowedRoutes.kinds names a kind it does not serve";
  }
  return out + " takes " + kinds_text(names) + " only";
}

std::string hostname_refusal(const api::Listener& listener) {
  return "listener " + morv_ir::quoted(listener.name) + " takes hostname " +
         morv_ir::quoted(listener.hostname.value_or("")) +
         " only, which no hostname of this route matches";
}

std::string conflict_refusal(const api::Listener& listener) {
  return "listener " + morv_ir::quoted(listener.name) +
         " is not programmed: it conflicts with another listener on port " +
         std::to_string(listener.port);
}

bool asks_listener_filters(const api::Listener& listener) {
  if (!listener.filters || listener.filters->is_null()) return false;
  if (!listener.filters->is_object()) return true;
  // An empty filter list runs nothing; anything else (a filter, a phase not known here) would
  // be skipped if the listener were served.
  return std::ranges::any_of(listener.filters->as_object(), [](const api::JsonValue::Member& m) {
    return !m.second.is_null() && !(m.second.is_array() && m.second.as_array().empty());
  });
}

std::string filters_refusal(const api::Listener& listener) {
  return "listener " + morv_ir::quoted(listener.name) +
         " is not programmed: its pre-routing filters are not supported";
}

std::vector<kube::Condition> Ctx::listener_conditions(const api::Listener& listener,
                                                      ListenerOutcome outcome,
                                                      const Refusal* refusal,
                                                      std::string_view conflict,
                                                      std::int64_t generation) const {
  struct Row {
    bool status;
    std::string reason;
    std::string message;
  };
  // Listeners of one port that speak different protocols (or TLS modes) cannot be served
  // together at all, whatever else is wrong with them; a hostname conflict leaves each listener
  // valid on its own.
  const Row accepted_ok =
      conflict == "ProtocolConflict"
          ? Row{false, "ProtocolConflict",
                "listener not accepted: another listener of port " + std::to_string(listener.port) +
                    " has another protocol or TLS mode"}
          : Row{true, "Accepted", "listener accepted"};
  const Row resolved_ok{true, "ResolvedRefs", ""};
  Row accepted, programmed, resolved;
  switch (outcome) {
    case ListenerOutcome::UnsupportedProtocol:
      accepted = {false, "UnsupportedProtocol", protocol_message(listener.protocol)};
      programmed = {false, "Invalid", std::string(kNotProgrammed)};
      resolved = resolved_ok;
      break;
    case ListenerOutcome::UnsupportedFilters:
      // Served without them, the listener would let through what they are there to stop.
      accepted = {false, std::string(kFiltersRefused),
                  "filters is not supported: this gateway runs no pre-routing filters "
                  "(external authentication included), so the listener serves no traffic until "
                  "filters is removed; authentication can be set on routes instead"};
      programmed = {false, "Invalid", std::string(kNotProgrammed) + ": filters is not supported"};
      resolved = resolved_ok;
      break;
    case ListenerOutcome::InvalidRouteKinds:
      accepted = {false, "InvalidRouteKinds",
                  "allowedRoutes.kinds names a route kind this listener does not take: " +
                      listener.protocol + " listeners take " +
                      kinds_text(route_kinds_of(listener.protocol)) + " only"};
      programmed = {false, "Invalid", std::string(kNotProgrammed)};
      resolved = {false, "InvalidRouteKinds", "unsupported route kind"};
      break;
    case ListenerOutcome::CertificateUnresolved:
      accepted = accepted_ok;
      // A TLS mode the listener does not serve is refused before a certificate is looked for.
      programmed = {false, "Invalid",
                    std::string(kNotProgrammed) +
                        (refusal && refusal->reason == "UnsupportedProtocol"
                             ? ": its tls.mode is not supported"
                             : ": certificate unresolved")};
      resolved = {false, refusal ? refusal->reason : "", refusal ? refusal->message : ""};
      break;
    case ListenerOutcome::Conflicted:
      accepted = accepted_ok;
      programmed = {false, "Invalid",
                    std::string(kNotProgrammed) + ": conflicts with another listener on this port"};
      resolved = resolved_ok;
      break;
    case ListenerOutcome::Programmed:
      accepted = accepted_ok;
      programmed = {true, "Programmed", "listener programmed"};
      resolved = resolved_ok;
      break;
  }
  std::vector<kube::Condition> out;
  out.reserve(4);
  out.push_back(condition("Accepted", accepted.status, std::move(accepted.reason),
                          std::move(accepted.message), generation));
  out.push_back(condition("Programmed", programmed.status, std::move(programmed.reason),
                          std::move(programmed.message), generation));
  out.push_back(condition("ResolvedRefs", resolved.status, std::move(resolved.reason),
                          std::move(resolved.message), generation));
  out.push_back(condition("Conflicted", !conflict.empty(),
                          conflict.empty() ? "NoConflicts" : std::string(conflict), "",
                          generation));
  return out;
}

api::GatewayStatus Ctx::gateway_status(const ObjectKey& key, const api::Gateway& gateway,
                                       std::vector<api::ListenerStatus> listeners,
                                       bool any_programmed, const Refusal* refused,
                                       std::int64_t generation) const {
  api::GatewayStatus status;
  auto entry = options.addresses.find(key);
  const bool assigned = entry != options.addresses.end() && !entry->second.items.empty();
  if (auto reported = options.reported_addresses.find(key);
      reported != options.reported_addresses.end()) {
    status.addresses = reported->second;
  } else if (assigned) {
    for (const std::string& address : entry->second.items) {
      status.addresses.push_back({"IPAddress", address});
    }
  }
  const auto why = options.unassigned.find(key);
  // An address of a type this controller cannot serve makes the whole Gateway unacceptable.
  Refusal unsupported;
  if (!assigned && !refused) {
    if (why != options.unassigned.end() && why->second.reason == kUnsupportedAddress) {
      unsupported = Refusal{why->second.reason, why->second.message};
      refused = &unsupported;
    }
  }

  if (refused) {
    status.conditions.push_back(
        condition("Accepted", false, refused->reason, refused->message, generation));
    status.conditions.push_back(condition("Programmed", false, "Invalid",
                                          "the Gateway is not accepted, so nothing of it is "
                                          "programmed",
                                          generation));
    status.addresses.clear();
    status.listeners = std::move(listeners);
    return status;
  }
  auto [accepted, reason, message] = listeners_verdict(listeners);
  status.conditions.push_back(
      condition("Accepted", accepted, std::move(reason), std::move(message), generation));

  // The controller decides whether the addresses fit what spec.addresses asks for: a Gateway
  // it gave no address is not served at all, and one that lacks some of the addresses it asks
  // for is served on the others, so the status says so.
  if (!assigned || why != options.unassigned.end()) {
    AddressRefusal refusal = why != options.unassigned.end()
                                 ? why->second
                                 : AddressRefusal{"AddressNotAssigned", std::string(kNoAddress)};
    status.conditions.push_back(condition("Programmed", false, std::move(refusal.reason),
                                          std::move(refusal.message), generation));
  } else if (any_programmed) {
    status.conditions.push_back(
        condition("Programmed", true, "Programmed", "Gateway programmed", generation));
  } else {
    status.conditions.push_back(
        condition("Programmed", false, "Invalid", "no listener could be programmed", generation));
  }
  if (auto fields = insecure_frontend_fields(gateway)) {
    status.conditions.push_back(condition(
        "InsecureFrontendValidationMode", true, "ConfigurationChanged",
        "mode AllowInsecureFallback (" + *fields +
            "): clients without a valid certificate are served too",
        generation));
  }
  status.listeners = std::move(listeners);
  return status;
}

}  // namespace morv_k8s::lower
