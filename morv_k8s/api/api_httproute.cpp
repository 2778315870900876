/*
 * Turns HTTPRoute JSON into records and writes parent references and parent statuses back as JSON
 * text. Most overloads only pair members with keys and presence rules in a table and leave the
 * reading to `decode_record`. Filters take a longer path: the element is buffered, tried as one of
 * six tagged kinds, and kept whole as `Other` when that fails. Mirror and CORS settings stay raw
 * during decoding and are read later, on request, by `mirror_settings` and `cors_settings`, which
 * return a failure as text rather than failing the route.
 */
#include "morv_k8s/api/api_httproute.hpp"

#include <array>
#include <unordered_map>

namespace morv_k8s::api {
namespace {

// The position in this array is at once the numeric tag, the index into `kPayloadKeys` and the
// index of the alternative in `HttpRouteFilter::Variant`. All three orders must change together,
// or filters would be read or named as the wrong kind.
constexpr std::array<std::string_view, 6> kTypeWords = {
    "RequestHeaderModifier", "ResponseHeaderModifier",
    "RequestRedirect",       "URLRewrite",
    "RequestMirror",         "ExtensionRef"};
// Listed by hand because the keys do not follow from the type words by one rule: "URLRewrite"
// pairs with "urlRewrite", not "uRLRewrite".
constexpr std::array<std::string_view, 6> kPayloadKeys = {
    "requestHeaderModifier", "responseHeaderModifier",
    "requestRedirect",       "urlRewrite",
    "requestMirror",         "extensionRef"};

// The document value of unread members holds each object key once; a repeated
// key keeps its last value (at the place of its first occurrence).
JsonValue collapse(JsonValue v) {
  // Works depth first, so objects nested in arrays or in other objects are collapsed too. Arrays
  // keep their length and order, and scalars come back unchanged. For example, {"a":1,"b":2,"a":3}
  // becomes {"a":3,"b":2}.
  if (auto* arr = std::get_if<JsonValue::Array>(&v.get())) {
    for (auto& e : *arr) e = collapse(std::move(e));
    return v;
  }
  auto* obj = std::get_if<JsonValue::Object>(&v.get());
  if (obj == nullptr) return v;
  JsonValue::Object out;
  // Reserved up front so that the keys the index views never move.
  out.reserve(obj->size());
  // The views point into the strings held by `out`. A short string may keep its characters inside
  // the string object itself, so a reallocation of `out` would leave the views dangling.
  std::unordered_map<std::string_view, std::size_t> index;
  for (auto& [key, value] : *obj) {
    if (auto it = index.find(key); it != index.end()) {
      out[it->second].second = collapse(std::move(value));
      continue;
    }
    out.emplace_back(std::move(key), collapse(std::move(value)));
    // The key has been moved from by now, so the view must be taken from the stored copy.
    index.emplace(out.back().first, out.size() - 1);
  }
  return JsonValue(std::move(out));
}

// The variant position chosen by a `type` value: one of the six words, or a
// whole number 0..5 written as such.
std::optional<std::size_t> tag_of(const JsonValue& v) {
  // Words match exactly, case included; "urlRewrite" is a payload key and gives no tag.
  if (v.is_string()) {
    for (std::size_t i = 0; i < kTypeWords.size(); ++i) {
      if (v.as_string() == kTypeWords[i]) return i;
    }
    return std::nullopt;
  }
  if (v.is_number()) {
    // Compares the number's source text, not its value: 3 selects URLRewrite, while 3.0 and 3e0
    // give no tag even though they equal 3.
    const std::string& t = v.as_number().text;
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '5') return static_cast<std::size_t>(t[0] - '0');
  }
  return std::nullopt;
}

std::optional<HttpRouteFilter::Variant> read_payload(std::size_t tag, const JsonValue& payload) {
  // The tag must come from `tag_of`. A payload that does not deserialize gives nullopt, which the
  // caller turns into `Other`, so an error inside a filter does not reach the document.
  switch (tag) {
    case 0:
      if (auto r = deserialize<HttpHeaderFilter>(payload)) {
        return HttpRouteFilter::RequestHeaderModifier{std::move(*r)};
      }
      return std::nullopt;
    case 1:
      // The same record as for tag 0; only the wrapper struct tells the two variant alternatives
      // apart.
      if (auto r = deserialize<HttpHeaderFilter>(payload)) {
        return HttpRouteFilter::ResponseHeaderModifier{std::move(*r)};
      }
      return std::nullopt;
    case 2:
      if (auto r = deserialize<HttpRequestRedirectFilter>(payload)) {
        return HttpRouteFilter::RequestRedirect{std::move(*r)};
      }
      return std::nullopt;
    case 3:
      if (auto r = deserialize<HttpUrlRewriteFilter>(payload)) {
        return HttpRouteFilter::UrlRewrite{std::move(*r)};
      }
      return std::nullopt;
    case 4:
      // Tags 4 and 5 accept any payload, so they cannot fail here. Repeated keys are collapsed
      // because the value is stored raw, and a mirror's contents are checked only when
      // `mirror_settings` is called.
      return HttpRouteFilter::RequestMirror{collapse(payload)};
    case 5:
      return HttpRouteFilter::ExtensionRef{collapse(payload)};
  }
  return std::nullopt;
}

// The tagged reading of one buffered filter element; none when it does not
// read as a known kind, whatever the reason.
std::optional<HttpRouteFilter::Variant> read_tagged(const JsonValue& element) {
  // The array form is exactly a type and a payload, such as ["URLRewrite", {...}] or [3, {...}];
  // any other length is not a known kind.
  if (element.is_array()) {
    const auto& arr = element.as_array();
    if (arr.size() != 2) return std::nullopt;
    auto tag = tag_of(arr[0]);
    if (!tag) return std::nullopt;
    return read_payload(*tag, arr[1]);
  }
  if (!element.is_object()) return std::nullopt;
  const auto& members = element.as_object();
  // The whole object is scanned instead of stopping at the first hit, because a repeated `type`
  // makes the reading ambiguous and must be refused. This relies on the element not having been
  // collapsed yet.
  const JsonValue* type = nullptr;
  for (const auto& [key, value] : members) {
    if (key != "type") continue;
    if (type != nullptr) return std::nullopt;
    type = &value;
  }
  if (type == nullptr) return std::nullopt;
  auto tag = tag_of(*type);
  if (!tag) return std::nullopt;
  // Looked up only once the tag is known, since the tag decides the key. The `type` member may
  // therefore come after the payload. Members under other keys are ignored and are not kept in a
  // known kind.
  const JsonValue* payload = nullptr;
  for (const auto& [key, value] : members) {
    if (key != kPayloadKeys[*tag]) continue;
    if (payload != nullptr) return std::nullopt;
    payload = &value;
  }
  // An absent payload differs from a null one: a RequestMirror without `requestMirror` becomes
  // `Other`, while one with a null there is still read as RequestMirror.
  if (payload == nullptr) return std::nullopt;
  return read_payload(*tag, *payload);
}

// Field reader for members kept as raw JSON, with the signature a `FieldSpec` row takes.
template <auto Member>
void decode_raw(Source& s, RecordOf<Member>& record) {
  auto& field = record.*Member;
  // A null has to be consumed and turned into an empty optional. Capturing it would leave the
  // optional engaged with a null value, and code that tests only for presence would take the
  // setting as given.
  if (s.peek() == JsonKind::Null) {
    s.read_null();
    field.reset();
    return;
  }
  field = collapse(s.capture());
}

}  // namespace

