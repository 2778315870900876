// The data plane on 127.0.0.1 for load runs (bench/dataplane_load.sh), from a configuration built
// in code: "/" answers a built-in `return 200`, "/gzip" a larger text body through the gzip
// filter. Runs until killed.
//
//   bench_dataplane [port]      (default 19011)

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 19011;
  if (argc > 1) {
    const char* end = argv[1] + std::strlen(argv[1]);
    if (std::from_chars(argv[1], end, port).ptr != end) {
      std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
      return 2;
    }
  }
  morv_core::event::init();
  morv_testing::IrBuilder b;
  const auto listener = b.listener(port);
  const auto server = b.server({listener});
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
