#pragma once
// Shared by the fuzz targets of the engine's parsers: how a target stops on a broken property.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "%.*s\n  input: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// An input read as a name, a newline and a text; none without the newline.
struct NamedText {
  std::string_view name;
  std::string text;
};
inline std::optional<NamedText> named_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return std::nullopt;
  return NamedText{input.substr(0, split), std::string(input.substr(split + 1))};
}

// A found view copied out, so that it can be compared after its text is rebuilt.
inline std::optional<std::string> owned(std::optional<std::string_view> found) {
  if (!found) return std::nullopt;
  return std::string(*found);
}

// Whether a path holds a "." or ".." segment.
inline bool has_dot_segment(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "." || segment == "..") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace fuzz
