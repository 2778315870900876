#pragma once
// Splitting the authority of a proxy target named at request time into host and port.
#include <cstdint>
#include <string_view>

namespace morv_resolver {

struct HostPort {
  // A part of the authority text: a bracketed IPv6 literal without its brackets.
  std::string_view host;
  std::uint16_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "[v6]" or "[v6]:port" gives the text inside the brackets; otherwise the text splits at its
// last colon when what follows is a port. A missing or unusable port gives `default_port`,
// and where the text after the last colon is not a port the whole text is the host.
HostPort split_authority(std::string_view authority, std::uint16_t default_port);

// An unsigned 16-bit decimal number: an optional "+", then digits and nothing else.
bool parse_port(std::string_view text, std::uint16_t& port);

}  // namespace morv_resolver