std::string_view HttpRouteFilter::type_name() const {
  // `Other` must be handled first: its variant index is 6, one past the end of `kTypeWords`. Its
  // text can equal a known word, for instance when a URLRewrite payload did not read, so the name
  // alone does not tell which alternative is held.
  if (const auto* other = std::get_if<Other>(&filter)) {
    if (!other->value.is_object()) return "<untyped>";
    // `Other` holds each key once, so the first `type` member is the only one.
    for (const auto& [key, value] : other->value.as_object()) {
      if (key == "type")
        return value.is_string() ? std::string_view(value.as_string()) : "<untyped>";
    }
    return "<untyped>";
  }
  return kTypeWords[filter.index()];
}

void decode(Source& s, HttpRouteFilter& v) {
  // The element is parsed once; both the tagged reading and the fall-back read
  // that buffered copy. Syntax errors fail the whole document from capture().
  JsonValue element = s.capture();
  // `read_tagged` takes the element by const reference and copies what it keeps, so the element is
  // still intact for the fall-back to move from.
  if (auto known = read_tagged(element)) {
    v.filter = std::move(*known);
  } else {
    // Collapsing comes after the tagged reading, which has to see repeated keys. An element with
    // `type` given twice thus ends up as `Other` holding the last of the two.
    v.filter = HttpRouteFilter::Other{collapse(std::move(element))};
  }
}

