#include "morv_ir/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace morv_ir {
namespace {

using json::to_json;
using matcher::Condition;
using matcher::LocationId;
using var::Template;
using var::VarRef;

constexpr std::string_view kEmptyText =
    R"({"version":1,"listeners":[],"servers":[],"upstreams":[],"maps":[],"limit_req_zones":[],)"
    R"("cache_zones":[],"vars":{"names":[],"kinds":[],"index":{}},"globals":{"run_as":null,)"
    R"("pid":null,"worker_cpu_affinity":"Off","worker_processes":"Auto",)"
    R"("worker_connections":512,"keepalive_timeout_secs":75,"keepalive_requests":1000,)"
    R"("client_max_body_size":1048576,"client_header_timeout_secs":60,)"
    R"("client_body_timeout_secs":60,"send_timeout_secs":60,"access_logs":[],)"
    R"("error_log":null,"real_ip":null,"file_io_timeout_secs":0,"file_io_concurrency":256,)"
    R"("publish_version":true},"warnings":[]})";

SocketAddr addr(std::string_view text) {
  auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SocketAddr{});
}

pattern::Pattern make_pattern(std::string_view source, bool caseless = false,
                              pattern::Dialect dialect = pattern::Dialect::Native) {
  return *pattern::Pattern::create(source, caseless, dialect);
}

Template tpl(std::vector<var::TemplatePart> parts) { return Template(std::move(parts)); }

Endpoint endpoint(std::string_view a, std::uint32_t weight = 1) {
  return Endpoint{.addr = addr(a),
                  .weight = weight,
                  .max_fails = 1,
                  .fail_timeout_secs = 10,
                  .backup = false,
                  .down = false};
}

TEST(CanonicalJson, EmptyConfigurationText) {
  const std::string text = canonical_json(IrConfig::empty());
  EXPECT_EQ(text.size(), 569u);
  EXPECT_EQ(text, kEmptyText);
}

TEST(CanonicalJson, UpstreamText) {
  const Upstream u{.id = 0,
                   .name = "web",
                   .policy = LbPolicy::RoundRobin{},
                   .endpoints = {endpoint("10.0.0.5:8080")},
                   .keepalive_idle = 32};
  EXPECT_EQ(to_json(u),
            R"({"id":0,"name":"web","policy":"RoundRobin","endpoints":[{"addr":"10.0.0.5:8080",)"
            R"("weight":1,"max_fails":1,"fail_timeout_secs":10,"backup":false,"down":false}],)"
            R"("keepalive_idle":32})");
}

TEST(CanonicalJson, NegativeBacklogKeepsItsSignThroughAClone) {
  IrConfig c = IrConfig::empty();
  c.listeners.push_back(Listener{.addr = addr("0.0.0.0:80"), .backlog = -1});
  const IrConfig copy = c;
  const std::string text = canonical_json(copy);
  EXPECT_NE(text.find(R"("backlog":-1,)"), std::string::npos) << text;
  EXPECT_EQ(text, canonical_json(c));
}

TEST(CanonicalJson, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a\tb\"c\xC3\xA9", "\"a\\tb\\\"c\xC3\xA9\""},
      {"\\", R"("\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x01", R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xff\xfe", "\"\xff\xfe\""},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    json::write_string(out, in);
    EXPECT_EQ(out, want) << "input of " << in.size() << " bytes";
  }
}

