// The data plane on 127.0.0.1 with one TLS listener offering h2 and http/1.1, serving the files
// of a document root under "/", or proxying "/" to an upstream on 127.0.0.1, for memory and
// descriptor runs with clients that stop reading (bench/h2_stalled_load.sh). With "-" for the
// certificate and key, the listener is plain HTTP/1 (an upstream for a proxying instance). Runs
// until killed.
//
//   bench_h2_files <document root> <certificate|-> <key|-> [port (19012)]
//                  [send timeout secs (60)] [upstream port]

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"

namespace {

bool number(const char* text, auto& out) {
  const char* end = text + std::strlen(text);
  return std::from_chars(text, end, out).ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 19012;
  std::uint64_t send_timeout = 60;
  std::uint16_t upstream = 0;
  if (argc < 4 || argc > 7 || (argc > 4 && !number(argv[4], port)) ||
      (argc > 5 && !number(argv[5], send_timeout)) || (argc > 6 && !number(argv[6], upstream))) {
    std::fprintf(stderr,
                 "usage: %s <root> <cert|-> <key|-> [port] [send timeout secs] [upstream port]\n",
                 argv[0]);
    return 2;
  }
  morv_core::event::init();
  morv_testing::IrBuilder b;
  b.globals().send_timeout_secs = send_timeout;
  std::optional<morv_ir::TlsConfig> tls;
  if (std::strcmp(argv[2], "-") != 0) {
    tls.emplace();
    tls->certificates = {{argv[2], argv[3]}};
    tls->alpn = {"h2", "http/1.1"};
  }
  const auto listener = b.listener(port, tls);
  b.config().listeners[listener].protocols.h2 = tls.has_value();
  const auto server = b.server({listener});
  if (upstream == 0) {
    b.location(server, "/",
               morv_ir::phase::ContentHandler::StaticFiles{
                   morv_ir::var::Template::literal(argv[1]), false, {}, false});
  } else {
    morv_ir::Upstream up;
    up.id = 0;
    up.name = "files";
    up.keepalive_idle = 64;
    up.endpoints.push_back(
        {.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), upstream),
         .weight = 1,
         .max_fails = 0,
         .fail_timeout_secs = 10});
    b.config().upstreams.push_back(std::move(up));
    morv_ir::phase::ContentHandler::Proxy proxy;
    proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
    proxy.http_version_11 = true;
    morv_ir::Location& at = b.location(server, "/", morv_ir::phase::ContentHandler{proxy});
    // Longer than a run: stalled streams must not end on the upstream's side while measured.
    at.limits.proxy_read_timeout_secs = send_timeout;
    at.limits.proxy_send_timeout_secs = send_timeout;
  }
  morv_k8s::dataplane::Dataplane dataplane;
  if (auto applied = dataplane.apply(b.build()); !applied) {
    std::fprintf(stderr, "apply refused: %s\n", applied.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  while (true) ::pause();
}
