// The user-space steps of one keep-alive request for a built-in `return 200`, each on its own:
// cutting the head out of the read buffer and parsing it, the engine run, and turning the
// verdict into the client response. Together they are the budget of the data plane's per-request
// work next to the system calls that a wrk load run measures.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

#include "bench/engine_stubs.hpp"
#include "morv_engine/phases.hpp"
#include "morv_proxy/http/http1_parse.hpp"
#include "morv_proxy/http/responses.hpp"
#include "testing/ir_builder.hpp"

namespace {

using namespace morv_engine;
namespace http = morv_proxy::http;
namespace http1 = morv_proxy::http::http1;

// The empty line at the end completes the head and no body follows, so a single scan finds the
// whole head.
constexpr std::string_view kRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:19011\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n";

void BM_parse_head(benchmark::State& state) {
  // Declared outside the loop, so constructing and destroying the head object is not part of the
  // measured time.
  http1::RequestHead head;
  for (auto _ : state) {
    // Set back to zero for each iteration, so that every scan starts at the first byte of the
    // request.
    std::size_t from = 0;
    const auto scan = http1::scan_head(kRequest, from);
    auto error = http1::parse_head(kRequest.substr(0, scan.head_end), head);
    benchmark::DoNotOptimize(error);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_parse_head);

std::shared_ptr<const morv_ir::IrConfig> return_config() {
  morv_testing::IrBuilder b;
  const auto l = b.listener(19011);
  b.returns(b.server({l}), "/", 200, "hello from backend\n");
  return b.build();
}

using bench_support::NoCredentials;
using bench_support::NoFiles;

// The head is scanned and parsed once before the loop, which keeps that cost out of the engine's
// figure. Each request only points at its headers, so the head has to outlive the loop.
void BM_engine_return(benchmark::State& state) {
  const auto cfg = return_config();
  http1::RequestHead head;
  std::size_t from = 0;
  const auto scan = http1::scan_head(kRequest, from);
  (void)http1::parse_head(kRequest.substr(0, scan.head_end), head);
  NoFiles fs;
  NoCredentials creds;
  phases::NoLimits limits;
  phases::NoSubrequests subrequests;
  boost::asio::io_context io(1);
  for (auto _ : state) {
    // Built anew in each iteration, so filling in these fields counts towards the measured time.
    // The coroutine works on this object, which must therefore stay alive until the run call below
    // returns.
    phases::EngineRequest request;
    request.method = "GET";
    request.path = "/";
    request.request_uri = "/";
    request.headers = &head.headers;
    request.host = "127.0.0.1";
    request.scheme = "http";
    request.protocol = "HTTP/1.1";
    // A fixed time, so the loop itself reads no clock to fill in the request.
    request.start_ms = 1700000000000;
    // This only queues the engine coroutine; it makes progress inside the run call below. An
    // exception from the engine is rethrown in the completion handler and leaves through that
    // call, which ends the benchmark instead of timing a failed run.
    boost::asio::co_spawn(io, phases::handle(*cfg, request, fs, creds, limits, subrequests, 0),
                          [&](std::exception_ptr e, phases::Action a) {
                            if (e) std::rethrow_exception(e);
                            benchmark::DoNotOptimize(a);
                          });
    io.run();
    // Once it runs out of work the context counts as stopped. Without the restart, the next
    // iteration's run would return at once and the engine would never be entered.
    io.restart();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_engine_return);

void BM_finish_ready(benchmark::State& state) {
  const headers::HeaderMap request_headers{{"host", "127.0.0.1:19011"}};
  for (auto _ : state) {
    // The verdict and the presentation are moved into the call, so both have to be rebuilt each
    // time. Their string copies and the shared default type's allocation are thus included in the
    // figure.
    phases::Respond verdict;
    verdict.status = 200;
    verdict.body = "hello from backend\n";
    verdict.default_type = std::make_shared<const std::string>("text/plain");
    response::Presentation p;
    p.default_type = "text/plain";
    p.host = "127.0.0.1";
    p.scheme = "http";
    p.signature = "morv/0.1.0";
    auto r = http::finish_ready(std::move(verdict), {request_headers, true, std::nullopt, "/"},
                                  std::move(p), std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_finish_ready);

}  // namespace

BENCHMARK_MAIN();
