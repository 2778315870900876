/*
 * Reads typed records from JSON through the Source interface, which has two implementations:
 * JsonReader scans text, and ValueSource walks a parsed JsonValue tree. The field-table routine
 * and the scalar decoders use only that interface, so they work the same over both. A caller peeks
 * at the kind of the next value, reads it, and steps through containers with `next_key` or
 * `next_element` until these report the end. Errors are thrown from any depth and turned into a
 * returned DecodeError by `detail::run`.
 */
#include "morv_k8s/api/decode.hpp"

#include <fmt/format.h>

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "morv_ir/text.hpp"
#include "morv_ir/utf8.hpp"

namespace morv_k8s::api {
namespace {

// Carries a decode error from the point of failure up to `detail::run`.
struct DecodeFailure {
  // The type is local to this source file, so code elsewhere can't catch it by name; decoding has
  // to run under `detail::run`.
  DecodeError error;
};

// Shows a string the way type errors quote it.
std::string quote(std::string_view text) { return morv_ir::quoted(text); }

// The cases follow the order of the alternatives in JsonValue's variant, as in
// `ValueSource::peek`; reordering the variant means changing both.
std::string_view kind_name(const JsonValue& v) {
  switch (v.get().index()) {
    case 0:
      return "null";
    case 1:
      return "boolean";
    case 2:
      return "number";
    case 3:
      return "string";
    case 4:
      return "sequence";
    default:
      return "map";
  }
}

// Works from the number's text, so no digits are lost through a double. For a u16 field, 70000
// gives "invalid value: integer `70000`, expected u16", while 1.5 gives "invalid type".
template <class T>
void decode_integer(Source& s, T& v, std::string_view type) {
  if (s.peek() != JsonKind::Number) s.invalid_type(type);
  std::string text = s.read_number();
  if (!JsonValue::Number::is_integer_text(text)) {
    s.fail(fmt::format("invalid type: floating point `{}`, expected {}", text, type));
  }
  // "-0" is zero for signed and unsigned fields alike.
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  T parsed{};
  std::from_chars_result r{};
  // `from_chars` takes no minus sign for unsigned types, so negative text is settled here: -0
  // becomes 0 and -5 is refused.
  if (negative && std::is_unsigned_v<T>) {
    bool zero = digits.find_first_not_of('0', 1) == std::string_view::npos;
    if (!zero) s.fail(fmt::format("invalid value: integer `{}`, expected {}", text, type));
    v = 0;
    return;
  }
  r = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // Catches a value outside the range of T as well as text that was not consumed to its end.
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) {
    s.fail(fmt::format("invalid value: integer `{}`, expected {}", text, type));
  }
  v = parsed;
}

}  // namespace

// The result is a view into `message`, so it is valid only as long as this error is. A `line` of 0
// marks an error that has no position.
std::string_view DecodeError::without_position() const {
  if (line == 0) return message;
  std::string suffix = fmt::format(" at line {} column {}", line, column);
  std::string_view m = message;
  if (m.ends_with(suffix)) m.remove_suffix(suffix.size());
  return m;
}

// Recognises the one case where the two sources word the same error differently: an array with too
// many elements. Text gives "trailing characters", a tree gives for example "invalid length 3,
// expected 2 elements in sequence". Both messages must come without their position, since the text
// one is compared whole.
bool is_surplus_difference(std::string_view text_msg, std::string_view value_msg) {
  auto take = [&](std::string_view prefix) {
    if (!value_msg.starts_with(prefix)) return false;
    value_msg.remove_prefix(prefix.size());
    return true;
  };
  auto number = [&] {
    std::size_t n = 0;
    while (n < value_msg.size() && value_msg[n] >= '0' && value_msg[n] <= '9') ++n;
    value_msg.remove_prefix(n);
    return n > 0;
  };
  // The order of the calls matters: each one removes its match from the front of `value_msg`, and
  // the last comparison sees what remains.
  return text_msg == "trailing characters" && take("invalid length ") && number() &&
         take(", expected ") && number() &&
         (value_msg == " element in sequence" || value_msg == " elements in sequence");
}

void Source::invalid_type(std::string_view expected) {
  std::string found = describe_next();
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
  std::abort();  // fail never returns
}

