/*
 * Exercises parsing, printing, ordering, hashing, socket conversion and block matching of the
 * address types, largely through tables of cases run in a loop. Accepted text is compared with its
 * printed form, and lists of malformed text must yield nothing. A small helper turns literals into
 * addresses for the other checks. The tests share no state, so they can run in any order.
 */
#include "morv_ir/net.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unordered_set>

namespace morv_ir {
namespace {

IpAddr ip(std::string_view text) {
  auto a = IpAddr::parse(text);
  if (!a) ADD_FAILURE() << "not an address: " << text;
  return a.value_or(IpAddr{});
}

TEST(IpAddr, TextForms) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The output column is the normal form, so several rows differ from their input. In
  // 2001:0:0:1:0:0:0:1 the later run of three zero groups beats the earlier run of two.
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      // A lone zero group is not compressed; of two equal zero runs the first is.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"1::", "1::"},
      {"fe80:0:0:0:ABCD::", "fe80::abcd:0:0:0"},
      // Only IPv4-mapped addresses keep a dotted tail.
      {"::1:2", "::1:2"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ip(c.in).to_string(), c.out) << c.in;

  // Brackets, scopes and prefix lengths belong to the socket address and block parsers, so plain
  // address parsing refuses them, as it does surrounding spaces.
  for (std::string_view bad : {"", "1.2.3", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4/8",
                               "[::1]", "fe80::1%3", "::g", "1:2:3:4:5:6:7:8:9"})
    EXPECT_FALSE(IpAddr::parse(bad).has_value()) << bad;
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL and what follows it in the view; a plain literal would be measured
  // up to the NUL and parse as a valid address.
  EXPECT_FALSE(IpAddr::parse("10.0.0.8\0x"sv).has_value());
  EXPECT_FALSE(IpAddr::parse("::1\0"sv).has_value());
}

TEST(IpAddr, FamilyOctetsAndOrder) {
  EXPECT_TRUE(ip("1.2.3.4").is_v4());
  EXPECT_EQ(ip("1.2.3.4").octets().size(), 4u);
  EXPECT_EQ(ip("::1").octets().size(), 16u);
  EXPECT_EQ(ip("1.2.3.4"), IpAddr::v4(1, 2, 3, 4));
  // Both addresses hold nothing but zero octets, so the family alone tells them apart.
  EXPECT_NE(ip("0.0.0.0"), ip("::"));
  EXPECT_LT(ip("255.255.255.255"), ip("::"));  // IPv4 first
  EXPECT_LT(ip("10.0.0.2"), ip("10.0.0.10"));
  EXPECT_TRUE(ip("127.0.0.2").is_loopback());
  EXPECT_TRUE(ip("::1").is_loopback());
  EXPECT_FALSE(ip("::2").is_loopback());
  EXPECT_TRUE(ip("::").is_unspecified());
  EXPECT_EQ(ip("::ffff:10.9.9.9").unmapped(), ip("10.9.9.9"));
  // This address has zeros where a mapped one has the two 0xff octets, so it comes back unchanged.
  EXPECT_EQ(ip("::10.9.9.9").unmapped(), ip("::10.9.9.9"));
  EXPECT_EQ(ip("10.9.9.9").unmapped(), ip("10.9.9.9"));
}

TEST(SocketAddr, TextForms) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A scope of 0 is the same as none, so the "%0" row prints without it.
  const Case cases[] = {
      {"10.0.0.5:8080", "10.0.0.5:8080"},           {"0.0.0.0:0", "0.0.0.0:0"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"}, {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80"},           {"[::]:65535", "[::]:65535"},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.in);
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
  }
  EXPECT_EQ(SocketAddr::parse("[fe80::1%3]:80")->scope_id(), 3u);

  // 65536 is one past the largest port, signs are not digits, and "::1:80" lacks the brackets that
  // would mark where the address ends. Interface names such as eth0 are refused because scopes are
  // numeric.
  for (std::string_view bad : {"10.0.0.5", "10.0.0.5:", "10.0.0.5:65536", "10.0.0.5:-1",
                               "10.0.0.5:+80", "[::1]80", "[::1]:", "::1:80", "[fe80::1%eth0]:80",
                               "[fe80::1%]:80", "[10.0.0.1]:80", "[::1:80", "host:80", ""})
    EXPECT_FALSE(SocketAddr::parse(bad).has_value()) << bad;
}

TEST(SocketAddr, FlowInfoCountsForEqualityButIsNotWritten) {
  const IpAddr a = ip("2001:db8::1");
  const SocketAddr plain(a, 443);
  const SocketAddr flow(a, 443, 7, 0);
  const SocketAddr scoped(a, 443, 0, 2);
  EXPECT_NE(plain, flow);
  EXPECT_NE(plain, scoped);
  EXPECT_EQ(flow, SocketAddr(a, 443, 7, 0));
  EXPECT_EQ(flow.to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(scoped.to_string(), "[2001:db8::1%2]:443");
  EXPECT_NE(SocketAddr(a, 443), SocketAddr(a, 444));

  // IPv4 carries neither field.
  const SocketAddr v4(ip("1.2.3.4"), 80, 9, 9);
  // The constructor drops both nines for IPv4, so the value equals one built without them.
  EXPECT_EQ(v4, SocketAddr(ip("1.2.3.4"), 80));
  EXPECT_EQ(v4.flowinfo(), 0u);

  // The fourth element equals plain, so three remain; this holds only while hash and equality
  // agree.
  std::unordered_set<SocketAddr> set{plain, flow, scoped, SocketAddr(a, 443)};
  EXPECT_EQ(set.size(), 3u);
  // Two spellings of one address parse to the same octets and so must hash alike.
  EXPECT_EQ(std::hash<IpAddr>{}(ip("::1")), std::hash<IpAddr>{}(ip("0::1")));
}

TEST(SocketAddr, SocketLayerRoundTrip) {
  // The IPv6 case has non-zero flow information and scope, so losing either, or swapping flow
  // bytes in one direction only, would break the comparison.
  for (const SocketAddr& a :
       {SocketAddr(ip("10.1.2.3"), 8080), SocketAddr(ip("fe80::abcd"), 443, 0x12345, 4)}) {
    // Needs no initialiser, since to_sockaddr clears the storage before filling it.
    sockaddr_storage ss;
    const std::size_t len = a.to_sockaddr(ss);
    EXPECT_EQ(len, a.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_addr)));
}

