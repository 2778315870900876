#pragma once

// Decoding of the cluster's JSON documents into plain records.
//
// One field table per record serves both input forms: JSON text read in place
// (JsonReader, errors carry " at line L column C") and an already parsed JsonValue
// (ValueSource). A record accepts the object form and, when nested, the array form that
// lists its field values in declaration order. Usage:
//
//   struct Port {
//     std::string name;                       // required
//     std::optional<std::string> protocol;    // optional: absent or null give none
//     std::vector<std::string> tags;          // defaulted: absent gives the empty list
//     std::uint16_t number = 0;               // required
//     bool operator==(const Port&) const = default;
//   };
//   void decode(Source& s, Port& v) {
//     static constexpr std::array kFields = {
//         required<&Port::name>("name"), optional<&Port::protocol>("protocol"),
//         defaulted<&Port::tags>("tags"), required<&Port::number>("number")};
//     decode_record(s, "Port", kFields, v);   // type errors expect "struct Port"
//   }
//
//   auto a = deserialize<Port>(R"({"name":"web","number":80})");    // whole text
//   JsonReader reader(text);  auto b = deserialize<Port>(reader);    // one value in place
//   auto c = deserialize<Port>(*parse_json_value(text));             // buffered value
//
// A `decode` overload reads one value into its record and reports errors through
// Source::fail (which does not return); `deserialize` turns them into a DecodeError and
// never hands out a partly filled record. Scalars, lists, optionals and string maps
// have overloads here; records of other namespaces are found by argument lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/jsonvalue.hpp"

namespace morv_k8s::api {

// One decode failure. `message` is complete ("missing field `spec` at line 1 column 2");
// `line` and `column` are 0 when the input form has no positions.
struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message without its position suffix.
  std::string_view without_position() const;
  bool operator==(const DecodeError&) const = default;
};

// Whether two messages for one document are the one accepted difference between the input
// forms: surplus array elements, "trailing characters" in text and "invalid length N, expected
// M element(s) in sequence" for a buffered value.
bool is_surplus_difference(std::string_view text_msg, std::string_view value_msg);

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A stream of JSON values in document order: the common ground of both input forms.
// Containers are walked with begin_object/next_key and begin_array/next_element; the
// value behind a key or element is then read with one of the scalar calls, walked, or
// skipped. Errors throw an internal exception that `deserialize` catches.
class Source {
 public:
  virtual ~Source() = default;

  // Kind of the next value; the text form reports syntax errors here.
  virtual JsonKind peek() = 0;
  virtual void read_null() = 0;
  virtual bool read_bool() = 0;
  // The next value, which must be a string, unescaped.
  virtual std::string read_string() = 0;
  // The raw text of the next value, which must be a number.
  virtual std::string read_number() = 0;
  virtual void begin_object() = 0;
  // The next key of the innermost object, or none after its last member.
  virtual std::optional<std::string> next_key() = 0;
  virtual void begin_array() = 0;
  // True when the innermost array has another element; false after its last one.
  virtual bool next_element() = 0;
  // Closes an array of which `read` elements have been taken; more elements fail
  // ("trailing characters" in text, "invalid length" for a buffered value).
  virtual void end_array(std::size_t read) = 0;
  // Skips the next value, which must still be well-formed.
  virtual void skip() = 0;
  // The next value as a buffered JSON value.
  virtual JsonValue capture() = 0;
  // Ends the decode with `message`; the text form appends the position.
  [[noreturn]] virtual void fail(std::string message) = 0;

  // Consumes the next value and fails with "invalid type: <value>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);
  // Names the next value as type errors do ("integer `5`", "string \"x\"", "map"...),
  // consuming it when it is a scalar.
  std::string describe_next();
};

// The JSON text form: reads values in place from `text`, which must outlive the reader.
class JsonReader final : public Source {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  JsonKind peek() override;
  void read_null() override;
  bool read_bool() override;
  std::string read_string() override;
  std::string read_number() override;
  void begin_object() override;
  std::optional<std::string> next_key() override;
  void begin_array() override;
  bool next_element() override;
  void end_array(std::size_t read) override;
  void skip() override;
  JsonValue capture() override;
  [[noreturn]] void fail(std::string message) override;

  // Requires that only whitespace is left ("trailing characters" otherwise).
  void finish();
  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }

 private:
  [[noreturn]] void fail_at(std::size_t index, std::string message);
  [[noreturn]] void fail_peek(std::string message);
  void skip_ws();
  void enter();
  void expect_word(std::string_view word);
  void scan_string(std::string* out);
  void scan_number();
  bool container_next(char close, std::string_view eof, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  // One entry per open container: true until its first member has been read.
  std::vector<bool> first_;
};

// The buffered form: walks an already parsed value, which must outlive the source.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const JsonValue& root) : cur_(&root) {}

  JsonKind peek() override;
  void read_null() override;
  bool read_bool() override;
  std::string read_string() override;
  std::string read_number() override;
  void begin_object() override;
  std::optional<std::string> next_key() override;
  void begin_array() override;
  bool next_element() override;
  void end_array(std::size_t read) override;
  void skip() override {}
  JsonValue capture() override { return *cur_; }
  [[noreturn]] void fail(std::string message) override;

 private:
  struct Frame {
    const JsonValue* container;
    std::size_t next;
  };
  const JsonValue* cur_;
  std::vector<Frame> stack_;
};

// Field tables.

enum class Presence : std::uint8_t {
  Required,   // absent key: "missing field `key`"; null is a type error
  Optional,   // absent key or null: none
  Defaulted,  // absent key: the member's initial value; null is a type error
};

