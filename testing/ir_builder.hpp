#pragma once
// Data-plane configurations built in code for tests and load harnesses: listeners on loopback,
// servers with plain prefix and exact locations answering with `return`, gzip and substitution
// filters. Header-only; users link morv_ir.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv_ir/ir.hpp"

namespace morv_testing {

class IrBuilder {
 public:
  IrBuilder() : cfg_(morv_ir::IrConfig::empty()) { cfg_.globals.publish_version = true; }

  morv_ir::IrConfig& config() { return cfg_; }
  morv_ir::Globals& globals() { return cfg_.globals; }

  // A listener on 127.0.0.1:port, HTTP/1 only unless TLS offers more. Returns its position.
  std::uint64_t listener(std::uint16_t port, std::optional<morv_ir::TlsConfig> tls = {}) {
    morv_ir::Listener l;
    l.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port);
    l.protocols.http1 = true;
    l.tls = std::move(tls);
    cfg_.listeners.push_back(std::move(l));
    return cfg_.listeners.size() - 1;
  }

  // A server on the listeners, named by `names` (exact names); the first server of a listener is
  // its default. Returns its position among the servers.
  // An upstream of one endpoint on 127.0.0.1:`port` that keeps 8 idle connections.
  void loopback_upstream(std::uint32_t id, std::string name, std::uint16_t port,
                         std::uint32_t max_fails = 1) {
    morv_ir::Upstream u;
    u.id = id;
    u.name = std::move(name);
    u.keepalive_idle = 8;
    u.endpoints.push_back(
        morv_ir::Endpoint{.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port),
                          .weight = 1,
                          .max_fails = max_fails,
                          .fail_timeout_secs = 10});
    cfg_.upstreams.push_back(std::move(u));
  }

  std::size_t server(std::vector<std::uint64_t> listeners, std::vector<std::string> names = {}) {
    morv_ir::Server s;
    s.id = static_cast<std::uint32_t>(cfg_.servers.size() + 1);
    for (auto& n : names) s.names.push_back(morv_ir::ServerName::Exact{std::move(n)});
    for (std::uint64_t l : listeners) {
      if (!cfg_.listeners[l].default_server)
        cfg_.listeners[l].default_server = morv_ir::ServerRef{s.id};
    }
    s.listeners = std::move(listeners);
    cfg_.servers.push_back(std::move(s));
    tables_.emplace_back();
    return cfg_.servers.size() - 1;
  }

  // A prefix location ("/x/") or, with `exact`, an exact one, answering `status` with `body`.
  morv_ir::Location& returns(std::size_t server, std::string path, std::uint16_t status,
                             std::optional<std::string> body, bool exact = false) {
    morv_ir::phase::ContentHandler::Return r;
    r.status = status;
    if (body) r.body = morv_ir::var::Template::literal(*body);
    return location(server, std::move(path), morv_ir::phase::ContentHandler{r}, exact);
  }

  morv_ir::Location& location(std::size_t server, std::string path,
                              morv_ir::phase::ContentHandler content, bool exact = false) {
    morv_ir::Server& s = cfg_.servers[server];
    morv_ir::Location loc;
    loc.id = morv_ir::matcher::LocationId{static_cast<std::uint32_t>(s.locations.size() + 1)};
    if (exact) {
      loc.kind = morv_ir::matcher::LocationKind::Exact{path};
      tables_[server].exact.push_back({path, loc.id});
    } else {
      loc.kind = morv_ir::matcher::LocationKind::Prefix{path};
      tables_[server].prefixes.push_back({path, false, loc.id});
    }
    loc.default_type = std::make_shared<const std::string>("text/plain");
    loc.content = std::move(content);
    s.locations.push_back(std::move(loc));
    return s.locations.back();
  }

  static morv_ir::phase::BodyFilter gzip(std::uint64_t min_length = 0,
                                         std::vector<std::string> types = {"text/plain"}) {
    morv_ir::phase::BodyFilter::Gzip g{};
    g.level = 1;
    g.min_length = min_length;
    g.types = std::move(types);
    g.vary = true;
    return g;
  }

  // The configuration with every server's location table in place.
  std::shared_ptr<const morv_ir::IrConfig> build() {
    morv_ir::IrConfig out = cfg_;
    for (std::size_t i = 0; i < out.servers.size(); ++i) {
      morv_ir::matcher::Precedence table = tables_[i];
      table.sort_prefixes();
      out.servers[i].location_set.rules = std::move(table);
    }
    return std::make_shared<const morv_ir::IrConfig>(std::move(out));
  }

 private:
  morv_ir::IrConfig cfg_;
  std::vector<morv_ir::matcher::Precedence> tables_;
};

}  // namespace morv_testing
