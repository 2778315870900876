#pragma once
// Location tables, route rules with their request guards, and the conditions of rewrite `if`
// blocks and conditional access logs.
//
// Closed variant types are structs holding a std::variant `value` whose alternatives are in tag
// order; `name()` gives the variant name.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "morv_ir/pattern.hpp"
#include "morv_ir/var.hpp"

namespace morv_ir::matcher {

using pattern::Pattern;

// Id of a location within its server; locations are found by comparing ids.
struct LocationId {
  std::uint32_t value = 0;
  friend constexpr auto operator<=>(const LocationId&, const LocationId&) = default;
};

#define MORV_IR_VARIANT_CTOR(Type)                  \
  template <detail::alternative_of<Variant> T>      \
  Type(T&& v) : value(std::forward<T>(v)) {}        \
  std::size_t tag() const { return value.index(); } \
  template <class A>                                \
  const A* get_if() const {                         \
    return std::get_if<A>(&value);                  \
  }

// How a location was declared, with its text. Each alternative has one unnamed payload.
struct LocationKind {
  struct Exact {
    std::string path;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  struct PrefixNoRegex {
    std::string prefix;
    friend bool operator==(const PrefixNoRegex&, const PrefixNoRegex&) = default;
  };
  struct Prefix {
    std::string prefix;
    friend bool operator==(const Prefix&, const Prefix&) = default;
  };
  struct Regex {
    Pattern pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  using Variant = std::variant<Exact, PrefixNoRegex, Prefix, Regex>;
  Variant value;

  MORV_IR_VARIANT_CTOR(LocationKind)
  std::string_view name() const;
  friend bool operator==(const LocationKind&, const LocationKind&) = default;
};

// The scale of RequestFacts::share and Guard::Share: millionths.
inline constexpr std::uint32_t kShareScale = 1000000;

// Request facts that guards look at.
class RequestFacts {
 public:
  virtual ~RequestFacts() = default;
  virtual std::string_view method() const = 0;
  // A request header by name. The view stays valid while the facts object lives; how repeated
  // headers are combined is the implementation's choice.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  // The raw query string without "?"; empty when there is none.
  virtual std::string_view query() const = 0;
  // A number below kShareScale drawn at random once for the request, by which requests are
  // split by weight.
  virtual std::uint32_t share() const { return 0; }

