// Reads arbitrary bytes as the CGI head a FastCGI application writes. Besides
// crashes it stops when the end the head search finds is not a blank line, when
// the head it would parse grows past what was found, and when a parsed head
// breaks what the response building relies on: a status from 100 to 999, header
// names without line ends or colons, values trimmed and without line ends, no
// Status line among the headers, never both length fields.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_proxy/fastcgi/cgi_headers.hpp"

namespace {

using namespace morv_proxy::fastcgi::cgi_headers;
using morv_engine::headers::iequals;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool blank_line_end(std::string_view head) {
  return head == "\n" || head == "\r\n" || head.ends_with("\n\n") || head.ends_with("\n\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto end = find_end(bytes);
  if (end) {
    if (*end == 0 || *end > size) fail("end outside the input");
    if (!blank_line_end(text.substr(0, *end))) fail("end is not after a blank line");
  }

  // The parser takes any bytes, not only a found head.
  const auto head = parse(end ? bytes.first(*end) : bytes);
  if (!head) {
    const HeadError& e = head.error();
    if (e.text().empty()) fail("error without text");
    if (e.form == HeadError::Form::TooBig && (end ? *end : size) <= kMaxHead) {
      fail("small head refused as too big");
    }
    return 0;
  }
  if ((end ? *end : size) > kMaxHead) fail("too big head accepted");
  if (head->status < 100 || head->status > 999) fail("status out of range");
  bool length = false;
  bool chunked = false;
  for (const auto& [name, value] : head->headers) {
    if (name.empty()) fail("empty name");
    if (name.find_first_of(":\n") != std::string::npos) fail("name holds a colon or line feed");
    if (value.find('\n') != std::string::npos) fail("value holds a line feed");
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t')) {
      fail("value not trimmed");
    }
    if (iequals(name, "status")) fail("status line among the headers");
    length |= iequals(name, "content-length");
    chunked |= iequals(name, "transfer-encoding");
  }
  if (length && chunked) fail("both length fields accepted");
  for (const auto& w : head->warnings) {
    if (w.empty()) fail("empty warning");
  }
  return 0;
}
