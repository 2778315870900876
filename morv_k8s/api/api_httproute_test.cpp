#include "morv_k8s/api/api_httproute.hpp"

#include <gtest/gtest.h>

#include "testing/support/testing_decode.hpp"

namespace morv_k8s::api {
namespace {

using testing::decode_both;
using testing::error_of;

JsonValue json(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Decodes a one-element filter list through both input forms.
HttpRouteFilter filter_of(std::string_view element) {
  std::string doc = "[" + std::string(element) + "]";
  auto r = decode_both<std::vector<HttpRouteFilter>>(doc);
  if (!r || r->size() != 1) {
    ADD_FAILURE() << "filter list did not decode: " << doc << " " << (r ? "" : r.error());
    return {};
  }
  return (*r)[0];
}

constexpr std::size_t kOther = 6;

TEST(HttpRouteFilter, TaggedReadingOrFallBackToOther) {
  struct Case {
    std::string_view element;
    std::size_t variant;
    std::string_view type_name;
  };
  const Case cases[] = {
      {R"({"type":"RequestHeaderModifier","requestHeaderModifier":{}})", 0,
       "RequestHeaderModifier"},
      {R"({"type":"ResponseHeaderModifier","responseHeaderModifier":[]})", 1,
       "ResponseHeaderModifier"},
      {R"({"type":"RequestRedirect","requestRedirect":{"port":8443,"statusCode":301}})", 2,
       "RequestRedirect"},
      {R"({"type":"URLRewrite","urlRewrite":{}})", 3, "URLRewrite"},
      {R"({"type":"RequestMirror","requestMirror":{"backendRef":{"name":"m"}}})", 4,
       "RequestMirror"},
      {R"({"type":"RequestMirror","requestMirror":null})", 4, "RequestMirror"},
      {R"({"type":"ExtensionRef","extensionRef":{"group":"x","kind":"Y","name":"z"}})", 5,
       "ExtensionRef"},
      // payload keys of other kinds are skipped
      {R"({"type":"RequestRedirect","requestRedirect":{},"urlRewrite":{}})", 2, "RequestRedirect"},
      {R"({"requestRedirect":{},"type":"RequestRedirect"})", 2, "RequestRedirect"},
      // numeric tags
      {R"({"type":2,"requestRedirect":{}})", 2, "RequestRedirect"},
      {R"({"type":0,"requestHeaderModifier":{}})", 0, "RequestHeaderModifier"},
      {R"({"type":5,"extensionRef":1})", 5, "ExtensionRef"},
      {R"({"type":3})", kOther, "<untyped>"},
      {R"({"type":7,"requestRedirect":{}})", kOther, "<untyped>"},
      {R"({"type":-1,"requestHeaderModifier":{}})", kOther, "<untyped>"},
      {R"({"type":2.0,"requestRedirect":{}})", kOther, "<untyped>"},
      {R"({"type":2e0,"requestRedirect":{}})", kOther, "<untyped>"},
      {R"({"type":"2","requestRedirect":{}})", kOther, "2"},
      // words: exact and case-sensitive; the variant name is no type word
      {R"({"type":"UrlRewrite","urlRewrite":{}})", kOther, "UrlRewrite"},
      {R"({"type":"requestRedirect","requestRedirect":{}})", kOther, "requestRedirect"},
      {R"({"type":"","requestRedirect":{}})", kOther, ""},
      {R"({"type":"RequestHeaderModifier"})", kOther, "RequestHeaderModifier"},
      {R"({"requestHeaderModifier":{}})", kOther, "<untyped>"},
      {R"({"type":null,"requestHeaderModifier":{}})", kOther, "<untyped>"},
      {R"({"type":true})", kOther, "<untyped>"},
      {R"({"type":["RequestRedirect"],"requestRedirect":{}})", kOther, "<untyped>"},
      // repeated keys: `type` twice falls back and keeps the last value
      {R"({"type":"RequestRedirect","type":"Bogus","requestRedirect":{}})", kOther, "Bogus"},
      {R"({"type":"RequestRedirect","requestRedirect":{},"requestRedirect":{}})", kOther,
       "RequestRedirect"},
      // broken payloads
      {R"({"type":"RequestRedirect","requestRedirect":null})", kOther, "RequestRedirect"},
      {R"({"type":"RequestRedirect","requestRedirect":"x"})", kOther, "RequestRedirect"},
      {R"({"type":"RequestRedirect","requestRedirect":{"port":70000}})", kOther, "RequestRedirect"},
      {R"({"type":"RequestRedirect","requestRedirect":{"port":-1}})", kOther, "RequestRedirect"},
      {R"({"type":"RequestRedirect","requestRedirect":{"port":80.5}})", kOther, "RequestRedirect"},
      {R"({"type":"RequestRedirect","requestRedirect":{"port":"80"}})", kOther, "RequestRedirect"},
      {R"({"type":"RequestRedirect","requestRedirect":{"statusCode":301,"statusCode":302}})",
       kOther, "RequestRedirect"},
      {R"({"type":"RequestRedirect","requestRedirect":{"path":{}}})", kOther, "RequestRedirect"},
      {R"({"type":"URLRewrite","urlRewrite":{"path":{"replaceFullPath":"/"}}})", kOther,
       "URLRewrite"},
      {R"({"type":"URLRewrite","urlRewrite":{"path":{"type":"anything"}}})", 3, "URLRewrite"},
      {R"({"type":"RequestHeaderModifier","requestHeaderModifier":{"set":[{"name":"a"}]}})", kOther,
       "RequestHeaderModifier"},
      {R"({"type":"RequestHeaderModifier","requestHeaderModifier":{"add":null}})", kOther,
       "RequestHeaderModifier"},
      {R"({"type":"RequestHeaderModifier","requestHeaderModifier":{"set":[["a"]]}})", kOther,
       "RequestHeaderModifier"},
      {R"({"type":"RequestHeaderModifier","requestHeaderModifier":{"set":[["a","b"]]}})", 0,
       "RequestHeaderModifier"},
      // array form: the tag, then exactly the payload
      {R"(["RequestRedirect",{"statusCode":301}])", 2, "RequestRedirect"},
      {R"([2,{}])", 2, "RequestRedirect"},
      {R"([])", kOther, "<untyped>"},
      {R"(["RequestRedirect"])", kOther, "<untyped>"},
      {R"(["RequestRedirect",{},{}])", kOther, "<untyped>"},
      // elements that are no object
      {R"("RequestRedirect")", kOther, "<untyped>"},
      {R"(3)", kOther, "<untyped>"},
      {R"(false)", kOther, "<untyped>"},
      {R"(null)", kOther, "<untyped>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    HttpRouteFilter f = filter_of(c.element);
    EXPECT_EQ(f.filter.index(), c.variant);
    EXPECT_EQ(f.type_name(), c.type_name);
    if (c.variant == kOther) {
      // The whole element is kept (each key once, the last value winning).
      auto v = parse_json_value(c.element);
      ASSERT_TRUE(v);
      const auto& held = std::get<HttpRouteFilter::Other>(f.filter).value;
      EXPECT_EQ(held.is_object(), v->is_object());
      if (!v->is_object()) {
        EXPECT_EQ(held, *v);
      }
    }
  }
}

TEST(HttpRouteFilter, KnownKindsCarryTheirPayloads) {
  HttpRouteFilter hdr = filter_of(
      R"({"type":"RequestHeaderModifier","requestHeaderModifier":{"set":[{"name":"X-A","value":"1"}]}})");
  EXPECT_EQ(hdr, (HttpRouteFilter{HttpRouteFilter::RequestHeaderModifier{
                     HttpHeaderFilter{{HttpHeader{"X-A", "1"}}, {}, {}}}}));

  HttpRouteFilter redirect = filter_of(
      R"({"type":"RequestRedirect","requestRedirect":{"port":8443,"statusCode":301,"scheme":"",
          "path":{"type":"ReplaceFullPath","replaceFullPath":"/x","replacePrefixMatch":"/y"}}})");
  HttpRequestRedirectFilter want_redirect;
  want_redirect.scheme = "";
  want_redirect.path = HttpPathModifier{"ReplaceFullPath", "/x", "/y"};
  want_redirect.port = 8443;
  want_redirect.statusCode = 301;
  EXPECT_EQ(redirect, (HttpRouteFilter{HttpRouteFilter::RequestRedirect{want_redirect}}));

  HttpRouteFilter zero =
      filter_of(R"({"type":"RequestRedirect","requestRedirect":[null,null,null,0,65535]})");
  HttpRequestRedirectFilter want_zero;
  want_zero.port = 0;
  want_zero.statusCode = 65535;
  EXPECT_EQ(zero, (HttpRouteFilter{HttpRouteFilter::RequestRedirect{want_zero}}));

  HttpRouteFilter rewrite = filter_of(R"({"type":"URLRewrite","urlRewrite":{}})");
  EXPECT_EQ(rewrite, (HttpRouteFilter{HttpRouteFilter::UrlRewrite{}}));

  HttpRouteFilter ext = filter_of(
      R"({"type":"ExtensionRef","extensionRef":{"group":"g","kind":"K","name":"n","extra":[1,2.5]}})");
  EXPECT_EQ(ext, (HttpRouteFilter{HttpRouteFilter::ExtensionRef{
                     json(R"({"group":"g","kind":"K","name":"n","extra":[1,2.5]})")}}));

  HttpRouteFilter mirror = filter_of(R"({"type":"RequestMirror","requestMirror":null})");
  EXPECT_EQ(mirror, (HttpRouteFilter{HttpRouteFilter::RequestMirror{JsonValue()}}));
}

TEST(HttpRouteFilter, OtherHoldsEachKeyOnceWithItsLastValue) {
  HttpRouteFilter f = filter_of(R"({"type":"A","x":{"k":1,"k":2},"type":"B","y":[{"z":0,"z":1}]})");
  EXPECT_EQ(
      f,
      (HttpRouteFilter{HttpRouteFilter::Other{json(R"({"type":"B","x":{"k":2},"y":[{"z":1}]})")}}));
  EXPECT_EQ(f.type_name(), "B");

  // Unread payloads are held the same way.
  HttpRouteFilter ext = filter_of(R"({"type":"ExtensionRef","extensionRef":{"n":1,"n":2}})");
  EXPECT_EQ(ext, (HttpRouteFilter{HttpRouteFilter::ExtensionRef{json(R"({"n":2})")}}));
}

TEST(HttpRouteFilter, ListFailsOnlyWhenNotAnArrayOrMalformed) {
  EXPECT_EQ(error_of<std::vector<HttpRouteFilter>>("null"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of<std::vector<HttpRouteFilter>>("{}"), "invalid type: map, expected a sequence");
  EXPECT_NE(error_of<std::vector<HttpRouteFilter>>(R"([{"type":"URLRewrite","urlRewrite":{]})"),
            "decoded");
  auto empty = decode_both<std::vector<HttpRouteFilter>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Several filters of one kind all stay, in order.
  auto two = decode_both<std::vector<HttpRouteFilter>>(
      R"([{"type":"URLRewrite","urlRewrite":{"hostname":"a"}},{"type":"URLRewrite","urlRewrite":{"hostname":"b"}}])");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(std::get<HttpRouteFilter::UrlRewrite>((*two)[1].filter).urlRewrite.hostname, "b");
}

TEST(HttpRouteMatch, DecodesWithoutDefaults) {
  struct Case {
    std::string_view doc;
    std::expected<HttpRouteMatch, std::string> want;
  };
  HttpRouteMatch empty_path;
  empty_path.path = HttpPathMatch{};
  HttpRouteMatch exact;
  exact.path = HttpPathMatch{"exact", "no-slash"};
  exact.method = "get";
  HttpRouteMatch two_headers;
  two_headers.headers = {HttpHeaderMatch{std::nullopt, "x", "1"},
                         HttpHeaderMatch{"Exact", "x", ""}};
  HttpRouteMatch query;
  query.queryParams = {HttpQueryParamMatch{"RegularExpression", "q", ".*"}};
  const Case cases[] = {
      {"{}", HttpRouteMatch::make_default()},
      {"[]", HttpRouteMatch::make_default()},
      {R"({"path":null})", HttpRouteMatch{}},
      {R"({"path":{}})", empty_path},
      {R"({"path":[]})", empty_path},
      {R"({"path":{"type":"exact","value":"no-slash"},"method":"get"})", exact},
      {R"({"headers":[{"name":"x","value":"1"},{"type":"Exact","name":"x","value":""}]})",
       two_headers},
      {R"({"queryParams":[["RegularExpression","q",".*"]]})", query},
      {R"({"Path":{"type":"Exact"},"METHOD":"GET"})", HttpRouteMatch{}},
      {R"({"path":"/"})",
       std::unexpected(R"(invalid type: string "/", expected struct HttpPathMatch)")},
      {R"({"headers":null})", std::unexpected("invalid type: null, expected a sequence")},
      {"[null,null]", std::unexpected("invalid type: null, expected a sequence")},
      {R"({"headers":[{"name":"x"}]})", std::unexpected("missing field `value`")},
      {R"({"headers":[{"value":"x"}]})", std::unexpected("missing field `name`")},
      {R"({"headers":[{}]})", std::unexpected("missing field `name`")},
      {R"({"headers":[[]]})",
       std::unexpected("invalid length 1, expected struct HttpHeaderMatch with 3 elements")},
      {R"({"headers":[["Exact"]]})",
       std::unexpected("invalid length 1, expected struct HttpHeaderMatch with 3 elements")},
      {R"({"headers":[["Exact","x"]]})",
       std::unexpected("invalid length 2, expected struct HttpHeaderMatch with 3 elements")},
      {R"({"headers":[1]})",
       std::unexpected("invalid type: integer `1`, expected struct HttpHeaderMatch")},
      {R"({"queryParams":[{"name":"q"}]})", std::unexpected("missing field `value`")},
      {R"({"queryParams":[["Exact"]]})",
       std::unexpected("invalid length 1, expected struct HttpQueryParamMatch with 3 elements")},
      {R"({"queryParams":["q"]})",
       std::unexpected(R"(invalid type: string "q", expected struct HttpQueryParamMatch)")},
      {R"({"method":"GET","method":"GET"})", std::unexpected("duplicate field `method`")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_both<HttpRouteMatch>(c.doc), c.want) << c.doc;
  }
  EXPECT_EQ(HttpPathMatch::make_default(), (HttpPathMatch{"PathPrefix", "/"}));
  EXPECT_NE(HttpPathMatch::make_default(), HttpPathMatch{});
}

TEST(HttpBackendRef, DecodesWithoutDefaults) {
  struct Case {
    std::string_view doc;
    std::expected<HttpBackendRef, std::string> want;
  };
  auto ref = [](std::string name) {
    HttpBackendRef r;
    r.name = std::move(name);
    return r;
  };
  HttpBackendRef full = ref("svc");
  full.group = "";
  full.kind = "Service";
  full.namespace_ = "other";
  full.port = 65535;
  full.weight = -5;
  full.filters = {HttpRouteFilter{HttpRouteFilter::UrlRewrite{}}};
  HttpBackendRef zero = ref("svc");
  zero.port = 0;
  zero.weight = 0;
  HttpBackendRef max_weight = ref("svc");
  max_weight.weight = 2147483647;
  HttpBackendRef min_weight = ref("svc");
  min_weight.weight = -2147483648;
  const Case cases[] = {
      {R"({"name":"svc"})", ref("svc")},
      {R"({"name":"svc","port":null,"weight":null,"filters":[]})", ref("svc")},
      {R"({"group":"","kind":"Service","name":"svc","namespace":"other","port":65535,
           "weight":-5,"filters":[{"type":"URLRewrite","urlRewrite":{}}]})",
       full},
      {R"({"name":"svc","port":0,"weight":0})", zero},
      {R"({"name":"svc","weight":2147483647})", max_weight},
      {R"({"name":"svc","weight":-2147483648})", min_weight},
      {R"([null,null,"svc"])", ref("svc")},
      {R"({"name":"svc","Name":"x","PORT":"y"})", ref("svc")},
      {"[]", std::unexpected("invalid length 2, expected struct HttpBackendRef with 7 elements")},
      {R"(["g"])",
       std::unexpected("invalid length 2, expected struct HttpBackendRef with 7 elements")},
      {R"(["g","k"])",
       std::unexpected("invalid length 2, expected struct HttpBackendRef with 7 elements")},
      {R"({"kind":"Service","port":80})", std::unexpected("missing field `name`")},
      {R"({"Name":"svc"})", std::unexpected("missing field `name`")},
      {R"({"name":"svc","port":65536})",
       std::unexpected("invalid value: integer `65536`, expected u16")},
      {R"({"name":"svc","port":-1})", std::unexpected("invalid value: integer `-1`, expected u16")},
      {R"({"name":"svc","port":8080.0})",
       std::unexpected("invalid type: floating point `8080.0`, expected u16")},
      {R"({"name":"svc","port":"8080"})",
       std::unexpected(R"(invalid type: string "8080", expected u16)")},
      {R"({"name":"svc","weight":2147483648})",
       std::unexpected("invalid value: integer `2147483648`, expected i32")},
      {R"({"name":"svc","weight":-2147483649})",
       std::unexpected("invalid value: integer `-2147483649`, expected i32")},
      {R"({"name":"svc","weight":1e2})",
       std::unexpected("invalid type: floating point `1e2`, expected i32")},
      {R"({"name":"svc","filters":null})",
       std::unexpected("invalid type: null, expected a sequence")},
      {"5", std::unexpected("invalid type: integer `5`, expected struct HttpBackendRef")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_both<HttpBackendRef>(c.doc), c.want) << c.doc;
  }
}

TEST(ParentReference, DecodesWithoutDefaults) {
  struct Case {
    std::string_view doc;
    std::expected<ParentReference, std::string> want;
  };
  ParentReference only_name;
  only_name.name = "gw";
  ParentReference empty_section = only_name;
  empty_section.sectionName = "";
  ParentReference max_port = only_name;
  max_port.port = 65535;
  const Case cases[] = {
      {R"({"name":"gw"})", only_name},
      {R"({"name":"gw","port":null,"group":null})", only_name},
      {R"([null,null,null,"gw"])", only_name},
      {R"({"name":"gw","sectionName":""})", empty_section},
      {R"({"name":"gw","port":65535})", max_port},
      {R"({"kind":"Gateway","namespace":"ns"})", std::unexpected("missing field `name`")},
      {R"({"Name":"gw"})", std::unexpected("missing field `name`")},
      {"[]", std::unexpected("invalid length 3, expected struct ParentReference with 6 elements")},
      {R"(["g","k","ns"])",
       std::unexpected("invalid length 3, expected struct ParentReference with 6 elements")},
      {R"({"name":"gw","port":65536})",
       std::unexpected("invalid value: integer `65536`, expected u16")},
      {R"({"name":"gw","port":-1})", std::unexpected("invalid value: integer `-1`, expected u16")},
      {R"({"name":"gw","port":80.5})",
       std::unexpected("invalid type: floating point `80.5`, expected u16")},
      {R"({"name":"gw","port":"80"})",
       std::unexpected(R"(invalid type: string "80", expected u16)")},
      {"null", std::unexpected("invalid type: null, expected struct ParentReference")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_both<ParentReference>(c.doc), c.want) << c.doc;
  }
}

TEST(ParentReference, EqualityComparesAllSixFieldsWithoutDefaults) {
  auto ref = [](std::string_view doc) {
    auto r = decode_both<ParentReference>(doc);
    EXPECT_TRUE(r) << doc;
    return r ? *r : ParentReference{};
  };
  // Every reference here differs from every other one.
  const std::vector<ParentReference> distinct = {
      ref(R"({"name":"gw"})"),
      ref(R"({"name":"GW"})"),
      ref(R"({"name":"gw","group":"gateway.networking.k8s.io","kind":"Gateway"})"),
      ref(R"({"name":"gw","group":""})"),
      ref(R"({"name":"gw","kind":"Gateway"})"),
      ref(R"({"name":"gw","kind":"gateway"})"),
      ref(R"({"name":"gw","namespace":"default"})"),
      ref(R"({"name":"gw","sectionName":""})"),
      ref(R"({"name":"gw","sectionName":"http"})"),
      ref(R"({"name":"gw","port":0})"),
      ref(R"({"name":"gw","port":80})"),
  };
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    for (std::size_t j = 0; j < distinct.size(); ++j) {
      EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << " vs " << j;
    }
  }
  EXPECT_EQ(
      ref(R"({"port":80,"sectionName":"s","name":"gw","namespace":"n","kind":"K","group":"g"})"),
      ref(R"(["g","K","n","gw","s",80])"));
}

