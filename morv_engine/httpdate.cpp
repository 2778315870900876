/*
 * Turns Unix seconds into date texts and date texts back into seconds. The formatters all go
 * through split, which separates the day count from the time of day and has civil_from_days name
 * the date. In the other direction parse picks one of three layouts by the shape of the text, and
 * each ends in assemble, which checks the ranges and adds up the seconds. Day arithmetic counts
 * years from 1 March in blocks of 400, and runs in 128 bits so that a sum too large for 64 can be
 * seen and refused.
 */
#include "morv_engine/httpdate.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "morv_engine/headers.hpp"

namespace morv_engine::httpdate {
namespace {

__extension__ using Wide = __int128;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::int64_t kDayShift = 719468;  // days from 0000-03-01 to 1970-01-01
constexpr std::int64_t kEraDays = 146097;

// Plain division rounds toward zero, which would put times before 1970 on the wrong day. This
// rounds down: -1 by 86400 gives -1, not 0.
constexpr Wide floor_div(Wide a, Wide b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The year starts in March here, so a leap day falls at its end and shifts no later month. For
// 1994-11-06, era is 4, yoe 394, mp 8, doy 245 + 5 = 250 and doe 144155, which gives 584388 +
// 144155 - 719468 = 9075.
Wide wide_days_from_civil(Wide y, unsigned m, unsigned d) {
  if (m <= 2) y -= 1;
  const Wide era = floor_div(y, 400);
  const Wide yoe = y - era * 400;
  const Wide mp = m > 2 ? m - 3 : m + 9;
  // The first term is the number of days before month mp: 0, 31, 61 and so on. The day is simply
  // added, so one past the end of its month runs on into the next.
  const Wide doy = (153 * mp + 2) / 5 + d - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kEraDays + doe - kDayShift;
}

struct Split {
  CivilDate date;
  unsigned weekday;
  unsigned hour, minute, second;
};

Split split(std::int64_t secs) {
  const Wide wide_days = floor_div(secs, 86400);
  // Wide arithmetic: near the ends of the range days * 86400 leaves 64 bits.
  const auto rem = static_cast<unsigned>(Wide{secs} - wide_days * 86400);
  const auto days = static_cast<std::int64_t>(wide_days);
  // Day 0 was a Thursday, index 4. Adding 7 lifts a negative remainder: day -1 gives (-1 + 7 + 4)
  // % 7 = 3, Wednesday.
  const auto weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
  return {civil_from_days(days), weekday, rem / 3600, rem % 3600 / 60, rem % 60};
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && headers::is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !headers::is_ascii_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal integer with an optional sign; none on any other byte or overflow.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // v is kept at or below zero because the negative range reaches one further, so the lowest
  // 64-bit value can be read too.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (__builtin_sub_overflow(v, digit, &v)) return std::nullopt;  // accumulate negated
  }
  if (!negative) {
    // Only 9223372036854775808 without a minus leads here; it has no positive 64-bit form.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::int64_t> month_number(std::string_view word) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == word) return static_cast<std::int64_t>(i + 1);
  }
  return std::nullopt;
}

std::optional<std::int64_t> from_words(std::string_view day, std::string_view month,
                                       std::string_view year, std::string_view time) {
  const auto m = month_number(month);
  const auto d = parse_int(day);
  const auto y = parse_int(year);
  if (!m || !d || !y) return std::nullopt;
  return assemble(*y, *m, *d, time);
}

}  // namespace

CivilDate civil_from_days(std::int64_t days) noexcept {
  const Wide z = Wide{days} + kDayShift;
  const Wide era = floor_div(z, kEraDays);
  const Wide doe = z - era * kEraDays;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const Wide yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const Wide mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const Wide year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {static_cast<std::int64_t>(year), month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  return static_cast<std::int64_t>(wide_days_from_civil(year, month, day));
}

std::string format(std::int64_t secs) {
  const Split s = split(secs);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kWeekdays[s.weekday], s.date.day,
                     kMonths[s.date.month - 1], s.date.year, s.hour, s.minute, s.second);
}

std::string format_iso8601(std::int64_t secs) {
  const Split s = split(secs);
  // At least four digits after any sign: year -1 is "-0001".
  const std::string_view sign = s.date.year < 0 ? "-" : "";
  const auto digits = s.date.year < 0 ? 0 - static_cast<std::uint64_t>(s.date.year)
                                      : static_cast<std::uint64_t>(s.date.year);
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", sign, digits, s.date.month,
                     s.date.day, s.hour, s.minute, s.second);
}

