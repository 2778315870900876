#pragma once
// TrafficPolicy and AuthPolicy (gateway.morv.dev/v1alpha1): settings of the data plane attached
// to Gateways, listeners, routes and route rules. Values are read as written; their ranges are
// checked where they are applied, so that a policy with a bad value is reported, not dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/api_backendtlspolicy.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/jsonvalue.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

inline constexpr std::string_view kPolicyGroup = "gateway.morv.dev";

// What a policy applies to: a Gateway or a route of the policy's namespace, narrowed by
// `sectionName` to a listener of the Gateway or a named rule of the route.
struct PolicyTargetRef {
  std::string group;
  std::string kind;
  std::string name;
  std::optional<std::string> sectionName;
  bool operator==(const PolicyTargetRef&) const = default;
};

// A size: a number of bytes, or a quantity text ("512Ki", "2Mi", "1G").
struct RequestBodySettings {
  std::optional<JsonValue> maxSize;
  bool operator==(const RequestBodySettings&) const = default;
};

struct RateLimitKey {
  std::string type = "ClientAddress";  // ClientAddress or Header
  std::optional<std::string> header;   // with type Header
  bool operator==(const RateLimitKey&) const = default;
};

struct RateLimitSettings {
  std::int64_t requests = 0;
  std::string unit = "Second";  // Second or Minute
  std::int64_t burst = 0;
  std::optional<RateLimitKey> key;
  bool operator==(const RateLimitSettings&) const = default;
};

struct CompressionSettings {
  std::optional<std::vector<std::string>> contentTypes;
  std::optional<std::int64_t> minSize;
  bool operator==(const CompressionSettings&) const = default;
};

struct CacheSettings {
  std::optional<JsonValue> maxSize;
  std::optional<std::string> bypassHeader;
  bool operator==(const CacheSettings&) const = default;
};

struct AccessLogSettings {
  std::optional<std::string> format;  // Text, JSON or Off; none: the process's --log-format
  std::optional<std::string> query;   // Keep or Drop; none: Drop
  bool operator==(const AccessLogSettings&) const = default;
};

// Limits of time; durations as the Gateway API writes them ("1h", "30s", "500ms").
struct TimeoutSettings {
  std::optional<std::string> streamIdle;
  bool operator==(const TimeoutSettings&) const = default;
};

// Who the client of a Gateway's or listener's connections is: a peer of `trustedProxies`
// (CIDRs) names it in `header` (X-Forwarded-For when left out) or, with `proxyProtocol` v1 or v2,
// in a PROXY protocol header at the start of each connection.
struct ClientAddressSettings {
  std::vector<std::string> trustedProxies;
  std::optional<std::string> header;
  std::optional<std::string> proxyProtocol;  // v1, v2 or off; none: off
  bool operator==(const ClientAddressSettings&) const = default;
};

// Open connections a Gateway or listener keeps: per client address, and for the listener.
struct ConnectionLimitSettings {
  std::optional<std::int64_t> perClientAddress;
  std::optional<std::int64_t> perListener;
  bool operator==(const ConnectionLimitSettings&) const = default;
};

// One FastCGI parameter sent with every request, its value as written.
struct FastCgiParameter {
  std::string name;
  std::string value;
  bool operator==(const FastCgiParameter&) const = default;
};

// How requests to Service ports of appProtocol morv.dev/fastcgi name their scripts.
struct FastCgiSettings {
  std::optional<std::string> scriptRoot;  // an absolute path on the application's side
  std::optional<std::string> index;       // the script of a path ending in "/"
  std::optional<std::vector<FastCgiParameter>> parameters;
  bool operator==(const FastCgiSettings&) const = default;
};

struct TrafficPolicySpec {
  std::vector<PolicyTargetRef> targetRefs;
  std::optional<RequestBodySettings> requestBody;
  std::optional<RateLimitSettings> rateLimit;
  std::optional<CompressionSettings> compression;
  std::optional<CacheSettings> cache;
  std::optional<AccessLogSettings> accessLog;
  std::optional<TimeoutSettings> timeouts;
  std::optional<ClientAddressSettings> clientAddress;
  std::optional<ConnectionLimitSettings> connectionLimit;
  std::optional<FastCgiSettings> fastcgi;
  bool operator==(const TrafficPolicySpec&) const = default;
};

struct TrafficPolicy {
  static constexpr ResourceIdentity identity{"gateway.morv.dev/v1alpha1", "TrafficPolicy",
                                             "trafficpolicies", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  TrafficPolicySpec spec;
  std::optional<PolicyStatus> status;
  bool operator==(const TrafficPolicy&) const = default;
};

// The Secret of the policy's namespace whose `htpasswd` entry lists the users.
struct SecretRef {
  std::string name;
  bool operator==(const SecretRef&) const = default;
};

struct BasicAuthSettings {
  SecretRef secretRef;
  std::optional<std::string> realm;
  bool operator==(const BasicAuthSettings&) const = default;
};

// Client addresses let in (`allow`; when set, only those) and kept out (`deny`), as CIDRs.
struct ClientAddressRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const ClientAddressRules&) const = default;
};

// A service asked about every request: a bodiless request with the method, `pathPrefix`
// followed by the request's target, and the fields of `headersToAuth`. A 2xx answer lets the
// request through with the answer's `headersToBackend` fields; any other answer goes to the
// client. Only the reference fields of `backendRef` are used.
struct ExternalAuthSettings {
  HttpBackendRef backendRef;
  std::optional<std::string> pathPrefix;
  std::optional<std::vector<std::string>> headersToAuth;
  std::optional<std::vector<std::string>> headersToBackend;
  std::optional<std::string> timeout;  // a Gateway API duration
  std::optional<bool> failOpen;
  bool operator==(const ExternalAuthSettings&) const = default;
};

struct AuthPolicySpec {
  std::vector<PolicyTargetRef> targetRefs;
  std::optional<BasicAuthSettings> basic;
  std::optional<ClientAddressRules> clientAddresses;
  std::optional<ExternalAuthSettings> external;
  bool operator==(const AuthPolicySpec&) const = default;
};

struct AuthPolicy {
  static constexpr ResourceIdentity identity{"gateway.morv.dev/v1alpha1", "AuthPolicy",
                                             "authpolicies", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  AuthPolicySpec spec;
  std::optional<PolicyStatus> status;
  bool operator==(const AuthPolicy&) const = default;
};

void decode(Source& s, PolicyTargetRef& v);
void decode(Source& s, RequestBodySettings& v);
void decode(Source& s, RateLimitKey& v);
void decode(Source& s, RateLimitSettings& v);
void decode(Source& s, CompressionSettings& v);
void decode(Source& s, CacheSettings& v);
void decode(Source& s, AccessLogSettings& v);
void decode(Source& s, TimeoutSettings& v);
void decode(Source& s, ClientAddressSettings& v);
void decode(Source& s, ConnectionLimitSettings& v);
void decode(Source& s, FastCgiParameter& v);
void decode(Source& s, FastCgiSettings& v);
void decode(Source& s, TrafficPolicySpec& v);
void decode(Source& s, TrafficPolicy& v);
void decode(Source& s, SecretRef& v);
void decode(Source& s, BasicAuthSettings& v);
void decode(Source& s, ClientAddressRules& v);
void decode(Source& s, ExternalAuthSettings& v);
void decode(Source& s, AuthPolicySpec& v);
void decode(Source& s, AuthPolicy& v);

// Compact JSON with keys in ascending byte order.

}  // namespace morv_k8s::api
