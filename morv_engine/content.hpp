#pragma once
// The content phase: turns the selected location's content handler into the run's Action
// (a response, a file, a listing, or a proxy or FastCGI hand-off), and the helpers only it uses.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "morv_engine/phases.hpp"
#include "morv_engine/static_path.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/ir.hpp"

namespace morv_engine::phases {

// The action of a handler that waits for nothing (the proxy and FastCGI hand-offs, a `return`
// that takes no error page), built at once in `out`; false for the other handlers, which go
// through `content`.
bool content_ready(Ctx& ctx, const morv_ir::Location& location, vars::VarContext& vars,
                   std::uint32_t depth, std::optional<Action>& out);

// The content handler of `location` at the given depth.
Task<Action> content(Ctx& ctx, const morv_ir::Location& location, vars::VarContext& vars,
                     std::uint32_t depth);

// "/" for regular-expression locations, the location's own text otherwise.
std::string_view location_prefix(const morv_ir::matcher::LocationKind& kind);

// The file path of `uri` under the rendered root; an alias of a regular-expression location is
// the path itself. A root rendered from variables that holds NUL or a ".." segment is Invalid.
std::expected<std::string, static_path::ResolveError> resolve_for(
    const morv_ir::matcher::LocationKind& kind, std::string_view root, bool alias,
    std::string_view uri, bool root_from_variables = false);

// Whether a template renders from variables rather than being fixed text.
bool from_variables(const morv_ir::var::Template& tpl);

std::string ensure_trailing_slash(std::string_view text);

// The file action for `path` under `location`, with the response headers already rendered:
// built in one place, so that a location field the file answer reads is never missed.
StaticFile static_file(const morv_ir::Location& location, std::string path, HeaderList headers,
                       vars::VarContext& vars);

}  // namespace morv_engine::phases
