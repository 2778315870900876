/*
 * Splits an authority into host and port without copying: the host is a view into the caller's
 * text and must not outlive it. Whether a colon starts a port is decided by trying to parse what
 * follows it, and a failed parse leaves its output untouched.
 */
#include "morv_resolver/authority.hpp"

namespace morv_resolver {

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at or below 655359, so it cannot overflow however
    // many leading zeros come first.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

HostPort split_authority(std::string_view authority, std::uint16_t default_port) {
  if (authority.starts_with('[')) {
    // Without a closing bracket the text falls through to the last-colon rule.
    if (auto close = authority.find(']'); close != std::string_view::npos) {
      HostPort out{authority.substr(1, close - 1), default_port};
      std::string_view rest = authority.substr(close + 1);
      std::uint16_t port = 0;
      if (rest.starts_with(':') && parse_port(rest.substr(1), port)) out.port = port;
      return out;
    }
  }
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {authority, default_port};
  std::uint16_t port = 0;
  if (!parse_port(authority.substr(colon + 1), port)) return {authority, default_port};
  return {authority.substr(0, colon), port};
}

}  // namespace morv_resolver
