#pragma once
// Conversions between Unix seconds (UTC, proleptic Gregorian, no leap seconds)
// and the date texts the system writes and reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morv_engine::httpdate {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

CivilDate civil_from_days(std::int64_t days) noexcept;
// Exact inverse of civil_from_days; month and day are not range-checked, so
// 31 February counts as 3 March. Valid while the result fits in 64 bits.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string format(std::int64_t secs);
// "1994-11-06T08:49:37+00:00"
std::string format_iso8601(std::int64_t secs);
// "06-Nov-1994 08:49"
std::string format_autoindex(std::int64_t secs);
// "06/Nov/1994:08:49:37 +0000"
std::string format_log(std::int64_t secs);

// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime). Neither
// the weekday nor the zone token is checked.
std::optional<std::int64_t> parse(std::string_view text) noexcept;
// Seconds of the given date and an "hh:mm:ss" time; none when a field is out
// of range or the result does not fit.
std::optional<std::int64_t> assemble(std::int64_t year, std::int64_t month, std::int64_t day,
                                     std::string_view time) noexcept;

}  // namespace morv_engine::httpdate
