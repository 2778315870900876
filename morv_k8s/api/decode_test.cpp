/*
 * Pins down the exact values and error messages that JSON decoding yields, for documents read as
 * text and as buffered values. Outcomes taken through decode_both and error_of are written without
 * a position, while tests that call deserialize on a string_view or a JsonReader check the line
 * and column too, which only the text form has. Malformed documents are also given to
 * parse_json_value, so that both ways in refuse the same input. The last part builds a record with
 * a full field table at compile time and uses it to test the limit of the seen-field word.
 */
#include "morv_k8s/api/decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/jsonvalue.hpp"
#include "testing/support/testing_decode.hpp"

namespace morv_k8s::api {
namespace {

using testing::decode_both;
using testing::error_of;

struct IntCase {
  const char* json;
  const char* result;  // the decoded value as text, or the error message
};

// Folds success and failure into one string so that a single table can hold both. A uint16_t is
// promoted to int for std::to_string, which leaves its value unchanged.
template <class T>
std::string outcome(const char* json) {
  auto r = decode_both<T>(json);
  return r ? std::to_string(*r) : r.error();
}

TEST(DecodeIntegers, KindAndRangeFromRawText) {
  // The kind is settled before the range: `80.0` and `8e1` are whole numbers in value, yet their
  // fraction or exponent makes them a type error. `-1` is an integer, so it fails on range
  // instead, while `-0` is accepted as 0. The 30-digit case fits no 64-bit type and still has to
  // appear digit for digit in the message, which works only if the number's text is kept.
  const IntCase u16[] = {
      {"0", "0"},
      {"65535", "65535"},
      {"-0", "0"},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"123456789012345678901234567890",
       "invalid value: integer `123456789012345678901234567890`, expected u16"},
      {"80.5", "invalid type: floating point `80.5`, expected u16"},
      {"8e1", "invalid type: floating point `8e1`, expected u16"},
      {"80.0", "invalid type: floating point `80.0`, expected u16"},
      {R"("80")", R"(invalid type: string "80", expected u16)"},
      {"null", "invalid type: null, expected u16"},
      {"true", "invalid type: boolean `true`, expected u16"},
      {"[80]", "invalid type: sequence, expected u16"},
      {"{}", "invalid type: map, expected u16"},
  };
  for (const auto& c : u16) EXPECT_EQ(outcome<std::uint16_t>(c.json), c.result) << c.json;

  const IntCase i32[] = {
      {"2147483647", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const auto& c : i32) EXPECT_EQ(outcome<std::int32_t>(c.json), c.result) << c.json;

  // 9223372036854775808 still fits an unsigned 64-bit integer, so it shows that the limit applied
  // is that of the target type.
  const IntCase i64[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : i64) EXPECT_EQ(outcome<std::int64_t>(c.json), c.result) << c.json;
}

// Malformed text: the reader's message with its position, and the buffered parser
// refusing the same document.
TEST(DecodeText, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string json;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6"},
      {"[\n\"a\",\n x]", "expected value at line 3 column 2"},
      {"[\"a\"] [", "trailing characters at line 1 column 7"},
      {"[\"a\\qb\"]", "invalid escape at line 1 column 5"},
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xc0\xaf\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xe2\x82\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\\ud800\"]", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"\\udc00\"]", "invalid unicode code point at line 1 column 8"},
      {"[\"\\u12\"]", "invalid escape at line 1 column 7"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[1e2147483648]", "exponent overflow at line 1 column 13"},
  };
  for (const auto& c : cases) {
    // The string_view overload calls finish() after the value, which is what rejects `["a"] [`
    // although its list is complete.
    auto text = deserialize<std::vector<JsonValue>>(std::string_view(c.json));
    // ASSERT leaves the test at once, because error() must not be called on a result that holds a
    // value.
    ASSERT_FALSE(text.has_value()) << c.json;
    EXPECT_EQ(text.error().message, c.message) << c.json;
    EXPECT_FALSE(parse_json_value(c.json).has_value()) << c.json;
  }
}

TEST(DecodeText, ObjectSyntaxErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The last case puts the mistake inside the value of a key the record doesn't know. Skipping
  // still checks syntax, so the stray `]` is found at column 29.
  const Case cases[] = {
      {R"({"kind" "x"})", "expected `:` at line 1 column 9"},
      {R"({"kind":"x" "group":"g"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"kind":"x",})", "trailing comma at line 1 column 13"},
      {R"({kind:"x"})", "key must be a string at line 1 column 2"},
      {R"({"kind":"x")", "EOF while parsing an object at line 1 column 11"},
      {R"({"kind":"x","other":[1,{"a":]}]})", "expected value at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto r = deserialize<RouteGroupKind>(std::string_view(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
    EXPECT_FALSE(parse_json_value(c.json).has_value()) << c.json;
  }
}

TEST(DecodeText, ErrorPositionCountsLinesAndBytes) {
  auto r =
      deserialize<RouteGroupKind>(std::string_view("{\n  \"group\": \"g\",\n  \"kind\": 7\n}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: integer `7`, expected a string at line 3 column 11");
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 11u);
  EXPECT_EQ(r.error().without_position(), "invalid type: integer `7`, expected a string");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeText, NestingIsBoundedInBothForms) {
  // The skipped member adds one level below the record's own object.
  std::string at_limit = R"({"kind":"k","x":)" + nested(kMaxJsonDepth - 1) + "}";
  EXPECT_TRUE(decode_both<RouteGroupKind>(at_limit).has_value());

  // The object and kMaxJsonDepth arrays make one container more than the limit allows.
  std::string over = R"({"kind":"k","x":)" + nested(kMaxJsonDepth) + "}";
  auto text = deserialize<RouteGroupKind>(std::string_view(over));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().without_position(), "recursion limit exceeded");
  auto value = parse_json_value(over);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "recursion limit exceeded");