TEST(CanonicalJson, AddressesAndIntegerLimits) {
  EXPECT_EQ(to_json(endpoint("[fe80::1%3]:80")).substr(0, 24), R"({"addr":"[fe80::1%3]:80")");
  EXPECT_EQ(to_json(addr("[2001:db8::1]:8443")), R"("[2001:db8::1]:8443")");

  const CacheZone zone{.name = "z",
                       .path = "/c",
                       .size_bytes = 0,
                       .inactive_secs = 1,
                       .max_size_bytes = std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(to_json(zone), R"({"name":"z","path":"/c","size_bytes":0,"inactive_secs":1,)"
                           R"("max_size_bytes":18446744073709551615})");
}

// The shape of each kind of record and enumeration: plain variants as strings, one payload as
// a single-member object, named fields as an object inside it, several unnamed payloads as an
// array, pairs and triples as arrays.
TEST(CanonicalJson, RecordShapes) {
  using phase::AccessOp;
  using phase::ContentHandler;
  using phase::HeaderOp;
  using phase::RewriteOp;

  matcher::Precedence prec;
  prec.exact.push_back({"/x", LocationId{1}});
  prec.prefixes.push_back({"/", true, LocationId{2}});
  prec.regexes.push_back({make_pattern("\\.png$"), LocationId{3}});

  var::MapTable map;
  map.input = VarRef{0};
  map.exact = {{"b", "2"}, {"a", "1"}};
  map.suffix = {{".a.test", "A"}};
  map.regex.emplace_back(make_pattern("^x"), "X");
  map.default_value = "d";
  map.hostnames = true;

  phase::GzipProxied proxied;
  proxied.private_ = true;

  Server server{.id = 0, .listeners = {0}};
  server.names = {ServerName::Exact{"a.test"}, ServerName::Any{}};
  server.named_locations = {{"api", LocationId{3}}};

  const std::string lit_x = R"({"parts":[{"Literal":"x"}]})";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {to_json(WorkerCount{WorkerCount::Fixed{4}}), R"({"Fixed":4})"},
      {to_json(CpuAffinity{CpuAffinity::Masks{{{1, 2}, {3}}}}), R"({"Masks":[[1,2],[3]]})"},
      {to_json(LbPolicy{LbPolicy::Random{true}}), R"({"Random":{"two_choices":true}})"},
      {to_json(LbPolicy{LbPolicy::Hash{Template::literal("x"), false}}),
       R"({"Hash":{"key":)" + lit_x + R"(,"consistent":false}})"},
      {to_json(server),
       R"({"id":0,"names":[{"Exact":"a.test"},"Any"],"listeners":[0],"server_rewrite":[],)"
       R"("locations":[],"location_set":{"rules":{"Ordered":[]}},"named_locations":[["api",3]],)"
       R"("error_pages":[],"access_logs":[],"error_log":null})"},
      {to_json(ServerName{ServerName::Regex{make_pattern("^www", true, pattern::Dialect::Pcre)}}),
       R"({"Regex":{"source":"^www","case_insensitive":true,"dialect":"Pcre"}})"},
      {to_json(make_pattern("a\\d")),
       R"({"source":"a\\d","case_insensitive":false,"dialect":"Native"})"},
      {to_json(*IpCidr::parse("10.0.0.0/8")), R"({"addr":"10.0.0.0","prefix_len":8})"},
      {to_json(*IpCidr::parse("2001:db8::/32")), R"({"addr":"2001:db8::","prefix_len":32})"},
      {to_json(tpl({std::string("x"), VarRef{1}})), R"({"parts":[{"Literal":"x"},{"Var":1}]})"},
      {to_json(Condition{Condition::StrEq{VarRef{3}, Template::literal("x")}}),
       R"({"StrEq":[3,)" + lit_x + "]}"},
      {to_json(Condition{Condition::RegexNoMatch{VarRef{0}, make_pattern("a")}}),
       R"({"RegexNoMatch":[0,{"source":"a","case_insensitive":false,"dialect":"Native"}]})"},
      {to_json(Condition{Condition::Not{Condition{Condition::Truthy{VarRef{2}}}}}),
       R"({"Not":{"Truthy":2}})"},
      {to_json(
           Condition{Condition::All{{Condition{Condition::FileExists{Template::literal("x")}}}}}),
       R"({"All":[{"FileExists":)" + lit_x + "}]}"},
      {to_json(var::VarKind{var::Intrinsic::RequestUri}), R"({"Intrinsic":"RequestUri"})"},
      {to_json(var::VarKind{var::VarKind::Header{"host"}}), R"({"Header":"host"})"},
      {to_json(var::VarKind{var::VarKind::Capture{1}}), R"({"Capture":1})"},
      {to_json(var::VarKind{var::VarKind::Mapped{var::MapRef{2}}}), R"({"Mapped":2})"},
      {to_json(var::VarKind{var::VarKind::Unknown{}}), R"("Unknown")"},
      {to_json(map),
       R"({"input":0,"exact":{"a":"1","b":"2"},"suffix":[[".a.test","A"]],)"
       R"("regex":[[{"source":"^x","case_insensitive":false,"dialect":"Native"},"X"]],)"
       R"("default":"d","hostnames":true})"},
      {to_json(matcher::Rules{prec}),
       R"({"Precedence":{"exact":[["/x",1]],"prefixes":[["/",true,2]],)"
       R"("regexes":[[{"source":"\\.png$","case_insensitive":false,"dialect":"Native"},3]]}})"},
      {to_json(matcher::Guard{matcher::Guard::Method{{"GET", "HEAD"}}}),
       R"({"Method":["GET","HEAD"]})"},
      {to_json(matcher::Guard{matcher::Guard::Header{
           "x-v",
           matcher::ValueMatch{
               .test = matcher::ValueTest::Range{std::numeric_limits<std::int64_t>::min(), 10},
               .invert = true}}}),
       R"({"Header":{"name":"x-v","value":{"test":{"Range":{"start":-9223372036854775808,)"
       R"("end":10}},"fold_case":false,"invert":true}}})"},
      {to_json(matcher::RouteRule{.path = matcher::PathMatch::SegmentPrefix{"/api"},
                                  .guards = {matcher::Guard{matcher::Guard::Query{
                                      "q", {.test = matcher::ValueTest::Present{}}}}},
                                  .location = LocationId{5}}),
       R"({"path":{"SegmentPrefix":"/api"},"guards":[{"Query":{"name":"q","value":)"
       R"({"test":"Present","fold_case":false,"invert":false}}}],"location":5})"},
      {to_json(RewriteOp{RewriteOp::Break{}}), R"("Break")"},
      {to_json(RewriteOp{RewriteOp::Rewrite{make_pattern("^/a"), Template::literal("x"),
                                            phase::RewriteFlag::Last}}),
       R"({"Rewrite":{"pattern":{"source":"^/a","case_insensitive":false,"dialect":"Native"},)"
       R"("replacement":)" +
           lit_x + R"(,"flag":"Last"}})"},
      {to_json(RewriteOp{RewriteOp::If{Condition{Condition::Truthy{VarRef{1}}},
                                       {RewriteOp{RewriteOp::Break{}}}}}),
       R"({"If":{"condition":{"Truthy":1},"body":["Break"]}})"},
      {to_json(HeaderOp{HeaderOp::Expires{phase::ExpiresKind::After{-5}}}),
       R"({"Expires":{"After":-5}})"},
      {to_json(HeaderOp{HeaderOp::Expires{phase::ExpiresKind::Off{}}}), R"({"Expires":"Off"})"},
      {to_json(AccessOp{AccessOp::Satisfy{phase::Satisfy::Any}}), R"({"Satisfy":"Any"})"},
      {to_json(AccessOp{AccessOp::Cidr{false, *IpCidr::parse("10.0.0.0/8")}}),
       R"({"Cidr":{"allow":false,"cidr":{"addr":"10.0.0.0","prefix_len":8}}})"},
      {to_json(phase::TryFilesFallback{phase::TryFilesFallback::Status{404}}), R"({"Status":404})"},
      {to_json(ContentHandler{ContentHandler::None{}}), R"("None")"},
      {to_json(ContentHandler{ContentHandler::Proxy{
           .target = phase::ProxyTarget::Upstream{UpstreamRef{3}}, .http_version_11 = true}}),
       R"({"Proxy":{"target":{"Upstream":3},"uri":null,"set_headers":[],)"
       R"("pass_request_body":false,"http_version_11":true,"tls":null}})"},
      {to_json(phase::FastCgiTarget{phase::FastCgiTarget::Unix{"/run/php.sock"}}),
       R"({"Unix":"/run/php.sock"})"},
      {to_json(proxied),
       R"({"any":false,"expired":false,"no_cache":false,"no_store":false,"private":true,)"
       R"("no_last_modified":false,"no_etag":false,"auth":false})"},
      {to_json(ErrorPage{.statuses = {404, 500},
                         .replace_status = 200,
                         .target = ErrorPageTarget::NamedLocation{"fb"}}),
       R"({"statuses":[404,500],"replace_status":200,"target":{"NamedLocation":"fb"}})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  }
}

TEST(CanonicalJson, ListenerAndLocationMembers) {
  TlsConfig tls{.certificates = {CertPair{"c", "k"}},
                .alpn = {"h2", "http/1.1"},
                .min_version = TlsVersion::Tls13,
                .session_tickets = true,
                .session_cache_capacity = 100,
                .session_timeout_secs = 300};
  const Listener listener{.addr = addr("[::1]:8443"),
                          .default_server = ServerRef{0},
                          .reuseport = true,
                          .backlog = -1,
                          .tls = tls,
                          .protocols = {.http1 = true, .h2 = true}};
  EXPECT_EQ(to_json(listener),
            R"({"addr":"[::1]:8443","default_server":0,"reuseport":true,"backlog":-1,)"
            R"("tls":{"certificates":[{"cert_path":"c","key_path":"k"}],"sni":[],)"
            R"("client_ca":null,"require_client_cert":false,"alpn":["h2","http/1.1"],)"
            R"("min_version":"Tls13","ciphers":null,"session_tickets":true,)"
            R"("session_cache_capacity":100,"session_timeout_secs":300,)"
            R"("prefer_server_ciphers":false},"protocols":{"http1":true,"h2":true}})");

  Location loc;
  loc.id = LocationId{3};
  loc.kind = matcher::LocationKind::Prefix{"/"};
  loc.content = phase::ContentHandler::None{};
  loc.types = std::make_shared<const TextPairs>(TextPairs{{"html", "text/html"}});
  loc.default_type = std::make_shared<const std::string>("text/plain");
  EXPECT_EQ(
      to_json(loc),
      R"({"id":3,"kind":{"Prefix":"/"},"internal":false,"rewrite":[],"pre_access":[],)"
      R"("access":[],"pre_content":[],"content":"None","response_headers":[],)"
      R"("response_headers_always":false,"body_filters":[],)"
      R"("limits":{"client_max_body_size":0,"proxy_read_timeout_secs":0,)"
      R"("proxy_connect_timeout_secs":0,"proxy_send_timeout_secs":0,"proxy_next_upstream":)"
      R"({"error":false,"timeout":false,"invalid_header":false,"http_500":false,)"
      R"("http_502":false,"http_503":false,"http_504":false,"http_403":false,"http_404":false,)"
      R"("http_429":false,"non_idempotent":false,"off":false},"proxy_next_upstream_tries":0,)"
      R"("proxy_next_upstream_timeout_ms":0},"cache":null,"if_modified_since":"Exact",)"
      R"("max_ranges":null,"redirect":{"absolute":false,"port":false,"server_name":false},)"
      R"("error_pages":[],"types":[["html","text/html"]],"default_type":"text/plain",)"
      R"("access_logs":[],"error_log":null,"proxy_redirects":[],"hidden_headers":[]})");
}

// A configuration with many variables, map entries and patterns in several places.
IrConfig big_config(bool reversed_maps) {
  IrConfig c = IrConfig::empty();
  for (int i = 0; i < 600; ++i) {
    const std::string name = "v" + std::to_string(i);
    var::VarKind kind = var::VarKind::Unknown{};
    if (i % 3 == 1) kind = var::VarKind::Header{"h" + std::to_string(i)};
    if (i % 3 == 2) kind = var::Intrinsic::Uri;
    EXPECT_TRUE(c.vars.intern(name, kind));
  }
  var::MapTable map;
  map.input = VarRef{1};
  if (reversed_maps) map.exact.reserve(4096);
  for (int k = 0; k < 500; ++k) {
    const int i = reversed_maps ? 499 - k : k;
    map.exact.emplace("key" + std::to_string(i), "val" + std::to_string(i));
  }
  map.regex.emplace_back(make_pattern("^a.*z$", true, pattern::Dialect::Pcre), "az");
  c.maps.push_back(std::move(map));

  Location loc;
  loc.id = LocationId{0};
  loc.kind = matcher::LocationKind::Regex{make_pattern("\\.php$")};
  loc.rewrite.push_back(phase::RewriteOp::Rewrite{make_pattern("^/old/(.*)"),
                                                  tpl({std::string("/new/"), VarRef{5}}),
                                                  phase::RewriteFlag::Permanent});
  loc.content =
      phase::ContentHandler::FastCgi{.target = phase::FastCgiTarget::Upstream{UpstreamRef{0}},
                                     .split_path_info = make_pattern("^(.+\\.php)(/.*)$"),
                                     .root = Template::literal("/srv")};
  Server server{.id = 0, .listeners = {0}, .locations = {loc}};
  matcher::Precedence prec;
  prec.regexes.push_back({make_pattern("\\.php$"), LocationId{0}});
  server.location_set.rules = prec;
  c.servers.push_back(std::move(server));
  c.listeners.push_back(Listener{.addr = addr("127.0.0.1:8080"), .backlog = 511});
  c.upstreams.push_back(Upstream{.id = 0,
                                 .name = "php",
                                 .policy = LbPolicy::LeastConnections{},
                                 .endpoints = {endpoint("127.0.0.1:9000")},
                                 .keepalive_idle = 8});
  return c;
}

TEST(CanonicalJson, CloneAndSeparatelyBuiltCopiesGiveEqualTexts) {
  const IrConfig a = big_config(false);
  const IrConfig clone = a;
  const IrConfig b = big_config(true);

  // The exact tables really are laid out differently.
  ASSERT_NE(a.maps[0].exact.begin()->first, b.maps[0].exact.begin()->first);

  const std::string text = canonical_json(a);
  EXPECT_EQ(text, canonical_json(clone));
  EXPECT_EQ(text, canonical_json(b));
  EXPECT_NE(text.find(R"("index":{"v0":0,"v1":1,"v10":10,)"), std::string::npos);
  EXPECT_NE(text.find(R"("exact":{"key0":"val0","key1":"val1","key10":"val10",)"),
            std::string::npos);
}

IrConfig two_upstreams() {
  IrConfig c = IrConfig::empty();
  c.upstreams.push_back(Upstream{.id = 0,
                                 .name = "a",
                                 .policy = LbPolicy::RoundRobin{},
                                 .endpoints = {endpoint("10.0.0.1:80"), endpoint("10.0.0.2:80")},
                                 .keepalive_idle = 32});
  c.upstreams.push_back(Upstream{.id = 1,
                                 .name = "b",
                                 .policy = LbPolicy::RoundRobin{},
                                 .endpoints = {endpoint("[2001:db8::1]:80")},
                                 .keepalive_idle = 32});
  return c;
}

TEST(CanonicalJson, EndpointBlindTextIgnoresOnlyEndpointLists) {
  struct Case {
    std::string what;
    std::function<void(IrConfig&)> change;
    bool blind_equal;
  };
  const std::vector<Case> cases = {
      {"endpoint added",
       [](IrConfig& c) { c.upstreams[0].endpoints.push_back(endpoint("10.0.0.3:80")); }, true},
      {"endpoint removed", [](IrConfig& c) { c.upstreams[0].endpoints.pop_back(); }, true},
      {"endpoints reordered",
       [](IrConfig& c) { std::swap(c.upstreams[0].endpoints[0], c.upstreams[0].endpoints[1]); },
       true},
      {"weight changed", [](IrConfig& c) { c.upstreams[1].endpoints[0].weight = 5; }, true},
      {"all endpoints gone", [](IrConfig& c) { c.upstreams[1].endpoints.clear(); }, true},
      {"upstream renamed", [](IrConfig& c) { c.upstreams[1].name = "c"; }, false},
      {"policy changed", [](IrConfig& c) { c.upstreams[0].policy = LbPolicy::Random{false}; },
       false},
      {"keepalive changed", [](IrConfig& c) { c.upstreams[0].keepalive_idle = 0; }, false},
      {"upstream added", [](IrConfig& c) { c.upstreams.push_back(Upstream{.id = 2}); }, false},
      {"global changed", [](IrConfig& c) { c.globals.publish_version = false; }, false},
  };
  const IrConfig base = two_upstreams();
  const std::string full = canonical_json(base);
  const std::string blind = canonical_json_without_endpoints(base);
  EXPECT_NE(full, blind);
  EXPECT_NE(blind.find(R"("name":"a","policy":"RoundRobin","endpoints":[],)"), std::string::npos);

  for (const auto& c : cases) {
    IrConfig changed = base;
    c.change(changed);
    EXPECT_NE(canonical_json(changed), full) << c.what;
    EXPECT_EQ(canonical_json_without_endpoints(changed) == blind, c.blind_equal) << c.what;
  }
}

}  // namespace
}  // namespace morv_ir
