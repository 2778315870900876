/*
 * Checks the header scanner against hand-built HTTP/2 bytes. Small helpers encode HPACK integers,
 * strings and fields, wrap them in frames, and are joined with `+` into one client byte stream per
 * case. Each stream goes through two scanners, one fed all at once and one byte by byte, and both
 * must reach the same verdict.
 */
#include "morv_proxy/server/conn/conn_http2_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "morv_proxy/server/conn/conn_http2.hpp"

namespace morv_proxy::server::conn::http2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The scanner's own constants sit in an unnamed namespace of its source, so the wire values are
// repeated here.
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An HPACK integer: `first` holds the representation's bits above the `bits`-bit prefix.
Bytes integer(std::uint8_t first, int bits, std::uint64_t value) {
  // A value below the prefix's maximum fits in one byte; one equal to it still needs a following
  // zero byte. For `first` 0x20, 5 bits and 4096, the prefix is full at 31 and gives 0x3f; the
  // remaining 4065 goes out low seven bits first as 0xe1, 0x1f.
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  if (value < max) return {static_cast<std::uint8_t>(first | value)};
  Bytes out{static_cast<std::uint8_t>(first | max)};
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// A string's length prefix, and `sent` of its bytes.
Bytes string(std::uint64_t length, bool huffman = false, std::size_t sent = SIZE_MAX) {
  // Sending fewer bytes than announced lets a case claim 10 MB without building it; the default
  // sends them all.
  return integer(huffman ? 0x80 : 0x00, 7, length) +
         Bytes(std::min<std::uint64_t>(sent, length), 'a');
}

// Literal fields: a new name (`first` the representation's first byte), or an indexed one.
Bytes literal(std::uint8_t first, const Bytes& name, const Bytes& value) {
  return Bytes{first} + name + value;
}
Bytes indexed_name(std::uint64_t index, const Bytes& value) {
  // The index takes a 6-bit prefix, so 58 fits in the single byte 0x7a, while 63 or more continues
  // in further bytes.
  return integer(0x40, 6, index) + value;
}

Bytes frame(std::uint8_t type, std::uint8_t flags, const Bytes& payload, std::int32_t stream = 1) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The nine-byte frame head: a 24-bit payload length, type, flags and stream id. Only the id's
  // last byte is filled in, so ids here must stay below 256.
  Bytes out{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n),       type,
            flags,                              0,
            0,                                  0,
            static_cast<std::uint8_t>(stream)};
  return out + payload;
}

// The client preface and an empty SETTINGS frame.
Bytes opening() {
  // These 24 bytes are what the scanner counts off before it expects the first frame head.
  const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return Bytes(magic.begin(), magic.end()) + frame(0x4, 0, {}, 0);
}

// A padded HEADERS payload: the pad length, `payload`, then `padding`.
Bytes padded(const Bytes& payload, const Bytes& padding) {
  // The pad length is a single byte, so `padding` must be at most 255 bytes.
  return Bytes{static_cast<std::uint8_t>(padding.size())} + payload + padding;
}

// A browser-like head: indexed fields, names from the table, a new name and a long cookie.
Bytes ordinary_head() {
  return Bytes{0x82, 0x87, 0x84} + indexed_name(1, string(11)) + indexed_name(58, string(120)) +
         literal(0x40, string(12), string(40)) +
         literal(0x00, string(6, true), string(2000, true)) + indexed_name(32, string(4000));
}

// Bytes that read as a literal with a 10 MB name wherever a header block is expected.
Bytes looks_oversized() { return Bytes{0x00} + string(10'000'000, false, 0); }

