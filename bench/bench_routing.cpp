// Route selection for one request as the number of host names on a port grows: N HTTPRoutes of
// one host name each (two rules: an exact path and a prefix), translated by the controller's own
// translation onto one HTTP listener. The request asks for the host that sorts last, so that
// trying the rules in order would pass every other host's rules first.
//
// BM_SelectRoute: what the data plane does (the prepared server with its host index).
// BM_SelectRouteEveryRule: the same answer found by trying every rule in order, the reference
// that grows with N. The routing cost at 10 000 host names over the cost at 10 is the figure.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "bench/cluster.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/prepared.hpp"
#include "morv_engine/router.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/lower/lower.hpp"

namespace {

using morv_k8s::world::ObjectKey;
namespace status = morv_k8s::lower::status;
using morv_k8s::world::World;

using bench_support::parse;

std::string host_of(std::int64_t r) { return "route" + std::to_string(r) + ".example.com"; }

World world_of(std::int64_t routes) {
  World w = bench_support::one_listener_world();
  const ObjectKey service{"apps", "web"};
  w.services[service] = {{{"http", 80, std::nullopt}}, "ClusterIP", ""};
  w.endpoints[service].push_back({"http", 8080, *morv_ir::IpAddr::parse("10.0.0.1")});
  for (std::int64_t r = 0; r < routes; ++r) {
    const std::string name = "route" + std::to_string(r);
    w.http_routes.emplace_back(
        ObjectKey{"apps", name},
        parse<morv_k8s::api::HttpRoute>(
            R"({"metadata":{"namespace":"apps","name":")" + name +
            R"(","creationTimestamp":"2024-01-01T00:00:00Z"},"spec":{"parentRefs":[{"name":"gw",)" +
            R"("namespace":"edge"}],"hostnames":[")" + host_of(r) + R"("],"rules":[)" +
            R"({"matches":[{"path":{"type":"Exact","value":"/health"}}],)" +
            R"("backendRefs":[{"name":"web","port":80}]},)" +
            R"({"matches":[{"path":{"value":"/api"}}],"backendRefs":[{"name":"web","port":80}]}]}})"));
  }
  return w;
}

struct Routed {
  morv_k8s::lower::Lowered lowered;
  std::string last_host;

  explicit Routed(std::int64_t routes) {
    morv_k8s::lower::Options options;
    options.addresses[{"edge", "gw"}] = "192.0.2.1";
    lowered = morv_k8s::lower::lower(world_of(routes), options, status::system_clock());
    // Host names sort as text: "route9..." after "route10...".
    last_host = host_of(routes - 1);
    for (std::int64_t r = 0; r < routes; ++r) last_host = std::max(last_host, host_of(r));
  }
};

template <class Select>
void run(benchmark::State& state, Select&& select) {
  const Routed routed(state.range(0));
  const morv_ir::IrConfig& config = routed.lowered.config;
  const morv_engine::prepared::PreparedServer* server =
      morv_engine::prepared::of(config).find(morv_ir::ServerRef{0});
  if (server == nullptr) throw std::runtime_error("no server");
  morv_engine::headers::HeaderMap headers;
  headers.append("Host", routed.last_host);
  headers.append("User-Agent", "wrk");
  headers.append("Accept", "*/*");
  for (auto _ : state) {
    const morv_engine::router::HeaderFacts facts("GET", headers, "");
    auto id = select(*server, facts);
    if (!id) throw std::runtime_error("the request found no route");
    benchmark::DoNotOptimize(id);
  }
  state.counters["rules"] = static_cast<double>(server->server->locations.size());
}

void BM_SelectRoute(benchmark::State& state) {
  run(state, [](const morv_engine::prepared::PreparedServer& server,
                const morv_engine::router::HeaderFacts& facts) {
    return morv_engine::router::select_location_matching(server, "/api/users", false, facts);
  });
}
BENCHMARK(BM_SelectRoute)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

void BM_SelectRouteEveryRule(benchmark::State& state) {
  run(state, [](const morv_engine::prepared::PreparedServer& server,
                const morv_engine::router::HeaderFacts& facts) {
    return server.server->location_set.select_matching("/api/users", facts);
  });
}
BENCHMARK(BM_SelectRouteEveryRule)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
