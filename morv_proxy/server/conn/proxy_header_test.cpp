/*
 * Checks that a received PROXY protocol header, in its text or its binary version, comes out as a
 * client address with a header length, as a header naming no client, as a request for more bytes,
 * or as a refusal. Each test walks a table of inputs, hands the raw bytes to parse() and compares
 * one line of text made from the result. Binary inputs are built whole by one helper, then cut or
 * altered where a row needs a damaged header.
 */
#include "morv_proxy/server/conn/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace morv_proxy::server::conn::proxy_header {
namespace {

using morv_ir::ProxyProtocol;

// The iterators do not convert to bytes, so the braces pick the range constructor and copy the
// text without a terminating zero.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A version 2 header: signature, version and command, family, then `body`.
std::vector<std::uint8_t> v2(std::uint8_t command, std::uint8_t family,
                             std::vector<std::uint8_t> body) {
  // The fixed part is 16 bytes and the length is big-endian: a 12-byte body gives 0x00 0x0C and 28
  // bytes in all. A body over 65535 bytes would wrap in these two bytes.
  std::vector<std::uint8_t> out = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                                   0x54, 0x0A, static_cast<std::uint8_t>(0x20 | command), family,
                                   static_cast<std::uint8_t>(body.size() >> 8),
                                   static_cast<std::uint8_t>(body.size() & 0xFF)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// What a parse came to, as text: "client ADDR len N", "peer len N", "more N" or "malformed".
std::string shown(const Parsed& parsed) {
  if (const auto* h = std::get_if<Header>(&parsed)) {
    return (h->client ? "client " + h->client->to_string() : std::string("peer")) + " len " +
           std::to_string(h->length);
  }
  if (const auto* i = std::get_if<Incomplete>(&parsed)) return "more " + std::to_string(i->more);
  // Whatever alternative is left counts as a refusal, so a row cannot tell one cause from another.
  return "malformed";
}

TEST(ProxyHeader, VersionOneLinesNameTheClientOrAreRefused) {
  struct Case {
    // Owned, as the last row is a temporary made by concatenation, which a view would outlive.
    std::string text;
    std::string want;
  };
  // The length covers the header alone: the first row ends at 41, before the GET. An unfinished
  // line asks for 1 byte, since its end is unknown, but 119 bytes without a line end are refused.
  const Case cases[] = {
      {"PROXY TCP4 192.0.2.7 10.0.0.1 40000 443\r\nGET / HTTP/1.1\r\n",
       "client 192.0.2.7:40000 len 41"},
      {"PROXY TCP6 2001:db8::7 2001:db8::1 40000 443\r\n", "client [2001:db8::7]:40000 len 46"},
      // A dual-stack balancer's IPv4 client is that IPv4 address.
      {"PROXY TCP6 ::ffff:10.9.9.9 ::ffff:10.0.0.1 40000 443\r\n",
       "client 10.9.9.9:40000 len 54"},
      {"PROXY UNKNOWN\r\n", "peer len 15"},
      {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", "peer len 35"},
      {"PROXY TCP4 192.0.2.7 10.0.0.1 40000", "more 1"},
      {"PRO", "more 1"},
      {"", "more 1"},
      {"GET / HTTP/1.1\r\n", "malformed"},
      {"PROXY TCP4 2001:db8::7 10.0.0.1 40000 443\r\n", "malformed"},
      {"PROXY TCP6 192.0.2.7 2001:db8::1 40000 443\r\n", "malformed"},
      {"PROXY TCP4 192.0.2.7 10.0.0.1 70000 443\r\n", "malformed"},
      {"PROXY TCP4 192.0.2.7 10.0.0.1 040 443\r\n", "malformed"},
      {"PROXY TCP4 192.0.2.7  10.0.0.1 40000 443\r\n", "malformed"},
      {"PROXY TCP4 192.0.2.7 10.0.0.1 40000\r\n", "malformed"},
      {"PROXY UDP4 192.0.2.7 10.0.0.1 40000 443\r\n", "malformed"},
      {"PROXY TCP4 192.0.2.7 10.0.0.1 40000 443" + std::string(80, ' '), "malformed"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the text names
    // the row.
    EXPECT_EQ(shown(parse(ProxyProtocol::V1, bytes(c.text))), c.want) << c.text;
  }
}

TEST(ProxyHeader, VersionTwoHeadersNameTheClientOrAreRefused) {
  const std::vector<std::uint8_t> v4 = {192, 0, 2, 7, 10, 0, 0, 1, 0x9C, 0x40, 0x01, 0xBB};
  std::vector<std::uint8_t> v6(36, 0);
  // The source address fills bytes 0 to 15 and the source port bytes 32 and 33, where 0x9C40 is
  // 40000.
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 7, v6[32] = 0x9C, v6[33] = 0x40;
  std::vector<std::uint8_t> mapped(36, 0);
  mapped[10] = mapped[11] = 0xff, mapped[12] = 10, mapped[13] = 9, mapped[14] = 9, mapped[15] = 9;
  mapped[32] = 0x9C, mapped[33] = 0x40;
  std::vector<std::uint8_t> with_tlv = v4;
  // One extension: a type byte, a two-byte length of 1 and one value byte. The body grows from 12
  // to 16, the header to 32.
  with_tlv.insert(with_tlv.end(), {0x04, 0x00, 0x01, 0x00});
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  std::vector<std::uint8_t> cut = v2(1, 0x11, v4);
  // Leaves the fixed part and 4 of the 12 body bytes, so 8 are missing.
  cut.resize(20);
  std::vector<std::uint8_t> bad_signature = v2(1, 0x11, v4);
  bad_signature[3] = 0;
  std::vector<std::uint8_t> version_one = v2(1, 0x11, v4);
  // Byte 12 follows the signature; its high half is the version, its low half the command.
  version_one[12] = 0x11;
  const Case cases[] = {
      {"TCP over IPv4", v2(1, 0x11, v4), "client 192.0.2.7:40000 len 28"},
      {"TCP over IPv6", v2(1, 0x21, v6), "client [2001:db8::7]:40000 len 52"},
      {"an IPv4-mapped client", v2(1, 0x21, mapped), "client 10.9.9.9:40000 len 52"},
      {"extensions after the addresses", v2(1, 0x11, with_tlv), "client 192.0.2.7:40000 len 32"},
      {"LOCAL, a health check", v2(0, 0x00, {}), "peer len 16"},
      {"LOCAL with addresses", v2(0, 0x11, v4), "peer len 28"},
      {"UNSPEC", v2(1, 0x00, {}), "peer len 16"},
      {"the body not yet whole", cut, "more 8"},
      {"the fixed part not yet whole", std::vector<std::uint8_t>(cut.begin(), cut.begin() + 5),
       "more 11"},
      {"another signature", bad_signature, "malformed"},
      {"another version", version_one, "malformed"},
      {"command 2", v2(2, 0x11, v4), "malformed"},
      {"family 4", v2(1, 0x41, v4), "malformed"},
      {"IPv4 addresses cut short", v2(1, 0x11, {1, 2, 3}), "malformed"},
      {"IPv6 addresses cut short", v2(1, 0x21, v4), "malformed"},
      {"a body over the bound", v2(1, 0x11, std::vector<std::uint8_t>(kV2MaxBody + 1, 0)),
       "malformed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(parse(ProxyProtocol::V2, c.bytes)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morv_proxy::server::conn::proxy_header
