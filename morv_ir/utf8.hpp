#pragma once
// Strict UTF-8, in one place for every library (it sits in the bottom layer, and is header-only):
// no overlong forms, no surrogates, nothing above U+10FFFF. Invalid input is replaced by the
// maximal-subpart rule of Unicode.
#include <cstddef>
#include <string>
#include <string_view>

namespace morv_ir::utf8 {

// One decoding step at a position: a well-formed sequence (`len` > 0, `cp` its code point), or,
// when none starts there, `len` 0 and `bad` the length (at least 1) of the longest prefix of a
// sequence that the bytes start: the part a lossy decoder replaces as a whole.
struct Step {
  char32_t cp = 0;
  std::size_t len = 0;
  std::size_t bad = 0;
};

inline Step step_at(std::string_view bytes, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return {0, 0, k};
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, 0, k};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len, 0};
}

inline bool is_valid(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = step_at(bytes, i);
    if (s.len == 0) return false;
    i += s.len;
  }
  return true;
}

// The bytes with each ill-formed part replaced by U+FFFD.
inline std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = step_at(bytes, i);
    if (s.len > 0) {
      out.append(bytes.substr(i, s.len));
      i += s.len;
    } else {
      out += "\xEF\xBF\xBD";
      i += s.bad;
    }
  }
  return out;
}

}  // namespace morv_ir::utf8
