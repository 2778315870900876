// A load target for the plain TCP relay: the data plane on 127.0.0.1:<port>, from a configuration
// built in code, whose one listener relays every connection unopened to the one upstream endpoint
// on 127.0.0.1:<upstream port> (bench/tcp_peers.sh drives it). Runs until SIGTERM or SIGINT.
//
//   bench_tcp_serve <port> <upstream port>
#include "bench/proxy_site.hpp"

int main(int argc, char** argv) {
  return bench_support::stream_relay_main(argc, argv, {.tcp = true});
}
