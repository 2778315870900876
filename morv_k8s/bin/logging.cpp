#include "morv_k8s/bin/logging.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "morv_core/utf8.hpp"

namespace morv_gateway {
namespace {

using morv_core::event::Filter;
using morv_core::event::Level;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// A level text: the threshold it sets (nullopt inside: off), or nullopt when it is none.
// There are no trace events, so trace enables what debug does.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::optional<Level>>, 12> kLevels{{
      {"off", std::nullopt},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Debug},
      {"0", std::nullopt},
      {"1", Level::Error},
      {"2", Level::Warn},
      {"3", Level::Info},
      {"4", Level::Debug},
      {"5", Level::Debug},
  }};
  for (const auto& [name, level] : kLevels) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Filter> parse_filter(std::string_view text) {
  if (!morv_core::utf8::is_valid(text)) return std::nullopt;
  Filter filter;
  filter.fallback = std::nullopt;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view directive = text.substr(0, comma);
    if (!directive.empty()) {
      const std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(directive)) {
          filter.fallback = *level;
        } else if (valid_target(directive)) {
          filter.targets.emplace_back(std::string(directive), Level::Debug);
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = directive.substr(0, eq);
        auto level = parse_level(directive.substr(eq + 1));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) return filter;
    text.remove_prefix(comma + 1);
  }
}

void setup_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour =
      no_color == nullptr || *no_color == '\0' || !morv_core::utf8::is_valid(no_color);
  std::optional<Filter> filter;
  if (const char* directives = std::getenv("SPDLOG_LEVEL")) filter = parse_filter(directives);
  if (!filter) filter = Filter{Level::Info, {}};
  morv_core::event::configure(colour, std::move(*filter));
}

}  // namespace morv_gateway
