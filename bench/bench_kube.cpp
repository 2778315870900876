// Listing and caching 10 000 EndpointSlices through the Kubernetes client: the
// time from the watch task's start to a ready cache, and the memory the cache
// keeps and needs at its peak. The reference, measured in the same run, decodes
// the same pages from memory without HTTP or cache.
//
// Counters: objects/s; heap_kept_MiB (heap in use once the cache is ready
// minus before, from mallinfo2); rss_peak_MiB (growth of the peak resident
// set during the list, after resetting the peak through /proc/self/clear_refs;
// it includes the in-process API server double's page buffers).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>

#include "morv_k8s/kube/watch.hpp"
#include "testing/kube_api/server.hpp"

namespace {

namespace json = boost::json;
using morv_testing::kube_api::ApiServer;
using morv_testing::kube_api::Options;
using namespace morv_k8s::kube;

constexpr int kSlices = 10'000;

// One slice as the EndpointSlice controller writes them: three endpoints with
// conditions and topology, one named port, the usual labels.
json::object slice(int i) {
  const std::string ns = "team-" + std::to_string(i % 100);
  const std::string svc = "svc-" + std::to_string(i);
  json::array endpoints;
  for (int e = 0; e < 3; ++e) {
    endpoints.push_back(json::object{
        {"addresses", json::array{fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, e)}},
        {"conditions", json::object{{"ready", true}, {"serving", true}, {"terminating", false}}},
        {"nodeName", "node-" + std::to_string(e)},
        {"targetRef", json::object{{"kind", "Pod"},
                                   {"name", svc + "-pod-" + std::to_string(e)},
                                   {"namespace", ns},
                                   {"uid", "5f1c9a2e-0000-4000-8000-000000000000"}}},
        {"zone", "zone-a"}});
  }
  return json::object{
      {"metadata", json::object{{"name", svc + "-abcde"},
                                {"namespace", ns},
                                {"generateName", svc + "-"},
                                {"labels", json::object{{"kubernetes.io/service-name", svc},
                                                        {"endpointslice.kubernetes.io/managed-by",
                                                         "endpointslice-controller.k8s.io"}}}}},
      {"addressType", "IPv4"},
      {"endpoints", std::move(endpoints)},
      {"ports", json::array{json::object{{"name", "http"}, {"port", 8080}, {"protocol", "TCP"}}}}};
}

ApiServer& server() {
  static ApiServer* s = [] {
    Options options;
    options.token = "bench";
    auto* api = new ApiServer(options);
    for (int i = 0; i < kSlices; ++i) api->upsert("endpointslices", slice(i));
    return api;
  }();
  return *s;
}

Client client() {
  Config cfg;
  cfg.server = server().url();
  cfg.token = Sensitive("bench");
  return *Client::create(std::move(cfg));
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// A field of /proc/self/status in kB.
double status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ListAndCacheEndpointSlices(benchmark::State& state) {
  server();
  double heap_kept = 0;
  double rss_peak = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const auto heap_before = mallinfo2().uordblks;
    const double rss_before = status_kb("VmRSS:");
    reset_peak_rss();
    {
      auto c = client();
      auto reader = spawn_watch<EndpointSlice>(c, std::make_shared<Notify>());
      if (!reader.wait_ready_for(std::chrono::minutes(5))) state.SkipWithError("not ready");
      state.PauseTiming();
      heap_kept = static_cast<double>(mallinfo2().uordblks - heap_before);
      rss_peak = (status_kb("VmHWM:") - rss_before) * 1024.0;
      if (reader.size() != kSlices) state.SkipWithError("wrong count");
    }
    state.ResumeTiming();
  }
  state.counters["objects/s"] =
      benchmark::Counter(kSlices, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["heap_kept_MiB"] = mib(heap_kept);
  state.counters["rss_peak_MiB"] = mib(rss_peak);
}
BENCHMARK(BM_ListAndCacheEndpointSlices)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same 20 pages, fetched once, decoded from memory.
void BM_DecodePagesOnly(benchmark::State& state) {
  auto c = client();
  auto api = Api<EndpointSlice>::all(c);
  std::vector<std::string> pages;
  std::string token;
  do {
    auto answer = c.transport()->send(
        HttpRequest{"GET", api.collection() + "?limit=500" +
                               (token.empty() ? "" : "&continue=" + percent_encode(token))});
    pages.push_back(answer->body);
    token = morv_k8s::api::deserialize<ObjectList<EndpointSlice>>(pages.back())
                ->metadata.continue_token;
  } while (!token.empty());
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& page : pages) {
      auto list = morv_k8s::api::deserialize<ObjectList<EndpointSlice>>(page);
      n += list->items.size();
    }
    if (n != kSlices) state.SkipWithError("wrong count");
  }
  state.counters["objects/s"] =
      benchmark::Counter(kSlices, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodePagesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
