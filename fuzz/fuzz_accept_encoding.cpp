// Reads arbitrary bytes as an Accept-Encoding value and as a User-Agent value. Besides crashes it
// stops when a list that accepts gzip stops accepting it once an element that does not name gzip
// is appended, since only the first gzip element counts, and when the media type read in place
// disagrees with the lower-cased copy of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "morv_engine/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace morv_engine::gzip;
  const bool accepted = accepts_gzip(text);
  if (accepted && !accepts_gzip(std::string(text) + ", br;q=0"))
    fuzz::fail("an element after the list changed the gzip answer", text);
  (void)is_zero_q(text);
  (void)msie6_disabled(text);
  if (!media_type_is(text, media_type(text)))
    fuzz::fail("the media type read in place differs from its copy", text);
  return 0;
}
