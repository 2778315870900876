#include "morv_engine/router.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <variant>

#include "morv_engine/prepared.hpp"
#include "morv_ir/authority.hpp"

namespace morv_engine::router {

namespace {

bool belongs_to(const morv_ir::Server& server, std::uint64_t listener) {
  return std::find(server.listeners.begin(), server.listeners.end(), listener) !=
         server.listeners.end();
}

}  // namespace

std::uint32_t HeaderFacts::share() const {
  if (!share_) {
    // Each thread draws from its own generator, seeded once from the system's entropy.
    thread_local std::minstd_rand draw{std::random_device{}()};
    share_ =
        std::uniform_int_distribution<std::uint32_t>(0, morv_ir::matcher::kShareScale - 1)(draw);
  }
  return *share_;
}

std::optional<std::string_view> HeaderFacts::header(std::string_view name) const {
  std::optional<std::string_view> first;
  std::string* joined = nullptr;
  for (std::string_view v : headers_.get_all(name)) {
    if (!headers::visible_ascii(v)) continue;
    if (!first) {
      first = v;
    } else if (!joined) {
      joined = &joined_.emplace_front(*first);
      joined->push_back(',');
      joined->append(v);
    } else {
      joined->push_back(',');
      joined->append(v);
    }
  }
  if (joined) return std::string_view(*joined);
  return first;
}

namespace {

// What a Host byte means to the scan below.
// Delim marks the bytes that take part in splitting off a port or an IPv6 literal's brackets.
enum class HostByte : std::uint8_t { Plain, Invalid, Dot, Upper, Delim };

constexpr std::array<HostByte, 256> kHostBytes = [] {
  std::array<HostByte, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    // '@' ends userinfo, which no Host or :authority may carry (RFC 9110 section 7.2, RFC 9113
    // section 8.3.1): taken as part of the name it would route, and redirect, to another host.
    if (c < 0x21 || c == 0x7F || c == '/' || c == '@') {
      table[c] = HostByte::Invalid;
    } else if (c >= 'A' && c <= 'Z') {
      table[c] = HostByte::Upper;
    }
  }
  table['.'] = HostByte::Dot;
  table[':'] = HostByte::Delim;
  table['['] = HostByte::Delim;
  table[']'] = HostByte::Delim;
  return table;
}();

struct HostPart {
  std::string_view host;
  // Some byte of the value is an ASCII capital, so the name needs lower-casing.
  bool upper = false;
};

// The host part of an acceptable Host value (port and one trailing dot removed), still in the
// case it arrived in; nothing when the value is not acceptable.
std::optional<HostPart> host_part(std::string_view value) {
  if (value.empty()) return std::nullopt;
  bool prev_dot = false;
  bool upper = false;
  bool delim = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const HostByte kind = kHostBytes[static_cast<unsigned char>(value[i])];
    if (kind == HostByte::Plain) {
      prev_dot = false;
      continue;
    }
    switch (kind) {
      case HostByte::Invalid:
        return std::nullopt;
      case HostByte::Dot:
        if (prev_dot) return std::nullopt;
        prev_dot = true;
        continue;
      case HostByte::Upper:
        upper = true;
        break;
      case HostByte::Delim:
        delim = true;
        break;
      case HostByte::Plain:
        break;
    }
    prev_dot = false;
  }
  // Without a colon or a bracket the authority is the host alone; most requests stop here.
  std::string_view host = value;
  if (delim) {
    const auto split = morv_ir::split_authority(value);
    if (!split) return std::nullopt;
    // The brackets stay: they tell an IPv6 literal from a name in the matching that follows.
    host = split->bracketed ? value.substr(0, split->host.size() + 2) : split->host;
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return HostPart{host, upper};
}

// The first hit of each list is the best of its rank, and the ranks are tried best first.
std::optional<ServerRef> match_name(const prepared::ListenerNames& names, std::string_view h) {
  if (const std::optional<std::uint32_t> server = names.exact.find(h)) return ServerRef{*server};
  for (const auto& [suffix, server] : names.suffixes) {
    if (h.ends_with(suffix)) return ServerRef{server};
  }
  for (const auto& [prefix, server] : names.prefixes) {
    if (h.starts_with(prefix)) return ServerRef{server};
  }
  for (const auto& [pattern, server] : names.regexes) {
    if (pattern->is_match(h)) return ServerRef{server};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_host(std::string_view value) {
  const std::optional<HostPart> host = host_part(value);
  if (!host) return std::nullopt;
  // Host values arrive lower-case almost always: only the rare other one is folded.
  if (!host->upper) return std::string(host->host);
  return morv_ir::to_lower(host->host);
}

std::optional<ServerRef> default_server(const morv_ir::IrConfig& config, std::uint64_t listener) {
  if (const morv_ir::Listener* l = config.find_listener(listener); l && l->default_server) {
    return l->default_server;
  }
  for (const morv_ir::Server& server : config.servers) {
    if (belongs_to(server, listener)) return ServerRef{server.id};
  }
  return std::nullopt;
}

std::optional<ServerRef> select_server(const morv_ir::IrConfig& config, std::uint64_t listener,
                                       std::string_view host_value) {
  const std::optional<HostPart> host = host_part(host_value);
  const prepared::ListenerNames* names = prepared::of(config).names_of(listener);
  if (!host || names == nullptr) return default_server(config, listener);
  std::optional<ServerRef> found;
  if (host->upper) {
    // Host values arrive lower-case almost always; only the rare other one pays for a copy.
    found = match_name(*names, morv_ir::to_lower(host->host));
  } else {
    found = match_name(*names, host->host);
  }
  if (found) return found;
  return default_server(config, listener);
}

bool reachable(const morv_ir::Server& server, LocationId id, bool internal) {
  const morv_ir::Location* location = server.find_location(id);
  return location && (!location->internal || internal);
}

std::optional<LocationId> select_location(const morv_ir::Server& server, std::string_view path) {
  const std::optional<LocationId> id = server.location_set.select(path);
  if (id && reachable(server, *id, false)) return id;
  return std::nullopt;
}

std::optional<LocationId> select_location_matching(const morv_ir::Server& server,
                                                   std::string_view path, bool internal,
                                                   const HeaderFacts& facts) {
  const std::optional<LocationId> id = server.location_set.select_matching(path, facts);
  if (id && reachable(server, *id, internal)) return id;
  return std::nullopt;
}

namespace {

// The order of Precedence::select, with the regular expressions taken from the prepared index.
std::optional<LocationId> select_by_precedence(const prepared::PreparedServer& server,
                                               const morv_ir::matcher::Precedence& rules,
                                               std::string_view path) {
  for (const auto& e : rules.exact) {
    if (e.path == path) return e.id;
  }
  std::optional<LocationId> longest;
  for (const auto& p : rules.prefixes) {
    if (path.starts_with(p.prefix)) {
      if (p.no_regex) return p.id;
      longest = p.id;
      break;
    }
  }
  for (const prepared::RegexStart& r : server.regexes) {
    if (r.may_match(path) && r.pattern->is_match(path)) return r.id;
  }
  return longest;
}

// The first rule whose path matches and whose guards all hold, trying only the rules that the
// request's Host may satisfy: each rule the index leaves out has a Host guard that fails.
std::optional<LocationId> select_in_order(const prepared::PreparedServer& server,
                                          const morv_ir::matcher::Rules::Ordered& ordered,
                                          std::string_view path, const HeaderFacts& facts) {
  if (server.hosts.empty()) return server.server->location_set.select_matching(path, facts);
  std::optional<LocationId> found;
  server.hosts.for_each(facts.header("host"), [&](std::uint32_t position) {
    const morv_ir::matcher::RouteRule& rule = ordered.rules[position];
    if (!rule.path.matches(path)) return false;
    for (const morv_ir::matcher::Guard& guard : rule.guards) {
      if (!guard.holds(facts)) return false;
    }
    found = rule.location;
    return true;
  });
  return found;
}

}  // namespace

std::optional<LocationId> select_location(const prepared::PreparedServer& server,
                                          std::string_view path) {
  const morv_ir::matcher::Rules& rules = server.server->location_set.rules;
  std::optional<LocationId> id;
  if (const auto* precedence = std::get_if<morv_ir::matcher::Precedence>(&rules.value)) {
    id = select_by_precedence(server, *precedence, path);
  } else {
    const auto& ordered = std::get<morv_ir::matcher::Rules::Ordered>(rules.value);
    for (const std::uint32_t position : server.unguarded) {
      const morv_ir::matcher::RouteRule& rule = ordered.rules[position];
      if (rule.path.matches(path)) {
        id = rule.location;
        break;
      }
    }
  }
  if (!id) return std::nullopt;
  const morv_ir::Location* location = server.find_location(*id);
  if (location != nullptr && !location->internal) return id;
  return std::nullopt;
}

std::optional<LocationId> select_location_matching(const prepared::PreparedServer& server,
                                                   std::string_view path, bool internal,
                                                   const HeaderFacts& facts) {
  const morv_ir::matcher::Rules& rules = server.server->location_set.rules;
  std::optional<LocationId> id;
  if (const auto* precedence = std::get_if<morv_ir::matcher::Precedence>(&rules.value)) {
    id = select_by_precedence(server, *precedence, path);
  } else {
    id = select_in_order(server, std::get<morv_ir::matcher::Rules::Ordered>(rules.value), path,
                         facts);
  }
  if (!id) return std::nullopt;
  const morv_ir::Location* location = server.find_location(*id);
  if (location != nullptr && (!location->internal || internal)) return id;
  return std::nullopt;
}

std::optional<LocationId> select_named(
    std::span<const std::pair<std::string, LocationId>> named_locations, std::string_view name) {
  for (const auto& [n, id] : named_locations) {
    if (n == name) return id;
  }
  return std::nullopt;
}

}  // namespace morv_engine::router
