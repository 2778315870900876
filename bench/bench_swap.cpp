// The data plane under configuration changes, for bench/swap_load.sh: a Gateway "edge" with a
// plain listener and a TLS listener that offers h2 and http/1.1, both proxying "/" to an
// upstream of two loopback backends, and a Gateway "other" on a third port. Every change goes
// through the controller's programming step, as a reconcile pass would send it. Reads one
// change per line on standard input and answers "ok" once it is applied:
//
//   route                 a live routing change (a response header of "/" changes)
//   endpoints             the upstream switches to the other backend
//   generation            "other" gains or loses a listener (fourth port): a new generation
//   renew CERT KEY        edge's certificate Secret gets the PEM pair of these files
//
//   bench_swap PLAIN TLS OTHER EXTRA BACKEND1 BACKEND2 CERT_DIR CERT KEY

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "morv_core/event.hpp"
#include "morv_k8s/controller/program.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"

namespace {

std::uint16_t port_of(const char* text) {
  std::uint16_t port = 0;
  const char* end = text + std::strlen(text);
  if (std::from_chars(text, end, port).ptr != end || port == 0) {
    std::fprintf(stderr, "not a port: %s\n", text);
    std::exit(2);
  }
  return port;
}

morv_k8s::world::CertPem read_pair(const std::string& cert, const std::string& key) {
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return morv_k8s::kube::Bytes(std::istreambuf_iterator<char>(in), {});
  };
  morv_k8s::world::CertPem pem;
  pem.cert = slurp(cert);
  pem.key = slurp(key);
  return pem;
}

struct Shape {
  std::uint16_t plain, tls, other, extra, backends[2];
  std::string cert_base;
  unsigned revision = 0;
  int backend = 0;
  bool extra_listener = false;

  morv_ir::IrConfig build() const {
    morv_testing::IrBuilder b;
    b.globals().publish_version = false;
    morv_ir::TlsConfig secure;
    secure.certificates = {{cert_base + ".crt", cert_base + ".key"}};
    secure.alpn = {"h2", "http/1.1"};
    const auto plain_listener = b.listener(plain);
    const auto tls_listener = b.listener(tls, secure);
    b.config().listeners[tls_listener].protocols.h2 = true;
    const auto edge = b.server({plain_listener, tls_listener});
    morv_ir::Upstream web;
    web.id = 0;
    web.name = "web";
    web.keepalive_idle = 64;
    web.endpoints.push_back(
        {.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), backends[backend]),
         .weight = 1,
         .max_fails = 0,
         .fail_timeout_secs = 10});
    b.config().upstreams.push_back(std::move(web));
    morv_ir::phase::ContentHandler::Proxy proxy;
    proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
    proxy.http_version_11 = true;
    proxy.set_headers.push_back(
        morv_ir::phase::HeaderOp::Set{"connection", morv_ir::var::Template::literal("")});
    morv_ir::Location& root = b.location(edge, "/", morv_ir::phase::ContentHandler{proxy});
    root.limits.proxy_connect_timeout_secs = 10;
    root.limits.proxy_send_timeout_secs = 10;
    root.limits.proxy_read_timeout_secs = 10;
    root.response_headers.push_back(morv_ir::phase::HeaderOp::Add{
        "x-revision", morv_ir::var::Template::literal(std::to_string(revision))});
    std::vector<std::uint64_t> others = {b.listener(other)};
    if (extra_listener) others.push_back(b.listener(extra));
    b.returns(b.server(others), "/", 200, "other\n");
    return b.build()->clone();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s PLAIN TLS OTHER EXTRA BACKEND1 BACKEND2 CERT_DIR CERT KEY\n",
                 argv[0]);
    return 2;
  }
  morv_core::event::init();
  Shape shape{.plain = port_of(argv[1]),
              .tls = port_of(argv[2]),
              .other = port_of(argv[3]),
              .extra = port_of(argv[4]),
              .backends = {port_of(argv[5]), port_of(argv[6])},
              .cert_base = std::string(argv[7]) + "/default_edge-tls"};
  morv_k8s::world::CertPem pem = read_pair(argv[8], argv[9]);
  morv_k8s::dataplane::Dataplane dataplane;
  std::shared_ptr<const morv_ir::IrConfig> last;
  const auto pass = [&] {
    morv_k8s::lower::Lowered lowered;
    lowered.config = shape.build();
    lowered.certs = {{shape.cert_base, pem}};
    return morv_k8s::controller::program(dataplane, last, lowered);
  };
  if (auto r = pass(); !r) {
    std::fprintf(stderr, "programming failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "route") {
      ++shape.revision;
    } else if (kind == "endpoints") {
      shape.backend ^= 1;
    } else if (kind == "generation") {
      shape.extra_listener = !shape.extra_listener;
    } else if (kind == "renew") {
      std::string cert, key;
      words >> cert >> key;
      pem = read_pair(cert, key);
    } else if (kind == "quit") {
      break;
    } else {
      std::cout << "unknown " << kind << std::endl;
      continue;
    }
    const auto r = pass();
    std::cout << (r ? "ok" : "failed: " + r.error().message()) << std::endl;
  }
  return 0;
}
