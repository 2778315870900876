// Location lookups and the canonical text of the configuration model: a 1000-location
// precedence table, a 1000-rule ordered table with header and query guards, and the canonical
// text of a configuration with 10 000 locations. Each has a small reference beside it (a
// 10-entry table, the same configuration without locations) so that the figures can be read
// as ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_ir/json.hpp"
#include "morv_ir/matcher.hpp"

namespace {

using morv_ir::matcher::Guard;
using morv_ir::matcher::LocationId;
using morv_ir::matcher::LocationSet;
using morv_ir::matcher::PathMatch;
using morv_ir::matcher::Precedence;
using morv_ir::matcher::RequestFacts;
using morv_ir::matcher::RouteRule;
using morv_ir::matcher::Rules;
using morv_ir::matcher::ValueMatch;
using morv_ir::matcher::ValueTest;
using morv_ir::pattern::Pattern;

class Facts final : public RequestFacts {
 public:
  std::string_view method() const override { return "GET"; }
  std::optional<std::string_view> header(std::string_view name) const override {
    if (name == "x-env") return std::string_view("Production");
    if (name == "cookie") return std::string_view("session=abc; theme=dark");
    return std::nullopt;
  }
  std::string_view query() const override { return "page=3&v=2&sort=asc"; }
};

// A table of n locations in the proportions of a large hand-written configuration: a tenth
// exact paths, a fifth regular expressions, the rest prefixes (every fourth one marked
// no-regex).
Precedence precedence(std::size_t n) {
  Precedence p;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < n / 10; ++i)
    p.exact.push_back({"/exact/" + std::to_string(i), {id++}});
  for (std::size_t i = 0; i < n / 5; ++i) {
    p.regexes.push_back(
        {*Pattern::native("^/re" + std::to_string(i) + "/.*\\.(php|cgi)$"), {id++}});
  }
  while (id < n) {
    const std::size_t i = id;
    p.prefixes.push_back({"/app/" + std::to_string(i % 97) + "/section" + std::to_string(i) + "/",
                          i % 4 == 0, LocationId{id++}});
  }
  p.prefixes.push_back({"/", false, LocationId{id}});
  p.sort_prefixes();
  return p;
}

// Paths that reach each step of the lookup: an exact hit, a prefix hit that runs the regexes
// and falls back to it, a regex hit, and a miss of everything but "/".
const std::vector<std::string> kPaths = {"/exact/7", "/app/5/section101/page.html",
                                         "/re150/x/index.php", "/static/logo.png"};

void BM_PrecedenceLookup(benchmark::State& state) {
  const LocationSet set{Rules{precedence(static_cast<std::size_t>(state.range(0)))}};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.select(kPaths[i++ % kPaths.size()]));
  }
}
BENCHMARK(BM_PrecedenceLookup)->Arg(10)->Arg(1000);

// n route rules, each a path prefix with a header guard and a query guard; the request matches
// the path of the last rule, so every rule's path test runs and the guards of the last one.
LocationSet ordered(std::size_t n) {
  Rules::Ordered rules;
  for (std::size_t i = 0; i < n; ++i) {
    rules.rules.push_back(
        RouteRule{PathMatch::SegmentPrefix{"/svc" + std::to_string(i)},
                  {Guard::Header{"x-env", ValueMatch{ValueTest::Exact{"production"}, true, false}},
                   Guard::Query{"v", ValueMatch{ValueTest::Range{1, 3}, false, false}}},
                  LocationId{static_cast<std::uint32_t>(i)}});
  }
  return LocationSet{Rules{std::move(rules)}};
}

void BM_OrderedLookupWithGuards(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const LocationSet set = ordered(n);
  const std::string path = "/svc" + std::to_string(n - 1) + "/items/42";
  const Facts facts;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.select_matching(path, facts));
  }
}
BENCHMARK(BM_OrderedLookupWithGuards)->Arg(10)->Arg(1000);

morv_ir::IrConfig config_with_locations(std::size_t n) {
  morv_ir::IrConfig c = morv_ir::IrConfig::empty();
  const auto uri = *c.vars.intern("uri", morv_ir::var::Intrinsic::Uri);
  const auto host = *c.vars.intern("http_host", morv_ir::var::VarKind::Header{"host"});
  c.listeners.push_back(morv_ir::Listener{.addr = *morv_ir::SocketAddr::parse("0.0.0.0:80"),
                                          .protocols = {.http1 = true}});
  c.upstreams.push_back(
      morv_ir::Upstream{.id = 0,
                        .name = "backend",
                        .policy = morv_ir::LbPolicy::RoundRobin{},
                        .endpoints = {morv_ir::Endpoint{
                            *morv_ir::SocketAddr::parse("10.0.0.5:8080"), 1, 1, 10, false, false}},
                        .keepalive_idle = 32});
  morv_ir::Server server{.id = 0, .listeners = {0}};
  Rules::Ordered rules;
  for (std::size_t i = 0; i < n; ++i) {
    morv_ir::Location l;
    l.id = LocationId{static_cast<std::uint32_t>(i)};
    l.kind = morv_ir::matcher::LocationKind::Prefix{"/route" + std::to_string(i)};
    morv_ir::var::Template forwarded_host;
    forwarded_host.push_var(host);
    l.content = morv_ir::phase::ContentHandler::Proxy{
        .target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}},
        .uri = morv_ir::var::Template({std::string("/v1"), uri}),
        .set_headers = {morv_ir::phase::HeaderOp::Set{"x-forwarded-host", forwarded_host}},
        .pass_request_body = true,
        .http_version_11 = true};
    l.response_headers = {morv_ir::phase::HeaderOp::Add{
        "x-route", morv_ir::var::Template::literal("route-" + std::to_string(i))}};
    server.locations.push_back(std::move(l));
    rules.rules.push_back(RouteRule{PathMatch::SegmentPrefix{"/route" + std::to_string(i)},
                                    {Guard::Method{{"GET", "HEAD"}}},
                                    LocationId{static_cast<std::uint32_t>(i)}});
  }
  server.location_set.rules = std::move(rules);
  c.servers.push_back(std::move(server));
  return c;
}

void BM_CanonicalJson(benchmark::State& state) {
  const morv_ir::IrConfig c = config_with_locations(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = morv_ir::canonical_json(c);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalJson)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
