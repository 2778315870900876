/*
 * Converts Kubernetes metadata records between JSON and C++ structs. Each decode overload hands a
 * static table of field specs to api::decode_record, while the serialize overloads append compact
 * JSON to the caller's string in a key order fixed by their statements. Timestamps pass through
 * parse_time and format_time in both directions, so a fraction read from input is kept in memory
 * but missing from output. decode_envelope wraps a resource's own field table in EnvelopeTable,
 * which collects the type header on the side while the record is decoded.
 */
#include "morv_k8s/api/kube_meta.hpp"

#include <fmt/format.h>

#include <array>

namespace morv_k8s::api {
namespace {

using api::JsonKind;

// Reads `n` decimal digits at text[pos], advancing pos.
bool digits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
  // Checking the whole length first keeps the loop inside the text. On failure pos stays where it
  // was, but out may already hold part of a number.
  if (text.size() < pos + n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Consumes c only when it is the next character; at the end of the text or on a mismatch pos does
// not move.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// std::map iterates in ascending key order, so equal maps always give identical text. An empty map
// gives "{}".
void append_map(const std::map<std::string, std::string>& m, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    api::append_json_string(out, k);
    out += ':';
    api::append_json_string(out, v);
  }
  out += '}';
}

// Writes `"key":` with the separating comma that every member but the first needs.
void key(std::string& out, bool& first, std::string_view k) {
  // The caller owns first and passes the same flag for every member of one object, so the comma
  // depends on what was written before, not on which fields exist.
  if (!first) out += ',';
  first = false;
  api::append_json_string(out, k);
  out += ':';
}

}  // namespace

// Splits the instant into a calendar day and the time since that day's midnight, then pads each
// part with zeros.
std::string format_time(Time t) {
  using namespace std::chrono;
  // floor, unlike duration_cast, rounds down before 1970 too: half a second before the epoch
  // becomes second -1, day -1 and 86399 seconds into it, which prints as 1969-12-31T23:59:59Z.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Walks the text once with a shared pos, each step consuming its part or ending with nullopt.
// Ranges are checked only after the whole text has matched the grammar.
std::optional<Time> parse_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  // The separator may be in either case, but a space between date and time is refused.
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit is worth 100,000,000 ns and each later one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000. Scale reaches 0 after nine digits, so a long fraction cannot
    // overflow.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
    }
    // A dot needs at least one digit after it, so "07.Z" is refused.
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    // The offset needs its colon and two digits on each side. "+02:30" gives 150 minutes and
    // "-02:00" gives -120.
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    // A time without a zone names no definite instant, so it is refused instead of being taken as
    // UTC.
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // digits() lets through values such as month 13; ok() also knows the month lengths and leap
  // years, so 2023-02-29 fails here. Second 60 is refused, leap second or not.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Whole seconds first: nanosecond instants only span the years 1677 to 2262, and a
  // time outside them is refused rather than wrapped around.
  sys_seconds secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offset_minutes};
  // The limits lie one second inside the range. The floor of Time::min() is itself below the
  // minimum, and at the top the margin leaves room for adding up to 999,999,999 ns.
  constexpr auto kMin = floor<seconds>(Time::min()).time_since_epoch().count() + 1;
  constexpr auto kMax = floor<seconds>(Time::max()).time_since_epoch().count() - 1;
  auto count = secs.time_since_epoch().count();
  if (count < kMin || count > kMax) return std::nullopt;
  return Time{duration_cast<nanoseconds>(secs.time_since_epoch()) + nanoseconds{nanos}};
}

// Both keys are required here, whereas decode_envelope treats a missing header as no error.
void decode(Source& s, TypeMeta& v) {
  static constexpr std::array kFields = {
      api::required<&TypeMeta::apiVersion>("apiVersion"),
      api::required<&TypeMeta::kind>("kind"),
  };
  api::decode_record(s, "TypeMeta", kFields, v);
}

void decode(Source& s, ObjectMeta& v) {
  static constexpr std::array kFields = {
      api::optional<&ObjectMeta::annotations>("annotations"),
      api::optional<&ObjectMeta::creationTimestamp>("creationTimestamp"),
      api::optional<&ObjectMeta::generateName>("generateName"),
      api::optional<&ObjectMeta::generation>("generation"),
      api::optional<&ObjectMeta::labels>("labels"),
      api::optional<&ObjectMeta::name>("name"),
      api::optional<&ObjectMeta::namespace_>("namespace"),
      api::optional<&ObjectMeta::resourceVersion>("resourceVersion"),
      api::optional<&ObjectMeta::uid>("uid"),
  };
  api::decode_record(s, "ObjectMeta", kFields, v);
}

// values is optional because operators such as Exists come without any. The operator is kept as
// plain text and not checked against a list.
void decode(Source& s, LabelSelectorRequirement& v) {
  static constexpr std::array kFields = {
      api::required<&LabelSelectorRequirement::key>("key"),
      api::required<&LabelSelectorRequirement::operator_>("operator"),
      api::optional<&LabelSelectorRequirement::values>("values"),
  };
  api::decode_record(s, "LabelSelectorRequirement", kFields, v);
}

void decode(Source& s, LabelSelector& v) {
  static constexpr std::array kFields = {
      api::optional<&LabelSelector::matchExpressions>("matchExpressions"),
      api::optional<&LabelSelector::matchLabels>("matchLabels"),
  };
  api::decode_record(s, "LabelSelector", kFields, v);
}

