// Reads arbitrary bytes as an HTTP date. Besides crashes it stops when an accepted date, written
// back in the preferred form, does not read back as the same instant.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "morv_engine/httpdate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto secs = morv_engine::httpdate::parse(text);
  if (!secs) return 0;
  const std::string written = morv_engine::httpdate::format(*secs);
  if (morv_engine::httpdate::parse(written) != secs)
    fuzz::fail("an accepted date does not survive being written and read again", text);
  return 0;
}
