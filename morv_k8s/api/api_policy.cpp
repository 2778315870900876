/*
 * Maps the JSON of TrafficPolicy and AuthPolicy onto their records. Each decoder holds a constant
 * table that ties a JSON key to a member and marks it required, optional or defaulted, then passes
 * the table to a shared routine that drives the Source. Decoding starts at a whole policy and goes
 * down through its spec to the single settings, and an error at any depth ends it. The order of a
 * table's entries matters, because a record may also be written as an array whose elements are
 * matched to fields by position.
 */
#include "morv_k8s/api/api_policy.hpp"

#include <array>

namespace morv_k8s::api {

// `sectionName` stands last, so the array form may leave it out: `["g","K","n"]` decodes, while
// `["g","K"]` fails with "invalid length 2, expected struct PolicyTargetRef with 4 elements".
void decode(Source& s, PolicyTargetRef& v) {
  static constexpr std::array kFields = {required<&PolicyTargetRef::group>("group"),
                                         required<&PolicyTargetRef::kind>("kind"),
                                         required<&PolicyTargetRef::name>("name"),
                                         optional<&PolicyTargetRef::sectionName>("sectionName")};
  decode_record(s, "PolicyTargetRef", kFields, v);
}

// `maxSize` stays a JsonValue, so the number 1024 and the text "512Ki" both pass here unconverted.
void decode(Source& s, RequestBodySettings& v) {
  static constexpr std::array kFields = {optional<&RequestBodySettings::maxSize>("maxSize")};
  decode_record(s, "RequestBodySettings", kFields, v);
}

// An absent `type` keeps the member's initial "ClientAddress". The table does not tie `header` to
// `type`: `{"type":"Header"}` decodes with no header set.
void decode(Source& s, RateLimitKey& v) {
  static constexpr std::array kFields = {defaulted<&RateLimitKey::type>("type"),
                                         optional<&RateLimitKey::header>("header")};
  decode_record(s, "RateLimitKey", kFields, v);
}

// `{"requests":10}` is enough: the unit stays "Second", the burst 0 and the key unset. The array
// `[10]` gives the same record.
void decode(Source& s, RateLimitSettings& v) {
  static constexpr std::array kFields = {required<&RateLimitSettings::requests>("requests"),
                                         defaulted<&RateLimitSettings::unit>("unit"),
                                         defaulted<&RateLimitSettings::burst>("burst"),
                                         optional<&RateLimitSettings::key>("key")};
  decode_record(s, "RateLimitSettings", kFields, v);
}

// `contentTypes` is an optional vector, so a key left out stays distinct from a written empty
// list.
void decode(Source& s, CompressionSettings& v) {
  static constexpr std::array kFields = {
      optional<&CompressionSettings::contentTypes>("contentTypes"),
      optional<&CompressionSettings::minSize>("minSize")};
  decode_record(s, "CompressionSettings", kFields, v);
}

void decode(Source& s, CacheSettings& v) {
  static constexpr std::array kFields = {optional<&CacheSettings::maxSize>("maxSize"),
                                         optional<&CacheSettings::bypassHeader>("bypassHeader")};
  decode_record(s, "CacheSettings", kFields, v);
}

void decode(Source& s, AccessLogSettings& v) {
  static constexpr std::array kFields = {optional<&AccessLogSettings::format>("format"),
                                         optional<&AccessLogSettings::query>("query")};
  decode_record(s, "AccessLogSettings", kFields, v);
}

void decode(Source& s, TimeoutSettings& v) {
  static constexpr std::array kFields = {optional<&TimeoutSettings::streamIdle>("streamIdle")};
  decode_record(s, "TimeoutSettings", kFields, v);
}

// An absent `trustedProxies` leaves an empty list, which can't be told from a written `[]`; the
// two optional members do keep that difference.
void decode(Source& s, ClientAddressSettings& v) {
  static constexpr std::array kFields = {
      defaulted<&ClientAddressSettings::trustedProxies>("trustedProxies"),
      optional<&ClientAddressSettings::header>("header"),
      optional<&ClientAddressSettings::proxyProtocol>("proxyProtocol")};
  decode_record(s, "ClientAddressSettings", kFields, v);
}

// Both limits are signed 64-bit integers, so a negative number is still read here, while 1.5 is
// refused as a floating point number.
void decode(Source& s, ConnectionLimitSettings& v) {
  static constexpr std::array kFields = {
      optional<&ConnectionLimitSettings::perClientAddress>("perClientAddress"),
      optional<&ConnectionLimitSettings::perListener>("perListener")};
  decode_record(s, "ConnectionLimitSettings", kFields, v);
}

// Both keys must be present, but an empty string counts as a value.
void decode(Source& s, FastCgiParameter& v) {
  static constexpr std::array kFields = {required<&FastCgiParameter::name>("name"),
                                         required<&FastCgiParameter::value>("value")};
  decode_record(s, "FastCgiParameter", kFields, v);
}

// One bad entry in `parameters`, such as one without `value`, fails the whole document.
void decode(Source& s, FastCgiSettings& v) {
  static constexpr std::array kFields = {optional<&FastCgiSettings::scriptRoot>("scriptRoot"),
                                         optional<&FastCgiSettings::index>("index"),
                                         optional<&FastCgiSettings::parameters>("parameters")};
  decode_record(s, "FastCgiSettings", kFields, v);
}

// A spec without `targetRefs` decodes to an empty list of targets. New entries belong at the end:
// in the array form the third element is `rateLimit`, and an entry inserted before it would shift
// the meaning of the elements that follow.
void decode(Source& s, TrafficPolicySpec& v) {
  static constexpr std::array kFields = {
      defaulted<&TrafficPolicySpec::targetRefs>("targetRefs"),
      optional<&TrafficPolicySpec::requestBody>("requestBody"),
      optional<&TrafficPolicySpec::rateLimit>("rateLimit"),
      optional<&TrafficPolicySpec::compression>("compression"),
      optional<&TrafficPolicySpec::cache>("cache"),
      optional<&TrafficPolicySpec::accessLog>("accessLog"),
      optional<&TrafficPolicySpec::timeouts>("timeouts"),
      optional<&TrafficPolicySpec::clientAddress>("clientAddress"),
      optional<&TrafficPolicySpec::connectionLimit>("connectionLimit"),
      optional<&TrafficPolicySpec::fastcgi>("fastcgi")};
  decode_record(s, "TrafficPolicySpec", kFields, v);
}

// `type_header` is handed over separately because it is not in the table. A document without
// `spec` fails; one without `metadata` keeps a default ObjectMeta.
void decode(Source& s, TrafficPolicy& v) {
  static constexpr std::array kFields = {defaulted<&TrafficPolicy::metadata>("metadata"),
                                         required<&TrafficPolicy::spec>("spec"),
                                         optional<&TrafficPolicy::status>("status")};
  decode_envelope(s, "TrafficPolicy", kFields, v, v.type_header);
}

void decode(Source& s, SecretRef& v) {
  static constexpr std::array kFields = {required<&SecretRef::name>("name")};
  decode_record(s, "SecretRef", kFields, v);
}

// The nested record has a required key of its own, so `{"secretRef":{}}` fails with "missing field
// `name`".
void decode(Source& s, BasicAuthSettings& v) {
  static constexpr std::array kFields = {required<&BasicAuthSettings::secretRef>("secretRef"),
                                         optional<&BasicAuthSettings::realm>("realm")};
  decode_record(s, "BasicAuthSettings", kFields, v);
}

// A list left out and a list written as `[]` both end as an empty vector.
void decode(Source& s, ClientAddressRules& v) {
  static constexpr std::array kFields = {defaulted<&ClientAddressRules::allow>("allow"),
                                         defaulted<&ClientAddressRules::deny>("deny")};
  decode_record(s, "ClientAddressRules", kFields, v);
}

// `failOpen` is an optional boolean, which keeps a key left out distinct from a written `false`.
void decode(Source& s, ExternalAuthSettings& v) {
  static constexpr std::array kFields = {
      required<&ExternalAuthSettings::backendRef>("backendRef"),
      optional<&ExternalAuthSettings::pathPrefix>("pathPrefix"),
      optional<&ExternalAuthSettings::headersToAuth>("headersToAuth"),
      optional<&ExternalAuthSettings::headersToBackend>("headersToBackend"),
      optional<&ExternalAuthSettings::timeout>("timeout"),
      optional<&ExternalAuthSettings::failOpen>("failOpen")};
  decode_record(s, "ExternalAuthSettings", kFields, v);
}

// `{}` is a valid spec: it has no targets and none of the three checks.
void decode(Source& s, AuthPolicySpec& v) {
  static constexpr std::array kFields = {
      defaulted<&AuthPolicySpec::targetRefs>("targetRefs"),
      optional<&AuthPolicySpec::basic>("basic"),
      optional<&AuthPolicySpec::clientAddresses>("clientAddresses"),
      optional<&AuthPolicySpec::external>("external")};
  decode_record(s, "AuthPolicySpec", kFields, v);
}

void decode(Source& s, AuthPolicy& v) {
  static constexpr std::array kFields = {defaulted<&AuthPolicy::metadata>("metadata"),
                                         required<&AuthPolicy::spec>("spec"),
                                         optional<&AuthPolicy::status>("status")};
  decode_envelope(s, "AuthPolicy", kFields, v, v.type_header);
}

}  // namespace morv_k8s::api
