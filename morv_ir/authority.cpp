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
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(AuthorityError::BadHost);
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::unexpected(AuthorityError::BadHost);
  } else {
    const std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(AuthorityError::BadHost);
  }
  if (rest.size() > 1) {
    out.port = parse_port(rest.substr(1));
    if (!out.port) return std::unexpected(AuthorityError::BadPort);
  }
  return out;
}

}  // namespace morv_ir
