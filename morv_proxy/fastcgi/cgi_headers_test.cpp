/*
 * Runs tables of literal inputs through find_end, parse_status and parse and compares each outcome
 * with the row's expected values. Accepted heads and rejected heads have separate tables, since a
 * success is checked field by field and a failure by its form and text.
 */
#include "morv_proxy/fastcgi/cgi_headers.hpp"

#include <gtest/gtest.h>

namespace morv_proxy::fastcgi::cgi_headers {
namespace {

// Views the characters without copying, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CgiHeaders, FindEnd) {
  struct Row {
    std::string_view in;
    std::optional<std::size_t> end;
  };
  // The offsets include the blank line: "A: b" is 4 characters and two line feeds follow, so the
  // body starts at 6. The row ending in a lone CR is one byte short of a blank line.
  const Row rows[] = {
      {"", std::nullopt},
      {"A: b\n\nbody", 6},
      {"A: b\r\n\r\nbody", 8},
      {"\r\nbody", 2},
      {"\nbody", 1},
      {"A: b\n", std::nullopt},
      {"\r\nA: b\r\n\r\nx", 10},  // the later blank line wins over the leading one
      {"A: b\n\r", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(find_end(as_bytes(r.in)), r.end) << r.in;
}

TEST(CgiHeaders, StatusValues) {
  struct Row {
    std::string_view value;
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
  };
  // "+200 OK " loses its plus sign and trailing space. "1000" fails on its length and "99" on the
  // lower bound.
  const Row rows[] = {
      {"404 Not Here", 404, "Not Here"},
      {"404", 404, std::nullopt},
      {"+200 OK ", 200, "OK"},
      {"99", std::nullopt, std::nullopt},
      {"1000", std::nullopt, std::nullopt},
      {"word", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    auto st = parse_status(r.value);
    // Compares presence first, so that the lines below dereference only when both sides hold a
    // code.
    ASSERT_EQ(st.has_value(), r.code.has_value()) << r.value;
    if (!st) continue;
    EXPECT_EQ(st->code, *r.code) << r.value;
    EXPECT_EQ(st->reason, r.reason) << r.value;
  }
}

TEST(CgiHeaders, ParseHeads) {
  struct Row {
    std::string name;
    std::string head;
    std::uint16_t status;
    std::optional<std::string> reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> warnings;
  };
  // The heads keep their closing blank line, which parse must skip. The "line shapes" row covers a
  // line without a colon, an empty name, a name with a trailing space and a value padded with
  // tabs.
  const Row rows[] = {
      {"defaults to 200",
       "Content-Type: text/html\r\n\r\n",
       200,
       std::nullopt,
       {{"Content-Type", "text/html"}},
       {}},
      {"status with reason", "Status: 404 Nope\nX: y\n\n", 404, "Nope", {{"X", "y"}}, {}},
      {"first status counts",
       "Status: 201\nStatus: 500 Bad\n\n",
       201,
       std::nullopt,
       {},
       {"upstream sent duplicate header line: \"Status: 500 Bad\", ignored"}},
      {"location gives 302",
       "Location: /x\n\n",
       302,
       "Moved Temporarily",
       {{"Location", "/x"}},
       {}},
      {"status beats location",
       "Status: 301\nLocation: /x\n\n",
       301,
       std::nullopt,
       {{"Location", "/x"}},
       {}},
      {"line shapes",
       "NoColon\n: dropped\nName : \t v \t\n\n",
       200,
       std::nullopt,
       {{"NoColon", ""}, {"Name ", "v"}},
       {}},
      {"invalid UTF-8 line skipped",
       "Bad: \xff\xfe\nGood: 1\n\n",
       200,
       std::nullopt,
       {{"Good", "1"}},
       {}},
  };
  for (const Row& r : rows) {
    auto h = parse(as_bytes(r.head));
    ASSERT_TRUE(h.has_value()) << r.name;
    EXPECT_EQ(h->status, r.status) << r.name;
    EXPECT_EQ(h->reason, r.reason) << r.name;
    EXPECT_EQ(h->headers, r.headers) << r.name;
    EXPECT_EQ(h->warnings, r.warnings) << r.name;
  }
}

TEST(CgiHeaders, ParseErrors) {
  using Form = HeadError::Form;
  struct Row {
    std::string head;
    Form form;
    std::string text;
  };
  // The last head is 6 + 65531 = 65537 bytes, one more than kMaxHead allows.
  const Row rows[] = {
      {"Status: abc\n\n", Form::InvalidStatus, "upstream sent invalid status \"abc\""},
      {"Status: 99 Low\n\n", Form::InvalidStatus, "upstream sent invalid status \"99 Low\""},
      {"Content-Length: 3\nTransfer-Encoding: chunked\n\n", Form::BothLengths,
       "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the same time"},
      {"A: b\n\n" + std::string(65531, 'x'), Form::TooBig, "upstream sent too big header"},
  };
  for (const Row& r : rows) {
    auto h = parse(as_bytes(r.head));
    ASSERT_FALSE(h.has_value()) << r.text;
    EXPECT_EQ(h.error().form, r.form) << r.text;
    EXPECT_EQ(h.error().text(), r.text) << r.text;
  }
  // parse does not return this form, so its text is checked on an error built by hand.
  EXPECT_EQ((HeadError{HeadError::Form::NoValidHeader, {}}.text()),
            "upstream sent no valid HTTP/1.0 header");
}

}  // namespace
}  // namespace morv_proxy::fastcgi::cgi_headers