TEST(RouteStatus, EncodesKeysInAscendingOrder) {
  struct Case {
    std::string_view doc;
    std::string_view text;
  };
  const Case refs[] = {
      {R"({"name":"gw"})", R"({"name":"gw"})"},
      {R"({"name":"gw","sectionName":"","unknown":1,"kind":null})",
       R"({"name":"gw","sectionName":""})"},
      {R"({"sectionName":"s","port":8080,"namespace":"n","name":"gw","kind":"Gateway","group":"g"})",
       R"({"group":"g","kind":"Gateway","name":"gw","namespace":"n","port":8080,"sectionName":"s"})"},
      {R"({"name":"a\"b\\c\u0001"})", R"({"name":"a\"b\\c\u0001"})"},
  };
  for (const auto& c : refs) {
    auto r = decode_both<ParentReference>(c.doc);
    ASSERT_TRUE(r) << c.doc;
    std::string out;
    serialize(*r, out);
    EXPECT_EQ(out, c.text);
  }

  auto st = decode_both<RouteParentStatus>(R"({"parentRef":{"name":"gw"},"controllerName":"c"})");
  ASSERT_TRUE(st);
  std::string out;
  serialize(*st, out);
  EXPECT_EQ(out, R"({"conditions":[],"controllerName":"c","parentRef":{"name":"gw"}})");

  auto with_cond = decode_both<RouteParentStatus>(
      R"({"controllerName":"c","parentRef":{"name":"gw","port":1},
          "conditions":[{"type":"Accepted","status":"True","reason":"Accepted","message":"",
                         "lastTransitionTime":"2024-05-01T12:00:07Z","observedGeneration":3}]})");
  ASSERT_TRUE(with_cond);
  out.clear();
  serialize(*with_cond, out);
  std::string cond;
  serialize(std::span<const Condition>(with_cond->conditions), cond);
  EXPECT_EQ(out, R"({"conditions":)" + cond +
                     R"(,"controllerName":"c","parentRef":{"name":"gw","port":1}})");
  // Encoding is a function of the record alone.
  std::string again;
  serialize(RouteParentStatus(*with_cond), again);
  EXPECT_EQ(again, out);
}