  // Far deeper than the stack could take if nesting were followed.
  std::string hostile = std::string(1'000'000, '[');
  // The text is never closed, so it must fail in any case; what counts here is that each call
  // returns instead of exhausting the stack.
  EXPECT_FALSE(deserialize<Gateway>(std::string_view(hostile)).has_value());
  EXPECT_FALSE(deserialize<JsonValue>(std::string_view(hostile)).has_value());
  EXPECT_FALSE(parse_json_value(hostile).has_value());
}

TEST(JsonValueParse, KeepsDuplicateKeysOrderAndNumberText) {
  const char* doc = R"({"b":1,"a":[true,null,-0,1.50e+3,"x\u0041\n"],"b":{"c":2}})";
  auto v = parse_json_value(doc);
  ASSERT_TRUE(v.has_value());
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(members[1].second.as_array()[3].as_number().text, "1.50e+3");
  EXPECT_EQ(members[1].second.as_array()[4].as_string(), "xA\n");
  EXPECT_EQ(to_json_text(*v), R"({"b":1,"a":[true,null,-0,1.50e+3,"xA\n"],"b":{"c":2}})");

  // The text reader captures the same value.
  auto captured = deserialize<JsonValue>(std::string_view(doc));
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(*captured, *v);
}

TEST(DecodeText, ReaderStopsBehindOneValueOfALargerDocument) {
  // The reader only views its text; a string literal lives long enough for it.
  JsonReader reader(R"({"items":[{"kind":"A"},{"kind":7}],"rest":true})");
  reader.begin_object();
  ASSERT_EQ(reader.next_key(), "items");
  reader.begin_array();
  ASSERT_TRUE(reader.next_element());
  auto first = deserialize<RouteGroupKind>(reader);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, "A");
  // This overload doesn't call finish(), so the reader stops right after the first element's
  // closing brace, at offset 22. The comma is left for next_element() to consume.
  EXPECT_EQ(reader.offset(), std::string_view(R"({"items":[{"kind":"A"})").size());
  ASSERT_TRUE(reader.next_element());
  auto second = deserialize<RouteGroupKind>(reader);
  ASSERT_FALSE(second.has_value());
  // Positions refer to the whole document, not to the element being decoded: the `7` is byte 32 of
  // the full text.
  EXPECT_EQ(second.error().message,
            "invalid type: integer `7`, expected a string at line 1 column 32");
}

