/*
 * Checks the date conversions against fixed instants, both ways. One table holds each instant with
 * its four written forms and reads the HTTP form back; the other tests try day counts over a wide
 * range, texts that parse must take or refuse, and assemble called directly. Instants before 1970,
 * negative years and the limits of 64 bits are included, since rounding and overflow matter there.
 */
#include "morv_engine/httpdate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace morv_engine::httpdate {
namespace {

TEST(HttpDate, FormsOfOneInstant) {
  struct Case {
    std::int64_t secs;
    const char* http;
    const char* iso;
    const char* autoindex;
    const char* log;
  };
  const Case cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37+00:00", "06-Nov-1994 08:49",
       "06/Nov/1994:08:49:37 +0000"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00+00:00", "01-Jan-1970 00:00",
       "01/Jan/1970:00:00:00 +0000"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59+00:00", "31-Dec-1969 23:59",
       "31/Dec/1969:23:59:59 +0000"},
      {2145916555, "Thu, 31 Dec 2037 23:55:55 GMT", "2037-12-31T23:55:55+00:00",
       "31-Dec-2037 23:55", "31/Dec/2037:23:55:55 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00+00:00", "29-Feb-2000 00:00",
       "29/Feb/2000:00:00:00 +0000"},
      // Year 5: plain in the HTTP form, four digits in ISO 8601.
      {-62009366400, "Sat, 01 Jan 5 00:00:00 GMT", "0005-01-01T00:00:00+00:00", "01-Jan-5 00:00",
       "01/Jan/5:00:00:00 +0000"},
      // Negative years keep four digits after the sign in ISO 8601.
      {-62198755200, "Fri, 01 Jan -1 00:00:00 GMT", "-0001-01-01T00:00:00+00:00", "01-Jan--1 00:00",
       "01/Jan/-1:00:00:00 +0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(format(c.secs), c.http);
    EXPECT_EQ(format_iso8601(c.secs), c.iso);
    EXPECT_EQ(format_autoindex(c.secs), c.autoindex);
    EXPECT_EQ(format_log(c.secs), c.log);
    // Years go through parse_int, which takes a sign and needs no fixed width, so the unpadded 5
    // and the -1 read back as well.
    EXPECT_EQ(parse(c.http), c.secs);
  }
}

TEST(HttpDate, CivilConversionRoundTrips) {
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
  // This day opens an era: 5 * 146097 - 719468 = 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1900, 2, 31), days_from_civil(1900, 3, 3));  // 1900 is no leap year
  // The lower end lies before day -719468, so the loop also covers eras below zero.
  for (std::int64_t d = -800000; d <= 800000; d += 7) {
    const CivilDate c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d) << d;
  }
  // The highest day count whose seconds still fit in 64 bits.
  const std::int64_t far = std::numeric_limits<std::int64_t>::max() / 86400;
  const CivilDate c = civil_from_days(far);
  EXPECT_EQ(days_from_civil(c.year, c.month, c.day), far);
  // The ends of the range format without overflowing.
  EXPECT_EQ(format(std::numeric_limits<std::int64_t>::min()).substr(0, 5), "Sun, ");
  // The lowest value is 55808 seconds below a multiple of 86400, so rounding down leaves 86400 -
  // 55808 = 30592 seconds, or 08:29:52.
  EXPECT_TRUE(format_log(std::numeric_limits<std::int64_t>::min()).ends_with(":08:29:52 +0000"));
  EXPECT_EQ(format(std::numeric_limits<std::int64_t>::max()).substr(0, 5), "Sun, ");
}

TEST(HttpDate, ParseAcceptsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const std::optional<std::int64_t> none;
  // The refusals stop at different steps. "Sunday,06-Nov-94" has no space to end the weekday,
  // "06-Nov" lacks a second hyphen, and a third colon lands in the seconds. The year of twenty
  // nines overflows in parse_int, while the one of fifteen is a valid number whose seconds exceed
  // 64 bits in assemble.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", 784111777},
      {"x 06 Nov 1994 08:49:37", 784111777},                  // weekday and zone unchecked
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 784111777},  // later words ignored
      {"Sun, 06 Nov 1994 08:49:60 GMT", 784111800},           // leap second accepted
      {"Sun, 31 Feb 1994 00:00:00 GMT", 762652800},           // counts as 3 March
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},                // "70" is 1970
      {"Sunday, 01-Jan-69 00:00:00 GMT", 3124224000},         // "69" is 2069
      {"Sunday, 06-Nov-1994 08:49:37 GMT", 60742342177},      // the pivot applies to any year: 3894
      {"Sun, 06 nov 1994 08:49:37 GMT", none},                // month names are case-sensitive
      {"Sun, 06 Nov 1994 24:00:00 GMT", none},
      {"Sun, 06 Nov 1994 08:60:00 GMT", none},
      {"Sun, 06 Nov 1994 08:49:61 GMT", none},
      {"Sun, 06 Nov 1994 -1:49:37 GMT", none},
      {"Sun, 06 Nov 1994 08:49 GMT", none},
      {"Sun, 06 Nov 1994 08:49:37:00 GMT", none},
      {"Sun, 00 Nov 1994 08:49:37 GMT", none},
      {"Sun, 32 Nov 1994 08:49:37 GMT", none},
      {"Sun, 6x Nov 1994 08:49:37 GMT", none},
      {"Sun, 06 Nov 1994", none},
      {"Sunday, 06-Nov 08:49:37 GMT", none},
      {"Sunday, 06-Nov-94", none},
      {"Sun Nov 6 08:49:37", none},
      {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", none},
      {"Sun, 06 Nov 999999999999999 08:49:37 GMT", none},  // does not fit in seconds
      {"Sunday,06-Nov-94", none},
      {"", none},
      {"garbage", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.want) << c.text;
  }
}

TEST(HttpDate, AssembleChecksFields) {
  EXPECT_EQ(assemble(1994, 11, 6, "08:49:37"), 784111777);
  // parse_int takes a leading plus, so signed hours and minutes pass as long as they are in range.
  EXPECT_EQ(assemble(1994, 11, 6, "+08:+49:37"), 784111777);
  EXPECT_EQ(assemble(1994, 13, 6, "08:49:37"), std::nullopt);
  EXPECT_EQ(assemble(1994, 0, 6, "08:49:37"), std::nullopt);
  // January moves the year one lower in the day arithmetic, below the 64-bit minimum; the 128-bit
  // sum holds it and the range check refuses it.
  EXPECT_EQ(assemble(std::numeric_limits<std::int64_t>::min(), 1, 1, "00:00:00"), std::nullopt);
}

}  // namespace
}  // namespace morv_engine::httpdate
