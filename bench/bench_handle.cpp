// One request through the whole engine (server choice, rewrites, location search, access and the
// proxy hand-off) on a realistic configuration: 200 servers by name, each with 50 locations that
// mix exact paths, prefixes and regular expressions. The reference is the server and location
// search alone on the same configuration. Every global allocation is counted, so each benchmark
// also reports its heap allocations per request.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "bench/engine_stubs.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/prepared.hpp"
#include "morv_engine/router.hpp"

namespace {

// Plain counter: the benchmarks run on one thread.
std::uint64_t g_allocations = 0;

void* counted_alloc(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* counted_alloc(std::size_t n, std::align_val_t al) {
  ++g_allocations;
  const auto a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t al) { return counted_alloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return counted_alloc(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// Reports the heap allocations made inside the timed loop, per iteration.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state) : state_(state) {}
  void start() { start_ = g_allocations; }
  ~AllocationCount() {
    const std::uint64_t n = g_allocations - start_;
    if (state_.iterations() > 0) {
      state_.counters["allocs_per_req"] =
          static_cast<double>(n) / static_cast<double>(state_.iterations());
    }
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_ = 0;
};

using namespace morv_engine;
using morv_ir::IrConfig;
using morv_ir::Location;
using morv_ir::Server;
using morv_ir::matcher::LocationId;
using morv_ir::matcher::LocationKind;
using morv_ir::matcher::Precedence;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::RewriteFlag;
using morv_ir::phase::RewriteOp;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;

constexpr int kServers = 200;
constexpr int kLocations = 50;

morv_ir::pattern::Pattern pcre(const std::string& src) {
  return morv_ir::pattern::Pattern::create(src, false, morv_ir::pattern::Dialect::Pcre).value();
}

IrConfig build_config() {
  IrConfig cfg = IrConfig::empty();
  cfg.listeners.resize(1);
  cfg.listeners[0].addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(10, 0, 0, 1), 80);
  const auto uri = cfg.vars.intern("uri", Intrinsic::Uri).value();
  const auto cap1 = cfg.vars.intern("1", morv_ir::var::VarKind::Capture{1}).value();
  const auto host = cfg.vars.intern("host", Intrinsic::Host).value();

  morv_ir::Upstream up;
  up.id = 1;
  up.name = "backend";
  up.endpoints.push_back({*morv_ir::SocketAddr::parse("10.1.0.1:8080"), 1, 1, 10, false, false});
  cfg.upstreams.push_back(up);

  for (int s = 0; s < kServers; ++s) {
    Server server;
    server.id = static_cast<std::uint32_t>(s + 1);
    server.names = {morv_ir::ServerName::Exact{"s" + std::to_string(s) + ".example.com"},
                    morv_ir::ServerName::Exact{"www.s" + std::to_string(s) + ".example.com"}};
    server.listeners = {0};
    Precedence table;
    for (int l = 0; l < kLocations; ++l) {
      Location loc;
      loc.id = LocationId{static_cast<std::uint32_t>(l + 1)};
      const std::string n = std::to_string(l);
      if (l == 0) {
        // The API location: a rewrite to the versioned path, then the proxy hand-off.
        loc.kind = LocationKind::Prefix{"/api/"};
        table.prefixes.push_back({"/api/", false, loc.id});
        Template replacement;
        replacement.push_literal("/v1/");
        replacement.push_var(cap1);
        loc.rewrite.push_back(
            RewriteOp::Rewrite{pcre("^/api/(.*)$"), std::move(replacement), RewriteFlag::Break});
        ContentHandler::Proxy proxy;
        proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{1}};
        Template host_value;
        host_value.push_var(host);
        proxy.set_headers.push_back(morv_ir::phase::HeaderOp::Set{"host", host_value});
        proxy.http_version_11 = true;
        loc.content = std::move(proxy);
      } else if (l % 3 == 0) {
        const std::string src = "^/r" + n + "/.*\\.(png|jpg|css)$";
        loc.kind = LocationKind::Regex{pcre(src)};
        table.regexes.push_back({pcre(src), loc.id});
        loc.content = ContentHandler::Return{200, Template::literal("r" + n), std::nullopt};
      } else if (l % 7 == 0) {
        loc.kind = LocationKind::Exact{"/e" + n};
        table.exact.push_back({"/e" + n, loc.id});
        loc.content = ContentHandler::Return{204, std::nullopt, std::nullopt};
      } else {
        const std::string prefix = "/p" + n + "/";
        loc.kind = LocationKind::Prefix{prefix};
        table.prefixes.push_back({prefix, false, loc.id});
        Template body;
        body.push_literal("p");
        body.push_var(uri);
        loc.content = ContentHandler::Return{200, std::move(body), std::nullopt};
      }
      server.locations.push_back(std::move(loc));
    }
    table.sort_prefixes();
    server.location_set.rules = std::move(table);
    cfg.servers.push_back(std::move(server));
  }
  return cfg;
}

struct Fixture {
  IrConfig cfg = build_config();
  std::vector<std::string> hosts;
  std::vector<std::string> paths;
  headers::HeaderMap request_headers{{"user-agent", "bench/1.0"}, {"accept", "*/*"}};

  Fixture() {
    for (int i = 0; i < 64; ++i) {
      std::string host = "s";
      host += std::to_string((i * 37) % kServers);
      host += ".example.com";
      hosts.push_back(std::move(host));
      std::string path = "/api/users/";
      path += std::to_string(i);
      path += "/profile";
      paths.push_back(std::move(path));
    }
  }
};

using bench_support::NoCredentials;
using bench_support::NoFiles;

// The host services of a request that needs none of them.
struct NoServices {
  NoFiles fs;
  NoCredentials creds;
  phases::NoLimits limits;
  phases::NoSubrequests subrequests;
};

phases::EngineRequest request_for(const Fixture& f, std::size_t k) {
  phases::EngineRequest request;
  request.client = morv_ir::SocketAddr(morv_ir::IpAddr::v4(192, 0, 2, 7), 40000);
  request.method = "GET";
  request.path = f.paths[k];
  request.query = "";
  request.request_uri = f.paths[k];
  request.headers = &f.request_headers;
  request.host = f.hosts[k];
  request.scheme = "http";
  request.protocol = "HTTP/1.1";
  request.start_ms = 1700000000000;
  return request;
}

// A proxied request as the data plane runs it: the engine's plain calls, and its coroutine only
// when a phase must wait (never, for these requests).
void BM_handle_proxy(benchmark::State& state) {
  Fixture f;
  NoServices s;
  std::size_t i = 0;
  AllocationCount allocations(state);
  allocations.start();
  for (auto _ : state) {
    const std::size_t k = i++ % f.hosts.size();
    const phases::EngineRequest request = request_for(f, k);
    phases::Started started =
        phases::start(f.cfg, request, s.fs, s.creds, s.limits, s.subrequests, 0);
    if (!started.action || started.action->get_if<phases::Proxy>() == nullptr) {
      state.SkipWithError("the request was not proxied");
      break;
    }
    benchmark::DoNotOptimize(started);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_handle_proxy);

// The same request through the engine's coroutine entry, spawned and run on an io_context per
// request: what a caller pays that awaits `handle` from outside a coroutine.
void BM_handle_proxy_spawned(benchmark::State& state) {
  Fixture f;
  NoServices s;
  boost::asio::io_context io(1);
  std::size_t i = 0;
  AllocationCount allocations(state);
  allocations.start();
  for (auto _ : state) {
    const std::size_t k = i++ % f.hosts.size();
    const phases::EngineRequest request = request_for(f, k);
    bool proxied = false;
    boost::asio::co_spawn(io,
                          phases::handle(f.cfg, request, s.fs, s.creds, s.limits, s.subrequests, 0),
                          [&](std::exception_ptr e, phases::Action a) {
                            if (e) std::rethrow_exception(e);
                            proxied = a.get_if<phases::Proxy>() != nullptr;
                            benchmark::DoNotOptimize(a);
                          });
    io.run();
    io.restart();
    if (!proxied) state.SkipWithError("the request was not proxied");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_handle_proxy_spawned);

// Reference: the server and location search for the same requests, nothing else, through the
// configuration's prepared form as a request's run searches.
void BM_route_only(benchmark::State& state) {
  Fixture f;
  const prepared::Prepared& prep = prepared::of(f.cfg);
  std::size_t i = 0;
  AllocationCount allocations(state);
  allocations.start();
  for (auto _ : state) {
    const std::size_t k = i++ % f.hosts.size();
    const auto server_ref = router::select_server(f.cfg, 0, f.hosts[k]);
    const prepared::PreparedServer* server = prep.find(*server_ref);
    const router::HeaderFacts facts("GET", f.request_headers, "");
    auto id = router::select_location_matching(*server, f.paths[k], false, facts);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_route_only);

}  // namespace

BENCHMARK_MAIN();