TEST(DecodeForms, SurplusArrayElementsAreTheOneDifference) {
  // The text form stops at the first surplus element, `"x"` at column 10, without knowing how many
  // follow. The buffered form knows the full length and reports 3.
  auto text = deserialize<RouteGroupKind>(std::string_view(R"(["g","k","x"])"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "trailing characters at line 1 column 10");
  // The parsed temporary lives until the end of this statement, which is enough because the source
  // is gone by then and the record owns its data.
  auto value = deserialize<RouteGroupKind>(*parse_json_value(R"(["g","k","x"])"));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "invalid length 3, expected 2 elements in sequence");
  auto one = deserialize<GatewayClassSpec>(*parse_json_value(R"(["c",null,1])"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message, "invalid length 3, expected 2 elements in sequence");
  // The helper accepts exactly this pair.
  EXPECT_EQ(error_of<RouteGroupKind>(R"(["g","k",1])"), "trailing characters");
  // A comma before `]` is a syntax error, not a surplus element, so both forms reject it before
  // any length matters.
  EXPECT_EQ(error_of<RouteGroupKind>(R"(["g","k",])"), "trailing comma");
}

TEST(DecodeForms, StringsAreUnescapedAndShownEscapedInTypeErrors) {
  EXPECT_EQ(decode_both<std::string>(R"("a\"b\\c\/\u00e9\ud83d\ude00\t")").value(),
            "a\"b\\c/\xc3\xa9\xf0\x9f\x98\x80\t");
  EXPECT_EQ(error_of<std::uint16_t>(R"("q\"\n\u0001")"),
            R"(invalid type: string "q\"\n\u{1}", expected u16)");
}

// A record with as many fields as a table may hold, every one required.
struct Wide {
  std::array<int, kMaxFields> v{};
  bool operator==(const Wide&) const = default;
};

// Field i is keyed by two letters: "Aa", "Ab", ... "Hh", and "Ia" for a table one too long.
constexpr auto kWideKeys = [] {
  // One key more than the limit is generated, so that the table that is too long can be formed at
  // all. Index 63 gives 63 / 8 = 7 and 63 % 8 = 7, hence "Hh"; index 64 gives "Ia".
  std::array<std::array<char, 2>, kMaxFields + 1> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = {static_cast<char>('A' + i / 8), static_cast<char>('a' + i % 8)};
  }
  return keys;
}();

// An array element has no pointer to member, so required<>() can't describe it. The index is a
// template argument because FieldSpec holds a plain function pointer, which can't carry a captured
// value.
template <std::size_t I>
void decode_wide_field(Source& s, Wide& w) {
  decode(s, w.v[I]);
}

template <std::size_t... I>
constexpr auto wide_table(std::index_sequence<I...>) {
  // The keys have no terminating null, so the length 2 must be given. The views stay valid because
  // kWideKeys has static storage.
  return std::array<FieldSpec<Wide>, sizeof...(I)>{FieldSpec<Wide>{
      std::string_view(kWideKeys[I].data(), 2), Presence::Required, &decode_wide_field<I>}...};
}

template <std::size_t N>
constexpr auto kWideTable = wide_table(std::make_index_sequence<N>());

void decode(Source& s, Wide& w) { decode_record(s, "Wide", kWideTable<kMaxFields>, w); }

// A table past the bound does not compile, so the seen-field word can never overflow.
template <std::size_t N>
concept DecodableTable = requires(Source& s, Wide& w) {
  decode_record(s, "Wide", kWideTable<N>, w);
};
static_assert(DecodableTable<kMaxFields>);
// The requires clause on decode_record is what makes this false. The static_assert in TypedTable
// wouldn't do, since the concept doesn't instantiate the function body.
static_assert(!DecodableTable<kMaxFields + 1>);

// An object holding the Wide fields whose indexes `fields` lists, field i with the value i.
std::string wide_object(const std::vector<std::size_t>& fields) {
  std::string out = "{";
  for (const std::size_t i : fields) {
    // A size above 1 means a member already follows the brace. The list {0, 63} gives
    // `{"Aa":0,"Hh":63}`, and an empty list gives `{}`.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(kWideKeys[i].data(), 2) + "\":" + std::to_string(i);
  }
  return out + "}";
}

TEST(DecodeRecords, FullTableTracksItsLastField) {
  std::vector<std::size_t> all(kMaxFields);
  std::iota(all.begin(), all.end(), std::size_t{0});
  auto full = decode_both<Wide>(wide_object(all));
  ASSERT_TRUE(full.has_value()) << full.error();
  // Index 63 uses the top bit of the 64-bit word, where a shift done in a narrower type would go
  // wrong.
  EXPECT_EQ(full->v[kMaxFields - 1], static_cast<int>(kMaxFields - 1));

  // Unlike a string map, where the last value wins, a record rejects a repeated key.
  std::vector<std::size_t> repeated = all;
  repeated.push_back(kMaxFields - 1);
  std::vector<std::size_t> without_last(all.begin(), all.end() - 1);
  const struct {
    const char* what;
    std::vector<std::size_t> fields;
    const char* error;
  } cases[] = {
      {"last field twice", repeated, "duplicate field `Hh`"},
      {"last field missing", without_last, "missing field `Hh`"},
      {"first field missing", {all.begin() + 1, all.end()}, "missing field `Aa`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Wide>(wide_object(c.fields)), c.error) << c.what;
  }
}

}  // namespace
}  // namespace morv_k8s::api
