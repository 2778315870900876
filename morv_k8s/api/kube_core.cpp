/*
 * Fills the core Kubernetes records from a Source. Each decode overload holds a constant table
 * tying JSON keys to struct members and hands it to decode_record, so supporting another key
 * mostly means a member and a table row. Secret `data` has its own reader, because its texts must
 * pass through Base64 before they are stored. Printing a Secret gives entry names and sizes.
 */
#include "morv_k8s/api/kube_core.hpp"

#include <fmt/format.h>

#include <array>

#include "morv_engine/base64.hpp"

namespace morv_k8s::api {
namespace {

// Secret data: an object of Base64 texts. A repeated key keeps its last value;
// null is the empty byte string, as the API's own clients read it.
void decode_data(Source& s, Secret& record) {
  // Null leaves the field empty, while `{}` gives a present but empty map; emplace also drops any
  // map the field held before.
  auto& field = record.data;
  if (s.peek() == api::JsonKind::Null) {
    s.read_null();
    field.reset();
    return;
  }
  if (s.peek() != api::JsonKind::Object) s.invalid_type("a map");
  auto& out = field.emplace();
  s.begin_object();
  // next_key yields nothing at the end of the object, which ends the loop. Each key's value must
  // be consumed before the next key is asked for.
  while (auto key = s.next_key()) {
    if (s.peek() == api::JsonKind::Null) {
      s.read_null();
      // insert_or_assign replaces an earlier entry; emplace would keep the first of two equal
      // keys.
      out.insert_or_assign(std::move(*key), Bytes{});
      continue;
    }
    // Checked before read_string so that a wrong type is reported in terms of Base64: a 1 gives
    // "integer `1`, expected Base64 text".
    if (s.peek() != api::JsonKind::String) s.invalid_type("Base64 text");
    auto bytes = decode_base64(s.read_string());
    // The value may be key material: the message names the entry, not its content.
    if (!bytes) s.fail(fmt::format("invalid value: entry `{}` is not Base64 text", *key));
    // Relies on fail() not returning, since `bytes` is dereferenced here. The key is moved only
    // now because the message above still needs it.
    out.insert_or_assign(std::move(*key), std::move(*bytes));
  }
}

}  // namespace

// Empty text succeeds with zero bytes, so callers must test the optional, not the size, to notice
// a refusal.
std::optional<Bytes> decode_base64(std::string_view text) {
  const auto decoded = morv_engine::base64::decode(text, morv_engine::base64::LineBreaks::Skipped);
  if (!decoded) return std::nullopt;
  return Bytes(decoded->begin(), decoded->end());
}

// GoogleTest finds this overload by argument-dependent lookup and uses it when an assertion on a
// Secret fails, in place of its generic printing. A Secret shop/tls with a three-byte entry prints
// as `Secret{shop/tls tls.key:3B}`.
void PrintTo(const Secret& v, std::ostream* os) {
  *os << "Secret{" << v.metadata.namespace_.value_or("") << "/" << v.metadata.name.value_or("");
  if (v.data) {
    for (const auto& [key, bytes] : *v.data) *os << " " << key << ":" << bytes.size() << "B";
  }
  *os << "}";
}

// `port` is the one required key; leaving it out fails with "missing field `port`". `targetPort`
// lands in a JsonValue, so both 8443 and "http" are accepted.
void decode(Source& s, ServicePort& v) {
  static constexpr std::array kFields = {api::optional<&ServicePort::name>("name"),
                                         api::required<&ServicePort::port>("port"),
                                         api::optional<&ServicePort::app_protocol>("appProtocol"),
                                         api::optional<&ServicePort::target_port>("targetPort"),
                                         api::optional<&ServicePort::node_port>("nodePort"),
                                         api::optional<&ServicePort::protocol>("protocol")};
  api::decode_record(s, "ServicePort", kFields, v);
}

// A key that is absent or null leaves its member empty, so `"ports":null` and no `ports` at all
// read the same.
void decode(Source& s, ServiceSpec& v) {
  static constexpr std::array kFields = {
      api::optional<&ServiceSpec::ports>("ports"), api::optional<&ServiceSpec::type>("type"),
      api::optional<&ServiceSpec::cluster_ip>("clusterIP"),
      api::optional<&ServiceSpec::selector>("selector"),
      api::optional<&ServiceSpec::load_balancer_ip>("loadBalancerIP"),
      api::optional<&ServiceSpec::external_name>("externalName")};
  api::decode_record(s, "ServiceSpec", kFields, v);
}

// Neither key is required: an entry may carry just an address or just a host name.
void decode(Source& s, LoadBalancerIngress& v) {
  static constexpr std::array kFields = {api::optional<&LoadBalancerIngress::ip>("ip"),
                                         api::optional<&LoadBalancerIngress::hostname>("hostname")};
  api::decode_record(s, "LoadBalancerIngress", kFields, v);
}

void decode(Source& s, LoadBalancerStatus& v) {
  static constexpr std::array kFields = {api::optional<&LoadBalancerStatus::ingress>("ingress")};
  api::decode_record(s, "LoadBalancerStatus", kFields, v);
}

void decode(Source& s, ServiceStatus& v) {
  static constexpr std::array kFields = {
      api::optional<&ServiceStatus::load_balancer>("loadBalancer")};
  api::decode_record(s, "ServiceStatus", kFields, v);
}

// Missing metadata leaves a default ObjectMeta instead of failing. The final false refuses the
// sequence form, so `[{}]` is an error for a whole object, while the nested records above keep
// decode_record's default.
void decode(Source& s, Service& v) {
  static constexpr std::array kFields = {api::defaulted<&Service::metadata>("metadata"),
                                         api::optional<&Service::spec>("spec"),
                                         api::optional<&Service::status>("status")};
  api::decode_record(s, "Service", kFields, v, false);
}

// `ready` keeps three states apart: true, false and not given.
void decode(Source& s, EndpointConditions& v) {
  static constexpr std::array kFields = {api::optional<&EndpointConditions::ready>("ready")};
  api::decode_record(s, "EndpointConditions", kFields, v);
}

void decode(Source& s, Endpoint& v) {
  static constexpr std::array kFields = {api::optional<&Endpoint::addresses>("addresses"),
                                         api::optional<&Endpoint::conditions>("conditions")};
  api::decode_record(s, "Endpoint", kFields, v);
}

// Unlike in ServicePort, the port may be absent here.
void decode(Source& s, EndpointPort& v) {
  static constexpr std::array kFields = {api::optional<&EndpointPort::name>("name"),
                                         api::optional<&EndpointPort::port>("port")};
  api::decode_record(s, "EndpointPort", kFields, v);
}

void decode(Source& s, EndpointSlice& v) {
  static constexpr std::array kFields = {api::defaulted<&EndpointSlice::metadata>("metadata"),
                                         api::optional<&EndpointSlice::endpoints>("endpoints"),
                                         api::optional<&EndpointSlice::ports>("ports")};
  api::decode_record(s, "EndpointSlice", kFields, v, false);
}

// The `data` row is spelled out as a FieldSpec so that it can name decode_data, which receives the
// whole record and fills the member itself.
void decode(Source& s, Secret& v) {
  static constexpr std::array kFields = {
      api::defaulted<&Secret::metadata>("metadata"),
      api::FieldSpec<Secret>{"data", api::Presence::Optional, &decode_data}};
  api::decode_record(s, "Secret", kFields, v, false);
}

// The `data` texts are stored as they come, with no Base64 step, unlike a Secret's.
void decode(Source& s, ConfigMap& v) {
  static constexpr std::array kFields = {api::defaulted<&ConfigMap::metadata>("metadata"),
                                         api::optional<&ConfigMap::data>("data")};
  api::decode_record(s, "ConfigMap", kFields, v, false);
}

void decode(Source& s, Namespace& v) {
  static constexpr std::array kFields = {api::defaulted<&Namespace::metadata>("metadata")};
  api::decode_record(s, "Namespace", kFields, v, false);
}

}  // namespace morv_k8s::api
