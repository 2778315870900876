/*
 * Checks the lowering of paths, guards and host names on tables of inputs. Path and guard results
 * are compared through their canonical JSON, so a change in that form shows up here too. Host
 * guards are tested twice over: guard_source looks at the expression text, admits runs it against
 * Host values. The last test feeds names that would be expressions if left unescaped and expects
 * them to stay literal.
 */
#include <gtest/gtest.h>

#include "morv_ir/json.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using morv_ir::matcher::Guard;
using morv_ir::matcher::PathMatch;
using morv_ir::matcher::ValueTest;
using testing::parse;

TEST(LowerPath, GivesTheTestKindAndLengthOfEachType) {
  // The marker is serialised by the same code as the results, so the table needn't spell out its
  // bytes.
  const std::string invalid =
      morv_ir::json::to_json(PathMatch(PathMatch::Exact{std::string(kInvalidRegex)}));
  struct Case {
    std::string path;  // JSON of the path match, "" for none
    std::string test;  // canonical form of the path test
    int kind;
    std::uint64_t len;
  };
  // The lengths show the two rules: an exact path counts its decoded bytes, so "/sp%20ace" has 7,
  // and a prefix leaves out trailing slashes, so "/caf%C3%A9/" has 6 with two bytes for the
  // accented letter. A lower-case "exact" is no known type and falls back to a prefix.
  const Case cases[] = {
      {"", R"({"SegmentPrefix":"/"})", 1, 0},
      {R"({})", R"({"SegmentPrefix":"/"})", 1, 0},
      {R"({"type":"PathPrefix","value":"/foo/"})", R"({"SegmentPrefix":"/foo/"})", 1, 4},
      {R"({"value":"/a//"})", R"({"SegmentPrefix":"/a//"})", 1, 2},
      {R"({"type":"Exact","value":"/foo/"})", R"({"Exact":"/foo/"})", 0, 5},
      {R"({"type":"Exact"})", R"({"Exact":"/"})", 0, 1},
      {R"({"type":"exact","value":"/foo"})", R"({"SegmentPrefix":"/foo"})", 1, 4},
      {R"({"type":"RegularExpression","value":"/v[0-9]+"})",
       R"({"Regex":{"source":"/v[0-9]+","case_insensitive":false,"dialect":"Native"}})", 2, 8},
      {R"({"type":"RegularExpression","value":"("})", invalid, 2, 0},
      // Back-references are not part of the linear-time dialect.
      {R"({"type":"RegularExpression","value":"(a)\\1"})", invalid, 2, 0},
      // Requests are matched decoded: so are the values, but not expressions.
      {R"({"type":"Exact","value":"/sp%20ace"})", R"({"Exact":"/sp ace"})", 0, 7},
      {R"({"type":"PathPrefix","value":"/caf%C3%A9/"})", R"({"SegmentPrefix":"/café/"})", 1, 6},
      {R"({"type":"Exact","value":"/bad%2"})", invalid, 0, 0},
      {R"({"type":"PathPrefix","value":"/nul%00"})", invalid, 1, 0},
      {R"({"type":"RegularExpression","value":"/a%20b"})",
       R"({"Regex":{"source":"/a%20b","case_insensitive":false,"dialect":"Native"}})", 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty text leaves the optional unset, which differs from the "{}" case, where a path
    // match exists but has no type or value. Both must end as the prefix "/".
    std::optional<api::HttpPathMatch> path;
    if (!c.path.empty()) path = parse<api::HttpPathMatch>(c.path);
    LoweredPath lowered = lower_path(path);
    EXPECT_EQ(morv_ir::json::to_json(lowered.path), c.test);
    EXPECT_EQ(lowered.kind, c.kind);
    EXPECT_EQ(lowered.len, c.len);
  }
  // The marker begins with a NUL and goes on after it. The size check would catch a definition cut
  // short at that NUL.
  EXPECT_EQ(kInvalidRegex.size(), 14u);
  EXPECT_EQ(kInvalidRegex[0], '\0');
}

// The JSON lists queryParams first and method last, so the expected order can't come from the
// order of the input.
TEST(BaseGuards, KeepsMethodHeaderQueryOrderAndLowerCasesHeaderNamesOnly) {
  const auto match = parse<api::HttpRouteMatch>(R"({
      "queryParams":[{"name":"Page","value":"2"}],
      "headers":[{"name":"X-Request-Id","value":"abc"},
                 {"type":"RegularExpression","name":"X-Bad","value":"("},
                 {"type":"RegularExpression","name":"X-Ver","value":"^v[12]$"}],
      "method":"get"})");
  const auto guards = base_guards(match);
  // One method, three headers and one query parameter make five. This is an ASSERT because the
  // lines below index up to 4.
  ASSERT_EQ(guards.size(), 5u);
  std::vector<std::string> shown;
  for (const auto& g : guards) shown.push_back(morv_ir::json::to_json(g));
  const std::string invalid =
      morv_ir::json::to_json(ValueTest(ValueTest::Exact{std::string(kInvalidRegex)}));
  EXPECT_EQ(shown[0], R"({"Method":["get"]})");
  EXPECT_EQ(
      shown[1],
      R"({"Header":{"name":"x-request-id","value":{"test":{"Exact":"abc"},"fold_case":false,"invert":false}}})");
  EXPECT_EQ(shown[2], R"({"Header":{"name":"x-bad","value":{"test":)" + invalid +
                          R"(,"fold_case":false,"invert":false}}})");
  EXPECT_EQ(
      shown[4],
      R"({"Query":{"name":"Page","value":{"test":{"Exact":"2"},"fold_case":false,"invert":false}}})");
  // Values compare case-sensitively; an expression that does not compile admits no ordinary value.
  const auto& header = std::get<Guard::Header>(guards[3].value);
  // Index 3 is the third header, "X-Ver", since the method takes index 0.
  EXPECT_TRUE(header.value.holds("v1"));
  EXPECT_FALSE(header.value.holds("V1"));
  // The failed expression "(" must not turn into a literal test for "(" either.
  EXPECT_FALSE(std::get<Guard::Header>(guards[2].value).value.holds("("));
  EXPECT_FALSE(std::get<Guard::Header>(guards[1].value).value.holds("ABC"));
}

// The expression of a host guard, and whether it admits a Host header value.
std::string guard_source(const Hostname& h) {
  // Any yields "(none)". For the other forms the helper also checks on the way that the guard is
  // on "host" and ignores case.
  auto g = h.guard();
  if (!g) return "(none)";
  const auto& header = std::get<Guard::Header>(g->value);
  EXPECT_EQ(header.name, "host");
  const auto& re = std::get<ValueTest::Regex>(header.value.test.value);
  EXPECT_TRUE(re.pattern.case_insensitive());
  return re.pattern.source();
}
bool admits(const Hostname& h, std::string_view host) {
  // Dereferences the guard without a check, so call it only for names that have one;
  // Hostname::any() doesn't.
  return std::get<Guard::Header>(h.guard()->value).value.holds(host);
}

TEST(HostGuard, AnchorsTheNameAndAllowsAPort) {
  EXPECT_EQ(guard_source(Hostname::any()), "(none)");
  const Hostname exact = Hostname::classify("foo.example.com");
  EXPECT_EQ(guard_source(exact), R"(^foo\.example\.com(:[0-9]+)?$)");
  const Hostname wild = Hostname::classify("*.example.com");
  EXPECT_EQ(guard_source(wild), R"(^[a-z0-9-]+(\.[a-z0-9-]+)*\.example\.com(:[0-9]+)?$)");
  // Repeated "*." labels collapse into one wildcard, so both names give the same expression.
  EXPECT_EQ(guard_source(Hostname::classify("*.*.example.com")), guard_source(wild));

  struct Case {
    // Refers to the locals above, which outlive the table.
    const Hostname& name;
    std::string host;
    bool admitted;
  };
  const Case cases[] = {
      {exact, "foo.example.com", true},      {exact, "FOO.Example.com", true},
      {exact, "foo.example.com:8080", true}, {exact, "bar.foo.example.com", false},
      {exact, "fooxexample.com", false},     {exact, "foo.example.com:", false},
      {wild, "a.example.com", true},         {wild, "a.b.example.com:443", true},
      {wild, "example.com", false},          {wild, "a.example.com.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits(c.name, c.host), c.admitted) << c.host;
}

// Names outside the Gateway API host-name form are matched literally: they can narrow a guard
// but never widen it.
TEST(RegexEscape, EscapesEverySpecialCharacterAndLeavesHostNamesAlone) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"foo-1.example.com", R"(foo-1\.example\.com)"},
      {"EXAMPLE.com", R"(EXAMPLE\.com)"},
      {R"(\.+*?()|[]{}^$)", R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$)"},
      {"a b_c:d/e", "a b_c:d/e"},
      {std::string("a\0b\x7f\xc3\xa9", 6), R"(a\x{00}b\x{7f}\x{c3}\x{a9})"},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_escape(c.text), c.escaped) << c.text;

  // Each name would admit the host beside it if its characters kept their meaning in an
  // expression.
  struct Widening {
    std::string name;
    std::string host;  // a host the unescaped expression would have admitted
  };
  const Widening widening[] = {
      {"a.example.com|.*", "evil.test"},
      {"*", "anything"},  // "*" alone is an exact name
      {"[a-z]*.test", "b.test"},
      {"x(.*)", "xyz"},
      {"a.example.com\xff", "a.example.com\xff"},  // invalid UTF-8 no longer drops the guard
  };
  for (const auto& w : widening) {
    SCOPED_TRACE(w.name);
    const Hostname h = Hostname::classify(w.name);
    // Stops the test before admits dereferences a missing guard.
    ASSERT_TRUE(h.guard());
    EXPECT_FALSE(admits(h, w.host));
  }
  EXPECT_TRUE(admits(Hostname::classify("*"), "*"));
  // The pipe is matched as a character, and the port suffix still applies after it.
  EXPECT_TRUE(admits(Hostname::classify("a|b"), "a|b:80"));
}

}  // namespace
}  // namespace morv_k8s::lower