TEST(RouteStatus, Decodes) {
  struct Case {
    std::string_view doc;
    std::expected<std::size_t, std::string> parents;
  };
  const Case cases[] = {
      {"{}", 0},
      {"[]", 0},
      {R"({"parents":[]})", 0},
      {R"({"parents":[[{"name":"gw"},"ctrl"]]})", 1},
      {R"({"parents":[{"parentRef":{"name":"gw"},"controllerName":"a"},
                       {"parentRef":{"name":"gw"},"controllerName":"a"}]})",
       2},
      {R"({"parents":null})", std::unexpected("invalid type: null, expected a sequence")},
      {R"({"parents":[{"parentRef":{"name":"gw"}}]})",
       std::unexpected("missing field `controllerName`")},
      {R"({"parents":[{"controllerName":"c"}]})", std::unexpected("missing field `parentRef`")},
      {R"({"parents":[{"parentRef":null,"controllerName":"c"}]})",
       std::unexpected("invalid type: null, expected struct ParentReference")},
      {R"({"parents":[[{"name":"gw"}]]})",
       std::unexpected("invalid length 1, expected struct RouteParentStatus with 3 elements")},
      {R"({"parents":[[]]})",
       std::unexpected("invalid length 0, expected struct RouteParentStatus with 3 elements")},
      {R"({"parents":[{"parentRef":{"name":"gw"},"controllerName":"c","conditions":null}]})",
       std::unexpected("invalid type: null, expected a sequence")},
      {"true", std::unexpected("invalid type: boolean `true`, expected struct RouteStatus")},
  };
  for (const auto& c : cases) {
    auto r = decode_both<RouteStatus>(c.doc);
    std::expected<std::size_t, std::string> got =
        r ? std::expected<std::size_t, std::string>(r->parents.size()) : std::unexpected(r.error());
    EXPECT_EQ(got, c.parents) << c.doc;
  }
}

