// One generated 200 response, from the engine run to the filtered body, as the data plane makes
// it: the engine's verdict, the response head and the body filters. The location of the measured
// case has a gzip filter whose one user-agent exclusion matches the client, so the filter's whole
// cost is its decision; the reference is the same location without filters, in the same run.
// Both report the heap allocations of one response. The match of that one exclusion against
// the client's user agent is measured alone as well: the filter should cost about that much.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "bench/engine_stubs.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace morv_engine;
using morv_ir::IrConfig;
using morv_ir::Location;
using morv_ir::phase::BodyFilter;
using morv_ir::phase::ContentHandler;
using morv_ir::var::Template;

IrConfig build_config(bool with_gzip) {
  IrConfig cfg = IrConfig::empty();
  cfg.listeners.resize(1);
  cfg.listeners[0].addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(10, 0, 0, 1), 80);
  morv_ir::Server server;
  server.id = 1;
  server.names = {morv_ir::ServerName::Exact{"example.com"}};
  server.listeners = {0};
  Location loc;
  loc.id = morv_ir::matcher::LocationId{1};
  loc.kind = morv_ir::matcher::LocationKind::Prefix{"/"};
  loc.default_type = std::make_shared<const std::string>("text/html");
  loc.content = ContentHandler::Return{200, Template::literal(std::string(400, 'x')), std::nullopt};
  if (with_gzip) {
    BodyFilter::Gzip gzip{};
    gzip.level = 1;
    gzip.min_length = 20;
    gzip.vary = true;
    gzip.disable_patterns.push_back(
        morv_ir::pattern::Pattern::create("MSIE [4-6]\\.", false, morv_ir::pattern::Dialect::Pcre)
            .value());
    loc.body_filters.emplace_back(std::move(gzip));
  }
  morv_ir::matcher::Precedence table;
  table.prefixes.push_back({"/", false, loc.id});
  table.sort_prefixes();
  server.locations.push_back(std::move(loc));
  server.location_set.rules = std::move(table);
  cfg.servers.push_back(std::move(server));
  return cfg;
}

using bench_support::NoCredentials;
using bench_support::NoFiles;

void run(benchmark::State& state, bool with_gzip) {
  const IrConfig cfg = build_config(with_gzip);
  const std::string agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
  const headers::HeaderMap request_headers{{"user-agent", agent}, {"accept-encoding", "gzip"}};
  gzip::GzipRequestFacts request_facts;
  request_facts.accept_encoding = "gzip";
  request_facts.user_agent = agent;
  request_facts.http11 = true;
  NoFiles fs;
  NoCredentials creds;
  phases::NoLimits limits;
  phases::NoSubrequests subrequests;
  boost::asio::io_context io(1);
  phases::EngineRequest request;
  request.client = morv_ir::SocketAddr(morv_ir::IpAddr::v4(192, 0, 2, 7), 40000);
  request.method = "GET";
  request.path = "/index.html";
  request.request_uri = "/index.html";
  request.headers = &request_headers;
  request.host = "example.com";
  request.scheme = "http";
  request.protocol = "HTTP/1.1";
  request.start_ms = 1700000000000;
  response::Presentation presentation;
  presentation.host = "example.com";
  presentation.scheme = "http";
  presentation.port = 80;

  std::uint64_t bytes = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    phases::Action action;
    boost::asio::co_spawn(io, phases::handle(cfg, request, fs, creds, limits, subrequests, 0),
                          [&](std::exception_ptr e, phases::Action a) {
                            if (e) std::rethrow_exception(e);
                            action = std::move(a);
                          });
    io.run();
    io.restart();
    auto* verdict = action.get_if<phases::Respond>();
    if (verdict == nullptr) {
      state.SkipWithError("the engine did not respond");
      break;
    }
    presentation.default_type = *verdict->default_type;
    presentation.types = verdict->types;
    // The filters rewrite a body of their own, as the server's finishing step copies it.
    if (verdict->shared_body) verdict->body = *verdict->shared_body;
    response::Reply ready =
        response::respond(verdict->status, std::move(verdict->headers), std::move(verdict->body),
                          std::move(verdict->location), presentation);
    response::BufferedResponse buffered{std::move(ready.headers),
                                        ready.body ? std::move(*ready.body) : std::string(),
                                        ready.status};
    if (!verdict->filters.empty()) {
      buffered = response::maybe_sub(std::move(buffered), verdict->filters);
      buffered = response::maybe_gzip(std::move(buffered), verdict->filters, request_facts);
    }
    bytes = buffered.body.size();
    benchmark::DoNotOptimize(buffered);
  }
  if (bytes != 400) state.SkipWithError("the body was compressed or lost");
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_disable_pattern_match(benchmark::State& state) {
  const auto pattern =
      morv_ir::pattern::Pattern::create("MSIE [4-6]\\.", false, morv_ir::pattern::Dialect::Pcre)
          .value();
  const std::string agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
  const std::uint64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(pattern.is_match(agent));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_disable_pattern_match);

void BM_response_without_filters(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_response_without_filters);

void BM_response_with_gzip_filter(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_response_with_gzip_filter);

}  // namespace

BENCHMARK_MAIN();
