#pragma once
// The parts of a FastCGI hand-off computed from the request: the document root, the split of
// the URI into script name and path info, and the parameters made from request headers.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_engine/headers.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/pattern.hpp"

namespace morv_engine::fastcgi {

using ScriptPath = vars::ScriptPath;
// (name, value) parameters in the order they are sent.
using Params = std::vector<std::pair<std::string, std::string>>;

// The rendered root without one trailing "/".
std::string document_root(std::string_view root);

// Script name and path info of `uri`: the pattern's groups 1 and 2 when it matches with at least
// two groups, else the whole URI; `index` is appended to a script name ending with "/".
ScriptPath split(std::string_view uri, const std::optional<morv_ir::pattern::Pattern>& pattern,
                 std::optional<std::string_view> index);

// Appends one "HTTP_*" parameter per distinct request header name (names holding "_" and names
// already in `params` skipped), its plain-text values joined with ", ".
void append_http_params(Params& params, const headers::HeaderMap& request_headers);

// Gives the "HTTP_*" parameter of `header` the `values` (joined with ", ") in place of whatever
// the request's own fields made of it; without values the parameter is taken off.
void replace_http_param(Params& params, std::string_view header,
                        std::span<const std::string_view> values);

}  // namespace morv_engine::fastcgi