  // Raw value (a view into query()) of the first parameter named `name`, no decoding.
  std::optional<std::string_view> query_param(std::string_view name) const;
  // Value of the cookie `name` from the "cookie" header, unchanged (quotes included).
  std::optional<std::string> cookie(std::string_view name) const;
};

// The parsing rules behind RequestFacts::query_param and RequestFacts::cookie, usable on bare
// texts.
std::optional<std::string_view> find_query_param(std::string_view query, std::string_view name);
std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name);

enum class Affix : std::uint8_t { StartsWith, EndsWith, Contains };
// Affix test of `needle` in `value`, optionally ASCII case-folded. An empty needle passes.
bool affix(std::string_view value, std::string_view needle, bool fold_case, Affix which);

// Value tests of a guard. Exact/Prefix/Suffix/Contains/Regex have one unnamed payload;
// Present has none; Range has the named fields start and end ([start, end)).
struct ValueTest {
  struct Exact {
    std::string text;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  struct Prefix {
    std::string text;
    friend bool operator==(const Prefix&, const Prefix&) = default;
  };
  struct Suffix {
    std::string text;
    friend bool operator==(const Suffix&, const Suffix&) = default;
  };
  struct Contains {
    std::string text;
    friend bool operator==(const Contains&, const Contains&) = default;
  };
  struct Regex {
    Pattern pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  struct Present {
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct Range {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  using Variant = std::variant<Exact, Prefix, Suffix, Contains, Regex, Present, Range>;
  Variant value;

  MORV_IR_VARIANT_CTOR(ValueTest)
  std::string_view name() const;
  friend bool operator==(const ValueTest&, const ValueTest&) = default;
};

// Parses a Range operand: Unicode white space trimmed at both ends, an optional sign, one or
// more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_range_value(std::string_view text);

struct ValueMatch {
  ValueTest test;
  bool fold_case = false;  // compare ASCII letters case-insensitively
  bool invert = false;     // negate the result

  // `value` is nothing when the header, parameter or cookie is absent.
  bool holds(std::optional<std::string_view> value) const;
  friend bool operator==(const ValueMatch&, const ValueMatch&) = default;
};

// Request guards of a route rule. Method has one unnamed payload (the list); Header, Query
// and Cookie have the named fields name and value.
struct Guard {
  struct Method {
    std::vector<std::string> methods;
    friend bool operator==(const Method&, const Method&) = default;
  };
  struct Header {
    std::string name;
    ValueMatch value;
    friend bool operator==(const Header&, const Header&) = default;
  };
  struct Query {
    std::string name;
    ValueMatch value;
    friend bool operator==(const Query&, const Query&) = default;
  };
  struct Cookie {
    std::string name;
    ValueMatch value;
    friend bool operator==(const Cookie&, const Cookie&) = default;
  };
  // The request's share falls in [from, to): that part of the requests, in millionths.
  struct Share {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    friend bool operator==(const Share&, const Share&) = default;
  };
  using Variant = std::variant<Method, Header, Query, Cookie, Share>;
  Variant value;

  MORV_IR_VARIANT_CTOR(Guard)
  std::string_view name() const;
  bool holds(const RequestFacts& facts) const;
  friend bool operator==(const Guard&, const Guard&) = default;
};

// Path test of a route rule, on the raw path bytes, case-sensitive. Each alternative has one
// unnamed payload.
struct PathMatch {
  struct Exact {
    std::string path;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  struct Prefix {
    std::string prefix;
    friend bool operator==(const Prefix&, const Prefix&) = default;
  };
  // Prefix on a segment boundary; trailing "/" of the prefix are ignored.
  struct SegmentPrefix {
    std::string prefix;
    friend bool operator==(const SegmentPrefix&, const SegmentPrefix&) = default;
  };
  struct Regex {
    Pattern pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  using Variant = std::variant<Exact, Prefix, SegmentPrefix, Regex>;
  Variant value;

  MORV_IR_VARIANT_CTOR(PathMatch)
  std::string_view name() const;
  // Length of the matched text (the whole path for a pattern), or nothing when the path does
  // not match. Callers rely only on match / no match.
  std::optional<std::size_t> match_len(std::string_view path) const;
  bool matches(std::string_view path) const { return match_len(path).has_value(); }
  friend bool operator==(const PathMatch&, const PathMatch&) = default;
};

// `s` without its trailing "/" characters.
std::string_view segment_base(std::string_view s);

struct RouteRule {
  PathMatch path;
  std::vector<Guard> guards;
  LocationId location;
  friend bool operator==(const RouteRule&, const RouteRule&) = default;
};

// Classic location order: exact, longest prefix, regexes in order.
struct Precedence {
  struct ExactEntry {  // written as [path, id]
    std::string path;
    LocationId id;
    friend bool operator==(const ExactEntry&, const ExactEntry&) = default;
  };
  struct PrefixEntry {  // written as [prefix, no_regex, id]
    std::string prefix;
    bool no_regex = false;
    LocationId id;
    friend bool operator==(const PrefixEntry&, const PrefixEntry&) = default;
  };
  struct RegexEntry {  // written as [pattern, id]
    Pattern pattern;
    LocationId id;
    friend bool operator==(const RegexEntry&, const RegexEntry&) = default;
  };

  std::vector<ExactEntry> exact;
  // Longest prefix first (see sort_prefixes), so the first hit is the longest matching prefix.
  std::vector<PrefixEntry> prefixes;
  // Declaration order.
  std::vector<RegexEntry> regexes;

  // Orders `prefixes` longest first, keeping the order of equally long ones.
  void sort_prefixes();
  std::optional<LocationId> select(std::string_view path) const;
  friend bool operator==(const Precedence&, const Precedence&) = default;
};

// Ordered (list of route rules, alternative 0) or Precedence (alternative 1); each has one
// unnamed payload.
struct Rules {
  struct Ordered {
    std::vector<RouteRule> rules;
    friend bool operator==(const Ordered&, const Ordered&) = default;
  };
  using Variant = std::variant<Ordered, Precedence>;
  Variant value;

  Rules() : value(Ordered{}) {}
  MORV_IR_VARIANT_CTOR(Rules)
  std::string_view name() const;
  friend bool operator==(const Rules&, const Rules&) = default;
};

// The location table of one server.
struct LocationSet {
  Rules rules;

  // Lookup by path alone: route rules that carry guards are skipped.
  std::optional<LocationId> select(std::string_view path) const;
  // Lookup with the request facts: first rule whose path matches and whose guards all hold.
  std::optional<LocationId> select_matching(std::string_view path, const RequestFacts& facts) const;
  friend bool operator==(const LocationSet&, const LocationSet&) = default;
};

struct Condition;

// Boolean expression of rewrite `if` blocks and conditional access logs. Alternatives are
// tuple-like: their members, in declaration order, are the unnamed payloads. Copies are deep
// (patterns share their compiled forms); equality is structural.
struct Condition {
  struct Truthy {
    var::VarRef var;
    friend bool operator==(const Truthy&, const Truthy&) = default;
  };
  struct StrEq {
    var::VarRef var;
    var::Template value;
    friend bool operator==(const StrEq&, const StrEq&) = default;
  };
  struct StrNe {
    var::VarRef var;
    var::Template value;
    friend bool operator==(const StrNe&, const StrNe&) = default;
  };
  struct RegexMatch {
    var::VarRef var;
    Pattern pattern;
    friend bool operator==(const RegexMatch&, const RegexMatch&) = default;
  };
  struct RegexNoMatch {
    var::VarRef var;
    Pattern pattern;
    friend bool operator==(const RegexNoMatch&, const RegexNoMatch&) = default;
  };
  struct FileExists {
    var::Template path;
    friend bool operator==(const FileExists&, const FileExists&) = default;
  };
  struct DirExists {
    var::Template path;
    friend bool operator==(const DirExists&, const DirExists&) = default;
  };
  struct PathExists {
    var::Template path;
    friend bool operator==(const PathExists&, const PathExists&) = default;
  };
  struct Executable {
    var::Template path;
    friend bool operator==(const Executable&, const Executable&) = default;
  };
  // Owns one condition; copied deeply.
  struct Not {
    explicit Not(Condition c);
    Not(const Not& other);
    Not& operator=(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(Not&&) noexcept = default;
    ~Not();
    const Condition& inner() const { return *cond; }
    friend bool operator==(const Not& a, const Not& b);

   private:
    std::unique_ptr<Condition> cond;
  };
  struct All {
    std::vector<Condition> items;
    friend bool operator==(const All& a, const All& b);
  };
  struct Any {
    std::vector<Condition> items;
    friend bool operator==(const Any& a, const Any& b);
  };
  using Variant = std::variant<Truthy, StrEq, StrNe, RegexMatch, RegexNoMatch, FileExists,
                               DirExists, PathExists, Executable, Not, All, Any>;
  Variant value;

  MORV_IR_VARIANT_CTOR(Condition)
  std::string_view name() const;
  friend bool operator==(const Condition&, const Condition&) = default;
};

#undef MORV_IR_VARIANT_CTOR

}  // namespace morv_ir::matcher
