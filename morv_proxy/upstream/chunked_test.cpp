/*
 * Checks the chunked decoder on whole texts and on the same texts cut into slices, which must give
 * the same result. A helper plays the part of the connection: it feeds a slice, gathers the data,
 * drops what was consumed and feeds more once nothing is left. The size line cases and the huge
 * chunk call the decoder directly, since their bodies are never completed.
 */
#include "morv_proxy/upstream/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_proxy::upstream {

namespace {

// An empty error with `done` false means that the text ran out before the body ended.
struct Decoded {
  std::string body;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  std::size_t consumed = 0;
  bool done = false;
  std::string error;
};

// Feeds `text` in slices of at most `slice` bytes, as reads would deliver them.
Decoded decode(std::string_view text, std::size_t slice = std::string::npos) {
  Decoded out;
  ChunkedDecoder decoder;
  std::string pending;
  std::size_t fed = 0;
  // Each step on pending bytes uses at least one of them or fails, so the loop ends.
  while (!decoder.done()) {
    if (pending.empty()) {
      if (fed == text.size()) break;
      const std::size_t n = std::min(slice, text.size() - fed);
      pending.assign(text.substr(fed, n));
      fed += n;
    }
    auto step = decoder.step(pending);
    if (!step) {
      out.error = step.error().message();
      return out;
    }
    if (!step->data.empty()) {
      // Copied before the erase below, because the data is a view into `pending`.
      out.body += step->data;
      ++out.pieces;
      out.largest = std::max(out.largest, step->data.size());
    }
    out.consumed += step->consumed;
    pending.erase(0, step->consumed);
  }
  out.done = decoder.done();
  return out;
}

TEST(Chunked, DecodesWithExtensionsAndTrailers) {
  const std::string text =
      "4;name=value\r\nWiki\r\n"
      "A \t;x\r\n0123456789\r\n"
      "0\r\nExpires: never\r\nX-Trailer: 1\r\n\r\n";
  // Slices of one byte part every CR from its LF, so each state has to survive between steps.
  for (std::size_t slice : {std::string::npos, std::size_t{1}, std::size_t{3}}) {
    const Decoded d = decode(text, slice);
    EXPECT_EQ(d.error, "") << slice;
    EXPECT_TRUE(d.done) << slice;
    EXPECT_EQ(d.body, "Wiki0123456789") << slice;
    EXPECT_EQ(d.consumed, text.size()) << slice;
  }
}

TEST(Chunked, StopsAtTheEndOfTheBody) {
  const Decoded d = decode("1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(d.done);
  // Three bytes each for the size line, the data with its CR LF and the last chunk's line, then
  // two for the empty line.
  EXPECT_EQ(d.consumed, 11u);  // surplus bytes are left to the caller
}

TEST(Chunked, SizeLines) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  // Blanks after the digits pass only before an extension. The last two rows lie on either side of
  // the length limit: 2 + 4094 = 4096 characters are accepted, one more is not.
  const Case cases[] = {
      {"A", ""},
      {"a;name=value", ""},
      {"a ;name", ""},
      {"000000000000000a", ""},
      {"FFFFFFFFFFFFFFFF", ""},
      // Read as a client's size line is: nothing before the digits, at most 16 of them.
      {" a", "bad chunk size"},
      {"\fa", "bad chunk size"},
      {"\va", "bad chunk size"},
      {"+a", "bad chunk size"},
      {"a ", "bad chunk size"},
      {"0000000000000000a", "bad chunk size"},
      {"10000000000000000", "bad chunk size"},
      {"", "bad chunk size"},
      {"+", "bad chunk size"},
      {"-a", "bad chunk size"},
      {"zz", "bad chunk size"},
      {"a b", "bad chunk size"},
      {";ext", "bad chunk size"},
      {"0x10", "bad chunk size"},
      {"a;\rb", "bad chunk size"},
      {"a;" + std::string(4094, 'e'), ""},
      {"a;" + std::string(4095, 'e'), "chunk header too long"},
  };
  for (const Case& c : cases) {
    ChunkedDecoder decoder;
    const std::string text = c.line + "\r\n";
    // One step reads the whole line; an accepted one yields no data, as nothing follows it.
    auto step = decoder.step(text);
    EXPECT_EQ(step ? "" : step.error().message(), c.error) << c.line.substr(0, 30);
  }
}

TEST(Chunked, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"4\r\nWikiXX", "bad chunk terminator"},
      {"4\r\nWiki\rX", "bad chunk terminator"},
      {"0\r\n" + std::string(8193, 'x'), "chunk header too long"},
      {"1;" + std::string(9000, 'e') + "\r\n", "chunk header too long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.text).error, c.error) << c.text.substr(0, 30);
    // With slices of 7, the first ends right after "Wiki", so the bad terminator is met in a later
    // step.
    EXPECT_EQ(decode(c.text, 7).error, c.error) << c.text.substr(0, 30);
  }
}

TEST(Chunked, HugeChunkIsHandedOutInBoundedPieces) {
  // The announced size is never allocated: data leaves in pieces of at most 64 KiB.
  const std::string data(200000, 'd');
  // Hexadecimal 30d40 is 200000: three pieces of 65536 bytes and a last one of 3392.
  const std::string text = "30d40\r\n" + data + "\r\n0\r\n\r\n";
  const Decoded d = decode(text);
  EXPECT_TRUE(d.done);
  EXPECT_EQ(d.body, data);
  EXPECT_EQ(d.largest, ChunkedDecoder::kMaxPiece);

  ChunkedDecoder decoder;
  // The largest 64-bit size is accepted, and each step still hands out just the three bytes that
  // are there.
  auto step = decoder.step("FFFFFFFFFFFFFFFF\r\nabc");
  ASSERT_TRUE(step);
  step = decoder.step("abc");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->data, "abc");
  EXPECT_FALSE(decoder.done());
}

}  // namespace
}  // namespace morv_proxy::upstream
