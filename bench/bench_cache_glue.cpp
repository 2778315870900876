// A cached answer against the server's own `return 200` answer, measured in the same run. Both
// are driven as the request flow drives a handler: one coroutine per request on the generation's
// event loop, ending with the client response (head pairs and a body held in memory), for the
// same 13-byte body. The hit goes through the whole cache glue: the key lookup in a store of
// 10 000 entries, the stored headers filtered and copied, the server token, the length and the
// cache status. Requests spread over all keys (memory misses in the store's table and recency
// list included) or stay on one hot key (the glue's own cost). Target: hits at 0.8 of the ready
// answer's rate or better.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/server/handlers/cache.hpp"

namespace {

namespace asio = boost::asio;
namespace cs = morv_engine::cache_store;
using morv_proxy::server::handlers::CacheFetch;
using morv_proxy::server::handlers::CacheRequest;
using morv_proxy::upstream::Forwarded;
using morv_proxy::server::handlers::HeaderEdit;
using morv_proxy::server::handlers::RefreshFetch;
using morv_proxy::http::Response;

constexpr int kEntries = 10000;
const std::string kBody = "hello, world\n";

std::string key_of(int i) { return "http://backend.test/assets/item-" + std::to_string(i); }

// Never asked: every request of the run is a hit.
class NoUpstream : public CacheFetch {
 public:
  asio::awaitable<Forwarded> forward(std::vector<HeaderEdit>) override { co_return Forwarded{}; }
  RefreshFetch detach(std::vector<HeaderEdit>) override { return nullptr; }
};

morv_engine::response::Presentation base_presentation() {
  morv_engine::response::Presentation p;
  p.default_type = "text/plain";
  p.host = "bench.test";
  p.scheme = "http";
  p.signature = std::string(morv_proxy::http::signature());
  return p;
}

asio::awaitable<void> ready_answer(const morv_engine::headers::HeaderMap& headers,
                                   const morv_engine::response::Presentation& presentation,
                                   std::size_t& bytes) {
  morv_engine::phases::Respond verdict;
  verdict.status = 200;
  verdict.body = kBody;
  const morv_proxy::http::ReadyRequest request{headers, true, std::nullopt, "/"};
  Response r =
      morv_proxy::http::finish_ready(std::move(verdict), request, presentation, std::nullopt);
  bytes += r.body.full_bytes().size() + r.headers.size();
  co_return;
}

asio::awaitable<void> cached_answer(CacheRequest request, CacheFetch& fetch, std::size_t& bytes) {
  Response r = co_await morv_proxy::server::handlers::serve_with_cache(request, fetch);
  bytes += r.body.full_bytes().size() + r.headers.size();
}

void BM_Return200(benchmark::State& state) {
  asio::io_context io(1);
  const morv_engine::headers::HeaderMap headers;
  const auto presentation = base_presentation();
  std::size_t bytes = 0;
  for (auto _ : state) {
    asio::co_spawn(io, ready_answer(headers, presentation, bytes), asio::detached);
    io.run();
    io.restart();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

// range(0): the number of keys the requests spread over (1: one hot key).
void BM_CacheHit(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  asio::io_context io(1);
  auto store = std::make_shared<cs::CacheStore>(cs::Limits::defaults());
  std::vector<morv_engine::phases::CacheDecision> decisions(kEntries);
  const std::vector<morv_engine::headers::Header> stored_headers = {
      {"content-type", "text/plain"},
      {"date", "Mon, 14 Dec 2026 10:00:00 GMT"},
      {"server", "upstream/1"},
      {"content-length", "13"}};
  for (int i = 0; i < kEntries; ++i) {
    auto& d = decisions[static_cast<std::size_t>(i)];
    d.key = key_of(i);
    auto open = store->open(d.key, 0, 0, d.policy);
    store->finish(std::move(std::get<cs::serve::Fetch>(open).ticket),
                  cs::fill::Response{1000000, stored_headers,
                                     std::make_shared<const std::string>(kBody), 200},
                  d.policy, 0);
  }
  NoUpstream upstream;
  std::size_t bytes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // Scattered keys, so that hits do not stay in one cache line.
    i = (i + 7919) % keys;
    CacheRequest request{store, "GET", decisions[i]};
    asio::co_spawn(io, cached_answer(request, upstream, bytes), asio::detached);
    io.run();
    io.restart();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Return200);
BENCHMARK(BM_CacheHit)->Arg(kEntries)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
