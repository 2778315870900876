/*
 * Chooses the location that serves a path, either from a precedence table or from an ordered rule
 * list whose guards may inspect the request. LocationSet dispatches on the table kind; for ordered
 * rules it runs PathMatch first and then each Guard, which fetches one fact from RequestFacts and,
 * for headers, parameters and cookies, hands it to ValueMatch as an optional so that absent and
 * empty stay distinct. A Precedence table must have its prefixes sorted before a lookup. The rest
 * gives variants their names and gives Condition trees deep copies and structural equality.
 */
#include "morv_ir/matcher.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "morv_ir/text.hpp"

namespace morv_ir::matcher {

namespace {

// The folded loop indexes `value` without a bounds check, so callers must ensure that pos +
// needle.size() does not exceed value.size(). It compares only the needle's length and ignores
// whatever follows in `value`.
bool equal_at(std::string_view value, std::size_t pos, std::string_view needle, bool fold) {
  if (!fold) return value.compare(pos, needle.size(), needle) == 0;
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (morv_ir::ascii_lower(value[pos + i]) != morv_ir::ascii_lower(needle[i])) return false;
  return true;
}

// Indexes `names` by the variant's tag. The assertion catches a missing or extra name but not a
// swapped one, so each table must be edited in step with its Variant's order.
template <class Variant, std::size_t N>
std::string_view variant_name(const Variant& v, const std::array<std::string_view, N>& names) {
  static_assert(std::variant_size_v<Variant> == N);
  return names[v.index()];
}

}  // namespace

std::string_view LocationKind::name() const {
  static constexpr std::array<std::string_view, 4> kNames{"Exact", "PrefixNoRegex", "Prefix",
                                                          "Regex"};
  return variant_name(value, kNames);
}

std::string_view ValueTest::name() const {
  static constexpr std::array<std::string_view, 7> kNames{"Exact", "Prefix",  "Suffix", "Contains",
                                                          "Regex", "Present", "Range"};
  return variant_name(value, kNames);
}

std::string_view Guard::name() const {
  static constexpr std::array<std::string_view, 5> kNames{"Method", "Header", "Query", "Cookie",
                                                          "Share"};
  return variant_name(value, kNames);
}

std::string_view PathMatch::name() const {
  static constexpr std::array<std::string_view, 4> kNames{"Exact", "Prefix", "SegmentPrefix",
                                                          "Regex"};
  return variant_name(value, kNames);
}

std::string_view Rules::name() const {
  static constexpr std::array<std::string_view, 2> kNames{"Ordered", "Precedence"};
  return variant_name(value, kNames);
}

// The views refer to string literals and so outlive the Condition. Tag 8, for example, gives
// "Executable".
std::string_view Condition::name() const {
  static constexpr std::array<std::string_view, 12> kNames{
      "Truthy",    "StrEq",      "StrNe",      "RegexMatch", "RegexNoMatch", "FileExists",
      "DirExists", "PathExists", "Executable", "Not",        "All",          "Any"};
  return variant_name(value, kNames);
}

// The first parameter with the name wins, so "a=1&a=2" gives "1" for "a". A parameter without "="
// is present with an empty value, while a missing one gives nothing.
std::optional<std::string_view> find_query_param(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t amp = query.find('&', pos);
    // After a trailing "&", pos equals query.size(), which substr accepts; the item is then empty
    // and the loop ends on it.
    std::string_view item =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const std::size_t eq = item.find('=');
    // Without "=", eq is npos and the whole item becomes the key. Only the first "=" splits, so
    // "x=1=2" gives the value "1=2".
    std::string_view key = item.substr(0, eq);
    if (key == name) return eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    pos = amp + 1;
  }
}

std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t semi = header.find(';', pos);
    // White space is trimmed only before the key. In "b = 2" the key stays "b ", and in "b= 2 "
    // the value keeps both spaces.
    std::string_view item = trim_white_space_start(
        header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    const std::size_t eq = item.find('=');
    // An item without "=" ends the walk: later items are not trusted to be name=value pairs.
    if (eq == std::string_view::npos) return std::nullopt;
    if (item.substr(0, eq) == name) return item.substr(eq + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
  }
}

std::optional<std::string_view> RequestFacts::query_param(std::string_view name) const {
  return find_query_param(query(), name);
}

