/*
 * Turns a range request header and an entity length into one of four outcomes, and writes the
 * header texts that go with them. Resolution splits the value into specs, runs each piece through
 * resolve_one and then weighs the multipart body against the whole entity. That body length is
 * worked out from constants and digit counts without building any text, so these must stay byte
 * for byte in step with multipart_part_header and multipart_terminator. Length totals saturate at
 * the 64-bit maximum, so an oversized sum stays large instead of wrapping to a small one.
 */
#include "morv_engine/range.hpp"

#include <limits>

#include "morv_engine/headers.hpp"
#include "morv_ir/arith.hpp"
#include "morv_ir/text.hpp"

namespace morv_engine::range {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using morv_ir::saturating_add;

// Unsigned decimal with an optional leading "+"; nothing on any other
// character or above the 64-bit maximum.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Only one sign is dropped: "++1" still fails at its second sign, and a lone "+" becomes empty
  // and is rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. With v at 1844674407370955161 a next
    // digit of 5 gives exactly the maximum and passes, while 6 lowers the bound to
    // 1844674407370955160 and fails.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// "bytes {first}-{last}/{len}"
std::uint64_t content_range_len(std::uint64_t first, std::uint64_t last, std::uint64_t len) {
  // The 6 is "bytes " with its space, and the two ones are "-" and "/". For 0-0 of 10 this gives
  // 6+1+1+1+1+2 = 12, the size of "bytes 0-0/10".
  return 6 + digits(first) + 1 + digits(last) + 1 + digits(len);
}

// Fixed bytes of one part header ("\r\n--", "\r\nContent-Type: ",
// "\r\nContent-Range: ", "\r\n\r\n") and of the terminator ("\r\n--", "--\r\n").
constexpr std::uint64_t kPartHeaderFixed = 41;
constexpr std::uint64_t kTerminatorFixed = 8;

using morv_ir::append_decimal;

}  // namespace

RangeOutcome resolve_encoded(std::optional<std::string_view> header, std::uint64_t len,
                             std::optional<std::uint32_t> max_ranges, std::string_view content_type,
                             std::string_view boundary) {
  return resolve_with(header, len, max_ranges, content_type, boundary);
}

RangeOutcome resolve_with(std::optional<std::string_view> header, std::uint64_t len,
                          std::optional<std::uint32_t> max_ranges, std::string_view content_type,
                          std::string_view boundary) {
  // An absent limit does not compare equal to 0, so it means no limit, while an explicit 0 turns
  // ranges off.
  if (!header || max_ranges == 0u) return Full{};
  std::string_view value = headers::trim_ascii(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return Full{};
  const std::string_view rest = headers::trim_ascii(value.substr(kUnit.size()));
  // Has to precede the parsing: no offset fits an empty entity, so a well-formed spec would
  // otherwise end as Unsatisfiable.
  if (len == 0) return Full{};

  // A lone spec tells bad syntax (Full) from values that miss the entity (Unsatisfiable). The list
  // path below makes no such distinction: it skips both kinds, so "x,y" ends as Unsatisfiable
  // although "x" alone gives Full.
  if (rest.find(',') == std::string_view::npos) {
    if (auto r = resolve_one(rest, len)) return Single{*r};
    if (is_wellformed(rest)) return Unsatisfiable{};
    return Full{};
  }

  std::vector<ByteRange> ranges;
  std::string_view tail = rest;
  for (;;) {
    const std::size_t comma = tail.find(',');
    const std::string_view piece = tail.substr(0, comma);
    // Checked before the piece is looked at, so once the vector is full even an empty piece after
    // a trailing comma gives up on ranges. Pieces that resolve to nothing do not count towards the
    // cap.
    if (ranges.size() == kMaxCollectedRanges) return Full{};
    if (auto r = resolve_one(headers::trim_ascii(piece), len)) ranges.push_back(*r);
    if (comma == std::string_view::npos) break;
    tail.remove_prefix(comma + 1);
  }

  if (ranges.empty()) return Unsatisfiable{};
  if (max_ranges && ranges.size() > *max_ranges) return Full{};
  if (ranges.size() == 1) return Single{ranges.front()};
  // The floor leaves out boundary and content type, so it cannot exceed the exact length; when it
  // is already above len, the exact sum is not needed. For "0-0,0-0" on 10 bytes it is 8 +
  // 2*(41+12+1) = 116.
  if (multipart_floor(ranges, len) > len) return Full{};
  const std::uint64_t body_len = multipart_len(ranges, len, content_type, boundary);
  if (body_len > len) return Full{};
  return Multi{std::move(ranges), body_len};
}

std::optional<ByteRange> resolve_one(std::string_view spec, std::uint64_t len) {
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || len == 0) return std::nullopt;
  const std::string_view a_text = headers::trim_ascii(spec.substr(0, dash));
  const std::string_view b_text = headers::trim_ascii(spec.substr(dash + 1));

  std::optional<std::uint64_t> a;
  std::optional<std::uint64_t> b;
  // An empty side is allowed and leaves its optional unset, but text that does not parse rejects
  // the whole spec. A second dash lands in b_text, so "1-2-3" fails here.
  if (!a_text.empty() && !(a = parse_number(a_text))) return std::nullopt;
  if (!b_text.empty() && !(b = parse_number(b_text))) return std::nullopt;

  if (a && b) {
    if (*a >= len || *b < *a) return std::nullopt;
    // An end past the entity is cut to its last byte: "2-100" on 10 bytes becomes 2-9.
    return ByteRange{*a, std::min(*b, len - 1)};
  }
  if (a) {
    if (*a >= len) return std::nullopt;
    return ByteRange{*a, len - 1};
  }
  if (b) {
    const std::uint64_t n = *b;
    if (n == 0) return std::nullopt;
    // Keeps the subtraction below from wrapping when the suffix is longer than the entity. With
    // len 10, "-30" gives 0-9 and "-3" gives 7-9.
    if (n >= len) return ByteRange{0, len - 1};
    return ByteRange{len - n, len - 1};
  }
  return std::nullopt;
}

