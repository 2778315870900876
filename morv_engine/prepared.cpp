#include "morv_engine/prepared.hpp"

#include <algorithm>
#include <memory>

namespace morv_engine::prepared {

namespace {

ListenerNames& listener_entry(Prepared& p, std::uint64_t listener) {
  for (ListenerNames& l : p.listeners) {
    if (l.listener == listener) return l;
  }
  ListenerNames& added = p.listeners.emplace_back();
  added.listener = listener;
  return added;
}

void by_length(std::vector<std::pair<std::string_view, std::uint32_t>>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

}  // namespace

const ListenerNames* Prepared::names_of(std::uint64_t listener) const {
  for (const ListenerNames& l : listeners) {
    if (l.listener == listener) return &l;
  }
  return nullptr;
}

const morv_ir::Server* Prepared::find_server(morv_ir::ServerRef ref) const {
  const auto it = servers.find(ref.id);
  return it == servers.end() ? nullptr : it->second;
}

Prepared build(const morv_ir::IrConfig& config) {
  Prepared p;
  p.slots = vars::SlotLists::of(config.vars);
  for (const morv_ir::Server& server : config.servers) {
    p.servers.try_emplace(server.id, &server);
    for (const std::uint64_t listener : server.listeners) {
      ListenerNames& names = listener_entry(p, listener);
      // A listener listed twice by one server adds its names twice, which changes no result:
      // the first entry of each rank is the same either way.
      for (const morv_ir::ServerName& name : server.names) {
        if (const auto* e = name.get_if<morv_ir::ServerName::Exact>()) {
          names.exact.try_emplace(e->name, server.id);
        } else if (const auto* s = name.get_if<morv_ir::ServerName::SuffixWildcard>()) {
          names.suffixes.emplace_back(s->suffix, server.id);
        } else if (const auto* pre = name.get_if<morv_ir::ServerName::PrefixWildcard>()) {
          names.prefixes.emplace_back(pre->prefix, server.id);
        } else if (const auto* r = name.get_if<morv_ir::ServerName::Regex>()) {
          names.regexes.emplace_back(&r->pattern, server.id);
        }
      }
    }
  }
  for (ListenerNames& names : p.listeners) {
    by_length(names.suffixes);
    by_length(names.prefixes);
  }
  return p;
}

const Prepared& of(const morv_ir::IrConfig& config) {
  return config.derived.get<Prepared>(
      [&config] { return std::make_shared<const Prepared>(build(config)); });
}

vars::VarContext var_context(const morv_ir::IrConfig& config, vars::RequestState state) {
  return vars::VarContext::with_maps(config.vars, config.maps, std::move(state), of(config).slots);
}

}  // namespace morv_engine::prepared
