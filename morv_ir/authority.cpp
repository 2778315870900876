#include "morv_ir/authority.hpp"

namespace morv_ir {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<Authority, AuthorityError> split_authority(std::string_view text) {
  // Every Host value of every request comes through here: one pass over the host, no searches
  // for a set of bytes.
  Authority out;
  std::size_t rest = 0;  // where ":port", or nothing, starts
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(AuthorityError::BadHost);
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    if (out.host.find('[') != std::string_view::npos) {
      return std::unexpected(AuthorityError::BadHost);
    }
    rest = close + 1;
    if (rest < text.size() && text[rest] != ':') return std::unexpected(AuthorityError::BadHost);
  } else {
    for (; rest < text.size() && text[rest] != ':'; ++rest) {
      if (text[rest] == '[' || text[rest] == ']') return std::unexpected(AuthorityError::BadHost);
    }
    out.host = text.substr(0, rest);
  }
  if (text.size() - rest > 1) {
    out.port = parse_port(text.substr(rest + 1));
    if (!out.port) return std::unexpected(AuthorityError::BadPort);
  }
  return out;
}

}  // namespace morv_ir
