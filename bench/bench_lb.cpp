// Cost of picking an endpoint: the raw balancer pick and the whole per-request
// path (attempt state, health targets, pick, outcome), on a 100-endpoint upstream,
// against a reference measured in the same run: one pass over 100 running weights
// that keeps the largest, the least work any linear weighted pick does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "morv_engine/health.hpp"
#include "morv_engine/lb.hpp"
#include "morv_engine/upstream.hpp"

namespace {

using namespace morv_engine;

constexpr std::size_t kEndpoints = 100;

std::vector<lb::Target> targets() {
  std::vector<lb::Target> out;
  for (std::size_t i = 0; i < kEndpoints; ++i) {
    out.push_back(lb::Target{i, static_cast<std::uint32_t>(1 + i % 3), false, false});
  }
  return out;
}

std::vector<health::EndpointSpec> specs() {
  std::vector<health::EndpointSpec> out;
  for (std::size_t i = 0; i < kEndpoints; ++i) {
    const morv_ir::IpAddr ip = morv_ir::IpAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i));
    out.push_back(health::EndpointSpec{morv_ir::SocketAddr(ip, 8080),
                                       static_cast<std::uint32_t>(1 + i % 3), 1, 10, false, false});
  }
  return out;
}

void raw_pick(benchmark::State& state, lb::Policy policy) {
  const auto list = targets();
  const std::vector<std::uint32_t> in_flight(kEndpoints, 0);
  lb::LbState lb_state;
  const lb::Inputs inputs{in_flight, std::string_view("/some/cache/key"),
                          morv_ir::IpAddr::v4(192, 0, 2, 10)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(lb::select(policy, lb::TargetSet::make(list, 1), lb_state, inputs));
  }
}

void BM_RawPickRoundRobin(benchmark::State& state) { raw_pick(state, lb::Policy::RoundRobin); }
void BM_RawPickLeastConnections(benchmark::State& state) {
  raw_pick(state, lb::Policy::LeastConnections);
}
void BM_RawPickHash(benchmark::State& state) { raw_pick(state, lb::Policy::Hash); }
void BM_RawPickRandomTwoChoices(benchmark::State& state) {
  raw_pick(state, lb::Policy::RandomTwoChoices);
}

// One proxied request with a successful first attempt, as forwarding drives it.
void BM_AttemptRoundRobin(benchmark::State& state) {
  health::UpstreamHealth upstream(specs());
  upstream::Selector selector;
  const morv_ir::LbPolicy policy{morv_ir::LbPolicy::RoundRobin{}};
  morv_ir::NextUpstream flags;
  flags.error = flags.timeout = true;
  std::uint64_t now = 1;
  for (auto _ : state) {
    upstream::Attempts attempts(policy, upstream, flags, 0, 0, "GET", now);
    const auto pick = attempts.next(selector, now, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(
        attempts.record(pick->index, upstream::AttemptOutcome::with_status(200), now, true));
    ++now;
  }
}

// A request whose first attempt fails with a connection error and whose retry succeeds.
void BM_AttemptRoundRobinWithRetry(benchmark::State& state) {
  auto list = specs();
  for (auto& s : list) s.max_fails = 0;
  health::UpstreamHealth upstream(list);
  upstream::Selector selector;
  const morv_ir::LbPolicy policy{morv_ir::LbPolicy::RoundRobin{}};
  morv_ir::NextUpstream flags;
  flags.error = true;
  std::uint64_t now = 1;
  for (auto _ : state) {
    upstream::Attempts attempts(policy, upstream, flags, 0, 0, "GET", now);
    auto pick = attempts.next(selector, now, std::nullopt, std::nullopt);
    attempts.record(pick->index, upstream::AttemptOutcome::error(), now, true);
    pick = attempts.next(selector, now, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(
        attempts.record(pick->index, upstream::AttemptOutcome::with_status(200), now, true));
    ++now;
  }
}

void BM_ReferenceWeightScan(benchmark::State& state) {
  std::vector<std::int64_t> current(kEndpoints, 0);
  std::vector<std::uint32_t> weights;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < kEndpoints; ++i) {
    weights.push_back(static_cast<std::uint32_t>(1 + i % 3));
    total += weights.back();
  }
  for (auto _ : state) {
    std::size_t best = 0;
    std::int64_t best_value = INT64_MIN;
    for (std::size_t i = 0; i < kEndpoints; ++i) {
      const std::int64_t v = current[i] += weights[i];
      if (v > best_value) {
        best = i;
        best_value = v;
      }
    }
    current[best] -= total;
    benchmark::DoNotOptimize(best);
  }
}

BENCHMARK(BM_ReferenceWeightScan);
BENCHMARK(BM_RawPickRoundRobin);
BENCHMARK(BM_RawPickLeastConnections);
BENCHMARK(BM_RawPickHash);
BENCHMARK(BM_RawPickRandomTwoChoices);
BENCHMARK(BM_AttemptRoundRobin);
BENCHMARK(BM_AttemptRoundRobinWithRetry);

}  // namespace

BENCHMARK_MAIN();
