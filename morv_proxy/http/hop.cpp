/*
 * Makes a random Via value once per process and looks for its token in the Via fields of a
 * request.
 */
#include "morv_proxy/http/hop.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace morv_proxy::http {
namespace {

std::string make_via() {
  std::array<std::uint8_t, 8> token{};
  if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
    std::random_device device;
    for (std::uint8_t& b : token) b = static_cast<std::uint8_t>(device());
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "1.1 morv-";
  for (const std::uint8_t b : token) {
    // The high four bits come first: the byte 0x3f becomes "3f", and 8 bytes give 16 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace

std::string_view hop_via() {
  static const std::string via = make_via();
  return via;
}

bool came_back(const morv_engine::headers::HeaderMap& headers) {
  // "1.1 " is the protocol a later hop may write otherwise; the token alone is the mark.
  const std::string_view token = hop_via().substr(4);
  for (const auto& h : headers) {
    // A substring search finds the token even when other hops have added their entries to the same
    // field.
    if (morv_engine::headers::iequals(h.name, "via") && h.value.find(token) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace morv_proxy::http