// Scalars are read, not just peeked at, because their value belongs in the message. For text this
// puts the error's position behind the scalar, and a malformed scalar is reported as a syntax
// error instead. Containers are not entered, so their position is the opening bracket.
std::string Source::describe_next() {
  switch (peek()) {
    case JsonKind::Null:
      read_null();
      return "null";
    case JsonKind::Bool:
      return read_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: {
      std::string text = read_number();
      return fmt::format(
          "{} `{}`", JsonValue::Number::is_integer_text(text) ? "integer" : "floating point", text);
    }
    case JsonKind::String:
      return "string " + quote(read_string());
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

// JsonReader

void JsonReader::fail(std::string message) { fail_at(pos_, std::move(message)); }

// Finds the line and column only on failure, by counting newlines from the start of the text. The
// column is the number of bytes between the line's start and `index`, not of characters.
void JsonReader::fail_at(std::size_t index, std::string message) {
  // `fail_peek` passes one past the current byte, which at the end of the text would lie outside
  // it.
  index = std::min(index, text_.size());
  DecodeError err;
  err.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++err.line;
      line_start = i + 1;
    }
  }
  err.column = index - line_start;
  err.message = fmt::format("{} at line {} column {}", message, err.line, err.column);
  throw DecodeFailure{std::move(err)};
}

// Counts the offending byte as read, which makes its column 1-based: in `{x}` the `x` is at offset
// 1 and is reported at column 2.
void JsonReader::fail_peek(std::string message) { fail_at(pos_ + 1, std::move(message)); }

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
  }
}

// Skips whitespace but consumes nothing of the value, so repeated calls give the same answer. The
// kind rests on the first byte alone; `nope` counts as Null until `read_null` refuses it.
JsonKind JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) fail_peek("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case 'n':
      return JsonKind::Null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return JsonKind::Number;
    default:
      fail_peek("expected value");
  }
}

// Tells text that ends too early from a wrong letter: `nul` gives an EOF error, `nulx` gives
// "expected ident". What follows the word is left to the next read.
void JsonReader::expect_word(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) fail_at(pos_, "EOF while parsing a value");
    if (text_[pos_] != c) fail_peek("expected ident");
    ++pos_;
  }
}

void JsonReader::read_null() {
  if (peek() != JsonKind::Null) fail_peek("expected null");
  expect_word("null");
}

bool JsonReader::read_bool() {
  if (peek() != JsonKind::Bool) fail_peek("expected boolean");
  if (text_[pos_] == 't') {
    expect_word("true");
    return true;
  }
  expect_word("false");
  return false;
}

namespace {

// Expects a code point that is not a surrogate, which `scan_string` ensures. For example, U+00E9
// becomes the bytes 0xc3 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// Must start at the opening quote and ends behind the closing one. With a null `out` the string is
// checked in full but not stored, so skipped strings obey the same rules as those read.
void JsonReader::scan_string(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    if (pos_ >= text_.size()) fail_at(pos_, "EOF while parsing a string");
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      ++pos_;
      if (pos_ >= text_.size()) fail_at(pos_, "EOF while parsing a string");
      char e = text_[pos_++];
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          fail_at(pos_, "invalid escape");
      }
      if (simple != 0) {
        if (out) *out += simple;
        continue;
      }
      auto hex4 = [&]() -> std::uint32_t {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          if (pos_ >= text_.size()) fail_at(pos_, "EOF while parsing a string");
          int d = morv_ir::hex_digit_value(text_[pos_]);
          if (d < 0) fail_peek("invalid escape");
          ++pos_;
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
      };
      std::uint32_t cp = hex4();
      // A low surrogate is valid only as the second half of a pair, so it can't come first.
      if (cp >= 0xdc00 && cp <= 0xdfff) fail_at(pos_, "invalid unicode code point");
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
          fail_at(pos_, "lone leading surrogate in hex escape");
        }
        pos_ += 2;
        std::uint32_t low = hex4();
        if (low < 0xdc00 || low > 0xdfff) fail_at(pos_, "lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
      if (out) append_utf8(*out, cp);
      continue;
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // Bytes from 0x80 up are checked and copied as a whole UTF-8 sequence; a length of 0 means the
    // sequence is refused.
    const std::size_t n = morv_ir::utf8::step_at(text_, pos_).len;
    if (n == 0) fail_peek("invalid unicode code point");
    if (out) out->append(text_.substr(pos_, n));
    pos_ += n;
  }
}

