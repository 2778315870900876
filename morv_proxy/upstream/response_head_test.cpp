/*
 * Runs literal response heads through parse_response_head and compares the status, the fields and
 * the facts drawn from them with what is expected. framing_of is checked on heads that came out of
 * the parser, so the two are exercised together, while HeadScan is fed growing prefixes of one
 * response. Parsed fields point into the input text, so the text sits in a named string or a case
 * table that outlives the head. Each case starts from a new ResponseHead or HeadScan, so nothing
 * carries over between cases.
 */
#include "morv_proxy/upstream/response_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_proxy::upstream {

namespace {

// Builds n field lines with distinct names, x-f0 up to x-f(n-1), each ending in CR LF. The blank
// line that ends a head is left to the caller; n = 0 gives an empty string.
std::string head_fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "x-f" + std::to_string(i) + ": v\r\n";
  return out;
}

// One head that brings several rules together: field names match in either case, spaces around a
// value are dropped, and repeated fields are kept in the order they arrived.
TEST(ResponseHead, ParsesStatusFieldsAndFacts) {
  const std::string text =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain \r\n"
      "content-length:  10\r\n"
      "Connection: keep-alive\r\n"
      "Set-Cookie: a=1\r\n"
      "CONNECTION: Close\r\n"
      "\r\n";
  // The fields in head will be views into text, so text has to stay alive and unchanged until the
  // last check below.
  ResponseHead head;
  ASSERT_EQ(parse_response_head(text, head), HeadParse::Ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_length, 10u);
  EXPECT_FALSE(head.chunked);
  EXPECT_TRUE(head.close);  // any connection field that lists close
  // Both connection fields count: the facts are read from the fields without removing them from
  // the list. This is an ASSERT because the next checks index into the span, up to element 3.
  ASSERT_EQ(head.fields().size(), 5u);
  EXPECT_EQ(head.fields()[0].name, "Content-Type");
  EXPECT_EQ(head.fields()[0].value, "text/plain");
  EXPECT_EQ(head.fields()[3].value, "a=1");
}

