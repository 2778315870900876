// A load target for cache hits: the data plane on 127.0.0.1:<port>, from a configuration built
// in code, with two locations of one server. "/" proxies to one upstream endpoint through the
// response cache (200 answers kept ten minutes, so once warmed every request is a hit); "=
// /ready" answers with the built-in `return 200` and the same body as the yardstick backend, the
// reference of the same server. bench/cache_load.sh drives it. Runs until killed.
//
//   bench_cache_serve <port> <upstream port>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream port>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  morv_core::event::init();

  using morv_ir::phase::ContentHandler;
  using morv_ir::phase::HeaderOp;
  morv_testing::IrBuilder b;
  const auto listener = b.listener(port);
  const auto server = b.server({listener});
  morv_ir::Upstream up;
  up.id = 0;
  up.name = "backend";
  up.keepalive_idle = 64;
  up.endpoints.push_back(morv_ir::Endpoint{
      .addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), upstream_port),
      .weight = 1,
      .max_fails = 1,
      .fail_timeout_secs = 10});
  b.config().upstreams.push_back(std::move(up));
  b.config().cache_zones.push_back(morv_ir::CacheZone{.name = "bench",
                                                      .path = "/nonexistent/cache",
                                                      .size_bytes = 64u << 20,
                                                      .inactive_secs = 600,
                                                      .max_size_bytes = 256u << 20});

  ContentHandler::Proxy proxy;
  proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
  proxy.pass_request_body = true;
  proxy.http_version_11 = true;
  proxy.set_headers.push_back(HeaderOp::Set{"connection", morv_ir::var::Template::literal("")});
  morv_ir::Location& cached = b.location(server, "/", ContentHandler{proxy});
  cached.limits.proxy_connect_timeout_secs = 60;
  cached.limits.proxy_send_timeout_secs = 60;
  cached.limits.proxy_read_timeout_secs = 60;
  cached.limits.proxy_next_upstream.error = true;
  cached.limits.proxy_next_upstream.timeout = true;
  morv_ir::CacheConfig cache;
  cache.zone = "bench";
  cache.valid = {{{200}, 600}};
  cache.methods = {"GET", "HEAD"};
  cached.cache = std::move(cache);

  b.returns(server, "/ready", 200, "hello from backend\n", true);

  morv_k8s::dataplane::Dataplane dataplane;
  if (auto applied = dataplane.apply(b.build()); !applied) {
    std::fprintf(stderr, "apply refused: %s\n", applied.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);
  while (true) ::pause();
}
