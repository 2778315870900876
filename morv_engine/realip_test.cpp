#include "morv_engine/realip.hpp"

#include <gtest/gtest.h>

namespace morv_engine::realip {
namespace {

using morv_ir::IpAddr;
using morv_ir::IpCidr;

IpAddr ip(std::string_view s) { return IpAddr::parse(s).value(); }
IpCidr cidr(std::string_view s) { return IpCidr::parse(s).value(); }

TEST(RealIp, ResolveTable) {
  struct Case {
    const char* peer;
    std::optional<std::string_view> header;
    bool recursive;
    const char* want;
  };
  const std::optional<std::string_view> absent;
  const Case cases[] = {
      {"10.0.0.1", "203.0.113.7, 10.0.0.2", false, "10.0.0.2"},
      {"10.0.0.1", "203.0.113.7, 10.0.0.2", true, "203.0.113.7"},
      {"10.0.0.1", "10.0.0.3, 10.0.0.2", true, "10.0.0.3"},  // every hop trusted: leftmost
      {"10.0.0.1", "10.0.0.3, 10.0.0.2", false, "10.0.0.2"},
      {"10.0.0.1", "1.1.1.1, 2.2.2.2, 10.0.0.9", true, "2.2.2.2"},
      {"10.0.0.1", "word, 192.0.2.1:8080", false, "10.0.0.1"},    // nothing parses
      {"10.0.0.1", "198.51.100.2, word", false, "198.51.100.2"},  // bad pieces are dropped
      {"10.0.0.1", " ,, 198.51.100.2 ,", true, "198.51.100.2"},
      {"10.0.0.1", "[2001:db8::1], 2001:db8::2", false, "2001:db8::2"},
      {"10.0.0.1", "", false, "10.0.0.1"},
      {"10.0.0.1", absent, false, "10.0.0.1"},
      {"192.0.2.50", "203.0.113.7", false, "192.0.2.50"},  // untrusted peer: header ignored
      {"::ffff:10.0.0.1", "203.0.113.7", false, "::ffff:10.0.0.1"},  // mapped is not IPv4
      {"fd00::1", "203.0.113.7", true, "203.0.113.7"},
  };
  for (const auto& c : cases) {
    const morv_ir::RealIp settings{
        {cidr("10.0.0.0/8"), cidr("fd00::/8")}, "x-real-ip", c.recursive};
    EXPECT_EQ(resolve(settings, ip(c.peer), c.header), ip(c.want))
        << c.peer << " / " << c.header.value_or("(absent)") << " / " << c.recursive;
  }
}

TEST(RealIp, TrustedNeedsAnyContainingBlock) {
  const IpCidr blocks[] = {cidr("10.0.0.0/8"), cidr("2001:db8::/32")};
  EXPECT_TRUE(trusted(blocks, ip("10.255.0.1")));
  EXPECT_TRUE(trusted(blocks, ip("2001:db8::5")));
  EXPECT_FALSE(trusted(blocks, ip("11.0.0.1")));
  EXPECT_FALSE(trusted({}, ip("10.0.0.1")));
}

}  // namespace
}  // namespace morv_engine::realip
