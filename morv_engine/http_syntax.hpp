#pragma once
// The syntax of HTTP fields that both protocols and both directions share: what a field name and
// a field value may hold, how list-valued fields split into elements, how the framing fields
// (Content-Length, Transfer-Encoding, Connection) read, which fields belong to one hop, and the
// size line of a chunked body. Each rule lives here once, so that no two readers of the same
// bytes can disagree about them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morv_ir/text.hpp"

namespace morv_engine::http_syntax {

// Token characters (RFC 9110, section 5.6.2), looked up per byte: every field name of every
// message passes through this check.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

inline constexpr bool is_token_char(char c) noexcept {
  return kTokenChars[static_cast<unsigned char>(c)];
}

// One or more token characters: the rule for methods, field names and list elements such as
// transfer codings.
inline constexpr bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A byte of a received field value: HTAB, SP, visible ASCII and obs-text; no other control byte
// and no DEL.
inline constexpr bool is_field_value_byte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x20 || c == '\t') && u != 0x7f;
}

// A received field value: every byte passes is_field_value_byte.
bool is_field_value(std::string_view value) noexcept;

// A value that cannot end or split a head line: no CR, LF or NUL.
bool is_line_safe(std::string_view value) noexcept;

// HTAB and the bytes 0x20..0x7E: the only values that variables, route guards, credential
// checks, real-IP resolution and redirect rewriting read.
bool visible_ascii(std::string_view value) noexcept;

// Optional white space (SP and HTAB) around a value removed.
inline constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A field value as this server writes it, to clients and upstreams alike: without surrounding
// white space, and nothing when it holds a control byte other than HTAB, or DEL (such a field is
// left out). One rule for every value written, whether it came from the client, an upstream or a
// variable.
inline std::optional<std::string_view> outgoing_value(std::string_view value) noexcept {
  value = trim_ows(value);
  if (!is_field_value(value)) return std::nullopt;
  return value;
}

// Calls `f` with every comma-separated element of a list-valued field, trimmed; empty elements
// are passed on too. Stops early when `f` returns false; returns whether every element was seen.
template <class F>
constexpr bool for_each_element(std::string_view value, F&& f) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (!f(trim_ows(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Whether a list-valued field holds `token` as one whole element, compared case-insensitively.
bool has_element(std::string_view value, std::string_view token) noexcept;

// The value of one Content-Length field: a list whose elements are all the same decimal number
// (RFC 9110, section 8.6). Nothing for an empty element, a sign, any other byte, elements that
// differ, or a number beyond 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

// Content-Length read across every field of that name in one message.
class ContentLength {
 public:
  // Reads one field; false when it is malformed or names another length than an earlier one.
  bool add(std::string_view value) noexcept;
  std::optional<std::uint64_t> value() const noexcept { return value_; }

 private:
  std::optional<std::uint64_t> value_;
};

// Transfer-Encoding read across every field of that name in one message, in order.
class TransferCoding {
 public:
  void add(std::string_view value) noexcept;
  // Whether any Transfer-Encoding field was seen.
  bool present() const noexcept { return present_; }
  // The codings are exactly one "chunked": the only transfer coding this server decodes or
  // relays. Any other coding, a second chunked, or a field without a coding leaves a body whose
  // end this server cannot find.
  bool chunked_only() const noexcept { return present_ && chunked_ && !other_; }

 private:
  bool present_ = false;
  bool chunked_ = false;
  bool other_ = false;
};

// The hop-by-hop fields (RFC 9110, section 7.6.1): they describe one connection and are never
// passed on.
bool is_hop_by_hop(std::string_view name) noexcept;

// Whether a field stays behind when a message is passed to the next hop: a hop-by-hop name, or a
// name that one of the message's Connection fields lists. `connection_values` is a range of the
// values of those fields.
template <class Values>
bool stays_behind(std::string_view name, Values&& connection_values) noexcept {
  if (is_hop_by_hop(name)) return true;
  for (std::string_view value : connection_values) {
    if (has_element(value, name)) return true;
  }
  return false;
}

// The size line of a chunk (RFC 9112, section 7.1), read a byte at a time: 1 to 16 hexadecimal
// digits with nothing before them, then optional extensions (";" after optional SP or HTAB, any
// bytes but control bytes other than HTAB), then CR LF.
class ChunkSizeLine {
 public:
  // Bytes of one line before its CR.
  static constexpr std::size_t kMaxBytes = 4096;
  static constexpr std::size_t kMaxDigits = 16;

  enum class Status : std::uint8_t {
    More,  // the line goes on
    Done,  // the LF that ends the line: size() holds the chunk size
    Bad,
    TooManyDigits,
    TooLong,
  };

  Status feed(char c) noexcept;
  std::uint64_t size() const noexcept { return size_; }
  // Ready for the next line.
  void reset() noexcept { *this = ChunkSizeLine(); }

 private:
  enum class State : std::uint8_t { Digits, Blank, Ext, Lf };
  State state_ = State::Digits;
  std::uint8_t digits_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace morv_engine::http_syntax
