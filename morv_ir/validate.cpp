/*
 * Walks a configuration and appends a path and message to a report for problems such as unknown
 * ids or conflicting listener settings, without stopping at the first. The walk checks the schema
 * version, then servers with their locations and stream routes, then listeners. One report is
 * passed by reference through all levels, so the order of its errors is the order of the walk. Ids
 * are gathered into sets before references to them are tested, while variable slots and listener
 * indexes are compared with sizes. An empty report is what lets a configuration become a
 * ValidConfig.
 */
#include "morv_ir/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

namespace morv_ir::validate {

namespace {

using phase::ContentHandler;

// Slots are dense, so one is valid exactly when it is below the table's length: with ten variables
// slot 9 passes and slot 10 is reported. A slot used twice in one template is reported twice,
// because referenced_vars keeps repeats.
void check_slots(ValidationReport& report, std::string_view location_path, std::string_view name,
                 const var::Template& tpl, const IrConfig& config) {
  for (var::VarRef slot : tpl.referenced_vars()) {
    if (slot.value >= config.vars.len()) {
      report.err(fmt::format("{}.{}", location_path, name),
                 fmt::format("dangling variable slot {}", slot.value));
    }
  }
}

// The upstream a content handler names, if any.
std::optional<UpstreamRef> upstream_of(const ContentHandler& content) {
  if (const auto* proxy = content.get_if<ContentHandler::Proxy>()) {
    if (const auto* up = proxy->target.get_if<phase::ProxyTarget::Upstream>()) return up->upstream;
  } else if (const auto* fcgi = content.get_if<ContentHandler::FastCgi>()) {
    if (const auto* up = fcgi->target.get_if<phase::FastCgiTarget::Upstream>()) {
      return up->upstream;
    }
  }
  // Reached by handlers without a backend and by targets that name no upstream, such as a dynamic
  // authority or a Unix socket. The caller then has no id to test.
  return std::nullopt;
}

}  // namespace

std::string ValidationError::display() const { return fmt::format("{}: {}", path, message); }

// Each line has the form of ValidationError::display, appended in place to avoid a temporary
// string per error.
std::string ValidationReport::display() const {
  std::string out;
  for (const auto& e : errors) {
    out.append(e.path);
    out.append(": ");
    out.append(e.message);
    out.push_back('\n');
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const ValidationError& e) {
  return os << e.path << ": " << e.message;
}

std::ostream& operator<<(std::ostream& os, const ValidationReport& r) { return os << r.display(); }

// Checks references to upstreams first and variable slots second, and looks only at the location's
// content handler. The caller must pass the complete set of upstream ids, since an id absent from
// it is reported as unknown.
void validate_location(ValidationReport& report, std::string_view path, const Location& location,
                       const IrConfig& config, const UpstreamIds& upstream_ids) {
  const ContentHandler& content = location.content;
  if (auto up = upstream_of(content); up && !upstream_ids.contains(up->id)) {
    report.err(fmt::format("{}.content", path),
               fmt::format("references unknown upstream {}", up->id));
  }
  // Mirrors name upstreams of their own, so they are tested whatever the proxy's main target is.
  // The path carries no mirror index; the id in the message tells them apart.
  if (const auto* proxy = content.get_if<ContentHandler::Proxy>()) {
    for (const phase::ProxyMirror& mirror : proxy->mirrors) {
      if (!upstream_ids.contains(mirror.upstream.id)) {
        report.err(fmt::format("{}.content.mirrors", path),
                   fmt::format("references unknown upstream {}", mirror.upstream.id));
      }
    }
  }

  // The names passed to check_slots become the end of the error path. Entries of a list, such as
  // index files or FastCGI parameters, share one name without a position.
  if (const auto* files = content.get_if<ContentHandler::StaticFiles>()) {
    check_slots(report, path, "root", files->root, config);
    for (const auto& index : files->index) check_slots(report, path, "index", index, config);
  } else if (const auto* ret = content.get_if<ContentHandler::Return>()) {
    if (ret->body) check_slots(report, path, "return.body", *ret->body, config);
    if (ret->location) check_slots(report, path, "return.location", *ret->location, config);
  } else if (const auto* proxy = content.get_if<ContentHandler::Proxy>()) {
    if (proxy->uri) check_slots(report, path, "proxy.uri", *proxy->uri, config);
    if (const auto* dyn = proxy->target.get_if<phase::ProxyTarget::Dynamic>()) {
      check_slots(report, path, "proxy.host", dyn->authority, config);
    }
  } else if (const auto* fcgi = content.get_if<ContentHandler::FastCgi>()) {
    check_slots(report, path, "fastcgi.root", fcgi->root, config);
    for (const auto& param : fcgi->params) {
      check_slots(report, path, "fastcgi_param", param.value, config);
    }
  }
}

// Checks listener indexes, locations, named locations and stream routes in that order. A bad entry
// is reported and the walk goes on, so later steps must cope with values already found to be
// wrong.
void validate_server(ValidationReport& report, std::string_view path, const Server& server,
                     const IrConfig& config, const UpstreamIds& upstream_ids) {
  for (std::uint64_t l : server.listeners) {
    if (l >= config.listeners.size()) {
      report.err(path, fmt::format("references unknown listener index {}", l));
    }
  }

  // Location ids are unique per server, not across the configuration, so the set starts empty for
  // each server.
  std::unordered_set<std::uint32_t> location_ids;
  location_ids.reserve(server.locations.size());
  for (std::size_t j = 0; j < server.locations.size(); ++j) {
    const Location& location = server.locations[j];
    const std::string lpath = fmt::format("{}.locations[{}]", path, j);
    // The insert both records the id and detects a repeat. A repeated location is still validated
    // below, so its own problems are listed too.
    if (!location_ids.insert(location.id.value).second) {
      report.err(lpath, fmt::format("duplicate location id {}", location.id.value));
    }
    validate_location(report, lpath, location, config, upstream_ids);
  }

  // Must follow the loop above, which fills location_ids; a named location may then refer to any
  // location of this server, whatever its position.
  for (const auto& [name, id] : server.named_locations) {
    if (!location_ids.contains(id.value)) {
      report.err(path,
                 fmt::format("named location @{} references unknown location {}", name, id.value));
    }
  }

  for (std::size_t j = 0; j < server.stream_routes.size(); ++j) {
    const StreamRoute& route = server.stream_routes[j];
    if (route.upstream && !upstream_ids.contains(route.upstream->id)) {
      report.err(fmt::format("{}.stream_routes[{}]", path, j),
                 fmt::format("references unknown upstream {}", route.upstream->id));
    }
    // A share equal to kShareScale is accepted; only a larger one is an error.
    if (route.refused_share > matcher::kShareScale) {
      report.err(fmt::format("{}.stream_routes[{}]", path, j),
                 "refused_share is above one million");
    }
    // The mark sorts the routes of a listener that both passes TLS through and terminates it;
    // anywhere else it would be silently meaningless.
    const bool beside_terminated = std::ranges::any_of(server.listeners, [&](std::uint64_t l) {
      // The bound test must come first: an index reported as unknown above is still in the list
      // and would otherwise read past the end of the listeners.
      return l < config.listeners.size() && config.listeners[l].protocols.tls_passthrough &&
             config.listeners[l].tls;
    });
    if (route.passthrough && !beside_terminated) {
      report.err(fmt::format("{}.stream_routes[{}]", path, j),
                 "marked passthrough on a server whose listeners do not also terminate TLS");
    }
    // A passed-through connection is relayed unopened: settings for a session to the backend
    // would promise an encryption that never happens.
    if (route.passthrough && route.tls) {
      report.err(fmt::format("{}.stream_routes[{}]", path, j),
                 "has backend TLS settings but is marked passthrough");
    }
  }
}

ValidationReport validate(const IrConfig& config) {
  ValidationReport report;

  if (config.version != kSchemaVersion) {
    report.err("version", fmt::format("IR version {} does not match engine version {}",
                                      config.version, kSchemaVersion));
  }

  // Collected before the servers are walked, because proxies, mirrors and stream routes are all
  // tested against this set.
  UpstreamIds upstream_ids;
  upstream_ids.reserve(config.upstreams.size());
  for (const auto& u : config.upstreams) upstream_ids.insert(u.id);

  for (std::size_t i = 0; i < config.servers.size(); ++i) {
    validate_server(report, fmt::format("servers[{}]", i), config.servers[i], config, upstream_ids);
  }

  // A default server is matched by its id, not by its position in the server list.
  std::unordered_set<std::uint32_t> server_ids;
  server_ids.reserve(config.servers.size());
  for (const auto& s : config.servers) server_ids.insert(s.id);

  for (std::size_t i = 0; i < config.listeners.size(); ++i) {
    const Listener& listener = config.listeners[i];
    if (listener.default_server) {
      const std::uint32_t s = listener.default_server->id;
      if (!server_ids.contains(s)) {
        report.err(fmt::format("listeners[{}].default_server", i),
                   fmt::format("references unknown server {}", s));
      }
    }
    if (listener.protocols.h2 && !listener.tls) {
      report.err(fmt::format("listeners[{}]", i),
                 "HTTP/2 enabled without TLS (h2c); set tls or disable h2");
    }
    const Protocols& p = listener.protocols;
    // Passthrough beside TLS terminated here (for HTTP or for streams): the server name decides.
    const bool mixed = p.tls_passthrough && listener.tls;
    // In the mixed case exactly one of terminated streams and HTTP must be on; the equality holds
    // when both or neither are, and that is the error. For example http1 with tls_stream gives
    // true == true. Otherwise passthrough or terminated streams must stand alone: the equality on
    // the last line catches both being on together.
    if (mixed ? p.tls_stream == (p.http1 || p.h2)
              : (p.tls_passthrough || p.tls_stream) &&
                    (p.http1 || p.h2 || p.tls_passthrough == p.tls_stream)) {
      report.err(fmt::format("listeners[{}]", i),
                 "a listener relays TLS passthrough or terminated streams alone");
    }
    // Reading through listener.tls is valid here because mixed is true only when tls is set. The
    // next check has no such guarantee and tests tls itself.
    if (mixed && listener.tls->passthrough.empty()) {
      report.err(fmt::format("listeners[{}]", i),
                 "TLS passthrough beside terminated TLS names no server name to pass through");
    }
    if (!mixed && listener.tls && !listener.tls->passthrough.empty()) {
      report.err(fmt::format("listeners[{}]", i),
                 "server names to pass through on a listener that passes no TLS through");
    }
    // At least one of tcp and udp is on at this point, so tcp == udp means both are.
    if ((p.tcp || p.udp) &&
        (p.http1 || p.h2 || p.tls_passthrough || p.tls_stream || p.tcp == p.udp)) {
      report.err(fmt::format("listeners[{}]", i),
                 "a listener relays TCP or UDP alone");
    }
    if ((p.tcp || p.udp) && listener.tls) {
      report.err(fmt::format("listeners[{}]", i), "TCP or UDP relay with a tls configuration");
    }
    // Independent of the checks above, so one listener can collect several errors under the same
    // path.
    if (p.tls_stream && !listener.tls) {
      report.err(fmt::format("listeners[{}]", i), "terminated TLS streams without tls");
    }
  }

  return report;
}

// Dereferences config before anything else, hence the demand that it is not null. On success the
// result shares ownership of the same object and does not copy it; on failure the whole report
// moves into the error.
std::expected<ValidConfig, ValidationReport> validated(std::shared_ptr<const IrConfig> config) {
  ValidationReport report = validate(*config);
  if (!report.is_ok()) return std::unexpected(std::move(report));
  return ValidConfig(std::move(config));
}

}  // namespace morv_ir::validate
