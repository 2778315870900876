#pragma once
// What the engine derives from a configuration once and reuses for every request routed through
// it: the server-name index of each listener, servers by id and the variable slot lists. Built on
// the first request and kept with the configuration (`IrConfig::derived`), so the configuration
// must not change after that.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv_engine/vars.hpp"
#include "morv_ir/ir.hpp"

namespace morv_engine::prepared {

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The names of the servers of one listener, ordered so that the first hit in each list is the
// best match of its rank. Texts and patterns are borrowed from the configuration.
struct ListenerNames {
  std::uint64_t listener = 0;
  // First server (configuration order) per exact name.
  std::unordered_map<std::string_view, std::uint32_t, ViewHash, std::equal_to<>> exact;
  // Longest text first; equal lengths in configuration order.
  std::vector<std::pair<std::string_view, std::uint32_t>> suffixes;
  std::vector<std::pair<std::string_view, std::uint32_t>> prefixes;
  // Configuration order.
  std::vector<std::pair<const morv_ir::pattern::Pattern*, std::uint32_t>> regexes;
};

struct Prepared {
  std::vector<ListenerNames> listeners;
  // The first server (configuration order) with each id.
  std::unordered_map<std::uint32_t, const morv_ir::Server*> servers;
  vars::SlotLists slots;

  // The names of a listener; null when no server belongs to it.
  const ListenerNames* names_of(std::uint64_t listener) const;
  const morv_ir::Server* find_server(morv_ir::ServerRef ref) const;
};

// Builds the engine's indexes of `config`.
Prepared build(const morv_ir::IrConfig& config);

// The indexes kept with `config`, built on first use.
const Prepared& of(const morv_ir::IrConfig& config);

// A variable context for a request routed through `config`, with the configuration's maps and
// its slot lists built once.
vars::VarContext var_context(const morv_ir::IrConfig& config, vars::RequestState state);

}  // namespace morv_engine::prepared
