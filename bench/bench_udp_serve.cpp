// A load target for the UDP relay: the data plane with one UDP listener on 127.0.0.1:<port>,
// from a configuration built in code, relaying each client's datagrams to the one upstream
// endpoint on 127.0.0.1:<upstream port> (bench/udp_load.sh drives it). It runs a worker thread
// per CPU it may use, so `taskset` sets its thread count. Runs until SIGTERM or SIGINT.
//
//   bench_udp_serve <port> <upstream port>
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
  b.config().listeners[listener].protocols = {.udp = true};
  const auto server = b.server({listener});
  bench_support::add_backend(b, upstream_port, 0);
  morv_ir::StreamRoute route;
  route.upstream = morv_ir::UpstreamRef{0};
  b.config().servers[server].stream_routes.push_back(std::move(route));
  return bench_support::serve_until_stopped(b, port);
}