TEST(HttpRouteRule, DecodesRulesAndTimeouts) {
  struct Case {
    std::string_view doc;
    std::expected<HttpRouteRule, std::string> want;
  };
  HttpRouteRule named;
  named.name = "r";
  HttpRouteRule timeouts;
  timeouts.timeouts = HttpRouteTimeouts{"10s", "not a duration"};
  HttpRouteRule empty_timeouts;
  empty_timeouts.timeouts = HttpRouteTimeouts{};
  HttpRouteRule raw;
  raw.sessionPersistence = json("{}");
  raw.retry = json("false");
  HttpRouteRule raw_zero;
  raw_zero.sessionPersistence = json(R"("")");
  raw_zero.retry = json("0");
  HttpRouteRule one_match;
  one_match.matches = {HttpRouteMatch{}};
  const Case cases[] = {
      {"{}", HttpRouteRule{}},
      {"[]", HttpRouteRule{}},
      {R"({"matches":[]})", HttpRouteRule{}},
      {R"(["r"])", named},
      {R"({"matches":[{}]})", one_match},
      {R"({"Matches":[{}]})", HttpRouteRule{}},
      {R"({"timeouts":{"request":"10s","backendRequest":"not a duration"}})", timeouts},
      {R"({"timeouts":{}})", empty_timeouts},
      {R"({"timeouts":null,"sessionPersistence":null,"retry":null})", HttpRouteRule{}},
      {R"({"sessionPersistence":{},"retry":false})", raw},
      {R"({"sessionPersistence":"","retry":0})", raw_zero},
      {R"([null,[],[],[],null,null,null,null])", std::unexpected("trailing characters")},
      {R"({"matches":null})", std::unexpected("invalid type: null, expected a sequence")},
      {R"({"filters":{}})", std::unexpected("invalid type: map, expected a sequence")},
      {R"({"backendRefs":"svc"})",
       std::unexpected(R"(invalid type: string "svc", expected a sequence)")},
      {R"({"name":1})", std::unexpected("invalid type: integer `1`, expected a string")},
      {R"({"timeouts":{"request":10}})",
       std::unexpected("invalid type: integer `10`, expected a string")},
      {R"({"timeouts":"10s"})",
       std::unexpected(R"(invalid type: string "10s", expected struct HttpRouteTimeouts)")},
      {"null", std::unexpected("invalid type: null, expected struct HttpRouteRule")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_both<HttpRouteRule>(c.doc), c.want) << c.doc;
  }
}

