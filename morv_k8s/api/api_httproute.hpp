#pragma once
// HTTPRoute records: filters, matches, backend references, parent references,
// route status, rules and the resource itself. Decoding judges no value and
// fills in no Gateway API default; the translation does both.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/jsonvalue.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

// Filters

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpHeaderFilter {
  std::vector<HttpHeader> set;
  std::vector<HttpHeader> add;
  std::vector<std::string> remove;
  bool operator==(const HttpHeaderFilter&) const = default;
};

struct HttpPathModifier {
  std::string type;
  std::optional<std::string> replaceFullPath;
  std::optional<std::string> replacePrefixMatch;
  bool operator==(const HttpPathModifier&) const = default;
};

struct HttpRequestRedirectFilter {
  std::optional<std::string> scheme;
  std::optional<std::string> hostname;
  std::optional<HttpPathModifier> path;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> statusCode;
  bool operator==(const HttpRequestRedirectFilter&) const = default;
};

struct HttpUrlRewriteFilter {
  std::optional<std::string> hostname;
  std::optional<HttpPathModifier> path;
  bool operator==(const HttpUrlRewriteFilter&) const = default;
};

// One filter of a rule or of a backend reference. The six known kinds are
// chosen by the member `type` (a word or its position 0..5); anything that
// does not read as one of them is kept whole as `Other`, so that a route with
// a filter this system cannot read still decodes and the translation can name
// the filter it refuses.
struct HttpRouteFilter {
  struct RequestHeaderModifier {
    HttpHeaderFilter requestHeaderModifier;
    bool operator==(const RequestHeaderModifier&) const = default;
  };
  struct ResponseHeaderModifier {
    HttpHeaderFilter responseHeaderModifier;
    bool operator==(const ResponseHeaderModifier&) const = default;
  };
  struct RequestRedirect {
    HttpRequestRedirectFilter requestRedirect;
    bool operator==(const RequestRedirect&) const = default;
  };
  struct UrlRewrite {
    HttpUrlRewriteFilter urlRewrite;
    bool operator==(const UrlRewrite&) const = default;
  };
  struct RequestMirror {
    JsonValue requestMirror;  // unread; any JSON value, null included
    bool operator==(const RequestMirror&) const = default;
  };
  struct ExtensionRef {
    JsonValue extensionRef;  // unread; any JSON value, null included
    bool operator==(const ExtensionRef&) const = default;
  };
  // The whole list element: an object with all its members, or any other value.
  struct Other {
    JsonValue value;
    bool operator==(const Other&) const = default;
  };
  // Alternatives in the order of the numeric type tags; `Other` last.
  using Variant = std::variant<RequestHeaderModifier, ResponseHeaderModifier, RequestRedirect,
                               UrlRewrite, RequestMirror, ExtensionRef, Other>;

  Variant filter;

  // The kind word for messages: the `type` word of a known kind; for `Other`
  // the text of its `type` member when it has a text one, else "<untyped>".
  // The view lives as long as the filter.
  std::string_view type_name() const;

  bool operator==(const HttpRouteFilter&) const = default;
};

// The settings of a CORS filter. The filter itself stays an `Other` filter: its settings are
// read from that by cors_settings.
struct HttpCorsFilter {
  std::vector<std::string> allowOrigins;
  std::optional<bool> allowCredentials;
  std::vector<std::string> allowMethods;
  std::vector<std::string> allowHeaders;
  std::vector<std::string> exposeHeaders;
  std::optional<std::int32_t> maxAge;
  bool operator==(const HttpCorsFilter&) const = default;
};

// The settings of a filter of type CORS, from its `cors` member, or why they do not read;
// nullopt for a filter of any other type.
std::optional<std::expected<HttpCorsFilter, std::string>> cors_settings(
    const HttpRouteFilter& filter);

// The share of requests a mirror filter copies: numerator / denominator (100 when absent).
struct HttpFraction {
  std::int32_t numerator = 0;
  std::optional<std::int32_t> denominator;
  bool operator==(const HttpFraction&) const = default;
};

// Matches and backend references

struct HttpPathMatch {
  std::optional<std::string> type;
  std::optional<std::string> value;

  // "PathPrefix" "/": what the translation reads for a match without a path.
  static HttpPathMatch make_default() { return {"PathPrefix", "/"}; }
  bool operator==(const HttpPathMatch&) const = default;
};

struct HttpHeaderMatch {
  std::optional<std::string> type;
  std::string name;
  std::string value;
  bool operator==(const HttpHeaderMatch&) const = default;
};

struct HttpQueryParamMatch {
  std::optional<std::string> type;
  std::string name;
  std::string value;
  bool operator==(const HttpQueryParamMatch&) const = default;
};

struct HttpRouteMatch {
  std::optional<HttpPathMatch> path;
  std::vector<HttpHeaderMatch> headers;
  std::vector<HttpQueryParamMatch> queryParams;
  std::optional<std::string> method;

