/*
 * Builds Kubernetes API paths and converts GatewayClass and Gateway data between JSON and records.
 * On the way in, each decode passes a constant table of keys and members to a shared helper:
 * decode_envelope for the two whole resources, decode_record for the records nested in them. On
 * the way out, the serialize overloads append text to one string and call each other for nested
 * values, so a half-built object is valid JSON only once the outermost call returns. Encoders
 * exist for GatewayClass and for the status records, while a Gateway's spec is only read.
 */
#include "morv_k8s/api/api_gateway.hpp"

#include <array>

namespace morv_k8s::api {
namespace {

// Writes a JSON array by calling the serialize overload of the element type, so T needs one. An
// empty list gives [] and two elements give [a,b].
template <class T>
void append_list(const std::vector<T>& list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element but the first, which leaves none trailing.
    if (i != 0) out += ',';
    serialize(list[i], out);
  }
  out += ']';
}

}  // namespace

// Gives the path of a collection, with no object name at the end. A Gateway in namespace shop
// gives /apis/gateway.networking.k8s.io/v1/namespaces/shop/gateways; with an empty namespace the
// middle part drops out and the path covers all namespaces. The namespace is ignored for a
// cluster-scoped type, where such a path would not exist, so GatewayClass gives
// /apis/gateway.networking.k8s.io/v1/gatewayclasses either way.
std::string resource_path(const ResourceIdentity& id, std::string_view ns) {
  std::string path = "/apis/";
  path += id.api_version;
  path += '/';
  if (id.scope == Scope::Namespaced && !ns.empty()) {
    path += "namespaces/";
    path += ns;
    path += '/';
  }
  path += id.plural;
  return path;
}

void decode(Source& s, ParametersReference& v) {
  // std::array deduces a single element type, so required, defaulted and optional must return the
  // same type whatever the member's own type is. A new member also needs an entry here, or
  // decoding has no key to fill it from.
  static constexpr std::array kFields = {
      defaulted<&ParametersReference::group>("group"),
      defaulted<&ParametersReference::kind>("kind"),
      defaulted<&ParametersReference::name>("name"),
      optional<&ParametersReference::namespace_>("namespace"),
  };
  decode_record(s, "ParametersReference", kFields, v);
}

void decode(Source& s, GatewayClassSpec& v) {
  static constexpr std::array kFields = {
      required<&GatewayClassSpec::controllerName>("controllerName"),
      optional<&GatewayClassSpec::parametersRef>("parametersRef"),
  };
  decode_record(s, "GatewayClassSpec", kFields, v);
}

void decode(Source& s, GatewayClassStatus& v) {
  static constexpr std::array kFields = {
      defaulted<&GatewayClassStatus::conditions>("conditions"),
  };
  decode_record(s, "GatewayClassStatus", kFields, v);
}

void decode(Source& s, GatewayClass& v) {
  static constexpr std::array kFields = {
      defaulted<&GatewayClass::metadata>("metadata"),
      required<&GatewayClass::spec>("spec"),
      optional<&GatewayClass::status>("status"),
  };
  decode_envelope(s, "GatewayClass", kFields, v, v.type_header);
}

void decode(Source& s, RouteGroupKind& v) {
  static constexpr std::array kFields = {
      optional<&RouteGroupKind::group>("group"),
      required<&RouteGroupKind::kind>("kind"),
  };
  decode_record(s, "RouteGroupKind", kFields, v);
}

void decode(Source& s, SecretObjectReference& v) {
  // group and kind are optional rather than defaulted, so a user of the record can tell a key left
  // out from one given and has to apply the default itself.
  static constexpr std::array kFields = {
      optional<&SecretObjectReference::group>("group"),
      optional<&SecretObjectReference::kind>("kind"),
      required<&SecretObjectReference::name>("name"),
      optional<&SecretObjectReference::namespace_>("namespace"),
  };
  decode_record(s, "SecretObjectReference", kFields, v);
}

void decode(Source& s, ListenerTls& v) {
  // certificateRefs is defaulted into a plain vector, so a missing list and an empty one look the
  // same afterwards, unlike AllowedRoutes::kinds.
  static constexpr std::array kFields = {
      optional<&ListenerTls::mode>("mode"),
      defaulted<&ListenerTls::certificateRefs>("certificateRefs"),
  };
  decode_record(s, "ListenerTls", kFields, v);
}

void decode(Source& s, RouteNamespaces& v) {
  static constexpr std::array kFields = {
      optional<&RouteNamespaces::from>("from"),
      optional<&RouteNamespaces::selector>("selector"),
  };
  decode_record(s, "RouteNamespaces", kFields, v);
}