std::string format_autoindex(std::int64_t secs) {
  const Split s = split(secs);
  return fmt::format("{:02}-{}-{} {:02}:{:02}", s.date.day, kMonths[s.date.month - 1], s.date.year,
                     s.hour, s.minute);
}

std::string format_log(std::int64_t secs) {
  const Split s = split(secs);
  return fmt::format("{:02}/{}/{}:{:02}:{:02}:{:02} +0000", s.date.day, kMonths[s.date.month - 1],
                     s.date.year, s.hour, s.minute, s.second);
}

std::optional<std::int64_t> assemble(std::int64_t year, std::int64_t month, std::int64_t day,
                                     std::string_view time) noexcept {
  // Checked before the casts to unsigned below. Days go up to 31 in each month, so 31 February
  // passes and counts as a day in March.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::size_t c1 = time.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::size_t c2 = time.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto hour = parse_int(time.substr(0, c1));
  const auto minute = parse_int(time.substr(c1 + 1, c2 - c1 - 1));
  // A third colon ends up in this part, where parse_int refuses it.
  const auto second = parse_int(time.substr(c2 + 1));
  if (!hour || !minute || !second) return std::nullopt;
  // Second 60 is let in for leap seconds and equals second 0 of the next minute.
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  // The wide form is used instead of days_from_civil, whose cast to 64 bits would come before the
  // range check below.
  const Wide days =
      wide_days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const Wide total = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  if (total < std::numeric_limits<std::int64_t>::min() ||
      total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(total);
}

std::optional<std::int64_t> parse(std::string_view text) noexcept {
  text = headers::trim_ascii(text);
  const std::size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view rest = headers::trim_ascii(text.substr(sp + 1));
  const std::vector<std::string_view> w = words(rest);
  // A month right after the first word marks asctime, the one layout with the year last.
  if (!w.empty() && month_number(w[0])) {
    // asctime: "Nov  6 08:49:37 1994"
    if (w.size() < 4) return std::nullopt;
    return from_words(w[1], w[0], w[3], w[2]);
  }
  const std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view date_word = rest.substr(0, sp2);
  if (date_word.find('-') != std::string_view::npos) {
    // RFC 850: "06-Nov-94 08:49:37 GMT"
    const std::size_t d1 = date_word.find('-');
    const std::size_t d2 = date_word.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const std::size_t d3 = date_word.find('-', d2 + 1);
    const std::string_view year_field = date_word.substr(
        d2 + 1, d3 == std::string_view::npos ? std::string_view::npos : d3 - d2 - 1);
    const std::vector<std::string_view> after = words(rest.substr(sp2 + 1));
    if (after.empty()) return std::nullopt;
    const auto month = month_number(date_word.substr(d1 + 1, d2 - d1 - 1));
    const auto day = parse_int(date_word.substr(0, d1));
    auto year = parse_int(year_field);
    if (!month || !day || !year) return std::nullopt;
    // A year below 70 counts from 2000 and any other from 1900, four-digit ones included; a sum
    // beyond 64 bits is refused.
    if (__builtin_add_overflow(*year, *year < 70 ? 2000 : 1900, &*year)) return std::nullopt;
    return assemble(*year, *month, *day, after[0]);
  }
  // IMF-fixdate: "06 Nov 1994 08:49:37 GMT"
  if (w.size() < 4) return std::nullopt;
  return from_words(w[0], w[1], w[2], w[3]);
}

}  // namespace morv_engine::httpdate