TEST(IpCidr, Contains) {
  struct Case {
    std::string_view block;
    unsigned prefix;
    std::string_view address;
    bool inside;
  };
  // The /25 rows split inside the last octet: 128 and 130 share the top bit, 127 does not have it.
  const Case cases[] = {
      {"10.0.0.0", 8, "10.1.2.3", true},
      {"10.0.0.0", 16, "10.1.2.3", false},
      {"10.0.0.0", 16, "10.0.255.1", true},
      {"192.168.1.128", 25, "192.168.1.130", true},
      {"192.168.1.128", 25, "192.168.1.127", false},
      {"0.0.0.0", 0, "255.1.2.3", true},
      {"0.0.0.0", 0, "::1", false},
      {"::", 0, "2001:db8::1", true},
      {"::", 0, "10.0.0.1", false},
      // An IPv4-mapped address is the IPv4 address it stands for, on either side.
      {"10.0.0.0", 8, "::ffff:10.0.0.1", true},
      {"10.0.0.0", 8, "::ffff:11.0.0.1", false},
      {"10.9.9.9", 32, "::ffff:10.9.9.9", true},
      {"::ffff:10.0.0.0", 104, "10.1.2.3", true},
      {"::ffff:10.0.0.0", 104, "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0", 104, "11.1.2.3", false},
      {"::ffff:0.0.0.0", 96, "192.0.2.1", true},
      {"::ffff:10.0.0.1", 255, "10.0.0.1", true},
      // An IPv6 block wider than the mapped range holds no IPv4 address, mapped or not; an
      // address that only looks alike (::10.0.0.1, ::fffe:...) stays IPv6.
      {"::", 0, "::ffff:10.0.0.1", false},
      {"::", 80, "::ffff:10.0.0.1", false},
      {"10.0.0.0", 8, "::10.0.0.1", false},
      {"10.0.0.0", 8, "::fffe:a00:1", false},
      {"::", 96, "::10.0.0.1", true},
      {"10.0.0.1", 32, "10.0.0.1", true},
      {"10.0.0.1", 32, "10.0.0.0", false},
      {"2001:db8::1", 128, "2001:db8::1", true},
      {"2001:db8::1", 128, "2001:db8::", false},
      {"2001:db8::", 32, "2001:db8:ffff::1", true},
      {"2001:db8::", 33, "2001:db8:8000::1", false},
      // Prefixes past the address width count as the full width.
      {"10.0.0.1", 33, "10.0.0.1", true},
      {"10.0.0.1", 255, "10.0.0.2", false},
      {"2001:db8::1", 129, "2001:db8::1", true},
      {"2001:db8::1", 255, "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    // Blocks are built directly because IpCidr::parse refuses prefixes past the address width,
    // which the last rows need.
    const IpCidr block{ip(c.block), static_cast<std::uint8_t>(c.prefix)};
    EXPECT_EQ(block.contains(ip(c.address)), c.inside)
        << c.block << "/" << c.prefix << " " << c.address;
  }
  EXPECT_FALSE((IpCidr{ip("10.0.0.1"), 33}).is_valid());
  EXPECT_TRUE((IpCidr{ip("::"), 128}).is_valid());
}

TEST(IpCidr, PrefixEqStaysWithinShorterOperand) {
  const std::uint8_t a[] = {0xff, 0x80};
  const std::uint8_t b[] = {0xff, 0x80, 0x01};
  // The count of 255 is cut to the 16 bits of a, so the third octet of b is never compared.
  EXPECT_TRUE(prefix_eq(a, b, 255));
  // Nine bits are one whole octet plus the top bit of 0x80.
  EXPECT_TRUE(prefix_eq(a, b, 9));
  // Compares 0xff with 0x01, whose first bits differ.
  EXPECT_FALSE(prefix_eq(std::span<const std::uint8_t>(a, 1), std::span(b + 2, 1), 1));
  // Empty spans leave zero bits to compare, which counts as equal.
  EXPECT_TRUE(prefix_eq({}, {}, 8));
}

TEST(IpCidr, Parse) {
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(IpCidr::parse("10.0.0.0/8"), (IpCidr{ip("10.0.0.0"), 8}));
  EXPECT_EQ(IpCidr::parse("10.0.0.1"), (IpCidr{ip("10.0.0.1"), 32}));
  EXPECT_EQ(IpCidr::parse("2001:db8::/32"), (IpCidr{ip("2001:db8::"), 32}));
  EXPECT_EQ(IpCidr::parse("::1"), (IpCidr{ip("::1"), 128}));
  EXPECT_EQ(IpCidr::parse("::/0")->to_string(), "::/0");
  for (std::string_view bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "/8", "x/8",
                               "10.0.0.0/8/8", "10.0.0.0/ 8"})
    EXPECT_FALSE(IpCidr::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace morv_ir
