/*
 * Checks location lookup, path and value tests, query and cookie parsing, guards, and the copying
 * and comparison of Condition trees. Most tests are tables of cases run in a loop that prints the
 * failing input. FakeFacts stands in for a request with fixed method, headers and query, so guards
 * and parsers run through the same RequestFacts interface as real callers. The helpers build
 * patterns, ids, a sample precedence table and value matches.
 */
#include "morv_ir/matcher.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace morv_ir::matcher {
namespace {

using var::Template;
using var::VarRef;

// Unwraps the result at once, so it suits only sources that are expected to compile.
Pattern native(std::string_view src) { return Pattern::native(src).value(); }

constexpr LocationId L(std::uint32_t v) { return LocationId{v}; }

// Owns its strings, so the views it hands out last as long as the object. It does not override
// share(), which therefore stays at the base class value of 0.
class FakeFacts final : public RequestFacts {
 public:
  FakeFacts(std::string method, std::map<std::string, std::string> headers, std::string query)
      : m(std::move(method)), h(std::move(headers)), q(std::move(query)) {}
  std::string_view method() const override { return m; }
  std::optional<std::string_view> header(std::string_view name) const override {
    // Names are matched exactly as stored, so the maps in these tests use lowercase keys such as
    // "cookie", the name RequestFacts::cookie asks for. The string is built because this map's
    // find takes its key type.
    auto it = h.find(std::string(name));
    if (it == h.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::string_view query() const override { return q; }

 private:
  std::string m;
  std::map<std::string, std::string> h;
  std::string q;
};

// The prefixes are listed shortest first on purpose: without sort_prefixes, "/" would be hit first
// for every absolute path and "/images/" would never be chosen.
Precedence images_table(bool images_no_regex) {
  Precedence p;
  p.prefixes = {{"/", false, L(1)}, {"/images/", images_no_regex, L(2)}};
  p.sort_prefixes();
  p.regexes = {{native("\\.png$"), L(3)}};
  return p;
}

TEST(Precedence, ExactThenLongestPrefixThenRegexes) {
  const Precedence marked = images_table(true);
  const Precedence unmarked = images_table(false);
  EXPECT_EQ(marked.prefixes.front().prefix, "/images/");

  struct Case {
    // A reference, so the tables declared above must outlive the array.
    const Precedence& table;
    std::string_view path;
    std::optional<LocationId> expected;
  };
  // The flag decides "/images/a.png": marked, the prefix returns 2 at once; unmarked, the regex
  // overrides it with 3. "/b.png" reaches the regex in the marked table too, because its longest
  // prefix is the unmarked "/". "relative" matches no prefix and no regex.
  const Case cases[] = {
      {marked, "/images/a.png", L(2)},    {unmarked, "/images/a.png", L(3)},
      {marked, "/b.png", L(3)},           {marked, "/b.txt", L(1)},
      {marked, "/images/a.txt", L(2)},    {unmarked, "/images/a.txt", L(2)},
      {marked, "relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table.select(c.path), c.expected) << c.path;
}

// All three tables match "/x", so the result shows the exact entry comes first. "/xy" misses the
// exact entry, and the no_regex prefix then returns before the regex "x" is tried.
TEST(Precedence, ExactEntryWinsOverEverything) {
  Precedence p;
  p.exact = {{"/x", L(9)}};
  p.prefixes = {{"/x", true, L(1)}};
  p.regexes = {{native("x"), L(2)}};
  EXPECT_EQ(p.select("/x"), L(9));
  EXPECT_EQ(p.select("/xy"), L(1));
}

TEST(Precedence, OnlyTheLongestPrefixCanSkipRegexes) {
  Precedence p;
  // Written longest first by hand, since sort_prefixes is not called here.
  p.prefixes = {{"/a/b/", false, L(1)}, {"/a/", true, L(2)}};
  p.regexes = {{native("\\.php$"), L(3)}};
  // The longest match "/a/b/" is unmarked, so the regex still runs; the mark on the shorter "/a/"
  // is not consulted. For "/a/x.php" that marked prefix is itself the longest and wins.
  EXPECT_EQ(p.select("/a/b/x.php"), L(3));
  EXPECT_EQ(p.select("/a/b/x.txt"), L(1));
  EXPECT_EQ(p.select("/a/x.php"), L(2));
  EXPECT_EQ(Precedence{}.select("/"), std::nullopt);
}

TEST(PathMatch, Tests) {
  struct Case {
    PathMatch match;
    std::string_view path;
    bool matches;
  };
  // The SegmentPrefix cases pin the boundary rule: trailing slashes of the prefix are dropped, and
  // the match must end at the path's end or before "/". "/" and "" both reduce to an empty base,
  // which accepts an empty path or a leading slash but not "x".
  const Case cases[] = {
      {PathMatch::Exact{"/a"}, "/a", true},
      {PathMatch::Exact{"/a"}, "/a/", false},
      {PathMatch::Exact{"/a"}, "/A", false},
      {PathMatch::Prefix{"/api"}, "/apix", true},
      {PathMatch::Prefix{"/api"}, "/ap", false},
      {PathMatch::SegmentPrefix{"/api/"}, "/api", true},
      {PathMatch::SegmentPrefix{"/api/"}, "/api/", true},
      {PathMatch::SegmentPrefix{"/api/"}, "/api/x", true},
      {PathMatch::SegmentPrefix{"/api/"}, "/apix", false},
      {PathMatch::SegmentPrefix{"/api//"}, "/api", true},
      {PathMatch::SegmentPrefix{"/api"}, "/API/x", false},
      {PathMatch::SegmentPrefix{"/"}, "/anything", true},
      {PathMatch::SegmentPrefix{"/"}, "", true},
      {PathMatch::SegmentPrefix{"/"}, "x", false},
      {PathMatch::SegmentPrefix{""}, "/x", true},
      {PathMatch::Regex{native("^/v[0-9]+/")}, "/v2/x", true},
      {PathMatch::Regex{native("[0-9]")}, "/v/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.match.matches(c.path), c.matches) << c.match.name() << " " << c.path;
  EXPECT_EQ(segment_base("/a///"), "/a");
}

// The defaults give a plain test, so a case spells out flags only when they matter; the order is
// fold_case, then invert.
ValueMatch vm(ValueTest test, bool fold_case = false, bool invert = false) {
  return ValueMatch{std::move(test), fold_case, invert};
}

TEST(ValueMatch, Tests) {
  // Kept apart from "" because a value that is present but empty passes Present and Exact with
  // empty text, while an absent one fails both.
  const std::optional<std::string_view> absent;
  struct Case {
    ValueMatch match;
    std::optional<std::string_view> value;
    bool holds;
  };
  // Inverted cases with `absent` hold whatever the test is. The "aBCd" case guards the length
  // check, since its first three letters do match when folded.
  const Case cases[] = {
      {vm(ValueTest::Present{}), "", true},
      {vm(ValueTest::Present{}), absent, false},
      {vm(ValueTest::Present{}, false, true), absent, true},
      {vm(ValueTest::Present{}, false, true), "x", false},
      {vm(ValueTest::Exact{""}), absent, false},
      {vm(ValueTest::Exact{""}), "", true},
      {vm(ValueTest::Exact{""}, false, true), absent, true},
      {vm(ValueTest::Exact{"Abc"}), "abc", false},
      {vm(ValueTest::Exact{"Abc"}, true), "aBC", true},
      {vm(ValueTest::Exact{"Abc"}, true), "aBCd", false},
      {vm(ValueTest::Exact{"\xc3\x89"}, true), "\xc3\xa9", false},  // ASCII folding only
      {vm(ValueTest::Exact{"abc"}, false, true), "abc", false},
      {vm(ValueTest::Prefix{"ab"}), "abc", true},
      {vm(ValueTest::Prefix{"AB"}, true), "abc", true},
      {vm(ValueTest::Prefix{"AB"}), "abc", false},
      {vm(ValueTest::Prefix{""}), "", true},
      {vm(ValueTest::Suffix{"bc"}), "abc", true},
      {vm(ValueTest::Suffix{"abcd"}), "abc", false},
      {vm(ValueTest::Suffix{"BC"}, true), "abc", true},
      {vm(ValueTest::Contains{"b"}), "abc", true},
      {vm(ValueTest::Contains{"B"}, true), "abc", true},
      {vm(ValueTest::Contains{"x"}, false, true), "abc", true},
      {vm(ValueTest::Contains{""}), "", true},
      {vm(ValueTest::Regex{native("^a.c$")}), "abc", true},
      // fold_case plays no part in pattern tests.
      {vm(ValueTest::Regex{native("^ABC$")}, true), "abc", false},
      {vm(ValueTest::Regex{native("x")}, false, true), absent, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].match.holds(cases[i].value), cases[i].holds) << "case " << i;
}

// Each input runs through a plain and an inverted range, which must give opposite answers,
// including for text that does not parse.
TEST(ValueMatch, Range) {
  const ValueMatch range = vm(ValueTest::Range{10, 20});
  const ValueMatch inverted = vm(ValueTest::Range{10, 20}, false, true);
  struct Case {
    std::string_view value;
    bool in_range;
  };
  // The bounds are 10 inclusive and 20 exclusive. "010" is read as decimal 10 rather than octal,
  // and the twenty-digit numbers exceed 64 bits and must be rejected rather than wrap into the
  // range.
  const Case cases[] = {
      {" 15 ", true},
      {"+10", true},
      {"19", true},
      {"\t\xc2\xa0"
       "12\xe3\x80\x80",
       true},  // Unicode white space at both ends
      {"010", true},
      {"20", false},
      {"9", false},
      {"-", false},
      {"+", false},
      {"", false},
      {"   ", false},
      {"1e3", false},
      {"1 5", false},
      {"+-15", false},
      {"15.0", false},
      {"0x10", false},
      {"99999999999999999999", false},
      {"-99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(range.holds(c.value), c.in_range) << "'" << c.value << "'";
    EXPECT_EQ(inverted.holds(c.value), !c.in_range) << "'" << c.value << "'";
  }
  EXPECT_FALSE(range.holds(std::nullopt));
  EXPECT_TRUE(inverted.holds(std::nullopt));

  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The two limits must parse and the next value beyond each must not. The negative limit has no
  // positive counterpart, so it exercises the negative accumulation.
  EXPECT_EQ(parse_range_value("-9223372036854775808"), kMin);
  EXPECT_EQ(parse_range_value("9223372036854775807"), kMax);
  EXPECT_EQ(parse_range_value("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_range_value("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parse_range_value("-0"), 0);
  // The start is inclusive, so the smallest value is in range. The end is exclusive, so the
  // largest value lies outside even a range that ends there.
  EXPECT_TRUE(vm(ValueTest::Range{kMin, kMax}).holds("-9223372036854775808"));
  EXPECT_FALSE(vm(ValueTest::Range{kMin, kMax}).holds("9223372036854775807"));
}

TEST(RequestFacts, QueryParameters) {
  struct Case {
    std::string_view query;
    std::string_view name;
    std::optional<std::string_view> value;
  };
  // An empty query still yields one empty item, so the empty name is found in it, as it is between
  // the two "&" of "a=1&&b=2". Names are compared raw: "a%20b" is found only under that spelling,
  // and a leading space belongs to the key.
  const Case cases[] = {
      {"a=1&b&c=3", "b", ""},
      {"a=1&b&c=3", "c", "3"},
      {"a=1&b&c=3", "d", std::nullopt},
      {"a=1&a=2", "a", "1"},
      {"x=1=2", "x", "1=2"},
      {"", "a", std::nullopt},
      {"", "", ""},
      {"a=1&&b=2", "", ""},
      {"a%20b=1", "a b", std::nullopt},
      {"a%20b=1", "a%20b", "1"},
      {" a=1", "a", std::nullopt},
      {"=v", "", "v"},
  };
  for (const auto& c : cases) {
    // Must stay in scope through the comparison, because query_param returns a view into the query
    // it owns.
    FakeFacts facts("GET", {}, std::string(c.query));
    EXPECT_EQ(facts.query_param(c.name), c.value) << c.query << " / " << c.name;
  }
}

TEST(RequestFacts, Cookies) {
  struct Case {
    // Optional so that a missing cookie header and an empty one are separate cases; both give no
    // cookie.
    std::optional<std::string> header;
    std::string_view name;
    std::optional<std::string> value;
  };
  // The walk stops at "flag", so "a" before it is found and "b" after it is not. A trailing ";"
  // leaves an empty item, which ends the walk the same way.
  const Case cases[] = {
      {"a=1; b=2", "b", "2"},
      {"a=1; b=2", "a", "1"},
      {"a=1;flag; b=2", "b", std::nullopt},  // an item without "=" ends the walk
      {"a=1;flag; b=2", "a", "1"},
      {"a=1;  b = 2", "b", std::nullopt},  // the key is "b "
      {"a=1;  b= 2 ", "b", " 2 "},
      {"a=\"q v\"", "a", "\"q v\""},
      {"a=1;\xc2\xa0"
       "b=2",
       "b", "2"},  // Unicode white space before a key
      {"a=1; a=2", "a", "1"},
      {"a=1;", "b", std::nullopt},
      {"", "a", std::nullopt},
      {std::nullopt, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.header) headers.emplace("cookie", *c.header);
    FakeFacts facts("GET", headers, "");
    EXPECT_EQ(facts.cookie(c.name), c.value) << c.header.value_or("<none>") << " / " << c.name;
  }
}

TEST(Guard, Holds) {
  // "debug" has no "=", so it counts as present with an empty value and satisfies an Exact test
  // for empty text.
  const FakeFacts facts("GET", {{"x-env", "Canary"}, {"cookie", "session=abc; theme=dark"}},
                        "v=2&debug");
  struct Case {
    Guard guard;
    bool holds;
  };
  // Method has no case folding, so "get" does not match "GET", whereas the header test ignores
  // case only when its fold flag is set.
  const Case cases[] = {
      {Guard::Method{{"POST", "GET"}}, true},
      {Guard::Method{{"get"}}, false},
      {Guard::Method{{}}, false},
      {Guard::Header{"x-env", vm(ValueTest::Exact{"canary"}, true)}, true},
      {Guard::Header{"x-env", vm(ValueTest::Exact{"canary"})}, false},
      {Guard::Header{"x-missing", vm(ValueTest::Present{}, false, true)}, true},
      {Guard::Query{"v", vm(ValueTest::Range{1, 3})}, true},
      {Guard::Query{"debug", vm(ValueTest::Exact{""})}, true},
      {Guard::Query{"w", vm(ValueTest::Present{})}, false},
      {Guard::Cookie{"theme", vm(ValueTest::Exact{"dark"})}, true},
      {Guard::Cookie{"session", vm(ValueTest::Prefix{"x"})}, false},
      {Guard::Cookie{"other", vm(ValueTest::Present{})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.guard.holds(facts), c.holds) << c.guard.name();
}

TEST(LocationSet, OrderedRules) {
  // Placed before the unguarded rule for the same path, so a request that fails either guard falls
  // through to location 2 instead of finding nothing.
  RouteRule guarded{PathMatch::SegmentPrefix{"/api"},
                    {Guard::Method{{"POST"}}, Guard::Header{"x-v", vm(ValueTest::Present{})}},
                    L(1)};
  RouteRule api{PathMatch::SegmentPrefix{"/api"}, {}, L(2)};
  RouteRule root{PathMatch::SegmentPrefix{"/"}, {}, L(3)};
  const LocationSet set{Rules::Ordered{{guarded, api, root}}};

  const FakeFacts post_with_header("POST", {{"x-v", "1"}}, "");
  const FakeFacts post_without("POST", {}, "");
  const FakeFacts get_with_header("GET", {{"x-v", "1"}}, "");

  EXPECT_EQ(set.select("/api/x"), L(2));  // guarded rules never serve a path-only lookup
  EXPECT_EQ(set.select("/other"), L(3));
  EXPECT_EQ(set.select_matching("/api/x", post_with_header), L(1));
  // Here the method matches and the header is missing; the next check reverses that. Together they
  // show that both guards must hold.
  EXPECT_EQ(set.select_matching("/api/x", post_without), L(2));
  EXPECT_EQ(set.select_matching("/api/x", get_with_header), L(2));
  // "/apix" is not under the segment "/api", so only the root rule matches even though the guards
  // would hold.
  EXPECT_EQ(set.select_matching("/apix", post_with_header), L(3));
  // The root rule needs a leading "/", so a path without one finds no location.
  EXPECT_EQ(set.select_matching("nope", post_with_header), std::nullopt);

  const LocationSet only_guarded{Rules::Ordered{{guarded}}};
  EXPECT_EQ(only_guarded.select("/api"), std::nullopt);

  // A default table is an empty ordered list, so each lookup finds nothing.
  const LocationSet empty;
  EXPECT_EQ(empty.select("/"), std::nullopt);
  EXPECT_EQ(empty.select_matching("/", post_with_header), std::nullopt);
  EXPECT_EQ(empty.rules.name(), "Ordered");

  // A precedence table ignores the request facts.
  const LocationSet classic{images_table(true)};
  EXPECT_EQ(classic.rules.name(), "Precedence");
  // These facts carry no headers, and the answer is the same as for a lookup by path alone.
  EXPECT_EQ(classic.select_matching("/images/a.png", post_without), L(2));
  EXPECT_EQ(classic.select("/b.png"), L(3));
}

TEST(Condition, DeepCopyAndStructuralEquality) {
  const Condition leaf_a = Condition::RegexMatch{VarRef{1}, native("^/a")};
  const Condition leaf_b = Condition::StrEq{VarRef{2}, Template::literal("x")};
  // Nests Not and Any inside All so that copying has to recurse through both the owned pointer and
  // the vectors.
  const Condition tree = Condition::All{
      {Condition::Not{leaf_a}, Condition::Any{{leaf_b, Condition::FileExists{Template{}}}}}};

  Condition copy = tree;
  EXPECT_EQ(copy, tree);
  EXPECT_EQ(copy.name(), "All");
  // Refers into `copy`, so `copy` must not be reassigned while `items` or `inner` is in use.
  const auto& items = copy.get_if<Condition::All>()->items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name(), "Not");
  const auto& inner = items[0].get_if<Condition::Not>()->inner();
  EXPECT_TRUE(inner.get_if<Condition::RegexMatch>()->pattern.is_match("/abc"));

  // Has the same shape and pattern text as `tree` and differs only in how the pattern is made, yet
  // must compare unequal.
  const Condition other_pattern = Condition::All{
      {Condition::Not{Condition::RegexMatch{
           VarRef{1}, Pattern::create("^/a", false, pattern::Dialect::Pcre).value()}},
       Condition::Any{{leaf_b, Condition::FileExists{Template{}}}}}};
  EXPECT_NE(other_pattern, tree);
  const Condition shorter = Condition::All{{Condition::Not{leaf_a}}};
  EXPECT_NE(shorter, tree);
  // Same payload, different variant.
  EXPECT_NE(Condition(Condition::FileExists{Template::literal("/f")}),
            Condition(Condition::DirExists{Template::literal("/f")}));
  // The payloads are identical, so only the variant's tag can tell the two apart, and equality has
  // to take it into account.
  EXPECT_NE(Condition(Condition::StrEq{VarRef{2}, Template::literal("x")}),
            Condition(Condition::StrNe{VarRef{2}, Template::literal("x")}));
  // Pins the first and last tags; an alternative inserted between them shifts the last one and
  // fails here.
  EXPECT_EQ(Condition(Condition::Truthy{VarRef{4}}).tag(), 0u);
  EXPECT_EQ(Condition(Condition::Any{}).tag(), 11u);

  Condition assigned = Condition::Truthy{VarRef{0}};
  // Assigns across alternatives, from Truthy to All, so the old payload is replaced rather than
  // assigned into.
  assigned = tree;
  EXPECT_EQ(assigned, tree);
}

// Samples a name or tag from several types to catch a name table that has drifted from its
// variant's order, which the compile-time count check cannot see.
TEST(Matcher, VariantNamesFollowTagOrder) {
  EXPECT_EQ(LocationKind(LocationKind::PrefixNoRegex{"/"}).name(), "PrefixNoRegex");
  EXPECT_EQ(LocationKind(LocationKind::Regex{native("a")}).tag(), 3u);
  EXPECT_EQ(ValueTest(ValueTest::Range{}).name(), "Range");
  EXPECT_EQ(ValueTest(ValueTest::Present{}).tag(), 5u);
  EXPECT_EQ(Guard(Guard::Cookie{"c", vm(ValueTest::Present{})}).name(), "Cookie");
  EXPECT_EQ(PathMatch(PathMatch::SegmentPrefix{}).name(), "SegmentPrefix");
  EXPECT_EQ(Condition(Condition::Executable{}).name(), "Executable");
}

}  // namespace
}  // namespace morv_ir::matcher