// One field of a `Record`: its key, its presence rule and the decoding of its member.
template <class Record>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  void (*decode)(Source&, Record&);
};

// The most fields a table may hold: the record loop marks seen fields in one 64-bit word.
inline constexpr std::size_t kMaxFields = 64;

namespace detail {

// What the record loop reads of a field table, whatever the record type.
class FieldTable {
 public:
  virtual std::size_t size() const = 0;
  virtual std::string_view key(std::size_t i) const = 0;
  virtual Presence presence(std::size_t i) const = 0;
  virtual void decode(Source& s, std::size_t i) const = 0;
  // A key of no field: true when it was read here; false skips its value.
  virtual bool other(Source&, std::string_view) const { return false; }

 protected:
  ~FieldTable() = default;
};

template <class Record, std::size_t N>
class TypedTable : public FieldTable {
 public:
  static_assert(N <= kMaxFields, "a record has at most kMaxFields fields");
  TypedTable(const std::array<FieldSpec<Record>, N>& fields, Record& record)
      : fields_(fields), record_(record) {}
  std::size_t size() const override { return N; }
  std::string_view key(std::size_t i) const override { return fields_[i].key; }
  Presence presence(std::size_t i) const override { return fields_[i].presence; }
  void decode(Source& s, std::size_t i) const override { fields_[i].decode(s, record_); }

 private:
  const std::array<FieldSpec<Record>, N>& fields_;
  Record& record_;
};

// Reads a record by its table (object form, or array form when `allow_array`); type errors name
// it "struct <name>".
void decode_record(Source& s, std::string_view name, const FieldTable& table, bool allow_array);

}  // namespace detail

// Reads a record by its field table (object form, or array form when `allow_array`); type errors
// name it "struct <name>".
template <class Record, std::size_t N>
requires(N <= kMaxFields) void decode_record(Source& s, std::string_view name,
                                             const std::array<FieldSpec<Record>, N>& fields,
                                             Record& record, bool allow_array = true) {
  detail::decode_record(s, name, detail::TypedTable<Record, N>(fields, record), allow_array);
}

// Scalars, by the JSON kind and range rules. Integers take numbers without fraction or
// exponent; out of range is "invalid value: integer `N`, expected u16" and so on.
void decode(Source& s, std::string& v);
void decode(Source& s, bool& v);
void decode(Source& s, std::uint16_t& v);
void decode(Source& s, std::int32_t& v);
void decode(Source& s, std::uint32_t& v);
void decode(Source& s, std::int64_t& v);
void decode(Source& s, std::uint64_t& v);
// A JSON object of strings; a repeated key keeps its last value.
void decode(Source& s, std::map<std::string, std::string>& v);
// Any JSON value, kept unread.
inline void decode(Source& s, JsonValue& v) { v = s.capture(); }

template <class T>
void decode(Source& s, std::vector<T>& v) {
  if (s.peek() != JsonKind::Array) s.invalid_type("a sequence");
  s.begin_array();
  while (s.next_element()) {
    decode(s, v.emplace_back());
  }
}

template <class T>
void decode(Source& s, std::optional<T>& v) {
  if (s.peek() == JsonKind::Null) {
    s.read_null();
    v.reset();
    return;
  }
  decode(s, v.emplace());
}

namespace detail {
template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Record = C;
};
template <auto Member>
void decode_member(Source& s, typename MemberOf<decltype(Member)>::Record& record) {
  decode(s, record.*Member);
}
// Runs `fn` against `s`, turning a failure into its error.
std::optional<DecodeError> run(Source& s, void (*fn)(Source&, void*), void* arg);
}  // namespace detail

template <auto Member>
using RecordOf = typename detail::MemberOf<decltype(Member)>::Record;

template <auto Member>
constexpr FieldSpec<RecordOf<Member>> required(std::string_view key) {
  return {key, Presence::Required, &detail::decode_member<Member>};
}
template <auto Member>
constexpr FieldSpec<RecordOf<Member>> optional(std::string_view key) {
  return {key, Presence::Optional, &detail::decode_member<Member>};
}
template <auto Member>
constexpr FieldSpec<RecordOf<Member>> defaulted(std::string_view key) {
  return {key, Presence::Defaulted, &detail::decode_member<Member>};
}

// Entry points. Each yields the complete record or one error, never a partial record.

// Reads one value from `reader` and leaves the reader behind it.
template <class T>
std::expected<T, DecodeError> deserialize(JsonReader& reader) {
  T out{};
  auto err = detail::run(
      reader, [](Source& s, void* p) { decode(s, *static_cast<T*>(p)); }, &out);
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// Decodes a buffered JSON value.
template <class T>
std::expected<T, DecodeError> deserialize(const JsonValue& value) {
  ValueSource source(value);
  T out{};
  auto err = detail::run(
      source, [](Source& s, void* p) { decode(s, *static_cast<T*>(p)); }, &out);
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// Decodes a whole JSON text: one value and nothing after it but whitespace.
template <class T>
std::expected<T, DecodeError> deserialize(std::string_view text) {
  JsonReader reader(text);
  T out{};
  auto err = detail::run(
      reader,
      [](Source& s, void* p) {
        decode(s, *static_cast<T*>(p));
        static_cast<JsonReader&>(s).finish();
      },
      &out);
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// Deep copy; records own everything they hold, so a copy shares nothing.
template <class T>
T clone(const T& v) {
  return v;
}

}  // namespace morv_k8s::api
