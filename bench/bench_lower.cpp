// The translation of a large cluster: 1 000 HTTPRoutes with 10 matches each (10 000 matches,
// every route under its own host name, or none) over 50 Services of 10 namespaces, attached to
// one HTTP listener. The controller translates the whole cluster again on every change, so this
// must stay far below the 100 ms quiet window. References in the same run: copying the snapshot and
// writing the canonical text of the resulting configuration.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/cluster.hpp"
#include "morv_ir/json.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/lower/lower.hpp"

namespace {

using morv_k8s::world::ObjectKey;
namespace status = morv_k8s::lower::status;
using morv_k8s::world::World;

using bench_support::parse;

World big_world(bool hostnames) {
  World w = bench_support::one_listener_world();

  for (int s = 0; s < 50; ++s) {
    const ObjectKey key{"ns" + std::to_string(s % 10), "svc" + std::to_string(s / 10)};
    w.services[key] = {{{"http", 80, std::nullopt}}, "ClusterIP", ""};
    auto& addrs = w.endpoints[key];
    for (int e = 0; e < 4; ++e) {
      addrs.push_back(
          {"http", 8080,
           *morv_ir::IpAddr::parse("10." + std::to_string(s) + ".0." + std::to_string(e + 1))});
    }
  }

  for (int r = 0; r < 1000; ++r) {
    const std::string ns = "ns" + std::to_string(r % 10);
    const std::string name = "route" + std::to_string(r);
    std::string rules;
    for (int rule = 0; rule < 2; ++rule) {
      std::string matches;
      for (int m = 0; m < 5; ++m) {
        if (!matches.empty()) matches += ',';
        const std::string path = "/api/" + std::to_string(r) + "/" + std::to_string(rule * 5 + m);
        switch (m) {
          case 0:
            matches += R"({"path":{"type":"Exact","value":")" + path + R"("}})";
            break;
          case 1:
            matches += R"({"path":{"value":")" + path + R"("},"method":"POST"})";
            break;
          case 2:
            matches += R"({"path":{"value":")" + path +
                       R"("},"headers":[{"name":"X-Version","value":"2"}]})";
            break;
          case 3:
            matches += R"({"path":{"value":")" + path +
                       R"("},"queryParams":[{"name":"page","value":"1"}]})";
            break;
          default:
            matches +=
                R"({"path":{"type":"RegularExpression","value":"^)" + path + R"(/[0-9]+$"}})";
        }
      }
      const std::string svc_a = "svc" + std::to_string((r + rule) % 5);
      const std::string svc_b = "svc" + std::to_string((r + rule + 1) % 5);
      if (!rules.empty()) rules += ',';
      rules += R"({"matches":[)" + matches + R"(],"backendRefs":[{"name":")" + svc_a +
               R"(","port":80,"weight":3},{"name":")" + svc_b + R"(","port":80,"weight":1}],)" +
               R"("filters":[{"type":"RequestHeaderModifier","requestHeaderModifier":)" +
               R"({"set":[{"name":"X-Route","value":")" + name + R"("}]}}]})";
    }
    const std::string host = hostnames ? "\"" + name + ".example.com\"" : "";
    w.http_routes.emplace_back(
        ObjectKey{ns, name},
        parse<morv_k8s::api::HttpRoute>(
            R"({"metadata":{"namespace":")" + ns + R"(","name":")" + name +
            R"(","creationTimestamp":"2024-01-01T00:00:00Z"},"spec":{"parentRefs":[{"name":"gw",)" +
            R"("namespace":"edge"}],"hostnames":[)" + host + R"(],"rules":[)" + rules + "]}}"));
  }
  return w;
}

morv_k8s::lower::Options options() {
  morv_k8s::lower::Options o;
  o.addresses[{"edge", "gw"}] = "192.0.2.1";
  return o;
}

void BM_Lower(benchmark::State& state) {
  const World world = big_world(state.range(0) != 0);
  const auto opts = options();
  const status::Clock clock = status::system_clock();
  std::size_t locations = 0;
  for (auto _ : state) {
    auto out = morv_k8s::lower::lower(world, opts, clock);
    locations = out.config.servers.at(0).locations.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["locations"] = static_cast<double>(locations);
}
// Argument 1: every route has a host name, so every location carries a host guard (one
// expression compiled per location); 0: no host names, no host guards.
BENCHMARK(BM_Lower)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The floor of BM_Lower/1: one host-guard expression compiled per location.
void BM_CompileHostGuards(benchmark::State& state) {
  for (auto _ : state) {
    for (int r = 0; r < 1000; ++r) {
      const std::string expression = "^route" + std::to_string(r) + "\\.example\\.com(:[0-9]+)?$";
      for (int m = 0; m < 10; ++m) {
        benchmark::DoNotOptimize(
            morv_ir::pattern::Pattern::create(expression, true, morv_ir::pattern::Dialect::Native));
      }
    }
  }
}
BENCHMARK(BM_CompileHostGuards)->Unit(benchmark::kMillisecond);

void BM_CopyWorld(benchmark::State& state) {
  const World world = big_world(true);
  for (auto _ : state) {
    World copy = world;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyWorld)->Unit(benchmark::kMillisecond);

void BM_CanonicalJsonOfTheResult(benchmark::State& state) {
  const auto out =
      morv_k8s::lower::lower(big_world(true), options(), status::system_clock());
  for (auto _ : state) benchmark::DoNotOptimize(morv_ir::canonical_json(out.config));
}
BENCHMARK(BM_CanonicalJsonOfTheResult)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
