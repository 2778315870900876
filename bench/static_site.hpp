#pragma once
// The site that the static-file benchmarks serve: a document root next to the cheapest built-in
// answer of the same server, so that each run measures a file against "return 200".
#include <memory>
#include <string>

#include "morv_ir/ir.hpp"

namespace bench_support {

namespace detail {

inline morv_ir::Location location(std::uint32_t id, std::string prefix,
                                  morv_ir::phase::ContentHandler content) {
  morv_ir::Location loc;
  loc.id = morv_ir::matcher::LocationId{id};
  loc.kind = morv_ir::matcher::LocationKind::Prefix{std::move(prefix)};
  loc.content = std::move(content);
  loc.default_type = std::make_shared<const std::string>("application/octet-stream");
  return loc;
}

}  // namespace detail

// One plain HTTP/1.1 listener on 127.0.0.1:8080 (the load targets bind their own socket) whose
// server "static.bench" serves the files of `root` under "/", answers "return 200" under "/ret"
// and "return 200" with a 4 KiB text under "/ret4k".
inline std::shared_ptr<const morv_ir::IrConfig> static_site(const std::string& root) {
  morv_ir::IrConfig config = morv_ir::IrConfig::empty();
  morv_ir::Listener listener;
  listener.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 8080);
  listener.protocols.http1 = true;
  listener.default_server = morv_ir::ServerRef{1};
  config.listeners.push_back(listener);
  morv_ir::Server server;
  server.id = 1;
  server.listeners = {0};
  server.names = {morv_ir::ServerName::Exact{"static.bench"}};
  server.locations.push_back(
      detail::location(1, "/",
                       morv_ir::phase::ContentHandler::StaticFiles{
                           morv_ir::var::Template::literal(root), false, {}, false}));
  morv_ir::phase::ContentHandler::Return ret;
  ret.status = 200;
  server.locations.push_back(detail::location(2, "/ret", ret));
  // The same built-in answer with a 4 KiB body: the step between "/ret" and a 4 KiB file is the
  // bigger answer alone, so what remains of the file's cost is the file work.
  morv_ir::phase::ContentHandler::Return ret4k;
  ret4k.status = 200;
  ret4k.body = morv_ir::var::Template::literal(std::string(4096, 'x'));
  server.locations.push_back(detail::location(3, "/ret4k", ret4k));
  morv_ir::matcher::Precedence table;
  table.prefixes.push_back({"/", false, morv_ir::matcher::LocationId{1}});
  table.prefixes.push_back({"/ret", false, morv_ir::matcher::LocationId{2}});
  table.prefixes.push_back({"/ret4k", false, morv_ir::matcher::LocationId{3}});
  table.sort_prefixes();
  server.location_set.rules = std::move(table);
  config.servers.push_back(std::move(server));
  return std::make_shared<const morv_ir::IrConfig>(std::move(config));
}

}  // namespace bench_support
