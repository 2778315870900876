/*
 * Turns arbitrary bytes into text fit for messages and log lines, and strips Unicode white space
 * from the ends of a view. Quoting decodes UTF-8 step by step and decides by code point, while log
 * escaping looks at single bytes and does not decode. Both append to the caller's string, and the
 * variants that return a string wrap them around a fresh one. The trim functions return views into
 * their argument, so the bytes behind it must outlive the result.
 */
#include "morv_ir/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "morv_ir/utf8.hpp"

namespace morv_ir {
namespace {

// UTF-8 encodings of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Both ends are inclusive, so a single character has first equal to last, as in {0xad, 0xad}.
struct Range {
  char32_t first;
  char32_t last;
};

// Characters shown escaped because a terminal or a log viewer would not show them as
// themselves: controls, format and invisible characters, private use and non-characters, and
// the common combining blocks (a combining mark at the start would merge with the quote).
constexpr std::array<Range, 24> kEscaped{
    {{0x00, 0x1f},       {0x7f, 0x9f},       {0xad, 0xad},        {0x300, 0x36f},
     {0x483, 0x489},     {0x61c, 0x61c},     {0x180e, 0x180e},    {0x1ab0, 0x1aff},
     {0x1dc0, 0x1dff},   {0x200b, 0x200f},   {0x2028, 0x202e},    {0x2060, 0x206f},
     {0x20d0, 0x20ff},   {0xd800, 0xdfff},   {0xe000, 0xf8ff},    {0xfe00, 0xfe0f},
     {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0xfffe, 0xffff},
     {0xe0000, 0xe007f}, {0xe0100, 0xe01ef}, {0xf0000, 0x10ffff}, {0x1fffe, 0x1ffff}}};

// A linear scan, so the table need not be sorted. Its last entry is out of order, and a binary
// search would need it moved first.
bool escaped(char32_t cp) {
  return std::any_of(kEscaped.begin(), kEscaped.end(),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// `open` must bring its own opening brace, because only the closing one is added here.
void append_hex(std::string& out, std::string_view open, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += open;
  // Eight digits of four bits each hold any 32-bit value.
  char digits[8];
  std::size_t n = 0;
  // Digits come out lowest first and are then written backwards: 0x1b stores 'b', '1' and prints
  // 1b. Testing after the body gives zero its one digit.
  do {
    digits[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const morv_ir::utf8::Step step = morv_ir::utf8::step_at(text, pos);
    // A zero length marks a byte that starts no valid sequence. Just that byte is consumed, so
    // decoding resumes at the next one. Without the unsigned cast, 0xff would widen to ffffffff
    // where char is signed.
    if (step.len == 0) {
      append_hex(out, "\\x{", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (step.cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (escaped(step.cp)) {
          append_hex(out, "\\u{", static_cast<std::uint32_t>(step.cp));
        } else {
          out.append(text.substr(pos, step.len));
        }
    }
    pos += step.len;
  }
  out.push_back('"');
}

void append_log_escaped(std::string& out, std::string_view text, LogEscaping form) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  // Two digits even for small values, so the escape has a fixed width and a following character
  // such as 'b' cannot be read as part of it.
  const auto hex = [&out](unsigned char c, const char* digits) {
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0xF];
  };
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
    // below 0x20, escaping UTF-8 as controls.
    const auto c = static_cast<unsigned char>(ch);
    const bool control = c < 0x20 || c == 0x7F;
    switch (form) {
      case LogEscaping::ProcessLog:
        if (ch == '\n') {
          out += "\\n";
        } else if (ch == '\r') {
          out += "\\r";
        } else if (ch == '\t') {
          out += "\\t";
        } else if (ch == '\\') {
          // Doubled so that a backslash followed by n in the text stays distinct from an escaped
          // line feed.
          out += "\\\\";
        } else if (control) {
          hex(c, kLower);
        } else {
          out += ch;
        }
        break;
      case LogEscaping::AccessNone:
        if (control) {
          hex(c, kUpper);
        } else {
          out += ch;
        }
        break;
      case LogEscaping::AccessDefault:
        // This works on bytes, so a two-byte character becomes two escapes: C3 A9 gives \xC3\xA9.
        if (control || c > 0x7E || ch == '"' || ch == '\\') {
          hex(c, kUpper);
        } else {
          out += ch;
        }
        break;
    }
  }
}

std::string log_escaped(std::string_view text, LogEscaping form) {
  std::string out;
  out.reserve(text.size());
  append_log_escaped(out, text, form);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string_view trim_white_space_start(std::string_view text) {
  // Each round removes one character and rescans the whole table, since the next may be any entry.
  // No entry is a prefix of another, so table order does not affect the result.
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (const std::string_view ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        again = true;
        break;
      }
    }
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  // Each multi-byte entry includes its lead byte, so in valid UTF-8 a suffix match cannot begin in
  // the middle of another character.
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (const std::string_view ws : kWhiteSpace) {
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        again = true;
        break;
      }
    }
  }
  return text;
}

// For text that is all white space the first trim leaves nothing, and the second returns at once.
std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace morv_ir
