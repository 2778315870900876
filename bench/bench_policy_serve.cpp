// Load targets for the costs of the TrafficPolicy settings, built in code as the policies lower.
//
//   bench_policy_serve backend <port>
//     "/small" answers "hello from backend\n" with Cache-Control max-age=600; "/big" 64 KiB of
//     text/plain (the size the gzip figure is quoted for).
//   bench_policy_serve front <port> <backend port>
//     proxies to the backend with keep-alive: "/plain/" as it is; "/limited/" behind a rate limit
//     by client address too wide to refuse anything (the cost of counting); "/gzip/" with the
//     policies' gzip filter (level 1, text/plain from 1024 bytes); "/cached/" through the
//     response cache as a policy sets it (the backend's max-age decides).
//
// bench/policy_load.sh drives both. Runs until SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "bench/proxy_site.hpp"
#include "morv_core/event.hpp"

namespace {

using morv_ir::phase::HeaderOp;

int backend(std::uint16_t port) {
  morv_testing::IrBuilder b;
  const auto server = b.server({b.listener(port)});
  morv_ir::Location& small = b.returns(server, "/small", 200, "hello from backend\n");
  small.response_headers.push_back(
      HeaderOp::Set{"cache-control", morv_ir::var::Template::literal("max-age=600")});
  std::string text;
  while (text.size() < 65536) text += "a line of compressible text for the gzip figure\n";
  text.resize(65536);
  b.returns(server, "/big", 200, text);
  return bench_support::serve_until_stopped(b, port);
}

int front(std::uint16_t port, std::uint16_t upstream_port) {
  morv_testing::IrBuilder b;
  const auto server = b.server({b.listener(port)});
  bench_support::add_backend(b, upstream_port, 64);
  const auto upstream_path = [](morv_ir::Location& loc, std::string_view path) {
    auto& proxy = std::get<morv_ir::phase::ContentHandler::Proxy>(loc.content.value);
    proxy.uri = morv_ir::var::Template::literal(std::string(path));
  };

  upstream_path(bench_support::proxy_location(b, server, "/plain/"), "/small");

  morv_ir::LimitReqZone zone;
  zone.name = "bench";
  zone.rate_x1000 = 1000000000;
  zone.size_bytes = 10u << 20;
  const auto addr = b.config().vars.intern(
      "binary_remote_addr", morv_ir::var::VarKind{morv_ir::var::Intrinsic::BinaryRemoteAddr});
  if (!addr) return 1;
  zone.key.push_var(*addr);
  b.config().limit_req_zones.push_back(std::move(zone));
  morv_ir::Location& limited = bench_support::proxy_location(b, server, "/limited/");
  upstream_path(limited, "/small");
  morv_ir::phase::PreAccessOp::LimitReq op{"bench", 1000000, true};
  op.status = 429;
  op.retry_after_secs = 1;
  limited.pre_access.emplace_back(std::move(op));

  morv_ir::Location& gzip = bench_support::proxy_location(b, server, "/gzip/");
  upstream_path(gzip, "/big");
  morv_ir::phase::BodyFilter::Gzip filter{};
  filter.level = 1;
  filter.min_length = 1024;
  filter.types = {"text/plain"};
  filter.vary = true;
  filter.proxied.any = true;
  gzip.body_filters.emplace_back(std::move(filter));

  b.config().cache_zones.push_back(morv_ir::CacheZone{.name = "policy default/bench",
                                                      .path = "",
                                                      .size_bytes = 1u << 20,
                                                      .inactive_secs = 600,
                                                      .max_size_bytes = 10u << 20});
  morv_ir::Location& cached = bench_support::proxy_location(b, server, "/cached/");
  upstream_path(cached, "/small");
  morv_ir::CacheConfig cache;
  cache.zone = "policy default/bench";
  cached.cache = std::move(cache);

  return bench_support::serve_until_stopped(b, port);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!((mode == "backend" && argc == 3) || (mode == "front" && argc == 4))) {
    std::fprintf(stderr, "usage: %s backend <port> | front <port> <backend port>\n", argv[0]);
    return 2;
  }
  morv_core::event::init();
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  if (mode == "backend") return backend(port);
  return front(port, static_cast<std::uint16_t>(std::atoi(argv[3])));
}
