// The data plane on 127.0.0.1 for load runs (bench/dataplane_load.sh, bench/h2_tls_load.sh), from
// a configuration built in code: "/" answers a built-in `return 200`, "/gzip" a larger text body
// through the gzip filter. With a TLS port, certificate and key, the same server also listens
// there with TLS offering h2 and http/1.1. As morv-gateway does, it raises the descriptor limit,
// takes its connection budget from it (or from MORV_CONNECTION_BUDGET) and sets no per-listener
// connection limit. Runs until killed.
//
//   bench_dataplane [port (19011)] [tls port] [certificate] [key]

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_proxy/server/conn/budget.hpp"
#include "testing/ir_builder.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 19011;
  std::uint16_t tls_port = 0;
  const auto number = [](const char* text, std::uint16_t& out) {
    const char* end = text + std::strlen(text);
    return std::from_chars(text, end, out).ptr == end;
  };
  if (argc == 3 || argc == 4 || argc > 5 || (argc > 1 && !number(argv[1], port)) ||
      (argc > 2 && !number(argv[2], tls_port))) {
    std::fprintf(stderr, "usage: %s [port] [tls port] [certificate] [key]\n", argv[0]);
    return 2;
  }
  morv_core::event::init();
  namespace conn = morv_proxy::server::conn;
  std::size_t budget = conn::budget_for(conn::raise_descriptor_limit());
  if (const char* setting = std::getenv("MORV_CONNECTION_BUDGET")) {
    budget = std::strtoull(setting, nullptr, 10);
  }
  conn::ConnectionBudget::process().set_limit(budget);
  std::fprintf(stderr, "connection budget %zu\n", budget);
  morv_testing::IrBuilder b;
  b.globals().worker_connections = 0;
  std::vector<std::uint64_t> listeners{b.listener(port)};
  if (argc > 2) {
    morv_ir::TlsConfig tls;
    tls.certificates = {{argv[3], argv[4]}};
    tls.alpn = {"h2", "http/1.1"};
    // Resumption as the gateway sets it on every HTTPS listener.
    tls.session_tickets = true;
    tls.session_timeout_secs = 300;
    listeners.push_back(b.listener(tls_port, tls));
    b.config().listeners[listeners.back()].protocols.h2 = true;
  }
  const auto server = b.server(listeners);
  b.returns(server, "/", 200, "hello from the data plane\n", true);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a compressible body\n";
  b.returns(server, "/gzip", 200, text, true)
      .body_filters.push_back(morv_testing::IrBuilder::gzip(20));
  morv_k8s::dataplane::Dataplane dataplane;
  if (auto applied = dataplane.apply(b.build()); !applied) {
    std::fprintf(stderr, "apply refused: %s\n", applied.error().message().c_str());
    return 1;
  }
  while (true) ::pause();
}
