// A load target for the proxy path: the data plane on 127.0.0.1:<port>, from a configuration
// built in code, whose one location proxies every request to one upstream endpoint with
// keep-alive and the generation's connection pool (bench/proxy_load.sh drives it). With a TLS
// port, certificate and key, the same server also listens there with TLS offering h2 and
// http/1.1, proxying to the same plain HTTP/1.1 upstream (bench/tls_peers.sh). Runs until SIGTERM
// or SIGINT.
//
//   bench_proxy_serve <port> <upstream port> [idle connections kept (64)]
//                     [tls port certificate key | h2c | http1 | tls-upstream <CA file | ->]
//
// With "h2c" the upstream is reached over HTTP/2 with prior knowledge. With "tls-upstream" it is
// reached over TLS as "backend.test" (sent as SNI), its certificate verified against the CA file
// named, or not verified for "-" (bench/backend_tls_costs.sh).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "bench/proxy_site.hpp"
#include "morv_core/event.hpp"

int main(int argc, char** argv) {
  // A fifth argument names the upstream's protocol: "h2c", or "http1" (the default).
  const bool h2c = argc == 5 && std::string(argv[4]) == "h2c";
  const bool named = argc == 5 && (h2c || std::string(argv[4]) == "http1");
  const bool tls_upstream = argc == 6 && std::string(argv[4]) == "tls-upstream";
  if (argc < 3 || (argc == 5 && !named) || (argc == 6 && !tls_upstream) || argc > 7) {
    std::fprintf(stderr,
                 "usage: %s <port> <upstream port> [idle connections kept] [tls port certificate "
                 "key | h2c | http1 | tls-upstream <CA file | ->]\n",
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const std::uint64_t keep = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  morv_core::event::init();

  morv_testing::IrBuilder b;
  std::vector<std::uint64_t> listeners{b.listener(port)};
  if (argc == 7) {
    morv_ir::TlsConfig tls;
    tls.certificates = {{argv[5], argv[6]}};
    tls.alpn = {"h2", "http/1.1"};
    // Resumption as the gateway sets it on every HTTPS listener.
    tls.session_tickets = true;
    tls.session_timeout_secs = 300;
    listeners.push_back(b.listener(static_cast<std::uint16_t>(std::atoi(argv[4])), tls));
    b.config().listeners[listeners.back()].protocols.h2 = true;
  }
  const auto server = b.server(listeners);
  bench_support::add_backend(b, upstream_port, keep);
  if (h2c) {
    b.config().upstreams[0].protocol = morv_ir::UpstreamProtocol::H2c;
  }
  morv_ir::Location& loc = bench_support::proxy_location(b, server, "/");
  if (tls_upstream) {
    morv_ir::UpstreamTls tls;
    tls.server_name = true;
    tls.name = "backend.test";
    if (std::string(argv[5]) != "-") {
      tls.verify = true;
      tls.trusted_ca = argv[5];
      tls.verify_depth = 4;
    }
    std::get<morv_ir::phase::ContentHandler::Proxy>(loc.content.value).tls = std::move(tls);
  }
  return bench_support::serve_until_stopped(b, port);
}
