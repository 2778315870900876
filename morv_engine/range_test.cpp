/*
 * Checks range resolution, multipart lengths and the exact header texts. Most resolution cases go
 * through resolve, which fixes one content type and one boundary; the multi helper builds expected
 * values with the same pair, so body lengths are comparable. Because that helper calls
 * multipart_len itself, the length formula gets its independent check elsewhere, against a body
 * rendered from the real part headers and terminator. The PrintTo overloads make failed
 * comparisons readable.
 */
#include "morv_engine/range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_engine::range {

// The PrintTo overloads stay outside the unnamed namespace because GoogleTest finds them by
// argument-dependent lookup, which searches the namespace of the printed type.
void PrintTo(const ByteRange& r, std::ostream* os) { *os << r.first << "-" << r.last; }
void PrintTo(const Full&, std::ostream* os) { *os << "Full"; }
void PrintTo(const Unsatisfiable&, std::ostream* os) { *os << "Unsatisfiable"; }
void PrintTo(const Single& s, std::ostream* os) {
  *os << "Single " << ::testing::PrintToString(s.range);
}
void PrintTo(const Multi& m, std::ostream* os) {
  *os << "Multi " << ::testing::PrintToString(m.ranges) << " body " << m.body_len;
}

namespace {

constexpr std::string_view kType = "text/plain";
constexpr std::string_view kBoundary = "0000000000000001";

RangeOutcome resolve(std::optional<std::string_view> header, std::uint64_t len,
                     std::optional<std::uint32_t> max_ranges = std::nullopt) {
  return resolve_encoded(header, len, max_ranges, kType, kBoundary);
}

RangeOutcome single(std::uint64_t first, std::uint64_t last) { return Single{{first, last}}; }
// The len given here must equal the one passed to resolve, since its digit count is part of every
// Content-Range line and so of body_len.
RangeOutcome multi(std::vector<ByteRange> ranges, std::uint64_t len = 10000) {
  // Taken before the vector is moved into the result, while it still holds the ranges.
  const std::uint64_t body_len = multipart_len(ranges, len, kType, kBoundary);
  return Multi{std::move(ranges), body_len};
}

std::string repeat_spec(std::string_view spec, std::size_t n) {
  std::string out = "bytes=";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += spec;
  }
  return out;
}

// Renders the body exactly as the pipeline streams it, with 'x' for file bytes.
std::string render_multipart(const std::vector<ByteRange>& ranges, std::uint64_t len) {
  std::string body;
  for (const ByteRange& r : ranges) {
    body += multipart_part_header(kBoundary, kType, r.first, r.last, len);
    // Allocates the real part size, so the ranges given here have to stay small enough for memory.
    body.append(part_len(r.first, r.last), 'x');
  }
  body += multipart_terminator(kBoundary);
  return body;
}

struct TenByteCase {
  const char* header;
  RangeOutcome expected;
};

// The table pairs cases that differ in one detail. 18446744073709551615 is the largest end that
// parses and is cut to 9, while one more makes the spec malformed and gives Full. "0-0,0-0" is
// valid but its framing alone outweighs ten bytes, so the whole file is sent. "20-30,0-1" loses
// its first spec and becomes a Single rather than a Multi with one part.
TEST(RangeResolve, OnATenByteFile) {
  const std::vector<TenByteCase> cases = {
      {"bytes=0-0", Single{{0, 0}}},
      {"bytes=-3", Single{{7, 9}}},
      {"bytes=-30", Single{{0, 9}}},
      {"bytes=9-", Single{{9, 9}}},
      {"bytes=2-100", Single{{2, 9}}},
      {"bytes=+2-+4", Single{{2, 4}}},
      {"bytes=10-", Unsatisfiable{}},
      {"bytes=5-3", Unsatisfiable{}},
      {"bytes=999999-", Unsatisfiable{}},
      {"bytes=-0", Unsatisfiable{}},
      {"bytes=abc", Full{}},
      {"bytes=-", Full{}},
      {"bytes=+-1", Full{}},
      {"bytes=1-2x", Full{}},
      {"bytes=0-18446744073709551616", Full{}},
      {"bytes=0-18446744073709551615", Single{{0, 9}}},
      {"Bytes=0-1", Full{}},
      {"bytes =0-1", Full{}},
      {"items=0-1", Full{}},
      {" bytes= 0-1 ", Single{{0, 1}}},
      {"bytes= 0 - 1", Single{{0, 1}}},
      {"bytes=0-0,0-0", Full{}},
      {"bytes=20-30,40-50", Unsatisfiable{}},
      {"bytes=20-30,0-1", Single{{0, 1}}},
      {"bytes=x,y", Unsatisfiable{}},
      {"bytes=x", Full{}},
      {"bytes=,", Unsatisfiable{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.header, 10), c.expected) << c.header;
  }
}

