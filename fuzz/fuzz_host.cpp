// Reads arbitrary bytes as a Host header value. Besides crashes it stops when an accepted host
// name is empty, holds a byte a Host value may not carry or an upper-case letter, or is not
// accepted unchanged when validated again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "morv_engine/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto host = morv_engine::router::validate_host(text);
  if (!host) return 0;
  if (host->empty()) fuzz::fail("an accepted host is empty", text);
  for (const char c : *host) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F || c == '/' || (c >= 'A' && c <= 'Z'))
      fuzz::fail("an accepted host holds a forbidden byte", text);
  }
  if (host->find("..") != std::string::npos) fuzz::fail("an accepted host holds \"..\"", text);
  if (morv_engine::router::validate_host(*host) != host)
    fuzz::fail("an accepted host changes when validated again", text);
  return 0;
}
