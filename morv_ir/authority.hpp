#pragma once
// Ports and the host[:port] authorities of Host values, CONNECT targets and proxy targets: one
// reading for all of them, so that a value one part accepts is never split differently by another.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace morv_ir {

// A decimal port: one or more ASCII digits and nothing else (no sign, no space), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

struct Authority {
  // A part of the text; for a bracketed IPv6 literal, what is inside the brackets.
  std::string_view host;
  bool bracketed = false;
  // None when the text has no port, or a colon with nothing after it.
  std::optional<std::uint16_t> port;

  friend bool operator==(const Authority&, const Authority&) = default;
};

enum class AuthorityError : std::uint8_t {
  // A '[' without its ']', text after the ']' that is not ":port", or a bracket elsewhere.
  BadHost,
  // What follows the colon is not a port.
  BadPort,
};

// "host", "host:port", "[v6]" or "[v6]:port". An unbracketed host holds no colon, so the first
// colon starts the port. The host may be empty; whether that is acceptable is the caller's rule.
std::expected<Authority, AuthorityError> split_authority(std::string_view text);

}  // namespace morv_ir
