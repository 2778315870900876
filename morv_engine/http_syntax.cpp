#include "morv_engine/http_syntax.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morv_engine::http_syntax {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Whether one of the eight bytes of a word is zero.
constexpr bool has_zero_byte(std::uint64_t x) noexcept { return ((x - kOnes) & ~x & kHigh) != 0; }

std::uint64_t word_at(std::string_view s, std::size_t i) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, s.data() + i, 8);
  return word;
}

// Whether every byte of a word of a field value passes at once: none below 0x20, none 0x7F. A
// word with a tab fails here and is looked at byte by byte.
constexpr bool word_passes(std::uint64_t word) noexcept {
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return below_space == 0 && !has_zero_byte(word ^ (kOnes * 0x7f));
}

bool bytes_pass(std::string_view bytes) noexcept {
  return std::ranges::all_of(bytes, is_field_value_byte);
}

}  // namespace

bool is_field_value(std::string_view value) noexcept {
  // Eight bytes at a time: a word with no byte below 0x20 and none equal to 0x7F passes whole;
  // only a word that has one (a tab, or a refused byte) is looked at byte by byte. Every field of
  // every message passes here, most of them short: a value under eight bytes is one word padded
  // with spaces, and the last bytes of a longer one are the last eight again, not a byte loop.
  const std::size_t size = value.size();
  if (size == 0) return true;
  if (size < 8) {
    std::uint64_t word = kOnes * ' ';
    std::memcpy(&word, value.data(), size);
    return word_passes(word) || bytes_pass(value);
  }
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    if (!word_passes(word_at(value, i)) && !bytes_pass(value.substr(i, 8))) return false;
  }
  if (i < size && !word_passes(word_at(value, size - 8)) && !bytes_pass(value.substr(size - 8))) {
    return false;
  }
  return true;
}

bool is_line_safe(std::string_view value) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    const std::uint64_t word = word_at(value, i);
    if (has_zero_byte(word) || has_zero_byte(word ^ (kOnes * '\r')) ||
        has_zero_byte(word ^ (kOnes * '\n'))) {
      return false;
    }
  }
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool visible_ascii(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool has_element(std::string_view value, std::string_view token) noexcept {
  return !for_each_element(
      value, [&](std::string_view element) { return !morv_ir::iequals(element, token); });
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  std::optional<std::uint64_t> out;
  const bool whole = for_each_element(value, [&](std::string_view element) {
    if (element.empty()) return false;
    std::uint64_t n = 0;
    for (char c : element) {
      if (c < '0' || c > '9') return false;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (out && *out != n) return false;
    out = n;
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}

bool ContentLength::add(std::string_view value) noexcept {
  const std::optional<std::uint64_t> n = parse_content_length(value);
  if (!n || (value_ && *value_ != *n)) return false;
  value_ = n;
  return true;
}

void TransferCoding::add(std::string_view value) noexcept {
  present_ = true;
  for_each_element(value, [&](std::string_view coding) {
    if (coding.empty()) return true;
    if (morv_ir::iequals(coding, "chunked") && !chunked_) {
      chunked_ = true;
    } else {
      // Another coding, or anything after chunked.
      other_ = true;
    }
    return true;
  });
}

bool is_hop_by_hop(std::string_view name) noexcept {
  // connection, keep-alive, proxy-connection, te, transfer-encoding, upgrade. Asked for every
  // field of every proxied message: most names have none of their lengths, and pass at once.
  switch (name.size()) {
    case 2:
      return morv_ir::iequals(name, "te");
    case 7:
      return morv_ir::iequals(name, "upgrade");
    case 10:
      return morv_ir::iequals(name, "connection") || morv_ir::iequals(name, "keep-alive");
    case 16:
      return morv_ir::iequals(name, "proxy-connection");
    case 17:
      return morv_ir::iequals(name, "transfer-encoding");
    default:
      return false;
  }
}

ChunkSizeLine::Status ChunkSizeLine::feed(char c) noexcept {
  if (state_ == State::Lf) return c == '\n' ? Status::Done : Status::Bad;
  if (c == '\r') {
    // White space after the size is allowed only before an extension.
    if (digits_ == 0 || state_ == State::Blank) return Status::Bad;
    state_ = State::Lf;
    return Status::More;
  }
  if (++bytes_ > kMaxBytes) return Status::TooLong;
  switch (state_) {
    case State::Digits: {
      const int digit = morv_ir::hex_digit_value(c);
      if (digit >= 0) {
        if (++digits_ > kMaxDigits) return Status::TooManyDigits;
        size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
        return Status::More;
      }
      if (digits_ == 0) return Status::Bad;
      if (c == ';') {
        state_ = State::Ext;
      } else if (c == ' ' || c == '\t') {
        state_ = State::Blank;
      } else {
        return Status::Bad;
      }
      return Status::More;
    }
    case State::Blank:
      if (c == ';') {
        state_ = State::Ext;
      } else if (c != ' ' && c != '\t') {
        return Status::Bad;
      }
      return Status::More;
    case State::Ext:
      return is_field_value_byte(c) ? Status::More : Status::Bad;
    case State::Lf:
      break;
  }
  return Status::Bad;
}

}  // namespace morv_engine::http_syntax