TEST(Http2HeaderScan, SpotsAnnouncedStringsNoBlockUnderTheLimitHolds) {
  // The Huffman bound below is the scanner's test turned around and rounded down. For a limit of
  // 100 it gives 3007 / 8 = 375: eight times 375 is 3000, within 3007, while 376 gives 3008 and
  // trips.
  constexpr std::size_t kLimit = kMaxHeaderListBytes;
  // Huffman strings decode to at least (8 * length - 7) / 30 bytes.
  constexpr std::uint64_t kHuffmanLongest = (30 * kLimit + 7) / 8;
  struct Case {
    const char* name;
    Bytes bytes;
    bool tripped;
  };
  const Bytes head = ordinary_head();
  // Some cases hide a decoy where no fragment should be read. The priority bytes 00 7f ff ff 03
  // would read as a literal whose name is 127 + 127 + (127 << 7) + (3 << 14) = 65662 bytes long,
  // so taking them for fragment would go wrong. In the case with more bits than any limit, four
  // 0x80 bytes add nothing but move the shift to 28, where the final 0x01 trips. A CONTINUATION
  // after END_HEADERS belongs to no block and is skipped.
  const std::vector<Case> cases = {
      {"a browser-sized head", frame(kHeaders, kEndHeaders | kEndStream, head), false},
      {"a value as long as the limit",
       frame(kHeaders, kEndHeaders, literal(0x00, string(1), string(kLimit))), false},
      {"a value one byte longer, announced",
       frame(kHeaders, kEndHeaders, literal(0x00, string(1), string(kLimit + 1, false, 0))),
       true},
      {"a 10 MB value after ordinary fields",
       frame(kHeaders, kEndHeaders, head + indexed_name(58, string(10'000'000, false, 100))),
       true},
      {"a 10 MB name, indexed literal form",
       frame(kHeaders, kEndHeaders, Bytes{0x40} + string(10'000'000, false, 0)), true},
      {"a 10 MB name, never-indexed form",
       frame(kHeaders, kEndHeaders, Bytes{0x10} + string(10'000'000, true, 0)), true},
      {"a Huffman value that may decode under the limit",
       frame(kHeaders, kEndHeaders, indexed_name(58, string(kHuffmanLongest, true, 0))), false},
      {"a Huffman value that cannot",
       frame(kHeaders, kEndHeaders, indexed_name(58, string(kHuffmanLongest + 1, true, 0))),
       true},
      {"a length with more bits than any limit",
       frame(kHeaders, kEndHeaders, Bytes{0x00, 0x01, 'x', 0x7f, 0x80, 0x80, 0x80, 0x80, 0x01}),
       true},
      {"multi-byte indexes and table sizes are not lengths",
       frame(kHeaders, kEndHeaders,
             integer(0x20, 5, 4096) + integer(0x20, 5, 1ull << 40) + integer(0x80, 7, 300) +
                 integer(0x40, 6, 1ull << 40) + string(10) + integer(0x00, 4, 1ull << 40) +
                 string(10) + literal(0x00, string(3), string(3))),
       false},
      {"a length split between HEADERS and CONTINUATION",
       frame(kHeaders, 0, head + Bytes{0x00, 0x01, 'x', 0x7f, 0xff}) +
           frame(kContinuation, kEndHeaders, Bytes{0xff, 0x03}),
       true},
      {"a string split between HEADERS and CONTINUATION",
       frame(kHeaders, 0, Bytes{0x00} + string(3) + string(300, false, 100)) +
           frame(kContinuation, 0, Bytes(200, 'a')) +
           frame(kContinuation, kEndHeaders, literal(0x00, string(3), string(3))),
       false},
      {"padding and priority are not fragment",
       frame(kHeaders, kEndHeaders | kPadded | kPriority,
             padded(Bytes{0x00, 0x7f, 0xff, 0xff, 0x03} + head, looks_oversized())),
       false},
      {"padding is not fragment",
       frame(kHeaders, kEndHeaders | kPadded, padded(head, looks_oversized())), false},
      {"priority is not fragment",
       frame(kHeaders, kEndHeaders | kPriority, Bytes{0x00, 0x7f, 0xff, 0xff, 0x03} + head),
       false},
      {"a padded block then an oversized one",
       frame(kHeaders, kEndHeaders | kPadded, padded(head, looks_oversized())) +
           frame(kHeaders, kEndHeaders, looks_oversized(), 3),
       true},
      {"other frames are stepped over",
       frame(kHeaders, kEndHeaders, head) + frame(kData, 0, looks_oversized()) +
           frame(kContinuation, kEndHeaders, looks_oversized()) +
           frame(kHeaders, kEndHeaders, head, 3),
       false},
      {"a frame after others",
       frame(kData, 0, looks_oversized()) + frame(kHeaders, kEndHeaders, looks_oversized(), 3),
       true},
      {"a trailer block",
       frame(kHeaders, kEndHeaders, head) + frame(kData, 0, Bytes(100, 'a')) +
           frame(kHeaders, kEndHeaders | kEndStream, looks_oversized()),
       true},
  };
  for (const Case& c : cases) {
    // A new scanner starts inside the preface, so without the opening it would swallow the case's
    // first 24 bytes.
    const Bytes bytes = opening() + c.bytes;
    HeaderScan whole(kLimit);
    EXPECT_EQ(whole.feed(bytes.data(), bytes.size()), c.tripped) << c.name;
    // The same, as bytes trickle in one at a time.
    HeaderScan trickled(kLimit);
    // One byte per call makes every frame head, length and string stop partway, so their state
    // must survive between calls. The results of the calls can be dropped because a tripped
    // scanner stays tripped.
    for (const std::uint8_t b : bytes) trickled.feed(&b, 1);
    EXPECT_EQ(trickled.tripped(), c.tripped) << c.name << " (one byte at a time)";
  }
}

}  // namespace
}  // namespace morv_proxy::server::conn::http2
