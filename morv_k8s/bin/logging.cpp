#include "morv_k8s/bin/logging.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

#include "morv_ir/text.hpp"
#include "morv_ir/utf8.hpp"

namespace morv_gateway {
namespace {

using morv_core::event::Filter;
using morv_core::event::Level;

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
    if (morv_ir::iequals(text, name)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return morv_ir::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Adds one directive to `filter`; false when it does not parse.
bool read_directive(std::string_view directive, Filter& filter) {
  if (!morv_ir::utf8::is_valid(directive)) return false;
  const std::size_t eq = directive.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(directive)) {
      filter.fallback = *level;
      return true;
    }
    if (!valid_target(directive)) return false;
    filter.targets.emplace_back(std::string(directive), Level::Debug);
    return true;
  }
  const std::string_view target = directive.substr(0, eq);
  auto level = parse_level(directive.substr(eq + 1));
  if (!valid_target(target) || !level) return false;
  filter.targets.emplace_back(std::string(target), *level);
  return true;
}

// The log line escapes control characters itself but passes other bytes on; bytes that are not
// UTF-8 are written as escapes here.
std::string loggable(const std::string& text) {
  if (morv_ir::utf8::is_valid(text)) return text;
  const std::string quoted = morv_ir::quoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::expected<Filter, std::string> read_filter(std::string_view text) {
  Filter filter;
  filter.fallback = std::nullopt;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view directive = text.substr(0, comma);
    if (!directive.empty() && !read_directive(directive, filter)) {
      return std::unexpected(std::string(directive));
    }
    if (comma == std::string_view::npos) return filter;
    text.remove_prefix(comma + 1);
  }
}

std::optional<Filter> parse_filter(std::string_view text) {
  auto filter = read_filter(text);
  if (!filter) return std::nullopt;
  return std::move(*filter);
}

void setup_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour =
      no_color == nullptr || *no_color == '\0' || !morv_ir::utf8::is_valid(no_color);
  std::optional<std::string> unreadable;
  Filter filter{Level::Info, {}};
  if (const char* directives = std::getenv("SPDLOG_LEVEL")) {
    auto read = read_filter(directives);
    if (read) {
      filter = std::move(*read);
    } else {
      unreadable = std::move(read.error());
    }
  }
  morv_core::event::configure(colour, std::move(filter));
  // An operator who set a filter should learn why the output does not follow it.
  if (unreadable) {
    static const morv_core::event::Target target("morv_gateway");
    target.warn("SPDLOG_LEVEL not used: a part cannot be read; logging at info",
                morv_core::event::kv("part", loggable(*unreadable)));
  }
}

}  // namespace morv_gateway
