#pragma once
// The quoted form of a text used inside messages: double quotes around it, a backslash before
// every double quote and backslash, NUL, tab, carriage return and line feed as \0 \t \r \n,
// every other non-printable character (controls, invisible and format characters, private use,
// non-characters, combining marks of the common blocks) as \u{...} with its code point in
// lower-case hexadecimal, and each byte that is not part of valid UTF-8 as \x{...}.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace morv_ir {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// The unquoted forms in which outside text goes into a log line, so that it can neither end the
// line nor hide in terminal control sequences.
enum class LogEscaping {
  // A field of the process log: "\n", "\r", "\t" and "\\" as such, every other C0 control
  // and DEL as "\xnn" (lower-case hex); everything else, UTF-8 included, kept.
  ProcessLog,
  // An access-log value written unescaped: only the C0 controls and DEL, as "\xNN".
  AccessNone,
  // An access-log value in the default escaping: every byte outside printable ASCII, and the
  // double quote and the backslash, as "\xNN".
  AccessDefault,
};
void append_log_escaped(std::string& out, std::string_view text, LogEscaping form);
std::string log_escaped(std::string_view text, LogEscaping form);

// Unicode white space: `text` without the characters of the White_Space property (in UTF-8)
// at its start, its end, or both.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Decimal numbers, as header values, logs and variables write them.
template <std::integral Int>
void append_decimal(std::string& out, Int n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
template <std::integral Int>
std::string decimal(Int n) {
  std::string out;
  append_decimal(out, n);
  return out;
}

}  // namespace morv_ir

// ASCII case folding, letters and digits, for protocol text: bytes outside A-Z, a-z and 0-9 are
// never folded or read as letters or digits, whatever the locale.
namespace morv_ir {

inline constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive equality; bytes outside A-Z compare exactly. Inline: header names are
// compared with literals on every request, and the literal's length then folds away.
inline constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
inline constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace morv_ir