std::string JsonReader::read_string() {
  if (peek() != JsonKind::String) fail_peek("expected string");
  std::string out;
  scan_string(&out);
  return out;
}

// Expects `pos_` at a minus sign or digit, as `peek` has found it. Moves past the longest number
// and refuses `-`, `01`, `1.` and `1e`; a stray byte behind a complete number is left to the next
// read.
void JsonReader::scan_number() {
  auto digit = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  const std::size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  if (!digit(pos_)) fail_peek("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) fail_peek("invalid number");
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) fail_peek("invalid number");
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) fail_peek("invalid number");
    while (digit(pos_)) ++pos_;
    // The buffered parser refuses exponents beyond the range of an int (counting the
    // digits that shift the decimal point); the number alone decides, so asking it
    // keeps both forms refusing exactly the same documents.
    if (!parse_json_value(text_.substr(start, pos_ - start))) fail_at(pos_, "exponent overflow");
  }
}

// Returns the number exactly as written, so the target type decides later how to convert it.
std::string JsonReader::read_number() {
  if (peek() != JsonKind::Number) fail_peek("expected number");
  std::size_t start = pos_;
  scan_number();
  return std::string(text_.substr(start, pos_ - start));
}

// `first_` has one entry per open container, so its size is the nesting depth. The limit also
// bounds the recursion of `skip` and `capture`, which open containers through here.
void JsonReader::enter() {
  if (first_.size() >= kMaxJsonDepth) fail_peek("recursion limit exceeded");
  ++pos_;
  // True means that no member has been read yet, so the next one needs no comma before it.
  first_.push_back(true);
}

void JsonReader::begin_object() {
  if (peek() != JsonKind::Object) fail_peek("expected object");
  enter();
}

void JsonReader::begin_array() {
  if (peek() != JsonKind::Array) fail_peek("expected array");
  enter();
}

