#include "morv_k8s/bin/report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace morv_gateway {
namespace {

// Appends `text` after what is already on the line; each further line of it starts with
// `indent` spaces so that it lines up under the first.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    out.append(text.substr(start, end == std::string_view::npos ? end : end - start));
    out.push_back('\n');
    if (end == std::string_view::npos) return;
    start = end + 1;
    out.append(indent, ' ');
  }
}

}  // namespace

std::string render_report(const Failure& failure) {
  std::string out = "Error: ";
  append_indented(out, failure.message, 0);
  if (failure.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (failure.causes.size() == 1) {
    out += "    ";
    append_indented(out, failure.causes.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < failure.causes.size(); ++i) {
    out += fmt::format("{:>5}: ", i);
    append_indented(out, failure.causes[i], 7);
  }
  return out;
}

}  // namespace morv_gateway
