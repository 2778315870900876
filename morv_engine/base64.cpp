/*
 * Converts between bytes and Base64 text in groups of three bytes and four symbols, each group
 * packed into the low 24 bits of an integer. The decoder looks symbols up in a table derived at
 * compile time from the encoder's alphabet, so the two cannot disagree. It returns nothing at the
 * first violation, discarding what it had decoded.
 */
#include "morv_engine/base64.hpp"

#include <array>
#include <cstdint>

namespace morv_engine::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet, "=" among them.
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "f" is 0x66, giving symbols 25 and 32, so "Zg==".
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, LineBreaks line_breaks) {
  std::string unwrapped;
  if (line_breaks == LineBreaks::Skipped && text.find_first_of("\r\n") != std::string_view::npos) {
    unwrapped.reserve(text.size());
    for (const char c : text) {
      if (c != '\r' && c != '\n') unwrapped.push_back(c);
    }
    // The view now points into `unwrapped`, which is declared outside this block so that it
    // outlives the loop below.
    text = unwrapped;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // The length is a nonzero multiple of four here, so the last but one character exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v <<= 6;
      // Padding positions are still shifted in as zeros, so the output bytes sit at the same bits
      // in every group.
      if (k >= symbols) continue;
      const std::int8_t d = kTable[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;  // also refuses "=" before the end
      v |= static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16 & 0xFF));
    if (symbols >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (symbols == 4) out.push_back(static_cast<char>(v & 0xFF));
    // Non-canonical: bits that the padding drops must be zero.
    if (symbols == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    // "Zm9=" ends in symbol 61, whose low two bits are 01; they leave 0x40 in the dropped byte, so
    // the text is refused.
    if (symbols == 3 && (v & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace morv_engine::base64
