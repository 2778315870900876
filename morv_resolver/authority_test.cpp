/*
 * Checks the splitting rules row by row, with the same default port throughout.
 */
#include "morv_resolver/authority.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_resolver {
namespace {

TEST(SplitAuthority, Table) {
  struct Case {
    std::string_view authority;
    std::string_view host;
    std::uint16_t port;
  };
  // Equal to the port in "backend:+80", so in that row only the host, cut to "backend", shows that
  // the port was parsed.
  constexpr std::uint16_t kDefault = 80;
  // Rows come in pairs around a boundary: 65535 splits and 65536 does not. Unbracketed IPv6
  // follows the last colon, so "2001:db8::1" loses its final group to the port, while "2001:db8::"
  // has nothing after the colon and stays whole.
  const Case cases[] = {
      {"backend:8080", "backend", 8080},
      {"backend", "backend", kDefault},
      {"backend:", "backend:", kDefault},
      {"backend:web", "backend:web", kDefault},
      {"backend:99999", "backend:99999", kDefault},
      {"backend:65535", "backend", 65535},
      {"backend:65536", "backend:65536", kDefault},
      {"backend:+80", "backend", 80},
      {"backend:+", "backend:+", kDefault},
      {"backend:-1", "backend:-1", kDefault},
      {"backend:0", "backend", 0},
      {"backend:00000000000000000000081", "backend", 81},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443},
      {"[2001:db8::1]", "2001:db8::1", kDefault},
      {"[2001:db8::1]:", "2001:db8::1", kDefault},
      {"[2001:db8::1]x", "2001:db8::1", kDefault},
      {"[2001:db8::1]:x", "2001:db8::1", kDefault},
      {"[]:80", "", 80},
      {"2001:db8::1", "2001:db8:", 1},
      {"2001:db8::", "2001:db8::", kDefault},
      {"[2001:db8::1", "[2001:db8:", 1},
      {":8080", "", 8080},
      {"", "", kDefault},
  };
  for (const auto& c : cases) {
    const HostPort got = split_authority(c.authority, kDefault);
    // The message names the input, since all rows fail at the same source line.
    EXPECT_EQ(got.host, c.host) << "authority \"" << c.authority << "\"";
    EXPECT_EQ(got.port, c.port) << "authority \"" << c.authority << "\"";
  }
}

}  // namespace
}  // namespace morv_resolver
