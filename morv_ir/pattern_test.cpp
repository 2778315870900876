/*
 * Exercises the two regular-expression engines through the public pattern interface: what each
 * accepts, what it matches, and which byte ranges its groups report. Sources go through a small
 * helper into patterns, whose answers are compared with literal expectations, often once per
 * dialect. The sharing tests read the process-wide count of live compiled forms before and after,
 * and compare the difference, so no other pattern may be created or dropped between the two
 * readings. A threaded test at the end runs creation, matching and release at the same time.
 */
#include "morv_ir/pattern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morv_ir::pattern {
namespace {

constexpr Dialect kBoth[] = {Dialect::Native, Dialect::Pcre};

// For sources that are expected to compile; tests of rejected sources call `Pattern::create`
// themselves and look at the error.
Pattern compile(std::string_view src, bool ci, Dialect d) {
  auto p = Pattern::create(src, ci, d);
  if (!p) ADD_FAILURE() << "did not compile: " << p.error();
  return std::move(*p);
}

TEST(Pattern, UnbalancedParenthesisFailsInBothDialects) {
  for (Dialect d : kBoth) {
    auto p = Pattern::create("(", false, d);
    // Has to be a fatal check, since the lines below read `error()`, which exists only when there
    // is no value.
    ASSERT_FALSE(p.has_value()) << d;
    EXPECT_EQ(p.error().kind, PatternError::Kind::Compile);
    EXPECT_EQ(p.error().dialect, d);
    EXPECT_EQ(p.error().pattern, "(");
    EXPECT_FALSE(p.error().message.empty());
  }
  // The wording is pinned for Pcre alone; for Native the loop above asks only that some text is
  // there. The offset is 1 because the missing parenthesis is noticed at the end of the one-byte
  // source.
  auto pcre = Pattern::create("(", false, Dialect::Pcre);
  EXPECT_EQ(pcre.error().message,
            "PCRE2: error compiling pattern at offset 1: missing closing parenthesis");
  EXPECT_EQ(pcre.error().debug_string(),
            "Compile { dialect: Pcre, pattern: \"(\", message: \"PCRE2: error compiling pattern "
            "at offset 1: missing closing parenthesis\" }");
}

TEST(Pattern, ErrorDebugFormEscapesStrings) {
  PatternError e{PatternError::Kind::Compile, Dialect::Native, "a\"b\\c\td\x01", "m"};
  EXPECT_EQ(e.debug_string(),
            R"(Compile { dialect: Native, pattern: "a\"b\\c\td\u{1}", message: "m" })");
}

TEST(Pattern, DialectsDifferInWhatTheyAccept) {
  // Back-references exist only in the Pcre dialect.
  EXPECT_TRUE(Pattern::create("(a)\\1", false, Dialect::Pcre).has_value());
  // RE2 leaves out back-references and lookaround to keep its linear time, so both sources here
  // are refused when compiling, not when matching.
  EXPECT_FALSE(Pattern::create("(a)\\1", false, Dialect::Native).has_value());
  EXPECT_FALSE(Pattern::native("(?=a)").has_value());
}

struct MatchCase {
  const char* source;
  bool case_insensitive;
  Dialect dialect;
  std::string_view subject;
  bool matches;
};

