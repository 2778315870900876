#pragma once
// BackendTLSPolicy: how the gateway verifies the TLS of a Service's backends. Read from the
// cluster; only its status (the ancestor entries of this controller) is written back.

#include <optional>
#include <string>
#include <vector>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

// A target in the policy's own namespace; `sectionName` names a Service port.
struct PolicyTargetReference {
  std::string group;
  std::string kind;
  std::string name;
  std::optional<std::string> sectionName;
  bool operator==(const PolicyTargetReference&) const = default;
};

// An object in the referrer's own namespace. The empty group is the core group.
struct LocalObjectReference {
  std::string group;
  std::string kind;
  std::string name;
  bool operator==(const LocalObjectReference&) const = default;
};

// `type` is "Hostname" or "URI"; the field of that type carries the name.
struct SubjectAltName {
  std::string type;
  std::optional<std::string> hostname;
  std::optional<std::string> uri;
  bool operator==(const SubjectAltName&) const = default;
};

struct BackendTlsValidation {
  std::vector<LocalObjectReference> caCertificateRefs;
  std::optional<std::string> wellKnownCACertificates;
  std::string hostname;
  std::vector<SubjectAltName> subjectAltNames;
  bool operator==(const BackendTlsValidation&) const = default;
};

struct BackendTlsPolicySpec {
  std::vector<PolicyTargetReference> targetRefs;
  BackendTlsValidation validation;
  bool operator==(const BackendTlsPolicySpec&) const = default;
};

// The policy's status towards one ancestor (a Gateway), by one controller.
struct PolicyAncestorStatus {
  ParentReference ancestorRef;
  std::string controllerName;
  std::vector<Condition> conditions;
  bool operator==(const PolicyAncestorStatus&) const = default;
};

struct PolicyStatus {
  std::vector<PolicyAncestorStatus> ancestors;
  bool operator==(const PolicyStatus&) const = default;
};

struct BackendTlsPolicy {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "BackendTLSPolicy",
                                             "backendtlspolicies", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  BackendTlsPolicySpec spec;
  std::optional<PolicyStatus> status;
  bool operator==(const BackendTlsPolicy&) const = default;
};

void decode(Source& s, PolicyTargetReference& v);
void decode(Source& s, LocalObjectReference& v);
void decode(Source& s, SubjectAltName& v);
void decode(Source& s, BackendTlsValidation& v);
void decode(Source& s, BackendTlsPolicySpec& v);
void decode(Source& s, PolicyAncestorStatus& v);
void decode(Source& s, PolicyStatus& v);
void decode(Source& s, BackendTlsPolicy& v);

// Compact JSON, keys in ascending byte order, as the route statuses are written.
void serialize(const PolicyAncestorStatus& v, std::string& out);

}  // namespace morv_k8s::api
