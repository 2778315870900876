/*
 * Looks up parts of a configuration, supplies shared empty values and hashes TLS settings. The
 * lookups that scan take the first match and give null when there is none. Their pointers lead
 * into the configuration's own containers, so they last only as long as those stay unchanged.
 */
#include "morv_ir/ir.hpp"

#include <algorithm>

namespace morv_ir {

namespace {

// Boost's hash_combine mix, widened to 64 bits.
void mix(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void mix_opt(std::size_t& seed, const std::optional<T>& v) {
  // Presence is mixed first, so an empty optional differs from one whose value hashes to 0.
  mix(seed, v.has_value());
  if (v) mix(seed, std::hash<T>{}(*v));
}

}  // namespace

// One empty value per thread: every request's answer starts from these, and a count shared by
// the data plane's threads would move its cache line between their cores at each copy.
SharedTextPairs empty_text_pairs() {
  // Callers get a copy that shares ownership, so it may outlive the thread.
  thread_local const SharedTextPairs empty = std::make_shared<const TextPairs>();
  return empty;
}

SharedText empty_text() {
  thread_local const SharedText empty = std::make_shared<const std::string>();
  return empty;
}

SharedNames empty_names() {
  thread_local const SharedNames empty = std::make_shared<const std::vector<std::string>>();
  return empty;
}

const Location* Server::find_location(matcher::LocationId wanted) const {
  auto it = std::ranges::find_if(locations, [&](const Location& l) { return l.id == wanted; });
  return it == locations.end() ? nullptr : &*it;
}

const Location* Server::find_named_location(std::string_view name) const {
  auto it = std::ranges::find_if(named_locations, [&](const auto& e) { return e.first == name; });
  // Null also when the name is known but no location has its id.
  return it == named_locations.end() ? nullptr : find_location(it->second);
}

IrConfig IrConfig::empty() { return IrConfig{}; }

IrConfig IrConfig::clone() const { return *this; }

const Server* IrConfig::find_server(ServerRef ref) const {
  auto it = std::ranges::find_if(servers, [&](const Server& s) { return s.id == ref.id; });
  return it == servers.end() ? nullptr : &*it;
}

const Upstream* IrConfig::find_upstream(UpstreamRef ref) const {
  auto it = std::ranges::find_if(upstreams, [&](const Upstream& u) { return u.id == ref.id; });
  return it == upstreams.end() ? nullptr : &*it;
}

const Listener* IrConfig::find_listener(std::uint64_t position) const {
  // With two listeners, positions 0 and 1 are valid and 2 gives null.
  return position < listeners.size() ? &listeners[position] : nullptr;
}

const var::MapTable* IrConfig::find_map(var::MapRef ref) const { return var::find_map(maps, ref); }

}  // namespace morv_ir

std::size_t std::hash<morv_ir::CertPair>::operator()(const morv_ir::CertPair& c) const noexcept {
  std::size_t seed = 0;
  morv_ir::mix(seed, std::hash<std::string>{}(c.cert_path));
  morv_ir::mix(seed, std::hash<std::string>{}(c.key_path));
  return seed;
}

// Must use no member that equality ignores, or equal values could hash differently.
std::size_t std::hash<morv_ir::UpstreamTls>::operator()(
    const morv_ir::UpstreamTls& t) const noexcept {
  std::size_t seed = 0;
  morv_ir::mix(seed, t.verify);
  morv_ir::mix_opt(seed, t.trusted_ca);
  morv_ir::mix(seed, t.verify_depth);
  morv_ir::mix(seed, t.server_name);
  morv_ir::mix_opt(seed, t.name);
  morv_ir::mix_opt(seed, t.client_cert);
  morv_ir::mix(seed, static_cast<std::size_t>(t.min_version));
  morv_ir::mix(seed, t.system_ca);
  for (const auto& n : t.verify_dns_names) morv_ir::mix(seed, std::hash<std::string>{}(n));
  // The + 1 keeps a text listed as a URI from hashing like the same text listed as a DNS name.
  for (const auto& u : t.verify_uris) morv_ir::mix(seed, std::hash<std::string>{}(u) + 1);
  return seed;
}
