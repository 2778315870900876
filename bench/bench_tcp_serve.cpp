// A load target for the plain TCP relay: the data plane on 127.0.0.1:<port>, from a configuration
// built in code, whose one listener relays every connection unopened to the one upstream endpoint
// on 127.0.0.1:<upstream port> (bench/tcp_peers.sh drives it). Runs until SIGTERM or SIGINT.
//
//   bench_tcp_serve <port> <upstream port>
#include <cstdio>
#include <cstdlib>

#include "bench/proxy_site.hpp"
#include "morv_core/event.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream port>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  morv_core::event::init();

  morv_testing::IrBuilder b;
  const std::uint64_t listener = b.listener(port);
  b.config().listeners[listener].protocols = {.tcp = true};
  const auto server = b.server({listener});
  bench_support::add_backend(b, upstream_port, 0);
  morv_ir::StreamRoute route;
  route.upstream = morv_ir::UpstreamRef{0};
  b.config().servers[server].stream_routes.push_back(std::move(route));
  return bench_support::serve_until_stopped(b, port);
}
