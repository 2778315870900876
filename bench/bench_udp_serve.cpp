// A load target for the UDP relay: the data plane with one UDP listener on 127.0.0.1:<port>,
// from a configuration built in code, relaying each client's datagrams to the one upstream
// endpoint on 127.0.0.1:<upstream port> (bench/udp_load.sh drives it). It runs a worker thread
// per CPU it may use, so `taskset` sets its thread count. Runs until SIGTERM or SIGINT.
//
//   bench_udp_serve <port> <upstream port>
#include "bench/proxy_site.hpp"

int main(int argc, char** argv) {
  return bench_support::stream_relay_main(argc, argv, {.udp = true});
}
