#pragma once
// What the engine derives from a configuration once and reuses for every request routed through
// it: the server-name index of each listener, servers by id and the variable slot lists. Built on
// the first request and kept with the configuration (`IrConfig::derived`), so the configuration
// must not change after that.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv_engine/host_index.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/ir.hpp"

namespace morv_engine::prepared {

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Exact server names and their servers in one open-addressed array: a lookup hashes the name
// once and usually reads one slot. The names come from the configuration, so the longest probe
// sequence is fixed when the table is built, whatever Host values arrive.
class ExactNames {
 public:
  // Keeps the first server given for each name.
  void add(std::string_view name, std::uint32_t server);
  std::optional<std::uint32_t> find(std::string_view name) const;
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view name{};
    std::uint32_t server = 0;
    bool used = false;
  };
  void grow();
  // A power of two, at least twice the number of names.
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// The names of the servers of one listener, ordered so that the first hit in each list is the
// best match of its rank. Texts and patterns are borrowed from the configuration.
struct ListenerNames {
  std::uint64_t listener = 0;
  // First server (configuration order) per exact name.
  ExactNames exact;
  // Longest text first; equal lengths in configuration order.
  std::vector<std::pair<std::string_view, std::uint32_t>> suffixes;
  std::vector<std::pair<std::string_view, std::uint32_t>> prefixes;
  // Configuration order.
  std::vector<std::pair<const morv_ir::pattern::Pattern*, std::uint32_t>> regexes;
};

// A regular-expression location of a server with the first bytes its matches must open with,
// kept in one array so that a location search rules most expressions out without reaching
// their compiled forms.
struct RegexStart {
  // The first up to eight bytes of the literal an anchored, case-sensitive expression opens
  // with, as they lie in memory; `mask` selects them and is zero when nothing is known.
  std::uint64_t head = 0;
  std::uint64_t mask = 0;
  const morv_ir::pattern::Pattern* pattern = nullptr;
  morv_ir::matcher::LocationId id{};

  // False only when the expression cannot match `path`.
  bool may_match(std::string_view path) const;
};

struct PreparedServer {
  const morv_ir::Server* server = nullptr;
  // The first location with each id, indexed by id; ids past the end are looked up in the
  // server's list.
  std::vector<const morv_ir::Location*> by_id;
  // The server's regular-expression locations in configuration order; only for a server whose
  // locations are searched by precedence.
  std::vector<RegexStart> regexes;
  // The server's route rules by Host name; only for a server whose rules are tried in order.
  HostIndex hosts;
  // The positions of the route rules without guards, in order; only for a server whose rules are
  // tried in order. A search by the path alone passes every other rule, so it tries only these:
  // a port with many host names has none, where the rules themselves number in thousands.
  std::vector<std::uint32_t> unguarded;
  // The bodies of the server's `return` locations whose body is one constant text, by the
  // template they come from: every answer shares the text instead of copying it.
  std::unordered_map<const morv_ir::var::Template*, morv_ir::SharedText> literal_bodies;

  // The server's location with this id (the first, as Server::find_location); null if none.
  const morv_ir::Location* find_location(morv_ir::matcher::LocationId id) const {
    if (id.value < by_id.size()) return by_id[id.value];
    return server->find_location(id);
  }
};

struct Prepared {
  std::vector<ListenerNames> listeners;
  // The first server (configuration order) with each id.
  std::unordered_map<std::uint32_t, PreparedServer> servers;
  vars::SlotLists slots;

  // The names of a listener; null when no server belongs to it.
  const ListenerNames* names_of(std::uint64_t listener) const;
  const morv_ir::Server* find_server(morv_ir::ServerRef ref) const;
  const PreparedServer* find(morv_ir::ServerRef ref) const;
};

// Builds the engine's indexes of `config`.
Prepared build(const morv_ir::IrConfig& config);

// The indexes kept with `config`, built on first use.
const Prepared& of(const morv_ir::IrConfig& config);

// A variable context for a request routed through `config`, with the configuration's maps and
// its slot lists built once.
vars::VarContext var_context(const morv_ir::IrConfig& config, vars::RequestState state);

}  // namespace morv_engine::prepared
