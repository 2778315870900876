#include "morv_engine/router.hpp"

#include <algorithm>

#include "morv_engine/prepared.hpp"

namespace morv_engine::router {

namespace {

bool belongs_to(const morv_ir::Server& server, std::uint64_t listener) {
  return std::find(server.listeners.begin(), server.listeners.end(), listener) !=
         server.listeners.end();
}

}  // namespace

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

// The host part of an acceptable Host value (port and one trailing dot removed), still in the
// case it arrived in; nothing when the value is not acceptable.
std::optional<std::string_view> host_part(std::string_view value) {
  if (value.empty()) return std::nullopt;
  enum class State { Plain, Bracketed, Rest };
  State state = State::Plain;
  std::size_t host_end = value.size();
  bool prev_dot = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x21 || c == 0x7F || c == '/') return std::nullopt;
    if (c == '.') {
      if (prev_dot) return std::nullopt;
      prev_dot = true;
    } else {
      prev_dot = false;
    }
    if (i == 0) {
      if (c == '[') {
        state = State::Bracketed;
      } else if (c == ':') {
        host_end = 0;
        state = State::Rest;
      }
      continue;
    }
    if (state == State::Plain && c == ':') {
      host_end = i;
      state = State::Rest;
    } else if (state == State::Bracketed && c == ']') {
      host_end = i + 1;
      state = State::Rest;
    }
  }
  std::string_view host = value.substr(0, host_end);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return host;
}

bool has_upper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The first hit of each list is the best of its rank, and the ranks are tried best first.
std::optional<ServerRef> match_name(const prepared::ListenerNames& names, std::string_view h) {
  if (const auto it = names.exact.find(h); it != names.exact.end()) return ServerRef{it->second};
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
  const std::optional<std::string_view> host = host_part(value);
  if (!host) return std::nullopt;
  std::string out(*host);
  for (char& ch : out) ch = headers::ascii_lower(ch);
  return out;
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
  const std::optional<std::string_view> host = host_part(host_value);
  const prepared::ListenerNames* names = prepared::of(config).names_of(listener);
  if (!host || names == nullptr) return default_server(config, listener);
  std::optional<ServerRef> found;
  if (has_upper(*host)) {
    // Host values arrive lower-case almost always; only the rare other one pays for a copy.
    std::string lower(*host);
    for (char& ch : lower) ch = headers::ascii_lower(ch);
    found = match_name(*names, lower);
  } else {
    found = match_name(*names, *host);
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

std::optional<LocationId> select_named(
    std::span<const std::pair<std::string, LocationId>> named_locations, std::string_view name) {
  for (const auto& [n, id] : named_locations) {
    if (n == name) return id;
  }
  return std::nullopt;
}

}  // namespace morv_engine::router