TEST(Pattern, IsMatch) {
  // A default-constructed view has a null data pointer as well as zero length, so the `^$` rows
  // also cover a null subject. In the last two rows the subject is one character of two bytes:
  // Native's dot takes both, while Pcre's dot takes the first and `$` then fails on the second.
  const MatchCase cases[] = {
      {"ABC", true, Dialect::Pcre, "xabcx", true},
      {"ABC", false, Dialect::Pcre, "xabcx", false},
      {"ABC", true, Dialect::Native, "xabcx", true},
      {"ABC", false, Dialect::Native, "xabcx", false},
      {"b", false, Dialect::Native, "abc", true},
      {"b", false, Dialect::Pcre, "abc", true},
      {"^b", false, Dialect::Native, "abc", false},
      {"^b", false, Dialect::Pcre, "abc", false},
      {"c$", false, Dialect::Pcre, "abc", true},
      {"^$", false, Dialect::Native, std::string_view{}, true},
      {"^$", false, Dialect::Pcre, std::string_view{}, true},
      {"(a)\\1", false, Dialect::Pcre, "xaa", true},
      // Pcre works on bytes: no UTF check of the subject.
      {"\\xff", false, Dialect::Pcre, "a\xff", true},
      // Native is Unicode-aware: "." takes a whole character.
      {"^.$", false, Dialect::Native, "\xc3\xa9", true},
      {"^.$", false, Dialect::Pcre, "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    Pattern p = compile(c.source, c.case_insensitive, c.dialect);
    EXPECT_EQ(p.is_match(c.subject), c.matches) << c.source << " ci=" << c.case_insensitive << " "
                                                << c.dialect << " on '" << c.subject << "'";
  }
}

// A subject that needs more stack than the compiled matcher has is matched all the same, with
// its captures: how a pattern was compiled never changes an answer.
TEST(Pattern, DeepSubjectsMatchBeyondTheCompiledMatchersStack) {
  const std::string deep(200000, 'a');
  Pattern p = compile("^(a|b)*$", false, Dialect::Pcre);
  EXPECT_TRUE(p.is_match(deep));
  Captures out;
  ASSERT_TRUE(p.capture_ranges(deep, out));
  // A repeated group keeps its last round only. The group takes one byte per round, so after
  // 200000 rounds it reports [199999, 200000), while group 0 spans the whole subject.
  EXPECT_EQ(out,
            (Captures{CaptureRange{0, deep.size()}, CaptureRange{deep.size() - 1, deep.size()}}));
  // The final byte fits neither alternative, so `$` can't be reached and the answer is a plain no
  // match.
  EXPECT_FALSE(p.is_match(deep + "c"));
}

using R = CaptureRange;

// `expected` is compared even when `matches` is false, and must then be empty.
struct CaptureCase {
  const char* source;
  std::string_view subject;
  bool matches;
  Captures expected;
};

TEST(Pattern, CaptureRanges) {
  // In "xb" the second alternative matches, so group 1 stays unset while group 2 equals the whole
  // match. In "abbcbbb" the leftmost run [1, 3) wins over the longer one at [4, 7).
  const CaptureCase cases[] = {
      {"(a)|(b)", "xb", true, {R{1, 2}, std::nullopt, R{1, 2}}},
      // A group that matched empty text is distinct from one that took no part.
      {"x(a*)(b)?", "xc", true, {R{0, 1}, R{1, 1}, std::nullopt}},
      {"b", "abc", true, {R{1, 2}}},
      {"(b+)", "abbcbbb", true, {R{1, 3}, R{1, 3}}},
      {"^(.*)$", std::string_view{}, true, {R{0, 0}, R{0, 0}}},
      {"z(a)", "abc", false, {}},
  };
  for (Dialect d : kBoth) {
    for (const auto& c : cases) {
      Pattern p = compile(c.source, false, d);
      Captures out{R{7, 9}, std::nullopt};  // stale entries must go
      EXPECT_EQ(p.capture_ranges(c.subject, out), c.matches) << c.source << " " << d;
      EXPECT_EQ(out, c.expected) << c.source << " " << d;
    }
  }
}

// Slots are indexed by group number: three groups give a count of 3 but four slots, as group 0 has
// one too. The unnamed middle group keeps its empty slot, which is why "day" is 3 and not 2.
TEST(Pattern, GroupNamesAndCount) {
  for (Dialect d : kBoth) {
    Pattern p = compile("(?P<year>\\d+)-(\\d+)-(?P<day>\\d+)", false, d);
    EXPECT_EQ(p.capture_count(), 3u) << d;
    auto names = p.group_names();
    ASSERT_EQ(names.size(), 4u) << d;
    EXPECT_EQ(names[0], std::nullopt);
    EXPECT_EQ(names[1], "year");
    EXPECT_EQ(names[2], std::nullopt);
    EXPECT_EQ(names[3], "day");
    EXPECT_EQ(p.group_index("year"), 1u);
    EXPECT_EQ(p.group_index("day"), 3u);
    EXPECT_EQ(p.group_index("month"), std::nullopt);

    Pattern plain = compile("abc", false, d);
    EXPECT_EQ(plain.capture_count(), 0u);
    EXPECT_EQ(plain.group_names().size(), 1u);
  }
}

TEST(Pattern, EqualityIgnoresCompiledForm) {
  // Equal pairs come first, then pairs that differ in just one of dialect, case flag and source,
  // so each of the three is shown to count by itself.
  EXPECT_EQ(compile("a", false, Dialect::Native), compile("a", false, Dialect::Native));
  EXPECT_EQ(compile("a", true, Dialect::Pcre), compile("a", true, Dialect::Pcre));
  EXPECT_NE(compile("a", false, Dialect::Native), compile("a", false, Dialect::Pcre));
  EXPECT_NE(compile("a", false, Dialect::Native), compile("a", true, Dialect::Native));
  EXPECT_NE(compile("a", false, Dialect::Native), compile("b", false, Dialect::Native));
  EXPECT_EQ(compile("a+", true, Dialect::Pcre).repr(), (PatternRepr{"a+", true, Dialect::Pcre}));
  EXPECT_EQ(Pattern::native("x").value(), compile("x", false, Dialect::Native));
}

TEST(Pattern, OneCompiledFormPerSourceCaseFlagAndDialectWhileOneIsAlive) {
  for (Dialect d : kBoth) {
    // The dialect's name at the end gives each round of the loop its own source text.
    const std::string source = std::string("(?P<n>[A-Z]+)(\\d)?") + std::string(name(d));
    const std::size_t before = compiled_forms();
    std::optional<Pattern> original = compile(source, true, d);
    Pattern copy = *original;
    Pattern assigned = compile("unrelated", false, Dialect::Native);
    // `assigned` was the only user of the "unrelated" form, so this assignment frees it and it is
    // missing from the count below.
    assigned = *original;
    const Pattern again = compile(source, true, d);
    const Pattern other_case = compile(source, false, d);
    const Pattern other_dialect =
        compile(source, true, d == Dialect::Native ? Dialect::Pcre : Dialect::Native);
    // The three new forms belong to `original`, `other_case` and `other_dialect`; `copy`,
    // `assigned` and `again` add none.
    EXPECT_EQ(compiled_forms(), before + 3) << d;
    // Goes over pointers because a list of patterns would copy them and add owners of the form.
    for (const Pattern* p : std::initializer_list<const Pattern*>{&copy, &assigned, &again}) {
      EXPECT_TRUE(p->shares_compiled_form(*original)) << d;
    }
    EXPECT_FALSE(other_case.shares_compiled_form(*original)) << d;
    EXPECT_FALSE(other_dialect.shares_compiled_form(*original)) << d;

    original->is_match("warm the match data");
    original.reset();  // the others keep the compiled form alive
    for (const Pattern* p : std::initializer_list<const Pattern*>{&copy, &assigned, &again}) {
      EXPECT_EQ(p->source(), source);
      EXPECT_TRUE(p->case_insensitive());
      EXPECT_EQ(p->dialect(), d);
      EXPECT_EQ(p->group_index("n"), 1u);
      Captures out;
      const std::string subject = "12abc" + std::string(name(d));
      EXPECT_TRUE(p->capture_ranges(subject, out));
      // With Native the subject is "12abcNative". The caseless `[A-Z]+` first runs to the end,
      // then gives back "Native" for the literal tail, leaving the group at [2, 5) and the match
      // at [2, 11). The optional digit takes no part.
      EXPECT_EQ(out, (Captures{R{2, subject.size()}, R{2, 5}, std::nullopt})) << d;
      EXPECT_FALSE(p->is_match("123"));
    }
  }
}

TEST(Pattern, CompiledFormIsFreedWithItsLastPattern) {
  const std::size_t before = compiled_forms();
  {
    std::optional<Pattern> a = compile("^freed-with-the-last$", false, Dialect::Pcre);
    const Pattern b = *a;
    a.reset();
    // `b` alone holds the form now; dropping the pattern that compiled it must not lower the
    // count.
    EXPECT_EQ(compiled_forms(), before + 1);
    EXPECT_TRUE(b.is_match("freed-with-the-last"));
  }
  EXPECT_EQ(compiled_forms(), before);
  // Compiled afresh once the old form is gone.
  const Pattern c = compile("^freed-with-the-last$", false, Dialect::Pcre);
  EXPECT_EQ(compiled_forms(), before + 1);
  EXPECT_TRUE(c.is_match("freed-with-the-last"));
}

TEST(Pattern, MovedFromPatternMatchesNothing) {
  Pattern p = compile("a", false, Dialect::Pcre);
  Pattern q = std::move(p);
  EXPECT_TRUE(q.is_match("a"));
  // Reading `p` after the move is deliberate: it has no engine left and must answer false.
  EXPECT_FALSE(p.is_match("a"));
  // Starts with a stale entry to show that the output is cleared even when there is no engine to
  // run.
  Captures out{R{0, 1}};
  EXPECT_FALSE(p.capture_ranges("a", out));
  EXPECT_TRUE(out.empty());
  // Copying a moved-from pattern is allowed and gives another one that matches nothing.
  Pattern r = p;
  EXPECT_FALSE(r.is_match("a"));
}

TEST(PatternTsan, SharedAcrossThreads) {
  for (Dialect d : kBoth) {
    const Pattern p = compile("^(\\w+)-(\\d+)$", false, d);
    // The threads count mismatches here, and the main thread makes the one check after joining
    // them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop goes on changing it; `p` and `wrong` are shared
      // by reference and outlive the threads, which are joined in the same scope.
      threads.emplace_back([&, t] {
        Captures out;
        const Pattern copy = p;  // shares the compiled form with every other thread's
        for (int i = 0; i < 2000; ++i) {
          // Created and let go on every thread at once: each finds the shared form, or one that
          // another thread compiled after the last user let the previous one go.
          const std::string own_text = "^own-" + std::to_string(i % 7) + "$";
          const Pattern own = compile(own_text, false, d);
          // Cutting off the first and last character removes the anchors: "^own-3$" is matched
          // against "own-3".
          if (!own.is_match(own_text.substr(1, own_text.size() - 2))) ++wrong;
          const Pattern& q = i % 2 == 0 ? p : copy;
          const std::string good = "w" + std::to_string(t) + "-" + std::to_string(i);
          // For thread 3 and round 42 the subject is "w3-42", whose group 2 is [3, 5) and so ends
          // at the subject's size. A trailing "x" is no digit, so `\d+$` must fail.
          if (!q.is_match(good) || q.is_match(good + "x")) ++wrong;
          if (!q.capture_ranges(good, out) || out.size() != 3 || !out[2] ||
              out[2]->end != good.size())
            ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << d;
  }
}

}  // namespace
}  // namespace morv_ir::pattern