// Covers accepted and refused syntax, one head per row. The rows with a bare CR put it in a
// different place each time (status, reason, name, either side of the colon, value, line end),
// since each place is a separate chance to take it for a line end.
TEST(ResponseHead, Table) {
  struct Case {
    const char* name;
    std::string text;
    HeadParse want;
    // The defaults serve the refused rows, which name only the wanted result, and the accepted
    // rows without a length or a chunked coding.
    std::uint16_t status = 0;
    std::optional<std::uint64_t> length = std::nullopt;
    bool chunked = false;
  };
  // Two rows depend on exact numbers. The NUL row passes its length, 28, because a string built
  // from the bare literal would stop at the NUL: 17 bytes of status line, 6 of "x-a: 1", the NUL
  // and 4 of terminator. The overflow row holds 2^64, one more than a 64-bit length can store. The
  // 64 and 65 field rows sit on both sides of kMaxResponseFields.
  const Case cases[] = {
      {"HTTP/1.0 without reason", "HTTP/1.0 204\r\n\r\n", HeadParse::Ok, 204},
      {"empty reason", "HTTP/1.1 404 \r\n\r\n", HeadParse::Ok, 404},
      {"status 099 parses; callers refuse it", "HTTP/1.1 099 Low\r\n\r\n", HeadParse::Ok, 99},
      {"64 fields", "HTTP/1.1 200 OK\r\n" + head_fields(64) + "\r\n", HeadParse::Ok, 200},
      {"65 fields", "HTTP/1.1 200 OK\r\n" + head_fields(65) + "\r\n", HeadParse::Malformed},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", HeadParse::Malformed},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", HeadParse::Malformed},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", HeadParse::Malformed},
      {"space before colon", "HTTP/1.1 200 OK\r\nx-a : 1\r\n\r\n", HeadParse::Malformed},
      {"folded line", "HTTP/1.1 200 OK\r\nx-a: 1\r\n 2\r\n\r\n", HeadParse::Malformed},
      {"bare LF", "HTTP/1.1 200 OK\nx-a: 1\r\n\r\n", HeadParse::Malformed},
      {"bare CR in value", "HTTP/1.1 200 OK\r\nx-a: 1\r2\r\n\r\n", HeadParse::Malformed},
      {"bare CR in name", "HTTP/1.1 200 OK\r\nx\r-a: 1\r\n\r\n", HeadParse::Malformed},
      {"bare CR before colon", "HTTP/1.1 200 OK\r\nx-a\r: 1\r\n\r\n", HeadParse::Malformed},
      {"bare CR after colon", "HTTP/1.1 200 OK\r\nx-a:\r 1\r\n\r\n", HeadParse::Malformed},
      {"CR CR LF", "HTTP/1.1 200 OK\r\nx-a: 1\r\r\n\r\n", HeadParse::Malformed},
      {"bare CR in reason", "HTTP/1.1 200 O\rK\r\n\r\n", HeadParse::Malformed},
      {"bare CR after status", "HTTP/1.1 200\r\r\n\r\n", HeadParse::Malformed},
      {"bare CR in status", "HTTP/1.1 2\r0 OK\r\n\r\n", HeadParse::Malformed},
      {"bare CR ends the head", "HTTP/1.1 200 OK\r\n\r\r\n", HeadParse::Malformed},
      {"NUL in value", std::string("HTTP/1.1 200 OK\r\nx-a: 1\0\r\n\r\n", 28),
       HeadParse::Malformed},
      {"line without colon", "HTTP/1.1 200 OK\r\nx-a\r\n\r\n", HeadParse::Malformed},
      {"chunked and length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 10\r\n\r\n", HeadParse::Ok,
       200, 10, true},
      // Codings are list elements, read across every field; only exactly one chunked frames.
      {"a coding after chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HeadParse::Ok, 200},
      {"chunked inside another word", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunkedx\r\n\r\n",
       HeadParse::Ok, 200},
      {"a coding in an earlier field",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n",
       HeadParse::Ok, 200},
      {"an empty field before chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: \r\ntransfer-encoding: chunked\r\n\r\n",
       HeadParse::Ok, 200, std::nullopt, true},
      {"a list of equal lengths", "HTTP/1.1 200 OK\r\ncontent-length: 5, 5\r\n\r\n", HeadParse::Ok,
       200, 5},
      {"a list of differing lengths", "HTTP/1.1 200 OK\r\ncontent-length: 5, 6\r\n\r\n",
       HeadParse::Malformed},
      {"an empty list element", "HTTP/1.1 200 OK\r\ncontent-length: 5,\r\n\r\n",
       HeadParse::Malformed},
      {"plus sign", "HTTP/1.1 200 OK\r\ncontent-length: +5\r\n\r\n", HeadParse::Malformed},
      {"not a number", "HTTP/1.1 200 OK\r\ncontent-length: abc\r\n\r\n", HeadParse::Malformed},
      {"overflow", "HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551616\r\n\r\n",
       HeadParse::Malformed},
      {"equal repeated lengths",
       "HTTP/1.1 200 OK\r\ncontent-length: 7\r\nContent-Length: 7\r\n\r\n", HeadParse::Ok, 200, 7},
      {"differing lengths", "HTTP/1.1 200 OK\r\ncontent-length: 7\r\ncontent-length: 8\r\n\r\n",
       HeadParse::Malformed},
      {"a length and a non-number",
       "HTTP/1.1 200 OK\r\ncontent-length: 7\r\ncontent-length: x\r\n\r\n", HeadParse::Malformed},
  };
  for (const Case& c : cases) {
    // A new head per row, so a length or a chunked flag from the row before cannot satisfy this
    // one.
    ResponseHead head;
    EXPECT_EQ(parse_response_head(c.text, head), c.want) << c.name;
    // After a refusal only the result counts; what the parser left in head is not part of the
    // contract checked here.
    if (c.want != HeadParse::Ok) continue;
    EXPECT_EQ(head.status, c.status) << c.name;
    EXPECT_EQ(head.content_length, c.length) << c.name;
    EXPECT_EQ(head.chunked, c.chunked) << c.name;
  }
}

