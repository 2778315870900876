// The pieces the proxy load targets share: one upstream on 127.0.0.1, a location proxying to it
// with keep-alive, and serving a built configuration until SIGTERM or SIGINT.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"

namespace bench_support {

// Upstream id 0, "backend", one endpoint on 127.0.0.1:<port>, keeping `keep` idle connections.
inline void add_backend(morv_testing::IrBuilder& b, std::uint16_t port, std::uint64_t keep) {
  morv_ir::Upstream up;
  up.id = 0;
  up.name = "backend";
  up.keepalive_idle = keep;
  up.endpoints.push_back(
      morv_ir::Endpoint{.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port),
                        .weight = 1,
                        .max_fails = 1,
                        .fail_timeout_secs = 10});
  b.config().upstreams.push_back(std::move(up));
}

// A location at `path` proxying every request to upstream 0 over HTTP/1.1 with generous limits.
inline morv_ir::Location& proxy_location(morv_testing::IrBuilder& b, std::size_t server,
                                         const char* path) {
  using morv_ir::phase::ContentHandler;
  using morv_ir::phase::HeaderOp;
  ContentHandler::Proxy proxy;
  proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
  proxy.pass_request_body = true;
  proxy.http_version_11 = true;
  // An empty Connection value keeps the upstream connection open for the pool.
  proxy.set_headers.push_back(HeaderOp::Set{"connection", morv_ir::var::Template::literal("")});
  morv_ir::Location& loc = b.location(server, path, ContentHandler{proxy});
  loc.limits.proxy_connect_timeout_secs = 60;
  loc.limits.proxy_send_timeout_secs = 60;
  loc.limits.proxy_read_timeout_secs = 60;
  loc.limits.proxy_next_upstream.error = true;
  loc.limits.proxy_next_upstream.timeout = true;
  return loc;
}

// Applies the configuration to a data plane, says "port <port>" once serving, and serves until
// SIGTERM or SIGINT, then stops the data plane and returns 0 (1 when the configuration is refused).
// Ending through main's return lets the process write what it writes at exit, such as a
// profile of the run.
inline int serve_until_stopped(morv_testing::IrBuilder& b, std::uint16_t port) {
  // Blocked before the data plane starts its threads, which inherit the mask: only sigwait
  // takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  morv_k8s::dataplane::Dataplane dataplane;
  if (auto applied = dataplane.apply(b.build()); !applied) {
    std::fprintf(stderr, "apply refused: %s\n", applied.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

// The main of a load target for a relay listener (`protocols`) on 127.0.0.1:<port> whose one
// stream route (`names`; none for a plain TCP or UDP relay) leads to the one upstream endpoint on
// 127.0.0.1:<upstream port>, from `argv`: serves until stopped, as serve_until_stopped.
inline int stream_relay_main(int argc, char** argv, morv_ir::Protocols protocols,
                             std::vector<morv_ir::ServerName> names = {}) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <upstream port>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  morv_core::event::init();

  morv_testing::IrBuilder b;
  const std::uint64_t listener = b.listener(port);
  b.config().listeners[listener].protocols = protocols;
  const auto server = b.server({listener});
  add_backend(b, upstream_port, 0);
  morv_ir::StreamRoute route;
  route.names = std::move(names);
  route.upstream = morv_ir::UpstreamRef{0};
  b.config().servers[server].stream_routes.push_back(std::move(route));
  return serve_until_stopped(b, port);
}

}  // namespace bench_support