void decode(Source& s, AllowedRoutes& v) {
  static constexpr std::array kFields = {
      optional<&AllowedRoutes::namespaces>("namespaces"),
      optional<&AllowedRoutes::kinds>("kinds"),
  };
  decode_record(s, "AllowedRoutes", kFields, v);
}

void decode(Source& s, Listener& v) {
  // The filters entry has to stay although nothing here looks inside it: without it a listener
  // that asks for filters would decode like one that does not.
  static constexpr std::array kFields = {
      required<&Listener::name>("name"), optional<&Listener::hostname>("hostname"),
      required<&Listener::port>("port"), required<&Listener::protocol>("protocol"),
      optional<&Listener::tls>("tls"),   optional<&Listener::allowedRoutes>("allowedRoutes"),
      optional<&Listener::filters>("filters"),
  };
  decode_record(s, "Listener", kFields, v);
}

void decode(Source& s, GatewayAddress& v) {
  static constexpr std::array kFields = {
      optional<&GatewayAddress::type>("type"),
      required<&GatewayAddress::value>("value"),
  };
  decode_record(s, "GatewayAddress", kFields, v);
}

void decode(Source& s, GatewaySpecAddress& v) {
  // value is defaulted here but required in GatewayAddress, which is why the two records are
  // separate: a request naming only a type decodes with an empty value.
  static constexpr std::array kFields = {
      optional<&GatewaySpecAddress::type>("type"),
      defaulted<&GatewaySpecAddress::value>("value"),
  };
  decode_record(s, "GatewaySpecAddress", kFields, v);
}

void decode(Source& s, ListenerStatus& v) {
  static constexpr std::array kFields = {
      required<&ListenerStatus::name>("name"),
      defaulted<&ListenerStatus::supportedKinds>("supportedKinds"),
      required<&ListenerStatus::attachedRoutes>("attachedRoutes"),
      defaulted<&ListenerStatus::conditions>("conditions"),
  };
  decode_record(s, "ListenerStatus", kFields, v);
}

void decode(Source& s, GatewayStatus& v) {
  static constexpr std::array kFields = {
      defaulted<&GatewayStatus::addresses>("addresses"),
      defaulted<&GatewayStatus::conditions>("conditions"),
      defaulted<&GatewayStatus::listeners>("listeners"),
      optional<&GatewayStatus::attachedListenerSets>("attachedListenerSets"),
  };
  decode_record(s, "GatewayStatus", kFields, v);
}

void decode(Source& s, GatewayInfrastructure& v) {
  static constexpr std::array kFields = {
      optional<&GatewayInfrastructure::labels>("labels"),
      optional<&GatewayInfrastructure::annotations>("annotations"),
      optional<&GatewayInfrastructure::parametersRef>("parametersRef"),
  };
  decode_record(s, "GatewayInfrastructure", kFields, v);
}

void decode(Source& s, ObjectReference& v) {
  // A missing group and an empty one both end up as the empty string, in contrast to
  // SecretObjectReference, which keeps them apart.
  static constexpr std::array kFields = {defaulted<&ObjectReference::group>("group"),
                                         required<&ObjectReference::kind>("kind"),
                                         required<&ObjectReference::name>("name"),
                                         optional<&ObjectReference::namespace_>("namespace")};
  decode_record(s, "ObjectReference", kFields, v);
}

void decode(Source& s, FrontendTlsValidation& v) {
  static constexpr std::array kFields = {
      defaulted<&FrontendTlsValidation::caCertificateRefs>("caCertificateRefs"),
      optional<&FrontendTlsValidation::mode>("mode")};
  decode_record(s, "FrontendTlsValidation", kFields, v);
}

void decode(Source& s, FrontendTlsConfig& v) {
  static constexpr std::array kFields = {optional<&FrontendTlsConfig::validation>("validation")};
  decode_record(s, "FrontendTlsConfig", kFields, v);
}

void decode(Source& s, FrontendTlsPortConfig& v) {
  // The port is an int32_t here and a uint16_t in Listener, so this member's type does not by
  // itself limit it to the range of a port.
  static constexpr std::array kFields = {required<&FrontendTlsPortConfig::port>("port"),
                                         required<&FrontendTlsPortConfig::tls>("tls")};
  decode_record(s, "FrontendTlsPortConfig", kFields, v);
}

void decode(Source& s, FrontendTls& v) {
  // default is a C++ keyword, so the member has a trailing underscore and the table supplies the
  // real key; namespace_ works the same way.
  static constexpr std::array kFields = {optional<&FrontendTls::default_>("default"),
                                         defaulted<&FrontendTls::perPort>("perPort")};
  decode_record(s, "FrontendTls", kFields, v);
}

