// A load target for the proxy path: the data plane on 127.0.0.1:<port>, from a configuration
// built in code, whose one location proxies every request to one upstream endpoint with
// keep-alive and the generation's connection pool (bench/proxy_load.sh drives it). Runs until
// killed.
//
//   bench_proxy_serve <port> <upstream port> [idle connections kept (64)]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream port> [idle connections kept]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const std::uint64_t keep = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  morv_core::event::init();

  using morv_ir::phase::ContentHandler;
  using morv_ir::phase::HeaderOp;
  morv_testing::IrBuilder b;
  const auto listener = b.listener(port);
  const auto server = b.server({listener});
  morv_ir::Upstream up;
  up.id = 0;
  up.name = "backend";
  up.keepalive_idle = keep;
  up.endpoints.push_back(morv_ir::Endpoint{
      .addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), upstream_port),
      .weight = 1,
      .max_fails = 1,
      .fail_timeout_secs = 10});
  b.config().upstreams.push_back(std::move(up));
  ContentHandler::Proxy proxy;
  proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
  proxy.pass_request_body = true;
  proxy.http_version_11 = true;
  // An empty Connection value keeps the upstream connection open for the pool.
  proxy.set_headers.push_back(HeaderOp::Set{"connection", morv_ir::var::Template::literal("")});
  morv_ir::Location& loc = b.location(server, "/", ContentHandler{proxy});
  loc.limits.proxy_connect_timeout_secs = 60;
  loc.limits.proxy_send_timeout_secs = 60;
  loc.limits.proxy_read_timeout_secs = 60;
  loc.limits.proxy_next_upstream.error = true;
  loc.limits.proxy_next_upstream.timeout = true;

  morv_k8s::dataplane::Dataplane dataplane;
  if (auto applied = dataplane.apply(b.build()); !applied) {
    std::fprintf(stderr, "apply refused: %s\n", applied.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);
  while (true) ::pause();
}
