#include "morv_engine/realip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"10.0.0.1", " ,, 198.51.100.2 ,", true, "198.51.100.2"},  // empty entries passed over
      {"10.0.0.1", "[2001:db8::1], 2001:db8::2", false, "2001:db8::2"},
      {"10.0.0.1", "", false, "10.0.0.1"},
      {"10.0.0.1", absent, false, "10.0.0.1"},
      {"192.0.2.50", "203.0.113.7", false, "192.0.2.50"},  // untrusted peer: header ignored
      {"fd00::1", "203.0.113.7", true, "203.0.113.7"},
      // Balancers that write ports: the hop is the address.
      {"10.0.0.1", "192.0.2.1:8080", false, "192.0.2.1"},
      {"10.0.0.1", "1.2.3.4, 10.0.50.5:1234", true, "1.2.3.4"},
      {"10.0.0.1", "1.2.3.4, 10.0.50.5:1234, 10.0.0.7:443", true, "1.2.3.4"},
      {"10.0.0.1", "1.2.3.4, 198.51.100.9:1234", true, "198.51.100.9"},
      {"10.0.0.1", "1.2.3.4, [2001:db8::9]:443", true, "2001:db8::9"},
      {"10.0.0.1", "1.2.3.4, [fd00::9]:443", true, "1.2.3.4"},
      {"10.0.0.1", "[2001:db8::9]", true, "2001:db8::9"},
      // An entry that cannot be read ends the walk at the trusted hop that wrote it: what lies
      // left of it is the client's own.
      {"10.0.0.1", "1.2.3.4, unknown", true, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, unknown, 10.0.0.2", true, "10.0.0.2"},
      {"10.0.0.1", "198.51.100.2, word", false, "10.0.0.1"},
      {"10.0.0.1", "word, 192.0.2.1:8080", false, "192.0.2.1"},
      {"10.0.0.1", "1.2.3.4, _hidden, 10.0.0.2", true, "10.0.0.2"},
      {"10.0.0.1", "1.2.3.4, 10.0.0.2:99999", true, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, 10.0.0.2:", true, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, [10.0.0.2]:80", true, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, [2001:db8::1", true, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, [2001:db8::1]x", true, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, 2001:db8::1:80", true, "2001:db8::1:80"},  // bare IPv6, no port
      {"10.0.0.1", "1.2.3.4, 10.0.0.2 \xc3\xa9", true, "10.0.0.1"},
      // IPv4-mapped addresses are the IPv4 addresses they stand for, trusted or not.
      {"::ffff:10.0.0.1", "203.0.113.7", false, "203.0.113.7"},
      {"::ffff:192.0.2.50", "203.0.113.7", false, "192.0.2.50"},
      {"10.0.0.1", "::ffff:203.0.113.7", false, "203.0.113.7"},
      {"10.0.0.1", "1.2.3.4, ::ffff:10.0.0.2", true, "1.2.3.4"},
      {"10.0.0.1", "1.2.3.4, [::ffff:10.0.0.2]:80", true, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    const morv_ir::RealIp settings{
        {cidr("10.0.0.0/8"), cidr("fd00::/8")}, "x-real-ip", c.recursive};
    EXPECT_EQ(resolve(settings, ip(c.peer), c.header), ip(c.want))
        << c.peer << " / " << c.header.value_or("(absent)") << " / " << c.recursive;
  }
}

// The lines of the header are one list, read from the last line's end; a line the client wrote
// with bytes that are not ASCII stops the walk there instead of hiding the proxy's own line.
TEST(RealIp, ResolveReadsEveryLineFromTheRight) {
  struct Case {
    std::vector<std::string_view> lines;
    const char* want;
  };
  const Case cases[] = {
      {{"1.2.3.4", "198.51.100.7"}, "198.51.100.7"},
      {{"1.2.3.4", "10.0.0.2, 198.51.100.7"}, "198.51.100.7"},
      {{"198.51.100.7", "10.0.0.2"}, "198.51.100.7"},
      {{"1.2.3.4\xff", "198.51.100.7"}, "198.51.100.7"},
      {{"1.2.3.4", "\xff", "10.0.0.2"}, "10.0.0.2"},
      {{"1.2.3.4", "", "10.0.0.2"}, "1.2.3.4"},
      {{}, "10.0.0.1"},
  };
  const morv_ir::RealIp settings{{cidr("10.0.0.0/8")}, "x-forwarded-for", true};
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string_view line : c.lines) shown += "[" + std::string(line) + "]";
    EXPECT_EQ(resolve(settings, ip("10.0.0.1"), c.lines), ip(c.want)) << shown;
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