// Moves to the next member of the innermost container: true when one follows, false
// (with the container closed) at its end.
bool JsonReader::container_next(char close, std::string_view eof, std::string_view expected) {
  skip_ws();
  if (pos_ >= text_.size()) fail_peek(std::string(eof));
  if (first_.back()) {
    if (text_[pos_] == close) {
      ++pos_;
      first_.pop_back();
      return false;
    }
    // From now on a comma is required before each further member.
    first_.back() = false;
    return true;
  }
  if (text_[pos_] == close) {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (text_[pos_] != ',') fail_peek(std::string(expected));
  ++pos_;
  skip_ws();
  // Refuses `[1,]`. If the text ends after the comma, this still returns true and the caller's
  // next read reports the EOF.
  if (pos_ < text_.size() && text_[pos_] == close) fail_peek("trailing comma");
  return true;
}

// Leaves the position behind the colon, so the caller must read or skip the value before asking
// for another key. Escapes in the key are already resolved, which lets callers compare it
// directly.
std::optional<std::string> JsonReader::next_key() {
  if (!container_next('}', "EOF while parsing an object", "expected `,` or `}`")) {
    return std::nullopt;
  }
  skip_ws();
  if (pos_ >= text_.size()) fail_peek("EOF while parsing an object");
  if (text_[pos_] != '"') fail_peek("key must be a string");
  std::string key;
  scan_string(&key);
  skip_ws();
  if (pos_ >= text_.size()) fail_peek("EOF while parsing an object");
  if (text_[pos_] != ':') fail_peek("expected `:`");
  ++pos_;
  return key;
}

bool JsonReader::next_element() {
  return container_next(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Closes an array whose expected elements have all been read. The count is not needed here:
// anything but the closing bracket is an error, and `[1,2,3]` read as two elements gives "trailing
// characters".
void JsonReader::end_array(std::size_t) {
  skip_ws();
  if (pos_ >= text_.size()) fail_peek("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return;
  }
  if (text_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

// Passes over one value while still checking its syntax, so an unknown key can't hide malformed
// JSON.
void JsonReader::skip() {
  switch (peek()) {
    case JsonKind::Null:
      read_null();
      return;
    case JsonKind::Bool:
      read_bool();
      return;
    case JsonKind::Number:
      scan_number();
      return;
    case JsonKind::String:
      scan_string(nullptr);
      return;
    case JsonKind::Array:
      begin_array();
      while (next_element()) skip();
      return;
    case JsonKind::Object:
      begin_object();
      while (next_key()) skip();
      return;
  }
}

// Builds a tree from the next value, with numbers kept as text.
JsonValue JsonReader::capture() {
  switch (peek()) {
    case JsonKind::Null:
      read_null();
      return JsonValue{};
    case JsonKind::Bool:
      return JsonValue{JsonValue::Variant{read_bool()}};
    case JsonKind::Number:
      return JsonValue{JsonValue::Variant{JsonValue::Number{read_number()}}};
    case JsonKind::String:
      return JsonValue{JsonValue::Variant{read_string()}};
    case JsonKind::Array: {
      JsonValue::Array arr;
      begin_array();
      while (next_element()) arr.push_back(capture());
      return JsonValue{JsonValue::Variant{std::move(arr)}};
    }
    case JsonKind::Object: {
      JsonValue::Object obj;
      begin_object();
      while (auto key = next_key()) {
        JsonValue v = capture();
        // Members are appended in document order and repeated keys are kept, so a later decode of
        // the tree can still report a duplicate field.
        obj.emplace_back(std::move(*key), std::move(v));
      }
      return JsonValue{JsonValue::Variant{std::move(obj)}};
    }
  }
  return JsonValue{};
}

// Call this after the top-level value: only whitespace may follow, so `{} {}` is refused.
void JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) fail_peek("trailing characters");
}

// ValueSource

void ValueSource::fail(std::string message) {
  throw DecodeFailure{DecodeError{std::move(message)}};
}

// `cur_` points at the value to read next. Reading a scalar doesn't move it; `next_key` and
// `next_element` do.
JsonKind ValueSource::peek() {
  switch (cur_->get().index()) {
    case 0:
      return JsonKind::Null;
    case 1:
      return JsonKind::Bool;
    case 2:
      return JsonKind::Number;
    case 3:
      return JsonKind::String;
    case 4:
      return JsonKind::Array;
    default:
      return JsonKind::Object;
  }
}

void ValueSource::read_null() {
  if (!cur_->is_null()) fail(fmt::format("expected null, found {}", kind_name(*cur_)));
}

bool ValueSource::read_bool() {
  if (!cur_->is_bool()) fail(fmt::format("expected boolean, found {}", kind_name(*cur_)));
  return cur_->as_bool();
}

std::string ValueSource::read_string() {
  if (!cur_->is_string()) fail(fmt::format("expected string, found {}", kind_name(*cur_)));
  return cur_->as_string();
}

std::string ValueSource::read_number() {
  if (!cur_->is_number()) fail(fmt::format("expected number, found {}", kind_name(*cur_)));
  return cur_->as_number().text;
}

void ValueSource::begin_object() {
  if (!cur_->is_object()) fail(fmt::format("expected object, found {}", kind_name(*cur_)));
  // The frame remembers the container and the index of its next member. It holds a pointer, so the
  // tree must outlive this source and stay unchanged meanwhile.
  stack_.push_back({cur_, 0});
}

std::optional<std::string> ValueSource::next_key() {
  Frame& f = stack_.back();
  const auto& members = f.container->as_object();
  if (f.next >= members.size()) {
    // Makes the finished container current again. This has to come before the pop, because `f`
    // refers to the entry being removed.
    cur_ = f.container;
    stack_.pop_back();
    return std::nullopt;
  }
  const auto& m = members[f.next++];
  cur_ = &m.second;
  return m.first;
}

void ValueSource::begin_array() {
  if (!cur_->is_array()) fail(fmt::format("expected array, found {}", kind_name(*cur_)));
  stack_.push_back({cur_, 0});
}

bool ValueSource::next_element() {
  Frame& f = stack_.back();
  const auto& elems = f.container->as_array();
  if (f.next >= elems.size()) {
    cur_ = f.container;
    stack_.pop_back();
    return false;
  }
  cur_ = &elems[f.next++];
  return true;
}

// `read` is the number of elements the caller has taken. Unlike the text reader, the tree knows
// the full size and can name it in the error.
void ValueSource::end_array(std::size_t read) {
  Frame f = stack_.back();
  std::size_t size = f.container->as_array().size();
  if (size > read) {
    fail(fmt::format("invalid length {}, expected {} element{} in sequence", size, read,
                     read == 1 ? "" : "s"));
  }
  cur_ = f.container;
  stack_.pop_back();
}

// Field tables

namespace detail {

// Fills a record from an object, matched by key, or from an array, matched by position if
// `allow_array` is set. Fields that don't appear are never passed to `table.decode`, so they keep
// the value they had before the call.
void decode_record(Source& s, std::string_view name, const FieldTable& table, bool allow_array) {
  const std::size_t n = table.size();
  assert(n <= kMaxFields);
  JsonKind kind = s.peek();
  if (kind == JsonKind::Object) {
    // Has one bit per field, set once its key has been met, which is why a table can't have more
    // than 64 entries.
    std::uint64_t seen = 0;
    s.begin_object();
    while (auto key = s.next_key()) {
      std::size_t i = 0;
      while (i < n && table.key(i) != *key) ++i;
      if (i == n) {
        // The table may claim a key that is not one of its fields, and must then have read the
        // value itself; otherwise the value is skipped. Neither way marks a bit, so such keys may
        // repeat as far as this loop is concerned.
        if (!table.other(s, *key)) s.skip();
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) s.fail(fmt::format("duplicate field `{}`", *key));
      seen |= std::uint64_t{1} << i;
      table.decode(s, i);
    }
    // Runs only after the whole object is read, so a bad value or duplicate is reported before a
    // missing key. With several missing, the first in table order is named.
    for (std::size_t i = 0; i < n; ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && table.presence(i) == Presence::Required) {
        s.fail(fmt::format("missing field `{}`", table.key(i)));
      }
    }
    return;
  }
  if (kind == JsonKind::Array && allow_array) {
    s.begin_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (s.next_element()) {
        table.decode(s, i);
        continue;
      }
      // The array ended before field i. That is accepted if no required field remains; otherwise
      // the index of the first such field is given as the length. `next_element` has already
      // closed the array, so `end_array` must not be called.
      for (std::size_t j = i; j < n; ++j) {
        if (table.presence(j) == Presence::Required) {
          s.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", j, name, n,
                             n == 1 ? "" : "s"));
        }
      }
      return;
    }
    // All fields are filled, and any further element is an error.
    s.end_array(n);
    return;
  }
  // Reached for null and scalars, and for an array where only the object form is allowed.
  s.invalid_type(fmt::format("struct {}", name));
}

}  // namespace detail