  // Every field empty; it does not hold the default path match.
  static HttpRouteMatch make_default() { return {}; }
  bool operator==(const HttpRouteMatch&) const = default;
};

struct HttpBackendRef {
  std::optional<std::string> group;
  std::optional<std::string> kind;
  std::string name;
  std::optional<std::string> namespace_;  // JSON key `namespace`
  std::optional<std::uint16_t> port;
  std::optional<std::int32_t> weight;
  std::vector<HttpRouteFilter> filters;
  bool operator==(const HttpBackendRef&) const = default;
};

// The settings of a RequestMirror filter, read from its `requestMirror` member by
// mirror_settings. Only the reference fields of `backendRef` are used.
struct HttpRequestMirrorFilter {
  HttpBackendRef backendRef;
  std::optional<std::int32_t> percent;
  std::optional<HttpFraction> fraction;
  bool operator==(const HttpRequestMirrorFilter&) const = default;
};

// The settings of a RequestMirror filter, or why they do not read.
std::expected<HttpRequestMirrorFilter, std::string> mirror_settings(
    const HttpRouteFilter::RequestMirror& filter);

// Parent references and route status

// A route's reference to a Gateway or one of its listeners. Equal exactly when
// all six fields are equal: none equals only none, texts compare byte by byte,
// and no default is applied first.
struct ParentReference {
  std::optional<std::string> group;
  std::optional<std::string> kind;
  std::optional<std::string> namespace_;  // JSON key `namespace`
  std::string name;
  std::optional<std::string> sectionName;
  std::optional<std::uint16_t> port;
  bool operator==(const ParentReference&) const = default;
};

struct RouteParentStatus {
  ParentReference parentRef;
  std::string controllerName;
  std::vector<Condition> conditions;
  bool operator==(const RouteParentStatus&) const = default;
};

struct RouteStatus {
  std::vector<RouteParentStatus> parents;
  bool operator==(const RouteStatus&) const = default;
};

// Rules and the resource

struct HttpRouteTimeouts {
  std::optional<std::string> request;         // duration text as sent, unparsed
  std::optional<std::string> backendRequest;  // duration text as sent, unparsed
  bool operator==(const HttpRouteTimeouts&) const = default;
};

struct HttpRouteRule {
  std::optional<std::string> name;
  std::vector<HttpRouteMatch> matches;  // empty: the translation reads one default match
  std::vector<HttpRouteFilter> filters;
  std::vector<HttpBackendRef> backendRefs;
  std::optional<HttpRouteTimeouts> timeouts;
  // Not modelled: any non-null value is kept whole; only presence is consumed.
  std::optional<JsonValue> sessionPersistence;
  std::optional<JsonValue> retry;
  bool operator==(const HttpRouteRule&) const = default;
};

struct HttpRouteSpec {
  std::vector<ParentReference> parentRefs;
  std::vector<std::string> hostnames;
  std::vector<HttpRouteRule> rules;
  bool operator==(const HttpRouteSpec&) const = default;
};

// One HTTPRoute object (kind "HTTPRoute" of gateway.networking.k8s.io/v1).
struct HttpRoute {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "HTTPRoute",
                                             "httproutes", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  HttpRouteSpec spec;
  std::optional<RouteStatus> status;
  bool operator==(const HttpRoute&) const = default;
};

// Decoding of the nested records (both input forms, see decode.hpp). A filter
// list fails its document only when it is not an array or an element is not
// well-formed JSON; every other problem of a filter makes it `Other`.
void decode(Source& s, HttpHeader& v);
void decode(Source& s, HttpHeaderFilter& v);
void decode(Source& s, HttpPathModifier& v);
void decode(Source& s, HttpRequestRedirectFilter& v);
void decode(Source& s, HttpUrlRewriteFilter& v);
void decode(Source& s, HttpRouteFilter& v);
void decode(Source& s, HttpPathMatch& v);
void decode(Source& s, HttpHeaderMatch& v);
void decode(Source& s, HttpQueryParamMatch& v);
void decode(Source& s, HttpRouteMatch& v);
void decode(Source& s, HttpBackendRef& v);
void decode(Source& s, ParentReference& v);
void decode(Source& s, RouteParentStatus& v);
void decode(Source& s, RouteStatus& v);
void decode(Source& s, HttpRouteTimeouts& v);
void decode(Source& s, HttpCorsFilter& v);
void decode(Source& s, HttpFraction& v);
void decode(Source& s, HttpRequestMirrorFilter& v);
void decode(Source& s, HttpRouteRule& v);
void decode(Source& s, HttpRouteSpec& v);
// The resource: object form only, `spec` required, `apiVersion`/`kind` kept
// as the type header when both are single texts.
void decode(Source& s, HttpRoute& v);

// Status encoding: compact JSON text, keys in ascending byte order, absent
// optional values left out, lists always written. Equal records give equal text.
void serialize(const ParentReference& v, std::string& out);
void serialize(const RouteParentStatus& v, std::string& out);

}  // namespace morv_k8s::api
