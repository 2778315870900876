// Writing the statuses of 2 000 HTTPRoutes to the in-process API server double: one pass of the
// status writer with the given number of requests in flight at once (the argument). The
// reference is the same pass one request at a time, measured in the same run.
//
// Counters: writes/s.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

#include "morv_k8s/controller/status_writer.hpp"
#include "morv_k8s/lower/status.hpp"
#include "testing/kube_api/server.hpp"

namespace {

namespace json = boost::json;
using morv_k8s::world::ObjectKey;
namespace status = morv_k8s::lower::status;
using morv_testing::kube_api::ApiServer;

// Used for the stored objects, the statuses and the rate alike, so that each status written names
// a route the server holds, from r0 to r1999.
constexpr int kRoutes = 2'000;

// Nothing stored: every status is written.
class NothingStored final : public morv_k8s::controller::StoredObjects {
 public:
  std::shared_ptr<const morv_k8s::api::GatewayClass> gateway_class(
      const ObjectKey&) const override {
    return nullptr;
  }
  std::shared_ptr<const morv_k8s::api::Gateway> gateway(const ObjectKey&) const override {
    return nullptr;
  }
  std::shared_ptr<const morv_k8s::api::HttpRoute> http_route(const ObjectKey&) const override {
    return nullptr;
  }
};

// Filled on the first call and then shared by every benchmark argument, so later runs write to the
// same routes. The object is never deleted, so no destructor runs for it at exit.
ApiServer& server() {
  static ApiServer* s = [] {
    auto* api = new ApiServer();
    for (int i = 0; i < kRoutes; ++i) {
      api->upsert(
          "httproutes",
          json::object{{"metadata", {{"namespace", "team"}, {"name", "r" + std::to_string(i)}}},
                       {"spec", {{"parentRefs", json::array{json::object{{"name", "gw"}}}}}}});
    }
    return api;
  }();
  return *s;
}

morv_k8s::controller::Statuses route_statuses() {
  morv_k8s::controller::Statuses out;
  const morv_k8s::lower::Options defaults;
  // A constant time instead of the system clock, so that all conditions carry the same timestamp.
  const status::Clock clock = [] { return morv_k8s::kube::Time{}; };
  for (int i = 0; i < kRoutes; ++i) {
    morv_k8s::api::RouteParentStatus parent;
    parent.parentRef.name = "gw";
    // Taken from default options, as is the name given to the writer below, so the entries and
    // their writer agree on the controller.
    parent.controllerName = defaults.controller_name;
    parent.conditions = {status::condition(clock, "Accepted", true, "Accepted", "", 1)};
    out.routes.emplace_back(ObjectKey{"team", "r" + std::to_string(i)},
                            morv_k8s::api::RouteStatus{{std::move(parent)}});
  }
  return out;
}

// Client, server and statuses are set up before the loop, so an iteration times only a fresh
// writer, its event loop and the pass over all routes.
void BM_WriteRouteStatuses(benchmark::State& state) {
  morv_k8s::kube::Config cfg;
  cfg.server = server().url();
  morv_k8s::kube::ClientOptions options;
  // The client's thread count and the writer's concurrency come from the same argument: 16 gives
  // 16 threads for 16 requests in flight.
  options.blocking_threads = static_cast<std::size_t>(state.range(0));
  auto client = morv_k8s::kube::Client::create(std::move(cfg), options);
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  const morv_k8s::controller::Statuses statuses = route_statuses();
  for (auto _ : state) {
    // A new writer for each pass, so nothing it may keep from one pass can shorten the next.
    morv_k8s::controller::StatusWriter writer(*client, morv_k8s::lower::Options{}.controller_name,
                                              std::make_shared<NothingStored>());
    writer.concurrency = static_cast<std::size_t>(state.range(0));
    boost::asio::io_context io;
    // The coroutine starts only when the context runs, and it uses the writer and the statuses
    // until then. Since run returns after the work is done, the future is ready when it is read;
    // it rethrows an exception, and a result that tests true means a failed write.
    auto done = boost::asio::co_spawn(io, writer.write(statuses), boost::asio::use_future);
    io.run();
    if (done.get()) state.SkipWithError("a status write failed");
  }
  // The total is divided by the elapsed time: 5 iterations make 10,000 writes, which over 2
  // seconds gives 5,000 per second.
  state.counters["writes/s"] =
      benchmark::Counter(static_cast<double>(kRoutes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Real time is used because the CPU time of the benchmark's own thread would leave out what it
// spends waiting for answers. The argument 1 is the reference for the others.
BENCHMARK(BM_WriteRouteStatuses)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