void decode(Source& s, HttpHeader& v) {
  // Inside a filter, a header lacking either member fails only the payload's deserialization, so
  // the filter becomes `Other` and the route still decodes.
  static constexpr std::array kFields = {required<&HttpHeader::name>("name"),
                                         required<&HttpHeader::value>("value")};
  decode_record(s, "HttpHeader", kFields, v);
}

void decode(Source& s, HttpHeaderFilter& v) {
  static constexpr std::array kFields = {defaulted<&HttpHeaderFilter::set>("set"),
                                         defaulted<&HttpHeaderFilter::add>("add"),
                                         defaulted<&HttpHeaderFilter::remove>("remove")};
  decode_record(s, "HttpHeaderFilter", kFields, v);
}

void decode(Source& s, HttpPathModifier& v) {
  static constexpr std::array kFields = {
      required<&HttpPathModifier::type>("type"),
      optional<&HttpPathModifier::replaceFullPath>("replaceFullPath"),
      optional<&HttpPathModifier::replacePrefixMatch>("replacePrefixMatch")};
  decode_record(s, "HttpPathModifier", kFields, v);
}

void decode(Source& s, HttpRequestRedirectFilter& v) {
  static constexpr std::array kFields = {
      optional<&HttpRequestRedirectFilter::scheme>("scheme"),
      optional<&HttpRequestRedirectFilter::hostname>("hostname"),
      optional<&HttpRequestRedirectFilter::path>("path"),
      optional<&HttpRequestRedirectFilter::port>("port"),
      optional<&HttpRequestRedirectFilter::statusCode>("statusCode")};
  decode_record(s, "HttpRequestRedirectFilter", kFields, v);
}

void decode(Source& s, HttpUrlRewriteFilter& v) {
  static constexpr std::array kFields = {optional<&HttpUrlRewriteFilter::hostname>("hostname"),
                                         optional<&HttpUrlRewriteFilter::path>("path")};
  decode_record(s, "HttpUrlRewriteFilter", kFields, v);
}

void decode(Source& s, HttpPathMatch& v) {
  static constexpr std::array kFields = {optional<&HttpPathMatch::type>("type"),
                                         optional<&HttpPathMatch::value>("value")};
  decode_record(s, "HttpPathMatch", kFields, v);
}

void decode(Source& s, HttpHeaderMatch& v) {
  // Unlike a filter's headers, these are decoded directly as part of the route, so no fall-back
  // here absorbs a missing `name` or `value`.
  static constexpr std::array kFields = {optional<&HttpHeaderMatch::type>("type"),
                                         required<&HttpHeaderMatch::name>("name"),
                                         required<&HttpHeaderMatch::value>("value")};
  decode_record(s, "HttpHeaderMatch", kFields, v);
}

void decode(Source& s, HttpQueryParamMatch& v) {
  static constexpr std::array kFields = {optional<&HttpQueryParamMatch::type>("type"),
                                         required<&HttpQueryParamMatch::name>("name"),
                                         required<&HttpQueryParamMatch::value>("value")};
  decode_record(s, "HttpQueryParamMatch", kFields, v);
}

void decode(Source& s, HttpRouteMatch& v) {
  static constexpr std::array kFields = {optional<&HttpRouteMatch::path>("path"),
                                         defaulted<&HttpRouteMatch::headers>("headers"),
                                         defaulted<&HttpRouteMatch::queryParams>("queryParams"),
                                         optional<&HttpRouteMatch::method>("method")};
  decode_record(s, "HttpRouteMatch", kFields, v);
}