// Returns an owned copy, unlike query_param, so the result does not depend on the header view.
std::optional<std::string> RequestFacts::cookie(std::string_view name) const {
  auto header_value = header("cookie");
  if (!header_value) return std::nullopt;
  auto v = find_cookie(*header_value, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

bool affix(std::string_view value, std::string_view needle, bool fold_case, Affix which) {
  if (needle.empty()) return true;
  // Must come before the switch: it keeps the EndsWith subtraction from wrapping below zero and
  // satisfies equal_at's bounds precondition.
  if (needle.size() > value.size()) return false;
  switch (which) {
    case Affix::StartsWith:
      return equal_at(value, 0, needle, fold_case);
    case Affix::EndsWith:
      return equal_at(value, value.size() - needle.size(), needle, fold_case);
    case Affix::Contains:
      for (std::size_t i = 0; i + needle.size() <= value.size(); ++i)
        if (equal_at(value, i, needle, fold_case)) return true;
      return false;
  }
  return false;
}

// For "12", v goes 0, -1, -12 and is negated at the end. All characters are checked before any
// arithmetic, so a second sign or an inner space gives nothing.
std::optional<std::int64_t> parse_range_value(std::string_view text) {
  std::string_view s = trim_white_space_end(trim_white_space_start(text));
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate towards the negative side so that the most negative value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates towards
    // zero: with v = -922337203685477580, d = 8 gives exactly that bound and passes, reaching
    // kMin, while d = 9 gives a bound ending in 579 and is rejected.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // The magnitude of kMin has no positive counterpart in 64 bits, so negating it would overflow.
  if (v == kMin) return std::nullopt;
  return -v;
}

// An absent value fails every test before inversion, so an inverted match holds for it. Present is
// settled first because it is the one test that depends on absence alone.
bool ValueMatch::holds(std::optional<std::string_view> value) const {
  if (std::holds_alternative<ValueTest::Present>(test.value)) return value.has_value() != invert;
  if (!value) return invert;
  const std::string_view v = *value;
  const bool result = std::visit(
      [&](const auto& t) -> bool {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ValueTest::Exact>) {
          // The sizes must be compared first, as equal_at would otherwise accept "abcd" for the
          // text "abc".
          return v.size() == t.text.size() && equal_at(v, 0, t.text, fold_case);
        } else if constexpr (std::is_same_v<T, ValueTest::Prefix>) {
          return affix(v, t.text, fold_case, Affix::StartsWith);
        } else if constexpr (std::is_same_v<T, ValueTest::Suffix>) {
          return affix(v, t.text, fold_case, Affix::EndsWith);
        } else if constexpr (std::is_same_v<T, ValueTest::Contains>) {
          return affix(v, t.text, fold_case, Affix::Contains);
        } else if constexpr (std::is_same_v<T, ValueTest::Regex>) {
          return t.pattern.is_match(v);
        } else if constexpr (std::is_same_v<T, ValueTest::Range>) {
          auto n = parse_range_value(v);
          // Text that is not a number counts as out of range, so an inverted Range holds for it.
          return n && t.start <= *n && *n < t.end;
        } else {
          return true;  // Present, handled above
        }
      },
      test.value);
  return result != invert;
}

// Method names are compared case-sensitively, and an empty method list matches no request.
bool Guard::holds(const RequestFacts& facts) const {
  return std::visit(
      [&](const auto& g) -> bool {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, Method>) {
          const std::string_view m = facts.method();
          return std::any_of(g.methods.begin(), g.methods.end(),
                             [&](const std::string& s) { return s == m; });
        } else if constexpr (std::is_same_v<T, Header>) {
          return g.value.holds(facts.header(g.name));
        } else if constexpr (std::is_same_v<T, Query>) {
          return g.value.holds(facts.query_param(g.name));
        } else if constexpr (std::is_same_v<T, Share>) {
          const std::uint32_t share = facts.share();
          // The half-open range lets neighbours share a bound without overlap: [0, 250000) and
          // [250000, 1000000) place a share of 250000 only in the second.
          return share >= g.from && share < g.to;
        } else {
          auto c = facts.cookie(g.name);
          // The view points into `c`, which must stay alive until holds returns.
          return g.value.holds(c ? std::optional<std::string_view>(*c) : std::nullopt);
        }
      },
      value);
}