TEST(RangeResolve, HeaderAbsentEmptyFileOrRangesDisabled) {
  EXPECT_EQ(resolve(std::nullopt, 10), RangeOutcome{Full{}});
  EXPECT_EQ(resolve("bytes=0-1", 10, 0), RangeOutcome{Full{}});
  // On a non-empty file these would not all agree: "bytes=5-3" alone would be Unsatisfiable.
  // Length 0 has to override every one of them.
  for (const char* header : {"bytes=0-1", "bytes=-1", "bytes=5-3", "bytes=0-0,5-5", "bytes=x"}) {
    EXPECT_EQ(resolve(header, 0), RangeOutcome{Full{}}) << header;
  }
}

TEST(RangeResolve, MultipleRangesKeepHeaderOrderAndRespectMaxRanges) {
  EXPECT_EQ(resolve("bytes=5-5,0-0", 10000), multi({{5, 5}, {0, 0}}));
  EXPECT_EQ(resolve("bytes=0-0,5-5", 10000), multi({{0, 0}, {5, 5}}));
  // Overlapping and repeated ranges are sent as given.
  EXPECT_EQ(resolve("bytes=0-9, 0-9 ,,x", 10000), multi({{0, 9}, {0, 9}}));
  // Two satisfiable ranges against a limit of 1 drop to the whole file; the list is not cut down
  // to its first range.
  EXPECT_EQ(resolve("bytes=0-0,5-5", 10000, 1), RangeOutcome{Full{}});
  EXPECT_EQ(resolve("bytes=0-0,5-5", 10000, 2), multi({{0, 0}, {5, 5}}));
  // Only satisfiable specs count against the limit.
  EXPECT_EQ(resolve("bytes=0-0,20000-,5-5", 10000, 2), multi({{0, 0}, {5, 5}}));
  // The limit is compared after unsatisfiable specs are gone, so one range is left here and it
  // passes as a Single.
  EXPECT_EQ(resolve("bytes=0-0,20000-", 10000, 1), single(0, 0));
}

TEST(RangeResolve, CountsAtMost4096SatisfiableSpecs) {
  // Large enough that the saving rule cannot interfere: each part takes 41 + 26 + 20 + 1 = 88
  // bytes, so 4096 parts and the terminator come to 360472.
  const std::uint64_t len = 1'000'000'000;
  // Returns 0 for any outcome other than Multi, so a wrong outcome shows up as a failed size
  // comparison.
  auto multi_size = [&](const std::string& header) -> std::size_t {
    const RangeOutcome out = resolve(header, len);
    const auto* multi = std::get_if<Multi>(&out);
    return multi ? multi->ranges.size() : 0;
  };
  EXPECT_EQ(multi_size(repeat_spec("0-0", 4096)), 4096u);
  EXPECT_EQ(resolve(repeat_spec("0-0", 4097), len), RangeOutcome{Full{}});
  // The trailing comma adds an empty 4097th piece, which is enough to give Full even though it
  // names no range.
  EXPECT_EQ(resolve(repeat_spec("0-0", 4096) + ",", len), RangeOutcome{Full{}});
  // Unsatisfiable pieces are not counted, but once 4096 are collected any
  // further piece disables ranges.
  EXPECT_EQ(multi_size(repeat_spec("2000000000-", 10) + "," + repeat_spec("0-0", 4096).substr(6)),
            4096u);
  EXPECT_EQ(resolve(repeat_spec("0-0", 4096) + ",2000000000-", len), RangeOutcome{Full{}});
}

