#include "morv_engine/prepared.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <variant>

#include "morv_ir/literal_start.hpp"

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

namespace {

// Eight bytes at a time with a multiply-mix per word: names are short, and a flooding Host can
// only lengthen its own lookup, never the table.
std::uint64_t name_hash(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

void ExactNames::add(std::string_view name, std::uint32_t server) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = name_hash(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used) {
      slot = Slot{hash, name, server, true};
      ++count_;
      return;
    }
    if (slot.hash == hash && slot.name == name) return;
  }
}

std::optional<std::uint32_t> ExactNames::find(std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t hash = name_hash(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used) return std::nullopt;
    if (slot.hash == hash && slot.name == name) return slot.server;
  }
}

void ExactNames::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  count_ = 0;
  // Re-adding in slot order keeps every name's first server: a name is held once.
  for (const Slot& slot : old) {
    if (slot.used) add(slot.name, slot.server);
  }
}

const ListenerNames* Prepared::names_of(std::uint64_t listener) const {
  for (const ListenerNames& l : listeners) {
    if (l.listener == listener) return &l;
  }
  return nullptr;
}

const morv_ir::Server* Prepared::find_server(morv_ir::ServerRef ref) const {
  const auto it = servers.find(ref.id);
  return it == servers.end() ? nullptr : it->second.server;
}

const PreparedServer* Prepared::find(morv_ir::ServerRef ref) const {
  const auto it = servers.find(ref.id);
  return it == servers.end() ? nullptr : &it->second;
}

namespace {

// Up to eight bytes of `text` as they lie in memory, the rest zero.
std::uint64_t load_head(std::string_view text) {
  std::uint64_t out = 0;
  std::memcpy(&out, text.data(), std::min(text.size(), sizeof out));
  return out;
}

RegexStart regex_start(const morv_ir::matcher::Precedence::RegexEntry& entry) {
  RegexStart start;
  start.pattern = &entry.pattern;
  start.id = entry.id;
  const morv_ir::pattern::Pattern& pattern = entry.pattern;
  // Read the way the pattern reads its own; only a case-sensitive literal is compared here.
  if (pattern.case_insensitive()) return start;
  const auto literal = morv_ir::pattern::LiteralStart::of(
      pattern.source(), false, pattern.dialect() == morv_ir::pattern::Dialect::Native);
  if (literal.anchored() && !literal.literal().empty()) {
    const std::string_view text = literal.literal();
    start.head = load_head(text);
    // All ones over the literal's bytes, whatever the byte order: the mask is loaded the same
    // way as the text.
    const std::string ones(std::min(text.size(), sizeof start.mask), '\xff');
    start.mask = load_head(ones);
  }
  return start;
}

}  // namespace

bool RegexStart::may_match(std::string_view path) const {
  // A path shorter than the literal loads zero bytes where the literal has none, so it fails
  // here unless the literal holds zero bytes, in which case the pattern decides.
  return (load_head(path) & mask) == head;
}

Prepared build(const morv_ir::IrConfig& config) {
  Prepared p;
  p.slots = vars::SlotLists::of(config.vars);
  for (const morv_ir::Server& server : config.servers) {
    const auto [entry, added] = p.servers.try_emplace(server.id);
    if (added) {
      entry->second.server = &server;
      // Ids are small and dense in practice; a sparse one stays out of the index.
      const std::size_t bound = server.locations.size() * 4 + 16;
      for (const morv_ir::Location& location : server.locations) {
        const std::size_t id = location.id.value;
        if (id >= bound) continue;
        auto& index = entry->second.by_id;
        if (index.size() <= id) index.resize(id + 1, nullptr);
        if (index[id] == nullptr) index[id] = &location;
      }
      for (const morv_ir::Location& location : server.locations) {
        const auto* ret = location.content.get_if<morv_ir::phase::ContentHandler::Return>();
        if (ret == nullptr || !ret->body) continue;
        const auto literal = ret->body->as_literal();
        if (!literal || literal->empty()) continue;
        entry->second.literal_bodies.emplace(&*ret->body,
                                             std::make_shared<const std::string>(*literal));
      }
      if (const auto* rules =
              std::get_if<morv_ir::matcher::Precedence>(&server.location_set.rules.value)) {
        entry->second.regexes.reserve(rules->regexes.size());
        for (const auto& regex : rules->regexes) {
          entry->second.regexes.push_back(regex_start(regex));
        }
      } else if (const auto* ordered = std::get_if<morv_ir::matcher::Rules::Ordered>(
                     &server.location_set.rules.value)) {
        entry->second.hosts = HostIndex::build(ordered->rules);
        for (std::uint32_t i = 0; i < ordered->rules.size(); ++i) {
          if (ordered->rules[i].guards.empty()) entry->second.unguarded.push_back(i);
        }
      }
    }
    for (const std::uint64_t listener : server.listeners) {
      ListenerNames& names = listener_entry(p, listener);
      // A listener listed twice by one server adds its names twice, which changes no result:
      // the first entry of each rank is the same either way.
      for (const morv_ir::ServerName& name : server.names) {
        if (const auto* e = name.get_if<morv_ir::ServerName::Exact>()) {
          names.exact.add(e->name, server.id);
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