constexpr std::string_view kRoute = R"({
  "apiVersion": "gateway.networking.k8s.io/v1",
  "kind": "HTTPRoute",
  "metadata": {"name": "web", "namespace": "shop", "generation": 4},
  "spec": {
    "parentRefs": [{"name": "gw", "sectionName": "https"}],
    "hostnames": ["shop.example", "*.shop.example", "shop.example"],
    "rules": [
      {"matches": [{"path": {"type": "PathPrefix", "value": "/api"}}],
       "filters": [{"type": "RequestHeaderModifier", "requestHeaderModifier": {"remove": ["x"]}},
                   {"type": "CORS", "cors": {}}],
       "backendRefs": [{"name": "api", "port": 8080, "weight": 3,
                        "filters": [{"type": "URLRewrite", "urlRewrite": {"hostname": "in"}}]}],
       "timeouts": {"request": "10s"}},
      {"backendRefs": [{"name": "web", "port": 80}]}
    ]
  },
  "status": {"parents": [{"parentRef": {"name": "gw"}, "controllerName": "example.com/c",
                          "conditions": []}]}
})";

TEST(HttpRoute, DecodesWholeDocuments) {
  auto route = decode_both<HttpRoute>(kRoute);
  ASSERT_TRUE(route) << route.error();
  ASSERT_TRUE(route->type_header);
  EXPECT_EQ(route->type_header->kind, "HTTPRoute");
  EXPECT_EQ(route->metadata.namespace_, "shop");
  EXPECT_EQ(route->metadata.name, "web");
  ASSERT_EQ(route->spec.parentRefs.size(), 1u);
  EXPECT_EQ(route->spec.parentRefs[0].sectionName, "https");
  EXPECT_EQ(route->spec.hostnames,
            (std::vector<std::string>{"shop.example", "*.shop.example", "shop.example"}));
  ASSERT_EQ(route->spec.rules.size(), 2u);
  const HttpRouteRule& rule = route->spec.rules[0];
  ASSERT_EQ(rule.filters.size(), 2u);
  EXPECT_EQ(rule.filters[0].filter.index(), 0u);
  EXPECT_EQ(rule.filters[1].type_name(), "CORS");
  ASSERT_EQ(rule.backendRefs.size(), 1u);
  EXPECT_EQ(rule.backendRefs[0].weight, 3);
  EXPECT_EQ(rule.backendRefs[0].filters.at(0).type_name(), "URLRewrite");
  EXPECT_TRUE(route->spec.rules[1].matches.empty());
  ASSERT_TRUE(route->status);
  EXPECT_EQ(route->status->parents.at(0).controllerName, "example.com/c");

  // A copy is equal and shares nothing with its source.
  HttpRoute copy = clone(*route);
  EXPECT_EQ(copy, *route);
  copy.status->parents[0].parentRef.name = "other";
  std::get<HttpRouteFilter::Other>(copy.spec.rules[0].filters[1].filter).value = JsonValue();
  EXPECT_EQ(route->status->parents[0].parentRef.name, "gw");
  EXPECT_EQ(route->spec.rules[0].filters[1].type_name(), "CORS");
}

