#include "morv_engine/host_index.hpp"

#include <algorithm>

namespace morv_engine::prepared {

namespace {

using morv_ir::matcher::Guard;
using morv_ir::matcher::ValueTest;

constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
// Any labels before the name, for a wildcard.
constexpr std::string_view kLabels = "[a-z0-9-]+(\\.[a-z0-9-]+)*\\.";
constexpr std::string_view kPort = "(:[0-9]+)?$";

// The text a run of literal characters and escaped specials stands for, lower-case; nothing when
// the run holds anything else (a class, a repetition, an escape by code). Names with a colon are
// left out too, so that the port is always what follows the last colon of a Host value.
std::optional<std::string> literal_name(std::string_view expression) {
  std::string out;
  out.reserve(expression.size());
  for (std::size_t i = 0; i < expression.size(); ++i) {
    char c = expression[i];
    if (c == '\\') {
      if (++i == expression.size() || kSpecial.find(expression[i]) == std::string_view::npos) {
        return std::nullopt;
      }
      c = expression[i];
    } else if (kSpecial.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte >= 0x7f || c == ':') return std::nullopt;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A Host value without its port, when what follows the last colon is all digits.
std::string_view without_port(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host.size()) return host;
  const std::string_view port = host.substr(colon + 1);
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return host;
  return host.substr(0, colon);
}

}  // namespace

std::optional<HostName> host_name_of(const Guard& guard) {
  const auto* header = guard.get_if<Guard::Header>();
  if (header == nullptr || header->name != "host" || header->value.invert) return std::nullopt;
  const auto* regex = header->value.test.get_if<ValueTest::Regex>();
  if (regex == nullptr || regex->pattern.dialect() != morv_ir::pattern::Dialect::Native) {
    return std::nullopt;
  }
  std::string_view source = regex->pattern.source();
  if (!source.starts_with('^') || !source.ends_with(kPort)) return std::nullopt;
  source = source.substr(1, source.size() - 1 - kPort.size());
  HostName found;
  if (source.starts_with(kLabels)) {
    found.form = HostName::Form::Wildcard;
    source.remove_prefix(kLabels.size());
  }
  std::optional<std::string> name = literal_name(source);
  if (!name) return std::nullopt;
  found.name = std::move(*name);
  return found;
}

HostIndex HostIndex::build(std::span<const morv_ir::matcher::RouteRule> rules) {
  HostIndex index;
  index.rule_count_ = static_cast<std::uint32_t>(rules.size());
  for (std::uint32_t p = 0; p < index.rule_count_; ++p) {
    std::optional<HostName> host;
    // Every guard of a rule must hold, so any one Host guard of a literal name confines it.
    for (const Guard& guard : rules[p].guards) {
      if ((host = host_name_of(guard))) break;
    }
    if (!host) {
      index.anywhere_.push_back(p);
    } else {
      ByName& names = host->form == HostName::Form::Exact ? index.exact_ : index.wildcard_;
      names[std::move(host->name)].push_back(p);
    }
  }
  return index;
}

HostIndex::Lists HostIndex::lists_for(std::optional<std::string_view> host) const {
  Lists lists;
  auto add = [&](const Positions& positions) {
    if (!positions.empty()) lists.of[lists.count++] = positions;
  };
  if (host) {
    const std::string_view value = without_port(*host);
    // Longer than any DNS name: such a value is matched the long way.
    std::array<char, 256> buffer;
    if (value.size() > buffer.size()) {
      lists.all = true;
      return lists;
    }
    std::ranges::transform(value, buffer.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::string_view name(buffer.data(), value.size());
    if (auto it = exact_.find(name); it != exact_.end()) add(it->second);
    // Each name after a dot that has some label before it, longest first.
    for (std::size_t dot = name.find('.', 1); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
      auto it = wildcard_.find(name.substr(dot + 1));
      if (it == wildcard_.end()) continue;
      if (lists.count + 1 == kMaxLists) {
        lists.all = true;
        return lists;
      }
      add(it->second);
    }
  }
  add(anywhere_);
  return lists;
}

}  // namespace morv_engine::prepared