bool is_wellformed(std::string_view spec) {
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view a = headers::trim_ascii(spec.substr(0, dash));
  const std::string_view b = headers::trim_ascii(spec.substr(dash + 1));
  // With no first number the second is required, which rules out a bare "-". A number above 64
  // bits counts as malformed too, so such a lone spec yields Full and not Unsatisfiable.
  if (a.empty()) return parse_number(b).has_value();
  return parse_number(a).has_value() && (b.empty() || parse_number(b).has_value());
}

std::uint64_t part_len(std::uint64_t first, std::uint64_t last) {
  // Needs first <= last, or the subtraction wraps. The saturating step matters for 0 to the 64-bit
  // maximum, where a plain +1 would give 0.
  return saturating_add(last - first, 1);
}

std::uint64_t multipart_floor(std::span<const ByteRange> ranges, std::uint64_t len) {
  std::uint64_t total = kTerminatorFixed;
  for (const ByteRange& r : ranges) {
    total = saturating_add(total, kPartHeaderFixed);
    total = saturating_add(total, content_range_len(r.first, r.last, len));
    total = saturating_add(total, part_len(r.first, r.last));
  }
  return total;
}

std::uint64_t multipart_len(std::span<const ByteRange> ranges, std::uint64_t len,
                            std::string_view content_type, std::string_view boundary) {
  std::uint64_t total = saturating_add(kTerminatorFixed, boundary.size());
  const std::uint64_t per_part =
      saturating_add(saturating_add(kPartHeaderFixed, boundary.size()), content_type.size());
  for (const ByteRange& r : ranges) {
    total = saturating_add(total, per_part);
    total = saturating_add(total, content_range_len(r.first, r.last, len));
    total = saturating_add(total, part_len(r.first, r.last));
  }
  return total;
}

bool multipart_is_a_saving(std::span<const ByteRange> ranges, std::uint64_t len,
                           std::string_view content_type, std::string_view boundary) {
  return multipart_len(ranges, len, content_type, boundary) <= len;
}

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t len) {
  std::string out = "bytes ";
  append_decimal(out, first);
  out += '-';
  append_decimal(out, last);
  out += '/';
  append_decimal(out, len);
  return out;
}

std::string unsatisfied_range(std::uint64_t len) {
  std::string out = "bytes */";
  append_decimal(out, len);
  return out;
}

std::string multipart_part_header(std::string_view boundary, std::string_view content_type,
                                  std::uint64_t first, std::uint64_t last, std::uint64_t len) {
  std::string out;
  out.reserve(kPartHeaderFixed + boundary.size() + content_type.size() +
              content_range_len(first, last, len));
  // The line break that ends the previous part's bytes belongs to this header, so whoever writes
  // the body adds nothing between a part and what follows it.
  out += "\r\n--";
  out += boundary;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Range: ";
  out += content_range(first, last, len);
  out += "\r\n\r\n";
  return out;
}

std::string multipart_terminator(std::string_view boundary) {
  std::string out = "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

}  // namespace morv_engine::range