void decode(Source& s, HttpBackendRef& v) {
  static constexpr std::array kFields = {optional<&HttpBackendRef::group>("group"),
                                         optional<&HttpBackendRef::kind>("kind"),
                                         required<&HttpBackendRef::name>("name"),
                                         optional<&HttpBackendRef::namespace_>("namespace"),
                                         optional<&HttpBackendRef::port>("port"),
                                         optional<&HttpBackendRef::weight>("weight"),
                                         defaulted<&HttpBackendRef::filters>("filters")};
  decode_record(s, "HttpBackendRef", kFields, v);
}

void decode(Source& s, ParentReference& v) {
  static constexpr std::array kFields = {optional<&ParentReference::group>("group"),
                                         optional<&ParentReference::kind>("kind"),
                                         optional<&ParentReference::namespace_>("namespace"),
                                         required<&ParentReference::name>("name"),
                                         optional<&ParentReference::sectionName>("sectionName"),
                                         optional<&ParentReference::port>("port")};
  decode_record(s, "ParentReference", kFields, v);
}

void decode(Source& s, RouteParentStatus& v) {
  static constexpr std::array kFields = {
      required<&RouteParentStatus::parentRef>("parentRef"),
      required<&RouteParentStatus::controllerName>("controllerName"),
      defaulted<&RouteParentStatus::conditions>("conditions")};
  decode_record(s, "RouteParentStatus", kFields, v);
}

void decode(Source& s, RouteStatus& v) {
  static constexpr std::array kFields = {defaulted<&RouteStatus::parents>("parents")};
  decode_record(s, "RouteStatus", kFields, v);
}

void decode(Source& s, HttpCorsFilter& v) {
  // Reached through `cors_settings` rather than through filter decoding, so a bad value here is
  // reported as text and does not fail the route.
  static constexpr std::array kFields = {
      defaulted<&HttpCorsFilter::allowOrigins>("allowOrigins"),
      optional<&HttpCorsFilter::allowCredentials>("allowCredentials"),
      defaulted<&HttpCorsFilter::allowMethods>("allowMethods"),
      defaulted<&HttpCorsFilter::allowHeaders>("allowHeaders"),
      defaulted<&HttpCorsFilter::exposeHeaders>("exposeHeaders"),
      optional<&HttpCorsFilter::maxAge>("maxAge")};
  decode_record(s, "HttpCorsFilter", kFields, v);
}

std::optional<std::expected<HttpCorsFilter, std::string>> cors_settings(
    const HttpRouteFilter& filter) {
  // "CORS" is not among `kTypeWords`, so this name can come only from an `Other` whose value is an
  // object with a text `type`. That is what makes the `std::get` and `as_object` calls below
  // valid.
  if (filter.type_name() != "CORS") return std::nullopt;
  const auto& other = std::get<HttpRouteFilter::Other>(filter.filter);
  for (const auto& [key, value] : other.value.as_object()) {
    // `Other` values are collapsed, so at most one `cors` member exists and the first match
    // settles the result.
    if (key != "cors") continue;
    auto settings = deserialize<HttpCorsFilter>(value);
    // The message is put into an owning string before `settings` goes out of scope. The returned
    // optional is engaged here and holds the error, which keeps a broken CORS filter distinct from
    // a filter of another type.
    if (!settings) return std::unexpected(std::string(settings.error().without_position()));
    return std::move(*settings);
  }
  // The filter is of type CORS but has no `cors` member; a `cors` that is null does not come here
  // but goes to `deserialize` above.
  return std::unexpected(std::string("is missing"));
}

void decode(Source& s, HttpFraction& v) {
  static constexpr std::array kFields = {required<&HttpFraction::numerator>("numerator"),
                                         optional<&HttpFraction::denominator>("denominator")};
  decode_record(s, "HttpFraction", kFields, v);
}

void decode(Source& s, HttpRequestMirrorFilter& v) {
  static constexpr std::array kFields = {
      required<&HttpRequestMirrorFilter::backendRef>("backendRef"),
      optional<&HttpRequestMirrorFilter::percent>("percent"),
      optional<&HttpRequestMirrorFilter::fraction>("fraction")};
  decode_record(s, "HttpRequestMirrorFilter", kFields, v);
}

