/*
 * Derives the script path and path info from a URI and turns request headers into HTTP_
 * parameters. Appending and replacing share one naming helper, so a replacement finds what
 * appending added. When appending, a parameter already in the list wins over a header of the same
 * name; a replacement discards it.
 */
#include "morv_engine/fastcgi.hpp"

#include <algorithm>

#include "morv_engine/http_syntax.hpp"

namespace morv_engine::fastcgi {
namespace {

std::string param_name(std::string_view header) {
  std::string out = "HTTP_";
  out.reserve(5 + header.size());
  for (char c : header) {
    if (c == '-') {
      out.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Drops one slash at most, so "/" becomes empty.
std::string document_root(std::string_view root) {
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

// Unless the pattern matches with two groups, the whole URI is the script name and path info is
// empty. The index is added after the split, to a script name ending in a slash.
ScriptPath split(std::string_view uri, const std::optional<morv_ir::pattern::Pattern>& pattern,
                 std::optional<std::string_view> index) {
  ScriptPath out{std::string(uri), std::string()};
  if (pattern) {
    morv_ir::pattern::Captures caps;
    if (pattern->capture_ranges(uri, caps) && caps.size() >= 3) {
      if (caps[1])
        out.script_name.assign(uri.substr(caps[1]->start, caps[1]->end - caps[1]->start));
      if (caps[2]) out.path_info.assign(uri.substr(caps[2]->start, caps[2]->end - caps[2]->start));
    }
  }
  if (index && !out.script_name.empty() && out.script_name.back() == '/') {
    out.script_name.append(*index);
  }
  return out;
}

void append_http_params(Params& params, const headers::HeaderMap& request_headers) {
  // Taken before the loop appends, so names are checked against the configured parameters alone.
  const std::size_t configured = params.size();
  auto has_param = [&](std::string_view name) {
    return std::any_of(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(configured),
                       [&](const auto& p) { return p.first == name; });
  };
  const auto& entries = request_headers.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    const bool seen_before =
        std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const headers::Header& h) { return headers::iequals(h.name, name); });
    // Later occurrences were already joined at the first. As "-" becomes "_", x_a and x-a would
    // otherwise share a name.
    if (seen_before || name.find('_') != std::string::npos) continue;
    std::string pname = param_name(name);
    if (has_param(pname)) continue;
    std::string value;
    bool first = true;
    for (std::size_t j = i; j < entries.size(); ++j) {
      if (!headers::iequals(entries[j].name, name) || !http_syntax::visible_ascii(entries[j].value))
        continue;
      if (!first) value.append(", ");
      value.append(entries[j].value);
      first = false;
    }
    // A header whose values were all skipped still gives an empty parameter.
    params.emplace_back(std::move(pname), std::move(value));
  }
}

void replace_http_param(Params& params, std::string_view header,
                        std::span<const std::string_view> values) {
  const std::string pname = param_name(header);
  // Erasing comes before the empty check, so an empty list just removes the parameter.
  std::erase_if(params, [&](const auto& p) { return p.first == pname; });
  if (values.empty()) return;
  std::string value(values.front());
  for (const std::string_view v : values.subspan(1)) {
    value.append(", ");
    value.append(v);
  }
  params.emplace_back(pname, std::move(value));
}

}  // namespace morv_engine::fastcgi
