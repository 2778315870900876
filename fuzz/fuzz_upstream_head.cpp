// Reads arbitrary bytes as an upstream response head. Besides crashes it stops
// when the terminator search disagrees between one buffer and the same bytes
// arriving in pieces, and when a parsed head breaks what the exchange relies on:
// at most 64 fields, token names, values without control bytes, a length only
// when every length field reads as the same number, chunked framing only for
// exactly one chunked coding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "morv_engine/http_syntax.hpp"
#include "morv_proxy/upstream/response_head.hpp"

namespace {

using namespace morv_proxy::upstream;
namespace syntax = morv_engine::http_syntax;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

// Not the entry point itself: g++ names the lambdas of an extern "C" function alike, and two
// coroutine lambdas there would clash.
static int run_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the rest arrives in.
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  HeadScan whole;
  const auto end = whole.find(text);
  HeadScan pieces;
  std::optional<std::size_t> found;
  for (std::size_t len = 0; !found; len = len + piece > text.size() ? text.size() : len + piece) {
    found = pieces.find(text.substr(0, len));
    if (len == text.size()) break;
  }
  if (found != end) fail("terminator search depends on how the bytes arrive");
  if (!end) return 0;

  ResponseHead head;
  if (parse_response_head(text.substr(0, *end), head) != HeadParse::Ok) return 0;
  if (head.status > 999) fail("status out of range");
  if (head.fields().size() > kMaxResponseFields) fail("too many fields");
  std::optional<std::uint64_t> length;
  std::size_t codings = 0;
  std::size_t others = 0;
  for (const ResponseField& f : head.fields()) {
    if (!syntax::is_token(f.name)) fail("field name is not a token");
    if (!syntax::is_field_value(f.value)) fail("field value holds a control byte");
    if (morv_ir::iequals(f.name, "content-length")) {
      const auto n = syntax::parse_content_length(f.value);
      if (!n || (length && *length != *n)) fail("unreadable or disagreeing lengths accepted");
      length = n;
    } else if (morv_ir::iequals(f.name, "transfer-encoding")) {
      syntax::for_each_element(f.value, [&](std::string_view coding) {
        if (coding.empty()) return true;
        if (!morv_ir::iequals(coding, "chunked")) ++others;
        ++codings;
        return true;
      });
    }
  }
  if (length != head.content_length) fail("length fact is wrong");
  if (head.chunked && (codings != 1 || others != 0)) fail("chunked framing for other codings");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input(data, size);
}
