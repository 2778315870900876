/*
 * Runs tables of field values, names and chunk size lines through the shared syntax rules and
 * compares each result with the one in its row. Rows for the framing fields hold a list of values,
 * fed in order to one fresh object, because those rules also span repeated fields of one message.
 * The chunk size reader is driven a byte at a time until it reports something other than More.
 */
#include "morv_engine/http_syntax.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morv_engine::http_syntax {
namespace {

TEST(HttpSyntax, ContentLength) {
  struct Row {
    std::vector<std::string> fields;
    std::optional<std::uint64_t> want;  // none: malformed
  };
  const std::vector<Row> rows = {
      {{"5"}, 5},
      {{"0"}, 0},
      {{" 12\t"}, 12},
      {{"5, 5"}, 5},
      {{"5,5 ,5"}, 5},
      {{"5", "5"}, 5},
      {{"5", "5, 5"}, 5},
      {{"18446744073709551615"}, 18446744073709551615ull},
      {{"5, 6"}, std::nullopt},
      {{"5", "6"}, std::nullopt},
      {{"abc"}, std::nullopt},
      {{"5x"}, std::nullopt},
      {{""}, std::nullopt},
      {{"5,"}, std::nullopt},
      {{",5"}, std::nullopt},
      {{"5,,5"}, std::nullopt},
      {{"+5"}, std::nullopt},
      {{"-5"}, std::nullopt},
      {{"5 5"}, std::nullopt},
      {{"0x5"}, std::nullopt},
      {{"18446744073709551616"}, std::nullopt},
      {{"99999999999999999999999"}, std::nullopt},
      {{"5", "abc"}, std::nullopt},
  };
  for (const Row& row : rows) {
    ContentLength length;
    bool ok = true;
    // The && stops calling add after the first refusal. A refused add leaves the value of an
    // earlier field in place: after "5" and "6", value() still gives 5, so the result counts only
    // together with ok.
    for (const std::string& field : row.fields) ok = ok && length.add(field);
    const std::string name = ::testing::PrintToString(row.fields);
    EXPECT_EQ(ok ? length.value() : std::nullopt, row.want) << name;
    EXPECT_EQ(ok, row.want.has_value()) << name;
    if (row.fields.size() == 1) {
      EXPECT_EQ(parse_content_length(row.fields[0]), row.want) << name;
    }
  }
}

// An empty element is skipped rather than counted as a coding, so "chunked," and an empty field
// before "chunked" still pass. A second "chunked" sets other_, whether in the same field or a
// later one.
TEST(HttpSyntax, TransferCoding) {
  struct Row {
    std::vector<std::string> fields;
    bool chunked_only;
  };
  const std::vector<Row> rows = {
      {{"chunked"}, true},
      {{"Chunked"}, true},
      {{" chunked "}, true},
      {{"", "chunked"}, true},
      {{"chunked,"}, true},
      {{"xchunkedx"}, false},
      {{"chunked, gzip"}, false},
      {{"gzip, chunked"}, false},
      {{"gzip", "chunked"}, false},
      {{"chunked", "chunked"}, false},
      {{"chunked, chunked"}, false},
      {{"identity"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const Row& row : rows) {
    TransferCoding coding;
    for (const std::string& field : row.fields) coding.add(field);
    const std::string name = ::testing::PrintToString(row.fields);
    EXPECT_EQ(coding.chunked_only(), row.chunked_only) << name;
    // A field with an empty value counts as present although it names no coding; only the row
    // without fields expects false.
    EXPECT_EQ(coding.present(), !row.fields.empty()) << name;
  }
}

// The token must fill a whole trimmed element: "close-later" and "unclosed" contain it and still
// do not match.
TEST(HttpSyntax, ListElements) {
  struct Row {
    const char* value;
    const char* token;
    bool has;
  };
  const Row rows[] = {
      {"close", "close", true},     {"Keep-Alive, CLOSE", "close", true},
      {" close\t", "close", true},  {",,close,", "close", true},
      {"unclosed", "close", false}, {"close-later", "close", false},
      {"x-close", "close", false},  {"clo se", "close", false},
      {"", "close", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(has_element(row.value, row.token), row.has) << row.value;
  }
}

// The fixed names stay behind with no Connection field at all; another name does so only when one
// of the Connection values lists it, in whatever case.
TEST(HttpSyntax, FieldsThatStayBehind) {
  struct Row {
    const char* name;
    std::vector<std::string_view> connection;
    bool stays;
  };
  const std::vector<Row> rows = {
      {"Connection", {}, true},
      {"keep-alive", {}, true},
      {"Proxy-Connection", {}, true},
      {"te", {}, true},
      {"transfer-encoding", {}, true},
      {"Upgrade", {}, true},
      {"trailer", {}, false},
      {"x-private", {}, false},
      {"X-Private", {"close, x-private"}, true},
      {"x-private", {"close", "X-PRIVATE"}, true},
      {"x-private", {"x-private-not"}, false},
      {"content-type", {"close"}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(stays_behind(row.name, row.connection), row.stays) << row.name;
  }
}

// What goes on the wire, the same for both protocols: token names, values without a control byte
// other than HTAB, trimmed of the white space around them.
TEST(HttpSyntax, OutgoingFields) {
  for (std::string_view ok : {"x-a", "Content-Type", "a!#$%&'*+-.^_`|~9"}) {
    EXPECT_TRUE(is_token(ok)) << ok;
  }
  for (std::string_view bad : {"", "a(b", "a b", "a:b", "a\r", "\xc3\xa9", "{x}", "a/b", "a@b"}) {
    EXPECT_FALSE(is_token(bad)) << bad;
  }
  struct Row {
    std::string value;
    std::optional<std::string_view> want;
  };
  // Trimming takes only SP and HTAB and comes before the check, so " v\r\n" keeps its CR LF and is
  // refused, while a lone tab becomes an empty value, not none. The row with a NUL passes its
  // length, as the string would otherwise end at that byte.
  const std::vector<Row> rows = {
      {"v", "v"},
      {"  v w\t", "v w"},
      {"\t", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\rb", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {" v\r\n", std::nullopt},
      {"a\x01b", std::nullopt},
      {"a\x1b[31m", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\tb", "a\tb"},
  };
  for (const Row& row : rows) EXPECT_EQ(outgoing_value(row.value), row.want) << row.value;
  // Longer values are checked a word at a time: every position of every word and of the tail.
  for (std::size_t at = 0; at < 21; ++at) {
    // 21 bytes make two words, 0 to 15, and a tail of five bytes, 16 to 20, so both the word loop
    // and the byte loop of is_line_safe are reached.
    for (const char c : {'\0', '\n', '\r'}) {
      std::string value(21, 'a');
      value[at] = c;
      EXPECT_FALSE(is_line_safe(value)) << at << " " << int(c);
    }
    // These pass here although outgoing_value refuses a value with 0x01 or 0x7F: is_line_safe
    // looks only for CR, LF and NUL.
    for (const char c : {'\x01', '\t', '\x7f', '\xff'}) {
      std::string value(21, 'a');
      value[at] = c;
      EXPECT_TRUE(is_line_safe(value)) << at << " " << int(c);
    }
  }
  EXPECT_TRUE(visible_ascii("a b\t~"));
  for (std::string_view bad : {"\x7f", "\x1b", "caf\xc3\xa9"}) EXPECT_FALSE(visible_ascii(bad));
}

TEST(HttpSyntax, ChunkSizeLine) {
  using Status = ChunkSizeLine::Status;
  struct Row {
    std::string line;  // without its CR LF
    Status want;       // for the whole line with its CR LF
    std::uint64_t size = 0;
  };
  // The limits are met exactly and then passed by one: "a;" with 4094 more bytes is 4096, the most
  // allowed since the CR is not counted, and 4095 more is too long. Leading zeros count as digits,
  // so 17 digits are refused even when the number is small.
  const std::vector<Row> rows = {
      {"0", Status::Done, 0},
      {"1a", Status::Done, 0x1a},
      {"A;name=value", Status::Done, 10},
      {"a \t;name", Status::Done, 10},
      {"a;\"q\"\t", Status::Done, 10},
      {"000000000000000a", Status::Done, 10},
      {"FFFFFFFFFFFFFFFF", Status::Done, 0xFFFFFFFFFFFFFFFFull},
      {"a;" + std::string(4094, 'e'), Status::Done, 10},
      {"", Status::Bad},
      {" a", Status::Bad},
      {"\ta", Status::Bad},
      {"\fa", Status::Bad},
      {"\va", Status::Bad},
      {"+a", Status::Bad},
      {"-a", Status::Bad},
      {"0x10", Status::Bad},
      {"a ", Status::Bad},
      {"a b", Status::Bad},
      {";ext", Status::Bad},
      {"a;\x01", Status::Bad},
      {"a;\x7f", Status::Bad},
      {"a;\rb", Status::Bad},
      {"0000000000000000a", Status::TooManyDigits},
      {"10000000000000000", Status::TooManyDigits},
      {"a;" + std::string(4095, 'e'), Status::TooLong},
  };
  for (const Row& row : rows) {
    ChunkSizeLine line;
    Status got = Status::More;
    for (char c : row.line + "\r\n") {
      got = line.feed(c);
      // Any status but More ends the line or refuses it, so the loop keeps that first verdict
      // instead of feeding bytes past it.
      if (got != Status::More) break;
    }
    const std::string name = row.line.substr(0, 20);
    EXPECT_EQ(got, row.want) << name;
    if (got == Status::Done) {
      EXPECT_EQ(line.size(), row.size) << name;
    }
  }
  // A bare LF does not end a line.
  ChunkSizeLine line;
  EXPECT_EQ(line.feed('5'), Status::More);
  EXPECT_EQ(line.feed('\n'), Status::Bad);
}

}  // namespace
}  // namespace morv_engine::http_syntax
