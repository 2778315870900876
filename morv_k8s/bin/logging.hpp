#pragma once
// Logging set-up of the process: colour from NO_COLOR and the terminal, the level filter from
// SPDLOG_LEVEL, text or JSON lines.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morv_core/event.hpp"

namespace morv_gateway {

// Comma-separated directives, each a level ("debug"), a target ("morv_proxy", which enables
// everything of it) or both ("morv_k8s::controller=debug"); levels are trace, debug, info,
// warn (or warning), error (or err), critical (as error) and off in any case, or 0 (off) to 5
// (trace). Empty directives are skipped, so an
// empty text is a filter that enables nothing. Strict: one directive that does not parse, or a
// text that is not UTF-8, and there is no filter at all.
std::optional<morv_core::event::Filter> parse_filter(std::string_view text);
// The same, telling which directive could not be read.
std::expected<morv_core::event::Filter, std::string> read_filter(std::string_view text);

// Colour when standard output is a terminal and NO_COLOR is not set to a non-empty UTF-8 text,
// never for JSON; the filter parsed from SPDLOG_LEVEL, or "info" when it is unset. A filter
// that cannot be read is the error, the line that names it; one that turns every line off is
// followed, and said so in one line on standard error. `json`: one JSON object per line.
std::expected<void, std::string> setup_logging(bool json);

}  // namespace morv_gateway