void decode(Source& s, GatewayBackendTls& v) {
  static constexpr std::array kFields = {
      optional<&GatewayBackendTls::clientCertificateRef>("clientCertificateRef")};
  decode_record(s, "GatewayBackendTls", kFields, v);
}

void decode(Source& s, GatewayTls& v) {
  static constexpr std::array kFields = {optional<&GatewayTls::backend>("backend"),
                                         optional<&GatewayTls::frontend>("frontend")};
  decode_record(s, "GatewayTls", kFields, v);
}

void decode(Source& s, AllowedListeners& v) {
  static constexpr std::array kFields = {
      optional<&AllowedListeners::namespaces>("namespaces"),
  };
  decode_record(s, "AllowedListeners", kFields, v);
}

void decode(Source& s, GatewaySpec& v) {
  // Only the class name is required. A spec without listeners still decodes, to an empty list.
  static constexpr std::array kFields = {
      required<&GatewaySpec::gatewayClassName>("gatewayClassName"),
      defaulted<&GatewaySpec::listeners>("listeners"),
      defaulted<&GatewaySpec::addresses>("addresses"),
      optional<&GatewaySpec::infrastructure>("infrastructure"),
      optional<&GatewaySpec::tls>("tls"),
      optional<&GatewaySpec::allowedListeners>("allowedListeners"),
  };
  decode_record(s, "GatewaySpec", kFields, v);
}

void decode(Source& s, Gateway& v) {
  static constexpr std::array kFields = {
      defaulted<&Gateway::metadata>("metadata"),
      required<&Gateway::spec>("spec"),
      optional<&Gateway::status>("status"),
  };
  decode_envelope(s, "Gateway", kFields, v, v.type_header);
}

void serialize(const GatewayClass& v, std::string& out) {
  out += '{';
  // Both header keys are written or neither. The block can end in a comma because metadata follows
  // in either case.
  if (v.type_header) {
    out += "\"apiVersion\":";
    append_json_string(out, v.type_header->apiVersion);
    out += ",\"kind\":";
    append_json_string(out, v.type_header->kind);
    out += ',';
  }
  out += "\"metadata\":";
  serialize(v.metadata, out);
  out += ",\"spec\":";
  serialize(v.spec, out);
  // Here the comma leads instead, since status comes last and may be absent.
  if (v.status) {
    out += ",\"status\":";
    serialize(*v.status, out);
  }
  out += '}';
}

void serialize(const GatewayClassSpec& v, std::string& out) {
  out += "{\"controllerName\":";
  append_json_string(out, v.controllerName);
  out += '}';
}

void serialize(const GatewayClassStatus& v, std::string& out) {
  out += "{\"conditions\":";
  serialize(v.conditions, out);
  out += '}';
}

void serialize(const RouteGroupKind& v, std::string& out) {
  out += '{';
  // The test is for presence, not for text, so a group that is set but empty is still written.
  // With no group the output is just {"kind":"HTTPRoute"}, for example.
  if (v.group) {
    out += "\"group\":";
    append_json_string(out, *v.group);
    out += ',';
  }
  out += "\"kind\":";
  append_json_string(out, v.kind);
  out += '}';
}

void serialize(const GatewayAddress& v, std::string& out) {
  out += '{';
  if (v.type) {
    out += "\"type\":";
    append_json_string(out, *v.type);
    out += ',';
  }
  out += "\"value\":";
  append_json_string(out, v.value);
  out += '}';
}

void serialize(const ListenerStatus& v, std::string& out) {
  // The keys follow byte order, not the order of the struct, so a new key has to be slotted in by
  // its name.
  out += "{\"attachedRoutes\":";
  out += std::to_string(v.attachedRoutes);
  out += ",\"conditions\":";
  serialize(v.conditions, out);
  out += ",\"name\":";
  append_json_string(out, v.name);
  out += ",\"supportedKinds\":";
  append_list(v.supportedKinds, out);
  out += '}';
}

void serialize(const GatewayStatus& v, std::string& out) {
  out += "{\"addresses\":";
  append_list(v.addresses, out);
  // This key sorts between addresses and conditions, and its leading comma is right because
  // addresses is written unconditionally. A count of 0 is written as 0; only an unset value drops
  // the key.
  if (v.attachedListenerSets) {
    out += ",\"attachedListenerSets\":";
    out += std::to_string(*v.attachedListenerSets);
  }
  out += ",\"conditions\":";
  serialize(v.conditions, out);
  out += ",\"listeners\":";
  // Each listener is written by the ListenerStatus overload above, which calls append_list again
  // for its supported kinds.
  append_list(v.listeners, out);
  out += '}';
}

}  // namespace morv_k8s::api