TEST(HttpRoute, DocumentEdgeCases) {
  struct Case {
    std::string_view doc;
    std::string_view error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"spec":{}})", ""},
      {R"({"spec":[]})", ""},
      {R"({"spec":{},"status":null})", ""},
      {R"({"spec":{},"apiVersion":1,"kind":"HTTPRoute"})", ""},
      {R"({"metadata":{"name":"r"}})", "missing field `spec`"},
      {R"({"spec":null})", "invalid type: null, expected struct HttpRouteSpec"},
      {R"({"spec":{},"spec":{}})", "duplicate field `spec`"},
      {R"({"spec":{"rules":[],"rules":[]}})", "duplicate field `rules`"},
      {R"({"spec":{"hostnames":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"spec":{"parentRefs":null}})", "invalid type: null, expected a sequence"},
      {R"({"spec":{"rules":[null]}})", "invalid type: null, expected struct HttpRouteRule"},
      {R"({"spec":{"rules":[{"filters":null}]}})", "invalid type: null, expected a sequence"},
      {R"({"spec":{"rules":[{"filters":[{"type":"URLRewrite"}]}]},"status":{"parents":null}})",
       "invalid type: null, expected a sequence"},
      {R"([{"spec":{}}])", "invalid type: sequence, expected struct HttpRoute"},
  };
  for (const auto& c : cases) {
    auto r = decode_both<HttpRoute>(c.doc);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.doc;
  }
  auto plain = decode_both<HttpRoute>(R"({"spec":{}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, HttpRoute{});
  auto untyped = decode_both<HttpRoute>(R"({"spec":{},"apiVersion":1,"kind":"HTTPRoute"})");
  ASSERT_TRUE(untyped);
  EXPECT_FALSE(untyped->type_header);
}

}  // namespace
}  // namespace morv_k8s::api
