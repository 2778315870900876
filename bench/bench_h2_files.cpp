// The data plane on 127.0.0.1 with one TLS listener offering h2 and http/1.1, serving the files
// of a document root under "/", for memory runs with clients that stop reading
// (bench/h2_stalled_load.sh). Runs until killed.
//
//   bench_h2_files <document root> <certificate> <key> [port (19012)] [send timeout secs (60)]

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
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
  if (argc < 4 || argc > 6 || (argc > 4 && !number(argv[4], port)) ||
      (argc > 5 && !number(argv[5], send_timeout))) {
    std::fprintf(stderr, "usage: %s <root> <cert> <key> [port] [send timeout secs]\n", argv[0]);
    return 2;
  }
  morv_core::event::init();
  morv_testing::IrBuilder b;
  b.globals().send_timeout_secs = send_timeout;
  morv_ir::TlsConfig tls;
  tls.certificates = {{argv[2], argv[3]}};
  tls.alpn = {"h2", "http/1.1"};
  const auto listener = b.listener(port, tls);
  b.config().listeners[listener].protocols.h2 = true;
  const auto server = b.server({listener});
  b.location(server, "/",
             morv_ir::phase::ContentHandler::StaticFiles{
                 morv_ir::var::Template::literal(argv[1]), false, {}, false});
  morv_k8s::dataplane::Dataplane dataplane;
  if (auto applied = dataplane.apply(b.build()); !applied) {
    std::fprintf(stderr, "apply refused: %s\n", applied.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  while (true) ::pause();
}
