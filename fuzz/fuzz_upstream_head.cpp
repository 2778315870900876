// Reads arbitrary bytes as an upstream response head. Besides crashes it stops
// when the terminator search disagrees between one buffer and the same bytes
// arriving in pieces, and when a parsed head breaks what the exchange relies on:
// at most 64 fields, token names, values without control bytes, a length only
// when every length field agrees.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_proxy/upstream/response_head.hpp"
#include "morv_proxy/upstream/wire.hpp"

namespace {

using namespace morv_proxy::server;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  std::optional<std::optional<std::uint64_t>> first_length;
  for (const ResponseField& f : head.fields()) {
    if (!wire::is_token(f.name)) fail("field name is not a token");
    if (!wire::is_field_value(f.value)) fail("field value holds a control byte");
    if (morv_engine::headers::iequals(f.name, "content-length")) {
      const auto length = parse_content_length(f.value);
      if (first_length && *first_length != length) fail("disagreeing lengths accepted");
      first_length = length;
    }
  }
  if (first_length.value_or(std::nullopt) != head.content_length) fail("length fact is wrong");
  return 0;
}
