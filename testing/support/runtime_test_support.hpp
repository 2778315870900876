#pragma once
// A small configuration and a runtime built from it as a generation builds
// its own, for the runtime's tests.
#include <memory>
#include <string_view>

#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::test_support {

inline morv_ir::SocketAddr addr(std::string_view ip, std::uint16_t port) {
  return morv_ir::SocketAddr(*morv_ir::IpAddr::parse(ip), port);
}

inline EndpointSpec endpoint(std::string_view ip, std::uint16_t port) {
  EndpointSpec e;
  e.addr = addr(ip, port);
  e.weight = 1;
  e.max_fails = 1;
  e.fail_timeout_secs = 10;
  return e;
}

// A plain listener on 127.0.0.1:8080 and a TLS one on 127.0.0.1:8443, server 1
// with location 1, the upstreams "app" (id 0) and "api" (id 1), the rate zone
// "z" and a user to run as.
inline morv_ir::IrConfig base_config() {
  morv_ir::IrConfig c = morv_ir::IrConfig::empty();
  c.globals.run_as = morv_ir::RunAs{"www", std::nullopt};
  c.listeners.resize(2);
  c.listeners[0].addr = addr("127.0.0.1", 8080);
  c.listeners[0].protocols.http1 = true;
  c.listeners[0].default_server = morv_ir::ServerRef{1};
  c.listeners[1].addr = addr("127.0.0.1", 8443);
  c.listeners[1].protocols = {.http1 = true, .h2 = true};
  c.listeners[1].tls =
      morv_ir::TlsConfig{.certificates = {{"site.crt", "site.key"}}, .alpn = {"h2", "http/1.1"}};
  morv_ir::Server server;
  server.id = 1;
  server.listeners = {0, 1};
  server.locations.resize(1);
  server.locations[0].id = morv_ir::matcher::LocationId{1};
  c.servers.push_back(std::move(server));
  const auto upstream = [](std::uint32_t id, std::string name, std::string_view ip) {
    morv_ir::Upstream u;
    u.id = id;
    u.name = std::move(name);
    u.endpoints = {
        {.addr = addr(ip, 80), .weight = 1, .max_fails = 1, .fail_timeout_secs = 10},
        {.addr = addr("10.0.0.2", 80), .weight = 1, .max_fails = 1, .fail_timeout_secs = 10}};
    return u;
  };
  c.upstreams.push_back(upstream(0, "app", "10.0.0.1"));
  c.upstreams.push_back(upstream(1, "api", "10.0.1.1"));
  c.limit_req_zones.push_back({.name = "z", .rate_x1000 = 10000, .size_bytes = 1048576});
  return c;
}

inline ConfigPtr share(morv_ir::IrConfig config) {
  return std::make_shared<const morv_ir::IrConfig>(std::move(config));
}

// The runtime of a new generation for `config`.
inline std::shared_ptr<Runtime> start_runtime(ConfigPtr config) {
  auto state = std::make_shared<RuntimeState>(build_limits(config->limit_req_zones),
                                              build_cache(config->cache_zones),
                                              cache_limits(config->cache_zones));
  return std::make_shared<Runtime>(std::move(state), Routing::initial(std::move(config)));
}

}  // namespace morv_proxy::server::test_support
