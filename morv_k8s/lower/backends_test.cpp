/*
 * Tests how the backend references of a route become something that can answer requests: which
 * references are accepted, what content handler they give, and which upstreams, endpoints and TLS
 * settings stand behind it. A shared fixture fills a small in-memory world of Services, endpoint
 * addresses and a grant, and each test lowers JSON references or ready-made backends through a Ctx
 * built on it. The Ctx gathers state as it goes (upstreams, variables, CA files, policy outcomes),
 * so ids depend on the order of calls. Tests that check ids therefore start from a fresh Ctx,
 * while a few reuse one on purpose to show that equal input is shared.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "morv_ir/json.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using morv_ir::phase::ContentHandler;
using morv_ir::phase::RewriteOp;
using testing::parse;

// The parse result is dereferenced unchecked, so the address must be a valid IPv4 or IPv6 literal.
// An absent port name and an empty one are different values here, and the fixture uses both.
world::EndpointAddr addr(std::optional<std::string> port_name, std::uint16_t port,
                         std::string_view ip) {
  return {std::move(port_name), port, *morv_ir::IpAddr::parse(ip)};
}

// Services of namespace "shop": web (port 80 named "http", endpoints on 8080), api (unnamed
// port 8080, two endpoints), ext (ExternalName db.example.com, port 80), named (ExternalName
// without ports), inside (ExternalName of a Service of the cluster), badname (ExternalName that is
// no DNS name), php (a FastCGI port), idle (no endpoint data), trio (three endpoints), many (2001
// endpoints); "stock/db" granted to routes of "shop", "stock/hidden" not.
struct BackendFixture {
  // Must stay declared before clock, whose initializer calls into it; members are initialized in
  // the order of their declaration.
  testing::PinnedClock pinned;
  status::Clock clock = pinned.clock();
  World world;
  // Left at its defaults, which means no name servers; a test that needs them sets them before it
  // builds its Ctx.
  Options options;

  BackendFixture() {
    // The braces hold the list of ports (name, number, appProtocol), then the Service type, then
    // the external name, which is empty for ClusterIP Services.
    world.services[{"shop", "web"}] = {{{"http", 80, std::nullopt}}, "ClusterIP", ""};
    world.services[{"shop", "api"}] = {{{std::nullopt, 8080, std::nullopt}}, "ClusterIP", ""};
    // The trailing dot is deliberate: the lowered authority is expected without it, as
    // "db.example.com".
    world.services[{"shop", "ext"}] = {
        {{std::nullopt, 80, std::nullopt}}, "ExternalName", "db.example.com."};
    // An empty port list on an ExternalName Service means that a reference may name any port, such
    // as 8443 in the first test.
    world.services[{"shop", "named"}] = {{}, "ExternalName", "api.example.com"};
    world.services[{"shop", "inside"}] = {{}, "ExternalName", "db.stock.svc.cluster.local"};
    world.services[{"shop", "badname"}] = {{}, "ExternalName", "bad_name.example"};
    world.services[{"shop", "php"}] = {{{std::nullopt, 9000, "morv.dev/fastcgi"}}, "ClusterIP", ""};
    world.services[{"shop", "idle"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
    world.services[{"shop", "many"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
    world.services[{"shop", "trio"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
    world.services[{"stock", "db"}] = {{{std::nullopt, 5432, std::nullopt}}, "ClusterIP", ""};
    world.services[{"stock", "hidden"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
    // Has no endpoint data either; it is there for its appProtocol, which selects TLS.
    world.services[{"shop", "secure"}] = {{{std::nullopt, 443, "https"}}, "ClusterIP", ""};
    world.endpoints[{"shop", "web"}] = {addr("http", 8080, "10.1.0.1"),
                                        addr("metrics", 9090, "10.1.0.1"),
                                        addr(std::nullopt, 8081, "10.1.0.9")};
    // The Service port has no name, so the address without a name and the one with an empty name
    // both match, while "x" does not. Two of the three addresses remain.
    world.endpoints[{"shop", "api"}] = {addr(std::nullopt, 8080, "10.2.0.1"),
                                        addr("", 8080, "fd00::2"), addr("x", 8080, "10.2.0.3")};
    world.endpoints[{"shop", "trio"}] = {addr(std::nullopt, 80, "10.4.0.1"),
                                         addr(std::nullopt, 80, "10.4.0.2"),
                                         addr(std::nullopt, 80, "10.4.0.3")};
    world.endpoints[{"stock", "db"}] = {addr(std::nullopt, 5432, "10.3.0.1")};
    // A reference into the map, so the addresses are appended in place.
    auto& many = world.endpoints[{"shop", "many"}];
    // Splits the counter into the last two octets so that each address is distinct: 2000 becomes
    // 10.9.7.208. The count is above 1000 so that a weight of 1 spread over the addresses would
    // round down to 0.
    for (int i = 0; i < 2001; ++i) {
      many.push_back(addr(std::nullopt, 80,
                          "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    }
    // The grant lives in the namespace of the target, "stock", and names the Service "db" alone.
    // That is why "stock/hidden", in the same namespace, stays refused.
    world.reference_grants.emplace_back(
        ObjectKey{"stock", "g"},
        parse<api::ReferenceGrant>(
            R"({"metadata":{},"spec":{"from":[{"group":"gateway.networking.k8s.io",
            "kind":"HTTPRoute","namespace":"shop"}],"to":[{"group":"","kind":"Service","name":"db"}]}})"));
  }
  // Goes through the same JSON form as a manifest, so absent fields such as weight or namespace
  // stay absent and the lowering has to supply the defaults.
  static std::vector<api::HttpBackendRef> refs(std::string_view json) {
    return parse<std::vector<api::HttpBackendRef>>(json);
  }
};

// The problem and the usable backends are reported side by side: a bad reference does not discard
// the good ones in the same list.
TEST(LowerBackends, ChecksEveryReferenceAndReportsTheFirstProblem) {
  struct Case {
    const char* name;
    std::string refs;
    // The reason and the full message are both compared, so a change of wording in the lowering
    // must be made here too.
    std::optional<Refusal> problem;
    std::vector<std::string> backends;  // "key:port@weight"
  };
  // Absent weight counts as 1 and absent namespace as that of the route. A reference with weight 0
  // yields no backend but is still validated, so "gone" at weight 0 gives BackendNotFound while
  // web is kept. Where several references are bad, the earliest in the list supplies the problem.
  const Case cases[] = {
      {"plain", R"([{"name":"web","port":80}])", std::nullopt, {"shop/web:80@1"}},
      {"kind and empty group",
       R"([{"group":"","kind":"Service","name":"web","port":80,"weight":7}])",
       std::nullopt,
       {"shop/web:80@7"}},
      {"weights 1 and 0: the 0 is checked but left out",
       R"([{"name":"web","port":80},{"name":"api","port":8080,"weight":0}])",
       std::nullopt,
       {"shop/web:80@1"}},
      {"a negative weight counts as 0",
       R"([{"name":"web","port":80,"weight":-5}])",
       std::nullopt,
       {}},
      {"a weight-0 reference still has its problems",
       R"([{"name":"web","port":80},{"name":"gone","port":80,"weight":0}])",
       Refusal{"BackendNotFound", "Service shop/gone does not exist"},
       {"shop/web:80@1"}},
      {"another group",
       R"([{"group":"apps","kind":"Service","name":"web","port":80}])",
       Refusal{"InvalidKind",
               "backendRef \"web\" is not a core/v1 Service; morv routes to Services only"},
       {}},
      {"another kind",
       R"([{"kind":"Pod","name":"web","port":80}])",
       Refusal{"InvalidKind",
               "backendRef \"web\" is not a core/v1 Service; morv routes to Services only"},
       {}},
      {"granted namespace",
       R"([{"namespace":"stock","name":"db","port":5432,"weight":2}])",
       std::nullopt,
       {"stock/db:5432@2"}},
      {"namespace without a grant",
       R"([{"namespace":"stock","name":"hidden","port":80}])",
       Refusal{"RefNotPermitted",
               "backendRef stock/hidden is in another namespace and no ReferenceGrant permits it"},
       {}},
      {"empty namespace counts as another one",
       R"([{"namespace":"","name":"web","port":80}])",
       Refusal{"RefNotPermitted",
               "backendRef /web is in another namespace and no ReferenceGrant permits it"},
       {}},
      {"missing, then ExternalName: the first problem",
       R"([{"name":"gone","port":80},{"name":"badname","port":80}])",
       Refusal{"BackendNotFound", "Service shop/gone does not exist"},
       {}},
      {"ExternalName", R"([{"name":"ext","port":80}])", std::nullopt, {"shop/ext:80@1"}},
      {"ExternalName at a port it does not list",
       R"([{"name":"ext","port":81}])",
       Refusal{"BackendNotFound", "Service shop/ext has no port 81"},
       {}},
      {"ExternalName without ports: any port",
       R"([{"name":"named","port":8443}])",
       std::nullopt,
       {"shop/named:8443@1"}},
      {"ExternalName that is no DNS name",
       R"([{"name":"badname","port":80}])",
       Refusal{"UnsupportedValue",
               "Service shop/badname is type ExternalName and its externalName "
               "\"bad_name.example\" is not a DNS name"},
       {}},
      {"ExternalName of a Service of the cluster",
       R"([{"name":"inside","port":80}])",
       Refusal{"RefNotPermitted",
               "Service shop/inside is type ExternalName and its externalName "
               "\"db.stock.svc.cluster.local\" names a Service of the cluster; refer to that "
               "Service instead"},
       {}},
      {"no port",
       R"([{"name":"web"}])",
       Refusal{"UnsupportedValue", "backendRef shop/web must name a port"},
       {}},
      {"unknown port",
       R"([{"name":"web","port":8080}])",
       Refusal{"BackendNotFound", "Service shop/web has no port 8080"},
       {}},
  };
  BackendFixture f;
  // One Ctx serves all the cases, so the outcome of a case must not depend on those before it.
  Ctx ctx(f.world, f.options, f.clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ctx.lower_backends(BackendFixture::refs(c.refs), "shop");
    EXPECT_EQ(r.problem, c.problem);
    // Flattens each usable backend to text such as "stock/db:5432@2", which makes a mismatch
    // readable and also checks the order.
    std::vector<std::string> shown;
    for (const auto& b : r.usable) {
      shown.push_back(world::to_string(b.service) + ":" + std::to_string(b.port) + "@" +
                      std::to_string(b.weight));
    }
    EXPECT_EQ(shown, c.backends);
  }
}

TEST(BackendContent, ProxiesToASharedUpstreamOrAnswersAFixedStatus) {
  BackendFixture f;
  Ctx ctx(f.world, f.options, f.clock);
  auto content = [&](std::string_view refs) {
    // The result is an aggregate taken apart by position, so adding or reordering its members
    // breaks or silently shifts these names. Only the handler and the presence of a problem are
    // passed on.
    auto [handler, problem, share, backend_filters, split] =
        ctx.backend_content(BackendFixture::refs(refs), "shop");
    return std::pair{morv_ir::json::to_json(handler), problem.has_value()};
  };
  // The handler that stands in when no backend can receive a request.
  const std::string status500 = R"({"Return":{"status":500,"body":null,"location":null}})";
  // Without any reference there is nowhere to send the request.
  EXPECT_EQ(content("[]"), std::pair(status500, false));
  // Weight 0 leaves nobody to send to, which is answered like an empty list. The reference itself
  // is valid, so no problem is reported.
  EXPECT_EQ(content(R"([{"name":"web","port":80,"weight":0}])"), std::pair(status500, false));

  // The two calls before this one must not have created an upstream or a variable, since the JSON
  // below expects numbering to begin at 0.
  auto [proxy, problem] = content(R"([{"name":"web","port":80}])");
  EXPECT_FALSE(problem);
  // "Var":0, 1 and 2 are positions in ctx.vars, whose names are checked next. The order of the
  // headers therefore fixes the order in which the variables are interned.
  EXPECT_EQ(
      proxy,
      R"({"Proxy":{"target":{"Upstream":0},"uri":null,"set_headers":[{"Set":{"name":"Host",)"
      R"("value":{"parts":[{"Var":0}]}}},{"Set":{"name":"Upgrade","value":{"parts":[{"Var":1}]}}},)"
      R"({"Set":{"name":"Connection","value":{"parts":[{"Var":2}]}}}],"pass_request_body":true,)"
      R"("http_version_11":true,"tls":null,"answer_as_is":true}})");
  // Stops the test here on a mismatch, because the lookups below dereference their results.
  ASSERT_EQ(ctx.vars.len(), 3u);
  EXPECT_EQ(*ctx.vars.name({0}), "http_host");
  EXPECT_EQ(*ctx.vars.kind({0}), morv_ir::var::VarKind(morv_ir::var::VarKind::Header{"host"}));
  // The switch fields are sent as the upgrade rewrite assigns them.
  EXPECT_EQ(*ctx.vars.name({1}), "morv_upgrade");
  EXPECT_EQ(*ctx.vars.name({2}), "morv_upgrade_connection");
  EXPECT_EQ(*ctx.vars.kind({2}), morv_ir::var::VarKind(morv_ir::var::VarKind::Assigned{}));
  // The same list again: the same upstream, the variables interned once.
  EXPECT_EQ(content(R"([{"name":"web","port":80}])").first, proxy);
  // Unchanged counts prove that the second call reused the entries; the equal JSON shows that it
  // also got the same ids.
  EXPECT_EQ(ctx.vars.len(), 3u);
  EXPECT_EQ(ctx.upstreams.size(), 1u);
}

// A Service port whose appProtocol asks for TLS is proxied over TLS; next to a plain one, each
// gets its own part and upstream so that no request fails over into the other protocol.
TEST(BackendContent, SpeaksEachBackendsAppProtocol) {
  BackendFixture f;
  Ctx ctx(f.world, f.options, f.clock);
  // std::get throws if the content is not a Proxy, so this also fails for a fixed answer or a
  // FastCGI handler.
  auto tls_of = [](const ContentHandler& content) {
    return std::get<ContentHandler::Proxy>(content.value).tls.has_value();
  };
  auto alone =
      ctx.backend_content(BackendFixture::refs(R"([{"name":"secure","port":443}])"), "shop");
  // An empty split means that all the requests go to the single content; parts appear only when
  // references need different treatment.
  EXPECT_TRUE(alone.split.empty());
  EXPECT_TRUE(tls_of(alone.content));
  // The connection is made for the Service's fully qualified name, sent as the server name.
  const auto& tls = *std::get<ContentHandler::Proxy>(alone.content.value).tls;
  EXPECT_EQ(tls.name, "secure.shop.svc.cluster.local");
  EXPECT_TRUE(tls.server_name);
  // The certificate is not checked here, as appProtocol alone supplies no CA. The policy test at
  // the end covers the case where verify is true.
  EXPECT_FALSE(tls.verify);

  auto mixed = ctx.backend_content(
      BackendFixture::refs(R"([{"name":"secure","port":443},{"name":"web","port":80}])"), "shop");
  // The parts follow the order of the references, so index 0 is "secure" and index 1 is "web". The
  // size is asserted first because both are indexed.
  ASSERT_EQ(mixed.split.size(), 2u);
  EXPECT_TRUE(tls_of(mixed.split[0].content));
  EXPECT_FALSE(tls_of(mixed.split[1].content));

  // Absent and unrecognized values fall back to plain HTTP/1, so a custom protocol name does not
  // make a Service unreachable. "https" and "kubernetes.io/tls" are two spellings of the same
  // choice.
  for (const auto& [value, protocol] :
       std::vector<std::pair<std::optional<std::string>, BackendProtocol>>{
           {std::nullopt, BackendProtocol::Http1},
           {"http", BackendProtocol::Http1},
           {"example.com/custom", BackendProtocol::Http1},
           {"https", BackendProtocol::Tls},
           {"kubernetes.io/tls", BackendProtocol::Tls},
           {"kubernetes.io/h2c", BackendProtocol::H2c},
           {"kubernetes.io/ws", BackendProtocol::WebSocket},
           {"kubernetes.io/wss", BackendProtocol::WebSocketTls},
           {"morv.dev/fastcgi", BackendProtocol::FastCgi}}) {
    EXPECT_EQ(backend_protocol(value), protocol) << value.value_or("(none)");
  }
}

// An ExternalName Service is reached at request time through the configured name servers, as an
// upstream of its own; a FastCGI port is handed the request with the CGI parameters.
TEST(BackendContent, NamesResolvedAtRequestTimeAndFastCgiPorts) {
  BackendFixture f;
  // Set before the Ctx is built, so that every lowering below sees the name server.
  f.options.dns_servers = {*morv_ir::SocketAddr::parse("127.0.0.1:5353")};
  Ctx ctx(f.world, f.options, f.clock);
  auto alone = ctx.backend_content(BackendFixture::refs(R"([{"name":"ext","port":80}])"), "shop");
  const auto& proxy = std::get<ContentHandler::Proxy>(alone.content.value);
  // std::get demands the target that carries a name and a resolver rather than an upstream id.
  const auto& dynamic = std::get<morv_ir::phase::ProxyTarget::Dynamic>(proxy.target.value);
  EXPECT_EQ(dynamic.authority.as_literal(), "db.example.com");
  // Taken from the port of the reference, since a resolved name yields addresses without a port.
  EXPECT_EQ(dynamic.default_port, 80);
  ASSERT_TRUE(dynamic.resolver);
  EXPECT_EQ(dynamic.resolver->servers, f.options.dns_servers);
  EXPECT_FALSE(dynamic.http2);
  // The name is not turned into endpoints ahead of time, so no upstream may be registered for it.
  EXPECT_TRUE(ctx.upstreams.empty());

  // Beside a Service with endpoints, each keeps its own part of the requests.
  auto mixed = ctx.backend_content(
      BackendFixture::refs(R"([{"name":"ext","port":80},{"name":"web","port":80}])"), "shop");
  ASSERT_EQ(mixed.split.size(), 2u);
  // The tag tells the target alternatives apart: 1 is the dynamic name, as for "ext", and 0 an
  // upstream, as for "web".
  const auto target_of = [](const BackendSplit& s) {
    return std::get<ContentHandler::Proxy>(s.content.value).target.tag();
  };
  EXPECT_EQ(target_of(mixed.split[0]), 1u);
  EXPECT_EQ(target_of(mixed.split[1]), 0u);

  // A GRPCRoute speaks HTTP/2 to the name's addresses.
  ctx.lowering_grpc = true;
  auto grpc = ctx.backend_content(BackendFixture::refs(R"([{"name":"ext","port":80}])"), "shop");
  EXPECT_TRUE(std::get<morv_ir::phase::ProxyTarget::Dynamic>(
                  std::get<ContentHandler::Proxy>(grpc.content.value).target.value)
                  .http2);
  auto grpc_php =
      ctx.backend_content(BackendFixture::refs(R"([{"name":"php","port":9000}])"), "shop");
  // gRPC needs HTTP/2, which a FastCGI port cannot offer, so the reference is refused instead of
  // being lowered. The assertion guards the dereference on the next line.
  ASSERT_TRUE(grpc_php.problem);
  EXPECT_EQ(grpc_php.problem->reason, "UnsupportedProtocol");
  // Must be cleared before the next call, which lowers the same FastCGI reference and would be
  // refused again.
  ctx.lowering_grpc = false;

  auto php = ctx.backend_content(BackendFixture::refs(R"([{"name":"php","port":9000}])"), "shop");
  const auto& fcgi = std::get<ContentHandler::FastCgi>(php.content.value);
  // An upstream target, although "php" has no endpoint data: missing addresses do not change the
  // kind of handler.
  EXPECT_EQ(fcgi.target.tag(), 0u);
  EXPECT_EQ(fcgi.index, "index.php");
  EXPECT_TRUE(fcgi.pass_request_body);
  EXPECT_TRUE(fcgi.pass_request_headers);
  ASSERT_FALSE(fcgi.params.empty());
  EXPECT_EQ(fcgi.params.front().name, "SCRIPT_FILENAME");
  // The first part of the value must be a variable, not literal text, or std::get throws. It is
  // looked up by name because its number depends on what this Ctx interned earlier.
  EXPECT_EQ(*ctx.vars.name(std::get<morv_ir::var::VarRef>(fcgi.params.front().value.parts()[0])),
            "request_filename");

  // Without name servers the name cannot be resolved, which each request is answered for.
  Options bare;
  Ctx without(f.world, bare, f.clock);
  auto unresolved =
      without.backend_content(BackendFixture::refs(R"([{"name":"ext","port":80}])"), "shop");
  // The handler is still a dynamic proxy, only without a resolver, so the lack of name servers
  // shows up per request and not as a different kind of content.
  EXPECT_FALSE(std::get<morv_ir::phase::ProxyTarget::Dynamic>(
                   std::get<ContentHandler::Proxy>(unresolved.content.value).target.value)
                   .resolver);
}

// References with filters of their own each get their part of the requests, by weight, and an
// upstream of their own; with the same filters they share one.
TEST(BackendContent, SplitsReferencesWithDifferentFilters) {
  // A fragment without its enclosing braces, pasted after a trailing comma inside a reference. It
  // differs from own_b in the header value only, so filters have to be compared by content and not
  // just by type or header name.
  const std::string own_a = R"("filters":[{"type":"RequestHeaderModifier",
      "requestHeaderModifier":{"set":[{"name":"X-B","value":"a"}]}}])";
  const std::string own_b = R"("filters":[{"type":"RequestHeaderModifier",
      "requestHeaderModifier":{"set":[{"name":"X-B","value":"b"}]}}])";
  struct Case {
    const char* name;
    std::string refs;
    // Start and end of each part in millionths; one part begins where the previous one ends.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;  // none: not split
    // Filters that hold for all the references and are returned once, beside the content. When the
    // requests are split this is 0.
    std::size_t shared_filters;
  };
  // In the last case the counted weights are 1, 1 and 2, four in all. web gets 0 to 250000, api
  // gets 2/4 and ends at 750000, and the rest up to 1000000 belongs to the missing Service. The
  // refused share is moved to the end whatever its place in the list.
  const Case cases[] = {
      {"the same filters",
       R"([{"name":"web","port":80,)" + own_a + R"(},{"name":"api","port":8080,)" + own_a + "}]",
       {},
       1},
      {"weights 1 and 3",
       R"([{"name":"web","port":80,"weight":1,)" + own_a +
           R"(},{"name":"api","port":8080,"weight":3,)" + own_b + "}]",
       {{0, 250000}, {250000, 1000000}},
       0},
      {"one without filters, a refused one and one of weight 0 left out: the refused one keeps "
       "the last quarter",
       R"([{"name":"web","port":80},{"name":"gone","port":80,)" + own_b +
           R"(},{"name":"api","port":8080,"weight":0,)" + own_b +
           R"(},{"name":"api","port":8080,"weight":2,)" + own_a + "}]",
       {{0, 250000}, {250000, 750000}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendFixture f;
    Ctx ctx(f.world, f.options, f.clock);
    auto [handler, problem, share, backend_filters, split] =
        ctx.backend_content(BackendFixture::refs(c.refs), "shop");
    EXPECT_EQ(backend_filters.size(), c.shared_filters);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;
    // A set, so two parts that shared an upstream would make it smaller than the number of parts.
    std::set<std::uint32_t> upstreams;
    for (const BackendSplit& s : split) {
      parts.emplace_back(s.from, s.to);
      const auto& proxy = std::get<ContentHandler::Proxy>(s.content.value);
      upstreams.insert(
          std::get<morv_ir::phase::ProxyTarget::Upstream>(proxy.target.value).upstream.id);
    }
    // For the unsplit case the loop does nothing, and both sides of these checks are empty.
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(upstreams.size(), split.size());
  }
}

// The share of requests meant for unusable references, by their weight, is answered 500; the
// usable ones still get theirs.
TEST(BackendContent, RefusesOnlyTheShareOfUnusableReferences) {
  struct Case {
    const char* name;
    std::string refs;
    std::uint32_t refused_from;  // in millionths; every share from it on is answered 500
  };
  // The bound is the usable weight over the total: 3 of 4 gives 750000, 1 of 3 gives 333333. With
  // 1000000 of 1000001 it comes to 999999, which leaves one millionth to be refused. At weight 0
  // nothing is refused, so the bound is the full scale.
  const Case cases[] = {
      {"one usable, one missing, equal weights",
       R"([{"name":"web","port":80},{"name":"gone","port":80}])", 500000},
      {"weights 3 and 1", R"([{"name":"web","port":80,"weight":3},{"name":"gone","port":80}])",
       750000},
      {"a refused reference of weight 0 takes nothing",
       R"([{"name":"web","port":80},{"name":"gone","port":80,"weight":0}])",
       morv_ir::matcher::kShareScale},
      {"a tiny share still shows", R"([{"name":"web","port":80,"weight":1000000},
                                      {"name":"gone","port":80,"weight":1}])",
       999999},
      {"two refused of three",
       R"([{"name":"web","port":80},{"name":"gone","port":80},{"kind":"Pod","name":"p","port":1}])",
       333333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendFixture f;
    Ctx ctx(f.world, f.options, f.clock);
    auto [handler, problem, refused_from, backend_filters, split] =
        ctx.backend_content(BackendFixture::refs(c.refs), "shop");
    // The handler stays a proxy even though a problem is reported; the refusal is expressed
    // through the bound alone.
    EXPECT_TRUE(std::holds_alternative<ContentHandler::Proxy>(handler.value));
    EXPECT_TRUE(problem);
    EXPECT_EQ(refused_from, c.refused_from);
  }
}

// An upstream is identified by its name, which spells out the backends in order with their ports
// and weights. Equal lists thus meet in one entry.
TEST(UpstreamFor, NamesTheBackendListAndSharesEndpointWeights) {
  struct Case {
    const char* name;
    std::vector<Backend> backends;
    std::string upstream;
    std::vector<std::string> endpoints;  // "addr weight"
  };
  // Makes backends directly, without the reference checks, and always with plain HTTP/1.
  auto b = [](std::string name, std::uint16_t port, std::uint32_t weight, std::string ns = "shop") {
    return Backend{{std::move(ns), std::move(name)}, port, weight, BackendProtocol::Http1};
  };
  // Each backend's weight is multiplied by 1000 and divided among its addresses, rounding down:
  // 1000 / 3 is 333 and 3000 / 2 is 1500. This keeps the ratio between Services independent of how
  // many addresses each has. 1000000000 * 1000 does not fit in 32 bits and is held at 4294967295.
  const Case cases[] = {
      {"port by name, the endpoint's own port",
       {b("web", 80, 1)},
       "shop/web:80@1",
       {"10.1.0.1:8080 1000"}},
      {"unnamed port: unnamed and empty-named addresses",
       {b("api", 8080, 1)},
       "shop/api:8080@1",
       {"10.2.0.1:8080 500", "[fd00::2]:8080 500"}},
      {"weight 1 over 3 addresses",
       {b("trio", 80, 1)},
       "shop/trio:80@1",
       {"10.4.0.1:80 333", "10.4.0.2:80 333", "10.4.0.3:80 333"}},
      {"1 over one address, 3 over two",
       {b("web", 80, 1), b("api", 8080, 3)},
       "shop/web:80@1,shop/api:8080@3",
       {"10.1.0.1:8080 1000", "10.2.0.1:8080 1500", "[fd00::2]:8080 1500"}},
      {"no endpoint data", {b("idle", 80, 1)}, "shop/idle:80@1", {}},
      {"a huge weight is capped, not wrapped",
       {b("web", 80, 1000000000)},
       "shop/web:80@1000000000",
       {"10.1.0.1:8080 4294967295"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendFixture f;
    Ctx ctx(f.world, f.options, f.clock);
    // A fresh Ctx per case makes the first id 0 and lets begin() below find the only upstream.
    EXPECT_EQ(ctx.upstream_for(c.backends).id, 0u);
    // Also true for "idle": a Service without addresses still gets an upstream, only with an empty
    // endpoint list.
    ASSERT_EQ(ctx.upstreams.size(), 1u);
    const morv_ir::Upstream& u = ctx.upstreams.begin()->second;
    EXPECT_EQ(u.name, c.upstream);
    EXPECT_EQ(u.keepalive_idle, 32u);
    EXPECT_NE(u.policy.get_if<morv_ir::LbPolicy::RoundRobin>(), nullptr);
    std::vector<std::string> shown;
    for (const auto& e : u.endpoints) {
      shown.push_back(e.addr.to_string() + " " + std::to_string(e.weight));
      EXPECT_EQ(e.max_fails, 1u);
      EXPECT_EQ(e.fail_timeout_secs, 10u);
      EXPECT_FALSE(e.backup || e.down);
    }
    EXPECT_EQ(shown, c.endpoints);
    // What an endpoint change alone is worked out from gives the same list.
    ASSERT_EQ(ctx.upstream_backends.size(), 1u);
    // The stored backends, found under the upstream's name, must be enough to rebuild the
    // endpoints from the world alone, weights included. Any input that upstream_for used but did
    // not store would show up as a difference here.
    EXPECT_EQ(upstream_endpoints(f.world, ctx.upstream_backends.at(c.upstream)), u.endpoints);
  }

  // A new Ctx, so numbering starts over and the upstream for "many" takes id 0 before the ids
  // checked below.
  BackendFixture f;
  Ctx ctx(f.world, f.options, f.clock);
  // 1000 over 2001 addresses rounds down to 0 and is raised to 1.
  ctx.upstream_for(std::vector{b("many", 80, 1)});
  EXPECT_EQ(ctx.upstreams.at("shop/many:80@1").endpoints.size(), 2001u);
  EXPECT_EQ(ctx.upstreams.at("shop/many:80@1").endpoints.back().weight, 1u);
  // Another order is another upstream; a known list adds no Service entry again.
  EXPECT_EQ(ctx.upstream_for(std::vector{b("api", 8080, 3), b("web", 80, 1)}).id, 1u);
  EXPECT_EQ(ctx.upstream_for(std::vector{b("web", 80, 1), b("api", 8080, 3)}).id, 2u);
  EXPECT_EQ(ctx.upstream_for(std::vector{b("api", 8080, 3), b("web", 80, 1)}).id, 1u);
  EXPECT_EQ(ctx.upstream_for(std::vector{b("idle", 80, 1)}).id, 3u);
  // Records which Services feed each upstream, in the order of creation and then of the backends.
  // The repeated call for api and web must not add its two pairs a second time.
  const std::vector<std::pair<std::string, ObjectKey>> services = {
      {"shop/many:80@1", {"shop", "many"}},
      {"shop/api:8080@3,shop/web:80@1", {"shop", "api"}},
      {"shop/api:8080@3,shop/web:80@1", {"shop", "web"}},
      {"shop/web:80@1,shop/api:8080@3", {"shop", "web"}},
      {"shop/web:80@1,shop/api:8080@3", {"shop", "api"}}};
  EXPECT_EQ(ctx.upstream_services, services);  // nothing for the Service without endpoints
}

// The port asked for is the Service's, not the endpoint's: web is looked up at 80 although its
// address listens on 8080.
TEST(ResolveEndpoints, PairsTheServicePortNameWithTheSlicePortName) {
  BackendFixture f;
  Ctx ctx(f.world, f.options, f.clock);
  EXPECT_EQ(ctx.resolve_endpoints({"shop", "web"}, 80).size(), 1u);
  EXPECT_EQ(ctx.resolve_endpoints({"shop", "api"}, 8080).size(), 2u);
  // An unlisted port, a missing Service and a Service without endpoint data all give an empty list
  // rather than an error.
  EXPECT_TRUE(ctx.resolve_endpoints({"shop", "web"}, 81).empty());
  EXPECT_TRUE(ctx.resolve_endpoints({"shop", "gone"}, 80).empty());
  EXPECT_TRUE(ctx.resolve_endpoints({"shop", "idle"}, 80).empty());
}

// Which policy a Service port follows: one for the port (by name) before one for the whole
// Service, the oldest of several for the same target, none for a cleartext HTTP/2 port.
TEST(BackendTlsPolicies, EachPortFollowsItsMostSpecificOldestPolicy) {
  BackendFixture f;
  // Three ports that differ in what applies to them: "plain" has only the Service-wide policies,
  // "grpc" speaks cleartext HTTP/2, and "admin" gets a policy of its own.
  f.world.services[{"shop", "duo"}] = {
      {{"plain", 80, std::nullopt}, {"grpc", 81, "kubernetes.io/h2c"}, {"admin", 82, std::nullopt}},
      "ClusterIP", ""};
  // Stored under the key that the policies' caCertificateRefs point to, "ca" in their own
  // namespace.
  f.world.config_map_cas[{"shop", "ca"}] = std::string(testing::kCertPem);
  // Adds a policy for the whole Service when section is empty, otherwise for the port of that
  // name. The target is passed to the outer format as an argument, so its braces are not read as
  // placeholders; only the text that is itself formatted doubles them.
  const auto policy = [&](std::string_view name, std::string_view created, std::string_view section,
                          std::string_view hostname) {
    const std::string target = section.empty()
                                   ? R"({"group":"","kind":"Service","name":"duo"})"
                                   : fmt::format(R"({{"group":"","kind":"Service","name":"duo",
                                          "sectionName":"{}"}})",
                                                 section);
    f.world.backend_tls_policies.emplace_back(
        ObjectKey{"shop", std::string(name)},
        parse<api::BackendTlsPolicy>(fmt::format(
            R"({{"metadata":{{"creationTimestamp":"{}"}},"spec":{{"targetRefs":[{}],
                "validation":{{"hostname":"{}","caCertificateRefs":[
                {{"group":"","kind":"ConfigMap","name":"ca"}}]}}}}}})",
            created, target, hostname)));
  };
  // Added first and first by name, yet it must lose to the older one. Neither list order nor name
  // order can pass for the age rule.
  policy("a-newer", "2024-02-01T00:00:00Z", "", "newer.test");
  policy("z-older", "2024-01-01T00:00:00Z", "", "older.test");
  // The newest of the three, so it can win port 82 only because it names that port.
  policy("admin", "2024-03-01T00:00:00Z", "admin", "admin.test");
  Ctx ctx(f.world, f.options, f.clock);
  // Runs before the first backend_tls call, so that the policies are already matched to their
  // ports when each port is looked up.
  ctx.resolve_backend_tls_policies();

  struct Case {
    std::uint16_t port;
    BackendProtocol protocol;
    std::optional<std::string> name;  // the name verified; none without TLS
  };
  // Port 81 expects no TLS although a policy covers the whole Service, since its protocol is
  // cleartext HTTP/2. The plain HTTP/1 ports do get TLS: a policy turns it on without any
  // appProtocol asking for it.
  const Case cases[] = {
      {80, BackendProtocol::Http1, "older.test"},
      {81, BackendProtocol::H2c, std::nullopt},
      {82, BackendProtocol::Http1, "admin.test"},
  };
  for (const Case& c : cases) {
    const auto tls = ctx.backend_tls(Backend{{"shop", "duo"}, c.port, 1, c.protocol});
    EXPECT_EQ(tls ? tls->name : std::nullopt, c.name) << c.port;
    if (tls) {
      // Unlike TLS chosen by appProtocol, a policy brings a CA, so the certificate is verified and
      // the server name is sent.
      EXPECT_TRUE(tls->verify && tls->server_name && tls->trusted_ca) << c.port;
    }
  }
  // Outcomes follow the order in which the policies were added: 0 is "a-newer", which lost to the
  // older policy for the same target. "admin" does not conflict with the Service-wide one, because
  // its target is a single port.
  EXPECT_EQ(ctx.policy_outcomes[0].not_accepted->reason, "Conflicted");
  EXPECT_FALSE(ctx.policy_outcomes[1].not_accepted);
  EXPECT_FALSE(ctx.policy_outcomes[2].not_accepted);
  // One CA file for the one bundle, named by its content.
  ASSERT_EQ(ctx.ca_files.size(), 3u);
  // Equal content must lead to an equal file name, however many entries the list has.
  EXPECT_EQ(ctx.ca_files[0].first, ctx.ca_files[1].first);
  EXPECT_EQ(ctx.ca_files[0].second, std::string(testing::kCertPem));
}

}  // namespace
}  // namespace morv_k8s::lower