// Only observedGeneration may be absent; an empty message is fine as long as its key is present.
void decode(Source& s, Condition& v) {
  static constexpr std::array kFields = {
      api::required<&Condition::lastTransitionTime>("lastTransitionTime"),
      api::required<&Condition::message>("message"),
      api::optional<&Condition::observedGeneration>("observedGeneration"),
      api::required<&Condition::reason>("reason"),
      api::required<&Condition::status>("status"),
      api::required<&Condition::type>("type"),
  };
  api::decode_record(s, "Condition", kFields, v);
}

// The order of the statements is the order of the keys in the output, so a new field has to be
// inserted at its alphabetical place.
void serialize(const ObjectMeta& v, std::string& out) {
  bool first = true;
  out += '{';
  // Tells unset from empty: an unset string writes nothing, a set but empty one writes its key
  // with "".
  auto text = [&](std::string_view k, const std::optional<std::string>& t) {
    if (!t) return;
    key(out, first, k);
    api::append_json_string(out, *t);
  };
  if (v.annotations) {
    key(out, first, "annotations");
    append_map(*v.annotations, out);
  }
  if (v.creationTimestamp) {
    key(out, first, "creationTimestamp");
    api::append_json_string(out, format_time(*v.creationTimestamp));
  }
  text("generateName", v.generateName);
  if (v.generation) {
    key(out, first, "generation");
    out += std::to_string(*v.generation);
  }
  if (v.labels) {
    key(out, first, "labels");
    append_map(*v.labels, out);
  }
  text("name", v.name);
  text("namespace", v.namespace_);
  text("resourceVersion", v.resourceVersion);
  text("uid", v.uid);
  out += '}';
}

// Needs no first flag: lastTransitionTime is always written, so every later member can carry its
// comma in its literal.
void serialize(const Condition& v, std::string& out) {
  out += "{\"lastTransitionTime\":";
  api::append_json_string(out, format_time(v.lastTransitionTime));
  out += ",\"message\":";
  api::append_json_string(out, v.message);
  if (v.observedGeneration) {
    out += ",\"observedGeneration\":";
    out += std::to_string(*v.observedGeneration);
  }
  out += ",\"reason\":";
  api::append_json_string(out, v.reason);
  out += ",\"status\":";
  api::append_json_string(out, v.status);
  out += ",\"type\":";
  api::append_json_string(out, v.type);
  out += '}';
}

void serialize(std::span<const Condition> v, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    serialize(v[i], out);
  }
  out += ']';
}


// The kind is peeked before reading so that a number is reported as a wrong type, and a string
// that does not parse as a wrong value. v is assigned only from a parsed time.
void decode(Source& s, Time& v) {
  if (s.peek() != JsonKind::String) s.invalid_type("an RFC 3339 date and time");
  std::string text = s.read_string();
  auto t = parse_time(text);
  if (!t) {
    // Quoting the text as JSON escapes quotes and control characters before it goes into the
    // message.
    std::string shown;
    api::append_json_string(shown, text);
    s.fail(fmt::format("invalid value: string {}, expected an RFC 3339 date and time", shown));
  }
  v = *t;
}

namespace {

// The record's own table, and the envelope's `apiVersion` and `kind` for every other key.
class EnvelopeTable final : public detail::FieldTable {
 public:
  // Keeps a reference, so the wrapped table must outlive this object.
  explicit EnvelopeTable(const detail::FieldTable& record) : inner(record) {}
  // The indexed calls pass straight through, so the indices are those of the wrapped table; the
  // two header keys have none and arrive through other().
  std::size_t size() const override { return inner.size(); }
  std::string_view key(std::size_t i) const override { return inner.key(i); }
  Presence presence(std::size_t i) const override { return inner.presence(i); }
  void decode(Source& s, std::size_t i) const override { inner.decode(s, i); }
  // Returns true when it has read the value and false when the value is still unread. Occurrences
  // are counted before the type is looked at, so a non-string one counts too.
  bool other(Source& s, std::string_view key) const override {
    const bool is_version = key == "apiVersion";
    if (!is_version && key != "kind") return false;
    ++(is_version ? version_count : kind_count);
    auto& slot = is_version ? version : kind;
    if (s.peek() == JsonKind::String) {
      slot = s.read_string();
      return true;
    }
    // Drops a string stored by an earlier occurrence of the same key.
    slot.reset();
    return false;
  }

  // `apiVersion` and `kind` when each occurred exactly once with a string value.
  std::optional<TypeMeta> type_header() && {
    // The counts are needed because a slot shows only its last value: two string kinds leave a
    // filled slot but a count of 2, and give no header.
    if (version_count != 1 || kind_count != 1 || !version || !kind) return std::nullopt;
    return TypeMeta{std::move(*version), std::move(*kind)};
  }

 private:
  // Owned by the caller of decode_envelope.
  const detail::FieldTable& inner;
  // Occurrences of `apiVersion` and `kind`, and their value when it was a string.
  mutable int version_count = 0;
  // These members are mutable because other() is const in the table interface yet has to record
  // what it saw.
  mutable int kind_count = 0;
  mutable std::optional<std::string> version;
  mutable std::optional<std::string> kind;
};

}  // namespace

void decode_envelope(Source& s, std::string_view name, const detail::FieldTable& fields,
                     std::optional<TypeMeta>& type_header) {
  // The header can be taken only after decode_record has gone through the object, since a
  // duplicate key may come last. Any earlier content of type_header is replaced, also by none.
  EnvelopeTable envelope(fields);
  detail::decode_record(s, name, envelope, false);
  type_header = std::move(envelope).type_header();
}

}  // namespace morv_k8s::api
