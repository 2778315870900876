#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morv_k8s::api {

// Deepest nesting of arrays and objects that either JSON input form accepts. Real
// Kubernetes objects stay far below it; the bound keeps recursion off the stack's edge.
inline constexpr std::size_t kMaxJsonDepth = 256;

// An already parsed JSON document. Unlike common DOMs it keeps every object member in
// document order, duplicate keys included, and every number as its raw text, so that a
// decoder reading it sees exactly what a decoder reading the text would see.
class JsonValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // A number exactly as written in the document ("80", "-1", "80.5", "1e3").
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
    // True when the text has no fraction and no exponent.
    bool is_integer() const { return is_integer_text(text); }
    static bool is_integer_text(std::string_view number) {
      return number.find_first_of(".eE") == std::string_view::npos;
    }
  };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;
  using Variant = std::variant<Null, bool, Number, std::string, Array, Object>;

  // Written out rather than defaulted: clang 16 checks the variant's constraints against this
  // class while it is still incomplete and would take a defaulted one for deleted.
  JsonValue() {}
  explicit JsonValue(Variant v) : v_(std::move(v)) {}

  const Variant& get() const { return v_; }
  Variant& get() { return v_; }

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<Number>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }

  // Structural equality: member order and duplicates matter, numbers compare by text.
  bool operator==(const JsonValue&) const = default;

 private:
  Variant v_{Null{}};
};

// A JSON syntax error of parse_json_value, with the position where parsing stopped
// (1-based line; column counts the bytes consumed on that line).
struct JsonSyntaxError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Parses one complete JSON document (RFC 8259, valid UTF-8, no comments, no trailing
// commas, at most kMaxJsonDepth levels) into a JsonValue.
std::expected<JsonValue, JsonSyntaxError> parse_json_value(std::string_view text);

// Compact JSON text of a value; member order and number texts are kept as they are.
std::string to_json_text(const JsonValue& value);

// Appends `text` as a JSON string literal: quotes, backslashes and control characters
// are escaped, every other byte is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace morv_k8s::api
