/*
 * Reads BackendTLSPolicy objects from JSON and writes back single status entries. Each decode
 * lists its record's keys in a constant table that ties a JSON key to a member and says whether it
 * is required, and a shared helper does the reading from that table. The policy itself goes
 * through decode_envelope, while the nested records use decode_record. Only the ancestor status
 * has an encoder, written out key by key.
 */
#include "morv_k8s/api/api_backendtlspolicy.hpp"

#include <array>
#include <span>

#include "morv_k8s/api/jsonvalue.hpp"

namespace morv_k8s::api {

void decode(Source& s, PolicyTargetReference& v) {
  static constexpr std::array kFields = {
      defaulted<&PolicyTargetReference::group>("group"),
      required<&PolicyTargetReference::kind>("kind"),
      required<&PolicyTargetReference::name>("name"),
      optional<&PolicyTargetReference::sectionName>("sectionName")};
  decode_record(s, "PolicyTargetReference", kFields, v);
}

void decode(Source& s, LocalObjectReference& v) {
  static constexpr std::array kFields = {defaulted<&LocalObjectReference::group>("group"),
                                         required<&LocalObjectReference::kind>("kind"),
                                         required<&LocalObjectReference::name>("name")};
  decode_record(s, "LocalObjectReference", kFields, v);
}

void decode(Source& s, SubjectAltName& v) {
  static constexpr std::array kFields = {required<&SubjectAltName::type>("type"),
                                         optional<&SubjectAltName::hostname>("hostname"),
                                         optional<&SubjectAltName::uri>("uri")};
  decode_record(s, "SubjectAltName", kFields, v);
}

void decode(Source& s, BackendTlsValidation& v) {
  // The table treats its fields one by one, so CA references, a well-known CA set, both or neither
  // all fit it; telling these cases apart is left to the user of the record.
  static constexpr std::array kFields = {
      defaulted<&BackendTlsValidation::caCertificateRefs>("caCertificateRefs"),
      optional<&BackendTlsValidation::wellKnownCACertificates>("wellKnownCACertificates"),
      required<&BackendTlsValidation::hostname>("hostname"),
      defaulted<&BackendTlsValidation::subjectAltNames>("subjectAltNames")};
  decode_record(s, "BackendTlsValidation", kFields, v);
}

void decode(Source& s, BackendTlsPolicySpec& v) {
  static constexpr std::array kFields = {required<&BackendTlsPolicySpec::targetRefs>("targetRefs"),
                                         required<&BackendTlsPolicySpec::validation>("validation")};
  decode_record(s, "BackendTlsPolicySpec", kFields, v);
}

void decode(Source& s, PolicyAncestorStatus& v) {
  static constexpr std::array kFields = {
      required<&PolicyAncestorStatus::ancestorRef>("ancestorRef"),
      required<&PolicyAncestorStatus::controllerName>("controllerName"),
      defaulted<&PolicyAncestorStatus::conditions>("conditions")};
  decode_record(s, "PolicyAncestorStatus", kFields, v);
}

void decode(Source& s, PolicyStatus& v) {
  static constexpr std::array kFields = {defaulted<&PolicyStatus::ancestors>("ancestors")};
  decode_record(s, "PolicyStatus", kFields, v);
}

void decode(Source& s, BackendTlsPolicy& v) {
  static constexpr std::array kFields = {defaulted<&BackendTlsPolicy::metadata>("metadata"),
                                         required<&BackendTlsPolicy::spec>("spec"),
                                         optional<&BackendTlsPolicy::status>("status")};
  // type_header is passed apart from the table, which has no entries for apiVersion and kind.
  decode_envelope(s, "BackendTlsPolicy", kFields, v, v.type_header);
}

void serialize(const PolicyAncestorStatus& v, std::string& out) {
  // Keys in ascending byte order: ancestorRef, conditions, controllerName.
  out.append(R"({"ancestorRef":)");
  serialize(v.ancestorRef, out);
  out.append(R"(,"conditions":)");
  // The span views the vector without copying it. The key is written whether or not there are
  // conditions.
  serialize(std::span<const Condition>(v.conditions), out);
  out.append(R"(,"controllerName":)");
  // append_json_string supplies the quotes too, which is why the literal before it ends at the
  // colon.
  append_json_string(out, v.controllerName);
  out.push_back('}');
}

}  // namespace morv_k8s::api
