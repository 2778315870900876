#include "morv_ir/unicode_classes.hpp"

#include <gtest/gtest.h>

#include "morv_ir/pattern.hpp"

namespace morv_ir::pattern {
namespace {

TEST(UnicodeClasses, NativeClassEscapesMatchUnicode) {
  struct Row {
    std::string_view src;
    std::string_view subject;
    bool native;
  };
  // clang-format off
  const Row rows[] = {
      {"^\\w+$", "\xC3\xA9t\xC3\xA9", true},            // "été"
      {"^\\w+$", "a_1", true},
      {"^\\w+$", "a b", false},
      {"^\\d$", "\xD9\xA3", true},                       // Arabic-Indic three
      {"^\\d$", "x", false},
      {"^\\D$", "\xD9\xA3", false},
      {"^\\D$", "\xC3\xA9", true},
      {"^\\s$", "\xC2\xA0", true},                       // no-break space
      {"^\\s$", "\xE3\x80\x80", true},                   // ideographic space
      {"^\\s$", "\t", true},
      {"^\\s$", "x", false},
      {"^\\S+$", "\xC3\xA9x", true},
      {"^\\S$", "\xC2\xA0", false},
      {"^\\W$", "\xC3\xA9", false},
      {"^\\W$", "!", true},
      {"^[\\w-]+$", "a-\xC3\xA9", true},
      {"^[\\w-.]+$", "a.-", true},
      {"^[\\w-]+$", "a!", false},
      {"^[^\\d]$", "\xD9\xA3", false},
      {"^[^\\d]$", "a", true},
      {"^[\\s\\d]+$", "\xC2\xA0\xD9\xA3", true},
      {"^[^\\S]$", "\xC2\xA0", true},
      {"^[^\\S]$", "a", false},
      {"^[\\W]$", "\xC3\xA9", false},
      {"^[\\W]$", "!", true},
      {"^[a\\W]+$", "a!", true},
      {"^[a\\W]+$", "ab", false},
      {"^[]\\d]+$", "]\xD9\xA3", true},                  // "]" first is a member
      {"^[[:alpha:]\\d]+$", "a\xD9\xA3", true},
      {"^\\\\d$", "\\d", true},                          // an escaped backslash, then "d"
      {"^\\Q\\d\\E$", "\\d", true},                      // quoted text stays literal
      {"^\\Q\\d\\E$", "\xD9\xA3", false},
  };
  // clang-format on
  for (const Row& r : rows) {
    const auto p = Pattern::native(r.src);
    ASSERT_TRUE(p.has_value()) << r.src << ": " << p.error();
    EXPECT_EQ(p->is_match(r.subject), r.native) << r.src << " on " << r.subject;
    // The rewrite keeps the source the configuration wrote.
    EXPECT_EQ(p->source(), r.src);
  }
  // The byte-oriented dialect keeps its own ASCII classes.
  EXPECT_FALSE(Pattern::create("^\\d$", false, Dialect::Pcre)->is_match("\xD9\xA3"));
  // Captures and group numbers are unchanged by the rewrite.
  const Pattern groups = Pattern::native("(\\w+)-(\\d+)").value();
  Captures caps;
  ASSERT_TRUE(groups.capture_ranges("\xC3\xA9t\xC3\xA9-\xD9\xA3", caps));
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[1], (CaptureRange{0, 5}));
  EXPECT_EQ(caps[2], (CaptureRange{6, 8}));
}

TEST(UnicodeClasses, LeavesOtherTextAlone) {
  for (std::string_view src :
       {"abc", "^/a/(b|c)$", "[a-z]+", "\\bx\\B", "\\pL\\p{Greek}", "[", "a\\", "\\Qx"}) {
    EXPECT_EQ(unicode_classes(src), src);
  }
}

}  // namespace
}  // namespace morv_ir::pattern
