// A cache hit on a store of 10 000 entries, against a reference measured in
// the same run: a mutex-guarded hash-map lookup that hands out a shared copy,
// the least any shared in-memory cache does per hit.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "morv_engine/cache_store.hpp"

namespace {

namespace cs = morv_engine::cache_store;

constexpr int kEntries = 10000;

std::string key_of(int i) { return "GET|http|example.test|/assets/item-" + std::to_string(i); }

std::vector<std::string> all_keys() {
  std::vector<std::string> keys;
  keys.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) keys.push_back(key_of(i));
  return keys;
}

// Walks the keys in a scattered order so that hits do not stay in one cache line.
int next_index(int i) { return (i + 7919) % kEntries; }

void BM_CacheHit(benchmark::State& state) {
  cs::CacheStore store(cs::Limits::defaults());
  const cs::CachePolicy policy;
  const auto body = std::make_shared<const std::string>(4096, 'x');
  const std::vector<std::string> keys = all_keys();
  for (const std::string& key : keys) {
    auto open = store.open(key, 0, 0, policy);
    auto& fetch = std::get<cs::serve::Fetch>(open);
    store.finish(
        std::move(fetch.ticket),
        cs::fill::Response{3600, {{"content-type", "text/plain"}, {"etag", "\"abc\""}}, body, 200},
        policy, 0);
  }
  int i = 0;
  std::uint64_t now = 1;
  for (auto _ : state) {
    auto served = store.open(keys[static_cast<std::size_t>(i)], now++, 0, policy);
    benchmark::DoNotOptimize(served);
    i = next_index(i);
  }
  state.counters["entries"] = static_cast<double>(store.len());
}
BENCHMARK(BM_CacheHit);

void BM_ReferenceMapLookup(benchmark::State& state) {
  struct Item {
    std::shared_ptr<const std::string> body;
    std::uint64_t last_used = 0;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Item> map;
  const auto body = std::make_shared<const std::string>(4096, 'x');
  const std::vector<std::string> keys = all_keys();
  for (const std::string& key : keys) map.emplace(key, Item{body, 0});
  int i = 0;
  std::uint64_t now = 1;
  for (auto _ : state) {
    std::shared_ptr<const std::string> copy;
    {
      std::lock_guard lock(mutex);
      Item& item = map.find(keys[static_cast<std::size_t>(i)])->second;
      item.last_used = now++;
      copy = item.body;
    }
    benchmark::DoNotOptimize(copy);
    i = next_index(i);
  }
}
BENCHMARK(BM_ReferenceMapLookup);

}  // namespace

BENCHMARK_MAIN();
