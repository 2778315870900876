// The server the optimised build is trained on (scripts/profile): the data plane proxying "/" with
// its keep-alive pool to a second server of its own that answers a built-in 200, over plain
// HTTP/1.1 and over TLS offering h2 and http/1.1, with a throw-away certificate. The load comes
// from outside (profile/load.sh runs wrk and h2load), so that the training takes the paths real
// clients do. Serves until SIGTERM or SIGINT and then returns from main, so that the instrumented
// build writes its counts.
//
//   morv-train <port> <tls port> <backend port>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/proxy_site.hpp"
#include "morv_core/event.hpp"
#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"

int main(int argc, char** argv) {
  std::uint16_t ports[3] = {};
  const auto number = [](const char* text, std::uint16_t& out) {
    const char* end = text + std::strlen(text);
    return std::from_chars(text, end, out).ptr == end && out != 0;
  };
  if (argc != 4 || !number(argv[1], ports[0]) || !number(argv[2], ports[1]) ||
      !number(argv[3], ports[2])) {
    std::fprintf(stderr, "usage: %s <port> <tls port> <backend port>\n", argv[0]);
    return 2;
  }
  morv_core::event::init();
  // Removed with its folder when main returns.
  const morv_testing::pki::Pki pki;
  const auto cert = pki.server("train", {"localhost"}, {"127.0.0.1"});

  morv_testing::IrBuilder b;
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  tls.alpn = {"h2", "http/1.1"};
  const std::vector<std::uint64_t> front{b.listener(ports[0]), b.listener(ports[1], tls)};
  b.config().listeners[front[1]].protocols.h2 = true;
  const auto proxy = b.server(front);
  const auto backend = b.server({b.listener(ports[2])});
  b.returns(backend, "/", 200, "hello from the backend\n", true);
  bench_support::add_backend(b, ports[2], 64);
  bench_support::proxy_location(b, proxy, "/");
  return bench_support::serve_until_stopped(b, ports[0]);
}