// Close is a whole element of any connection field, never a part of a word.
TEST(ResponseHead, ConnectionClose) {
  struct Case {
    const char* fields;
    bool close;
  };
  // The third row shows that a later keep-alive does not take back an earlier close. "unclosed"
  // and "close-later" contain the word at one end and must not match.
  const Case cases[] = {
      {"connection: close\r\n", true},
      {"connection: keep-alive, Close\r\n", true},
      {"connection: close\r\nconnection: keep-alive\r\n", true},
      {"connection: unclosed\r\n", false},
      {"connection: close-later\r\n", false},
      {"connection: keep-alive\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n";
    ResponseHead head;
    ASSERT_EQ(parse_response_head(text, head), HeadParse::Ok) << c.fields;
    EXPECT_EQ(head.close, c.close) << c.fields;
  }
}

// The rows fix the order in which the rules apply. 103 in answer to a HEAD request is still
// Interim, so the status is looked at before the request method; 204 with chunked has no body;
// chunked wins over a length; and a coding other than one chunked is Unreadable even when a length
// is given.
TEST(ResponseHead, HeadFraming) {
  struct Case {
    std::string fields;
    std::uint16_t status;
    // Whether the request was HEAD cannot be read from the response, so it is handed to framing_of
    // separately.
    bool head_request;
    HeadFraming want;
  };
  const Case cases[] = {
      {"", 101, false, HeadFraming::Upgrade},
      {"", 100, false, HeadFraming::Interim},
      {"", 103, true, HeadFraming::Interim},
      {"content-length: 10\r\n", 200, true, HeadFraming::None},
      {"transfer-encoding: chunked\r\n", 204, false, HeadFraming::None},
      {"content-length: 10\r\n", 304, false, HeadFraming::None},
      {"transfer-encoding: chunked\r\ncontent-length: 10\r\n", 200, false, HeadFraming::Chunked},
      {"content-length: 0\r\n", 200, false, HeadFraming::Length},
      {"transfer-encoding: gzip\r\n", 200, false, HeadFraming::Unreadable},
      {"transfer-encoding: chunked, gzip\r\ncontent-length: 10\r\n", 200, false,
       HeadFraming::Unreadable},
      // No body is read: the codings do not matter.
      {"transfer-encoding: gzip\r\n", 304, false, HeadFraming::None},
      {"transfer-encoding: gzip\r\n", 200, true, HeadFraming::None},
      {"", 500, false, HeadFraming::UntilClose},
  };
  for (const Case& c : cases) {
    // The statuses in the table have three digits, as the parser demands, so to_string needs no
    // padding.
    const std::string text = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.fields + "\r\n";
    ResponseHead head;
    ASSERT_EQ(parse_response_head(text, head), HeadParse::Ok) << text;
    EXPECT_EQ(framing_of(head, c.head_request), c.want) << text;
  }
}

// Tries every way to cut the text into up to three reads, so that the terminator is split at each
// of its bytes. The text is 31 bytes long and its head ends at 27: with lengths 25 and 26 the
// first two calls see only part of CR LF CR LF and the third has to find it from the saved
// position.
TEST(ResponseHead, ScanFindsTerminatorAcrossReads) {
  const std::string text = "HTTP/1.1 200 OK\r\nx-a: 1\r\n\r\nbody";
  for (std::size_t split = 0; split <= text.size(); ++split) {
    for (std::size_t split2 = split; split2 <= text.size(); ++split2) {
      // One scan serves all the calls of a split, because its resume position is what is under
      // test; a new split needs a new scan starting at 0.
      HeadScan scan;
      std::optional<std::size_t> end;
      // The lengths never shrink, as with a buffer that is only appended to. Equal lengths stand
      // for a call without new bytes, and the last length is the whole text, so an end must be
      // found by then.
      for (std::size_t len : {split, split2, text.size()}) {
        end = scan.find(std::string_view(text).substr(0, len));
        if (end) break;
      }
      // The 4 is the length of "body": bytes after the terminator do not belong to the head. An
      // empty result differs from any number and fails here too.
      ASSERT_EQ(end, text.size() - 4) << split << " " << split2;
    }
  }
}

}  // namespace
}  // namespace morv_proxy::upstream
