#include "morv_k8s/api/api_listenerset.hpp"

#include <array>
#include <span>

#include "morv_k8s/api/jsonvalue.hpp"

namespace morv_k8s::api {

void decode(Source& s, ParentGatewayReference& v) {
  static constexpr std::array kFields = {
      optional<&ParentGatewayReference::group>("group"),
      optional<&ParentGatewayReference::kind>("kind"),
      required<&ParentGatewayReference::name>("name"),
      optional<&ParentGatewayReference::namespace_>("namespace"),
  };
  decode_record(s, "ParentGatewayReference", kFields, v);
}

void decode(Source& s, ListenerSetSpec& v) {
  static constexpr std::array kFields = {
      required<&ListenerSetSpec::parentRef>("parentRef"),
      defaulted<&ListenerSetSpec::listeners>("listeners"),
  };
  decode_record(s, "ListenerSetSpec", kFields, v);
}

void decode(Source& s, ListenerSetStatus& v) {
  static constexpr std::array kFields = {
      defaulted<&ListenerSetStatus::conditions>("conditions"),
      defaulted<&ListenerSetStatus::listeners>("listeners"),
  };
  decode_record(s, "ListenerSetStatus", kFields, v);
}

void decode(Source& s, ListenerSet& v) {
  static constexpr std::array kFields = {
      defaulted<&ListenerSet::metadata>("metadata"),
      required<&ListenerSet::spec>("spec"),
      optional<&ListenerSet::status>("status"),
  };
  decode_envelope(s, "ListenerSet", kFields, v, v.type_header);
}

void serialize(const ListenerSetStatus& v, std::string& out) {
  out += "{\"conditions\":";
  serialize(std::span<const Condition>(v.conditions), out);
  out += ",\"listeners\":[";
  for (std::size_t i = 0; i < v.listeners.size(); ++i) {
    if (i > 0) out += ',';
    serialize(v.listeners[i], out);
  }
  out += "]}";
}

}  // namespace morv_k8s::api