TEST(RangeResolve, MultipartSavingRule) {
  // Two one-byte parts cost more framing than a 150-byte file: whole file.
  EXPECT_EQ(resolve("bytes=0-0,5-5", 150), RangeOutcome{Full{}});
  // Find the smallest length at which the same request becomes a saving and
  // check both sides of the border against the exact length.
  const std::vector<ByteRange> ranges = {{0, 0}, {5, 5}};
  // Starts at 6 because offset 5 must lie inside the file. Two-digit lengths would need 184 bytes
  // and three-digit ones need 24 + 2*81 = 186, so the loop stops at 186.
  std::uint64_t len = 6;
  while (!multipart_is_a_saving(ranges, len, kType, kBoundary)) ++len;
  // The body length changes only with the digit count of len, so the first length that qualifies
  // equals it exactly. Equality still counts as a saving; one byte less gives Full.
  EXPECT_EQ(multipart_len(ranges, len, kType, kBoundary), len);
  EXPECT_EQ(resolve("bytes=0-0,5-5", len), multi(ranges, len));
  EXPECT_EQ(resolve("bytes=0-0,5-5", len - 1), RangeOutcome{Full{}});
  // The floor ignores boundary and type, so it never exceeds the exact length.
  EXPECT_LT(multipart_floor(ranges, len), multipart_len(ranges, len, kType, kBoundary));
}

TEST(RangeMultipart, LengthMatchesRenderedBody) {
  const std::vector<std::pair<std::vector<ByteRange>, std::uint64_t>> cases = {
      {{{0, 0}, {5, 5}}, 10000},
      {{{0, 9}, {0, 9}, {3, 7}}, 10},
      {{{9999, 9999}, {0, 99}}, 10000},
      {{{123456, 999999}, {0, 0}}, 1000000},
  };
  for (const auto& [ranges, len] : cases) {
    EXPECT_EQ(multipart_len(ranges, len, kType, kBoundary), render_multipart(ranges, len).size());
    // The floor differs from the exact length by one type and one boundary per part plus the
    // terminator's boundary. For two parts that is 2*26 + 16 = 68 bytes.
    EXPECT_EQ(multipart_floor(ranges, len), multipart_len(ranges, len, kType, kBoundary) -
                                                ranges.size() * (kType.size() + kBoundary.size()) -
                                                kBoundary.size());
  }
}

TEST(RangeMultipart, SaturatesInsteadOfOverflowing) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Each range is valid for an entity of max bytes and already has part length max, so adding any
  // framing would wrap without saturation.
  const std::vector<ByteRange> ranges = {{0, max - 1}, {0, max - 1}};
  EXPECT_EQ(multipart_len(ranges, max, kType, kBoundary), max);
  EXPECT_EQ(multipart_floor(ranges, max), max);
  EXPECT_EQ(part_len(0, max), max);
}

TEST(RangeTexts, ExactBytes) {
  EXPECT_EQ(content_range(0, 0, 10), "bytes 0-0/10");
  EXPECT_EQ(content_range(7, 9, 10), "bytes 7-9/10");
  EXPECT_EQ(unsatisfied_range(10), "bytes */10");
  EXPECT_EQ(multipart_part_header("B1", "text/html", 2, 4, 10),
            "\r\n--B1\r\nContent-Type: text/html\r\nContent-Range: bytes 2-4/10\r\n\r\n");
  EXPECT_EQ(multipart_terminator("B1"), "\r\n--B1--\r\n");
}

// Values that miss the entity, such as "5-3", still count as well formed; that is what separates
// Unsatisfiable from Full for a lone spec. "+-1" fails because the split at the first dash leaves
// a sign without digits.
TEST(RangeSpec, WellFormedIgnoresValues) {
  struct Case {
    const char* spec;
    bool wellformed;
  };
  const Case cases[] = {
      {"5-3", true}, {"999999-", true}, {"-0", true},     {"+1-+2", true}, {" 1 - ", true},
      {"", false},   {"-", false},      {"1", false},     {"a-1", false},  {"1-a", false},
      {"-+", false}, {"+-1", false},    {"1-2-3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wellformed(c.spec), c.wellformed) << c.spec;
}

}  // namespace
}  // namespace morv_engine::range