std::expected<HttpRequestMirrorFilter, std::string> mirror_settings(
    const HttpRouteFilter::RequestMirror& filter) {
  // Only an explicit null arrives here as missing, because a filter without the member never
  // became a RequestMirror.
  if (filter.requestMirror.is_null()) return std::unexpected(std::string("is missing"));
  auto settings = deserialize<HttpRequestMirrorFilter>(filter.requestMirror);
  if (!settings) return std::unexpected(std::string(settings.error().without_position()));
  return std::move(*settings);
}

void decode(Source& s, HttpRouteTimeouts& v) {
  static constexpr std::array kFields = {
      optional<&HttpRouteTimeouts::request>("request"),
      optional<&HttpRouteTimeouts::backendRequest>("backendRequest")};
  decode_record(s, "HttpRouteTimeouts", kFields, v);
}

void decode(Source& s, HttpRouteRule& v) {
  static constexpr std::array kFields = {
      optional<&HttpRouteRule::name>("name"),
      defaulted<&HttpRouteRule::matches>("matches"),
      defaulted<&HttpRouteRule::filters>("filters"),
      defaulted<&HttpRouteRule::backendRefs>("backendRefs"),
      optional<&HttpRouteRule::timeouts>("timeouts"),
      FieldSpec<HttpRouteRule>{"sessionPersistence", Presence::Optional,
                               &decode_raw<&HttpRouteRule::sessionPersistence>},
      FieldSpec<HttpRouteRule>{"retry", Presence::Optional, &decode_raw<&HttpRouteRule::retry>}};
  decode_record(s, "HttpRouteRule", kFields, v);
}

void decode(Source& s, HttpRouteSpec& v) {
  static constexpr std::array kFields = {defaulted<&HttpRouteSpec::parentRefs>("parentRefs"),
                                         defaulted<&HttpRouteSpec::hostnames>("hostnames"),
                                         defaulted<&HttpRouteSpec::rules>("rules")};
  decode_record(s, "HttpRouteSpec", kFields, v);
}

void decode(Source& s, HttpRoute& v) {
  static constexpr std::array kFields = {defaulted<&HttpRoute::metadata>("metadata"),
                                         required<&HttpRoute::spec>("spec"),
                                         optional<&HttpRoute::status>("status")};
  // `type_header` is handed over separately, as it has no row in the table.
  decode_envelope(s, "HttpRoute", kFields, v, v.type_header);
}

void serialize(const ParentReference& v, std::string& out) {
  // Keys in ascending byte order: group, kind, name, namespace, port, sectionName.
  out.push_back('{');
  // Each member is written with a trailing comma, so no member needs to know whether another
  // follows.
  auto text = [&out](std::string_view key, const std::string& value) {
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
    out.push_back(',');
  };
  if (v.group) text("group", *v.group);
  if (v.kind) text("kind", *v.kind);
  text("name", v.name);
  if (v.namespace_) text("namespace", *v.namespace_);
  // Written without the helper because the port is a JSON number and must not be quoted.
  if (v.port) {
    append_json_string(out, "port");
    out.push_back(':');
    out.append(std::to_string(*v.port));
    out.push_back(',');
  }
  if (v.sectionName) text("sectionName", *v.sectionName);
  // Overwrites the last comma with the closing brace: {"name":"gw","port":80, becomes
  // {"name":"gw","port":80}. This depends on `name` being written unconditionally; with no member
  // at all, the opening brace would be overwritten instead.
  out.back() = '}';
}

void serialize(const RouteParentStatus& v, std::string& out) {
  // Keys in ascending byte order: conditions, controllerName, parentRef.
  out.append(R"({"conditions":)");
  // All three members are written unconditionally, so the commas can sit in the literals. Text is
  // appended to `out`, and whatever it held before stays.
  serialize(std::span<const Condition>(v.conditions), out);
  out.append(R"(,"controllerName":)");
  append_json_string(out, v.controllerName);
  out.append(R"(,"parentRef":)");
  serialize(v.parentRef, out);
  out.push_back('}');
}

}  // namespace morv_k8s::api