// Scalars

void decode(Source& s, std::string& v) {
  if (s.peek() != JsonKind::String) s.invalid_type("a string");
  v = s.read_string();
}

void decode(Source& s, bool& v) {
  if (s.peek() != JsonKind::Bool) s.invalid_type("a boolean");
  v = s.read_bool();
}

void decode(Source& s, std::uint16_t& v) { decode_integer(s, v, "u16"); }
void decode(Source& s, std::int32_t& v) { decode_integer(s, v, "i32"); }
void decode(Source& s, std::uint32_t& v) { decode_integer(s, v, "u32"); }
void decode(Source& s, std::int64_t& v) { decode_integer(s, v, "i64"); }
void decode(Source& s, std::uint64_t& v) { decode_integer(s, v, "u64"); }

// Values must be strings, so a null value fails.
void decode(Source& s, std::map<std::string, std::string>& v) {
  if (s.peek() != JsonKind::Object) s.invalid_type("a map");
  s.begin_object();
  while (auto key = s.next_key()) {
    std::string value;
    decode(s, value);
    // A repeated key replaces the earlier value, while a repeated record field is an error.
    v.insert_or_assign(std::move(*key), std::move(value));
  }
}

namespace detail {

// Takes a plain function and an untyped argument, so one compiled body serves every record type.
// Only decode failures become a result; other exceptions, such as a failed allocation, pass
// through. After an error the target may be partly filled.
std::optional<DecodeError> run(Source& s, void (*fn)(Source&, void*), void* arg) {
  try {
    fn(s, arg);
  } catch (DecodeFailure& f) {
    return std::move(f.error);
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace morv_k8s::api
