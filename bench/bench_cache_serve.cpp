// A load target for cache hits: the data plane on 127.0.0.1:<port>, from a configuration built
// in code, with two locations of one server. "/" proxies to one upstream endpoint through the
// response cache (200 answers kept ten minutes, so once warmed every request is a hit); "=
// /ready" answers with the built-in `return 200` and the same body as the yardstick backend, the
// reference of the same server. bench/cache_load.sh drives it. Runs until SIGTERM or SIGINT.
//
//   bench_cache_serve <port> <upstream port>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench/proxy_site.hpp"
#include "morv_core/event.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream port>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  morv_core::event::init();

  morv_testing::IrBuilder b;
  const auto listener = b.listener(port);
  const auto server = b.server({listener});
  bench_support::add_backend(b, upstream_port, 64);
  b.config().cache_zones.push_back(morv_ir::CacheZone{.name = "bench",
                                                      .path = "/nonexistent/cache",
                                                      .size_bytes = 64u << 20,
                                                      .inactive_secs = 600,
                                                      .max_size_bytes = 256u << 20});
  morv_ir::Location& cached = bench_support::proxy_location(b, server, "/");
  morv_ir::CacheConfig cache;
  cache.zone = "bench";
  cache.valid = {{{200}, 600}};
  cache.methods = {"GET", "HEAD"};
  cached.cache = std::move(cache);

  b.returns(server, "/ready", 200, "hello from backend\n", true);
  return bench_support::serve_until_stopped(b, port);
}
