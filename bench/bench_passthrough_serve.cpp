// A load target for TLS passthrough: the data plane on 127.0.0.1:<port>, from a configuration
// built in code, whose one listener relays connections unopened by their ClientHello's server
// name; "bench.test" (and every name under "*.bench.test") goes to the one upstream endpoint on
// 127.0.0.1:<upstream port> (bench/passthrough_peers.sh drives it). Runs until SIGTERM or SIGINT.
//
//   bench_passthrough_serve <port> <upstream port>
#include "bench/proxy_site.hpp"

int main(int argc, char** argv) {
  return bench_support::stream_relay_main(argc, argv, {.tls_passthrough = true},
                                         {morv_ir::ServerName::Exact{"bench.test"},
                                          morv_ir::ServerName::SuffixWildcard{".bench.test"}});
}
