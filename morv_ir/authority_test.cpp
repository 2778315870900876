/*
 * Table-driven checks of the port and authority parsers. Each row pairs an input text with the
 * exact result it must give, failures included, and one loop per table compares the two. The
 * failure message quotes the input, so a broken row can be told from its neighbours.
 */
#include "morv_ir/authority.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace morv_ir {
namespace {

TEST(Port, Table) {
  struct Case {
    std::string_view text;
    // No value means that the text must be refused.
    std::optional<std::uint16_t> port;
  };
  // 65535 is the largest port and 65536 the first one refused. 4294967376 is 2^32 + 80, which
  // would pass as 80 if the sum wrapped at 32 bits. The long row of zeros before 81 shows that the
  // value counts, not the number of digits.
  const Case cases[] = {
      {"80", 80},
      {"0", 0},
      {"65535", 65535},
      {"00000000000000000000081", 81},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"4294967376", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.port) << "port \"" << c.text << "\"";
  }
}

TEST(SplitAuthority, Table) {
  using E = AuthorityError;
  struct Case {
    std::string_view text;
    std::expected<Authority, AuthorityError> want;
  };
  const auto ok = [](std::string_view host, std::optional<std::uint16_t> port,
                     bool bracketed = false) {
    // The argument order differs from the member order of Authority, where bracketed stands before
    // port.
    return std::expected<Authority, AuthorityError>(Authority{host, bracketed, port});
  };
  const auto bad = [](AuthorityError e) {
    return std::expected<Authority, AuthorityError>(std::unexpected(e));
  };
  // "a:b:80" fails on its port, because the first colon leaves "b:80" to be read as one.
  const Case cases[] = {
      {"backend:8080", ok("backend", 8080)},
      {"backend", ok("backend", std::nullopt)},
      {"backend:", ok("backend", std::nullopt)},
      {"backend:0", ok("backend", 0)},
      {"backend:65535", ok("backend", 65535)},
      {"backend:abc", bad(E::BadPort)},
      {"backend:web", bad(E::BadPort)},
      {"backend:+", bad(E::BadPort)},
      {"backend:00000000000000000000081", ok("backend", 81)},
      {"backend:99999", bad(E::BadPort)},
      {"backend:65536", bad(E::BadPort)},
      {"backend:+80", bad(E::BadPort)},
      {"backend:-1", bad(E::BadPort)},
      {"a:b:80", bad(E::BadPort)},
      {"[2001:db8::1]:8443", ok("2001:db8::1", 8443, true)},
      {"[2001:db8::1]", ok("2001:db8::1", std::nullopt, true)},
      {"[2001:db8::1]:", ok("2001:db8::1", std::nullopt, true)},
      {"[2001:db8::1]:x", bad(E::BadPort)},
      {"[2001:db8::1]:99999", bad(E::BadPort)},
      {"[2001:db8::1]x", bad(E::BadHost)},
      {"[2001:db8::1", bad(E::BadHost)},
      {"[a]]:80", bad(E::BadHost)},
      {"a]:80", bad(E::BadHost)},
      // Without brackets the first colon starts the port, so an IPv6 literal cannot pass.
      {"2001:db8::1", bad(E::BadPort)},
      {"[]:80", ok("", 80, true)},
      {":8080", ok("", 8080)},
      {"", ok("", std::nullopt)},
  };
  for (const Case& c : cases) {
    // The views are compared by their characters, so a literal matches a slice of the input.
    EXPECT_EQ(split_authority(c.text), c.want) << "authority \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace morv_ir
