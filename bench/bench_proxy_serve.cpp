// A load target for the proxy path: the data plane on 127.0.0.1:<port>, from a configuration
// built in code, whose one location proxies every request to one upstream endpoint with
// keep-alive and the generation's connection pool (bench/proxy_load.sh drives it). Runs until
// killed.
//
//   bench_proxy_serve <port> <upstream port> [idle connections kept (64)] [h2c]
//
// With "h2c" the upstream is reached over HTTP/2 with prior knowledge.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/proxy_site.hpp"
#include "morv_core/event.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream port> [idle connections kept]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const std::uint64_t keep = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  morv_core::event::init();

  morv_testing::IrBuilder b;
  const auto listener = b.listener(port);
  const auto server = b.server({listener});
  bench_support::add_backend(b, upstream_port, keep);
  if (argc > 4 && std::string(argv[4]) == "h2c") {
    b.config().upstreams[0].protocol = morv_ir::UpstreamProtocol::H2c;
  }
  bench_support::proxy_location(b, server, "/");
  return bench_support::serve_until_killed(b, port);
}
