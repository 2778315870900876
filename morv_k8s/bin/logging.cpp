#include "morv_k8s/bin/logging.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

#include "morv_core/event_format.hpp"
#include "morv_ir/text.hpp"
#include "morv_ir/utf8.hpp"

namespace morv_gateway {
namespace {

using morv_core::event::Filter;
using morv_core::event::Level;

// A level text: the threshold it sets (nullopt inside: off), or nullopt when it is none.
// There are no trace events, so trace enables what debug does; nor critical ones, so critical,
// the most severe level of the logging library's own names, keeps what error does.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::optional<Level>>, 15> kLevels{{
      {"off", std::nullopt},
      {"error", Level::Error},
      {"err", Level::Error},
      {"critical", Level::Error},
      {"warn", Level::Warn},
      {"warning", Level::Warn},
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

// Whether a target directive can reach any of this program's targets: they are named by module
// path, and the first module is one of the components.
bool names_our_targets(std::string_view target) {
  static constexpr std::array<std::string_view, 7> kComponents = {
      "morv_gateway",  "morv_k8s",    "morv_proxy", "morv_core",
      "morv_resolver", "morv_engine", "morv_ir"};
  const std::string_view first = target.substr(0, target.find("::"));
  return std::ranges::find(kComponents, first) != kComponents.end();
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
    // A bare word that names no part of this program is a level misspelt ("dbug"): taken for a
    // target, it would turn every line off, errors included.
    if (!valid_target(directive) || !names_our_targets(directive)) return false;
    filter.targets.emplace_back(std::string(directive), Level::Debug);
    return true;
  }
  const std::string_view target = directive.substr(0, eq);
  auto level = parse_level(directive.substr(eq + 1));
  if (!valid_target(target) || !level) return false;
  filter.targets.emplace_back(std::string(target), *level);
  return true;
}

// The part of the filter that could not be read, quoted for a line of its own: control bytes
// as \xNN, bytes that are not UTF-8 as escapes.
std::string quoted_part(const std::string& text) {
  std::string plain = text;
  if (!morv_ir::utf8::is_valid(text)) {
    const std::string quoted = morv_ir::quoted(text);
    plain = quoted.substr(1, quoted.size() - 2);
  }
  std::string out = "\"";
  for (const char c : plain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      if (c == '"') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

// Not one line would be written: no level for every target, and every target directive either
// off or naming none of ours (a misspelt level reads as a target name).
bool silences_everything(const Filter& filter) {
  return !filter.fallback && std::ranges::all_of(filter.targets, [](const auto& directive) {
    return !directive.second.has_value() || !names_our_targets(directive.first);
  });
}

void tell_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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

std::expected<void, std::string> setup_logging(bool json) {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour codes are for a person at a terminal, never for a file or a log collector.
  const bool colour =
      !json && ::isatty(STDOUT_FILENO) == 1 &&
      (no_color == nullptr || *no_color == '\0' || !morv_ir::utf8::is_valid(no_color));
  Filter filter{Level::Info, {}};
  if (const char* directives = std::getenv("SPDLOG_LEVEL")) {
    auto read = read_filter(directives);
    if (!read) {
      return std::unexpected(
          "morv-gateway: SPDLOG_LEVEL: " + quoted_part(read.error()) +
          " is not a level (trace, debug, info, warn, error, critical, off) nor a part of this "
          "program set to one (morv_k8s::controller=debug)");
    }
    filter = std::move(*read);
  }
  // An operator who turned every line off should learn it: on standard error, which the
  // filter does not govern.
  if (silences_everything(filter)) {
    tell_stderr(
        "morv-gateway: SPDLOG_LEVEL turns every log line off, errors included; set it to info, "
        "warn or error to see them\n");
  }
  morv_core::event::configure(colour, std::move(filter));
  if (json) morv_core::event::write_json_lines();
  return {};
}

}  // namespace morv_gateway