std::string_view segment_base(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> PathMatch::match_len(std::string_view path) const {
  return std::visit(
      [&](const auto& m) -> std::optional<std::size_t> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Exact>) {
          if (path == m.path) return path.size();
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Prefix>) {
          if (path.starts_with(m.prefix)) return m.prefix.size();
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, SegmentPrefix>) {
          const std::string_view b = segment_base(m.prefix);
          if (b.empty()) {
            // A prefix made only of slashes, or an empty one, matches an empty path and every path
            // that starts with "/", with a matched length of 0.
            if (path.empty() || path.front() == '/') return std::size_t{0};
            return std::nullopt;
          }
          // The size test guards the index. With the base "/api", "/api" and "/api/x" match, but
          // "/apix" has "x" at index 4 and does not.
          if (path.starts_with(b) && (path.size() == b.size() || path[b.size()] == '/'))
            return b.size();
          return std::nullopt;
        } else {
          if (m.pattern.is_match(path)) return path.size();
          return std::nullopt;
        }
      },
      value);
}

// Must run after `prefixes` is filled and before select. Stability makes the earlier of two
// identical prefixes win.
void Precedence::sort_prefixes() {
  std::stable_sort(
      prefixes.begin(), prefixes.end(),
      [](const PrefixEntry& a, const PrefixEntry& b) { return a.prefix.size() > b.prefix.size(); });
}

std::optional<LocationId> Precedence::select(std::string_view path) const {
  for (const auto& e : exact)
    if (e.path == path) return e.id;
  std::optional<LocationId> longest;
  for (const auto& p : prefixes) {
    if (path.starts_with(p.prefix)) {
      // Only the longest matching prefix is examined, so a no_regex mark on a shorter one has no
      // effect. Unmarked, it is kept as the fallback for when no regex matches.
      if (p.no_regex) return p.id;
      longest = p.id;
      break;
    }
  }
  for (const auto& r : regexes)
    if (r.pattern.is_match(path)) return r.id;
  return longest;
}

std::optional<LocationId> LocationSet::select(std::string_view path) const {
  if (const auto* p = std::get_if<Precedence>(&rules.value)) return p->select(path);
  for (const auto& rule : std::get<Rules::Ordered>(rules.value).rules)
    if (rule.guards.empty() && rule.path.matches(path)) return rule.location;
  return std::nullopt;
}

std::optional<LocationId> LocationSet::select_matching(std::string_view path,
                                                       const RequestFacts& facts) const {
  if (const auto* p = std::get_if<Precedence>(&rules.value)) return p->select(path);
  for (const auto& rule : std::get<Rules::Ordered>(rules.value).rules) {
    if (!rule.path.matches(path)) continue;
    // A rule without guards passes, since all_of is true for an empty list. A failed guard moves
    // on to the next rule.
    if (std::all_of(rule.guards.begin(), rule.guards.end(),
                    [&](const Guard& g) { return g.holds(facts); }))
      return rule.location;
  }
  return std::nullopt;
}

Condition::Not::Not(Condition c) : cond(std::make_unique<Condition>(std::move(c))) {}
// A moved-from Not holds a null pointer, and copying one keeps it null; inner() must not be called
// in that state.
Condition::Not::Not(const Not& other)
    : cond(other.cond ? std::make_unique<Condition>(*other.cond) : nullptr) {}
Condition::Not& Condition::Not::operator=(const Not& other) {
  // The new tree is built before the old one is released, so `other` may sit inside the tree being
  // replaced.
  if (this != &other) cond = other.cond ? std::make_unique<Condition>(*other.cond) : nullptr;
  return *this;
}
// Defined here because destroying the unique_ptr needs Condition to be complete, which it is not
// inside its own class body.
Condition::Not::~Not() = default;

bool operator==(const Condition::Not& a, const Condition::Not& b) {
  // With at least one pointer null, comparing the pointers is true only when both are null.
  if (!a.cond || !b.cond) return a.cond == b.cond;
  return *a.cond == *b.cond;
}
// Order counts: the same conditions in a different sequence compare unequal.
bool operator==(const Condition::All& a, const Condition::All& b) { return a.items == b.items; }
bool operator==(const Condition::Any& a, const Condition::Any& b) { return a.items == b.items; }

}  // namespace morv_ir::matcher
