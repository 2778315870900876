#pragma once
// A cheap test that rules a subject out before a regular expression runs: the literal text every
// match must contain, read from the start of the expression, and whether it must open the
// subject. Requests mostly meet expressions that begin with a path prefix they do not have, so
// most searches end here without entering the matcher.

#include <string>
#include <string_view>

namespace morv_ir::pattern {

class LiteralStart {
 public:
  LiteralStart() = default;

  // Reads the source conservatively: anything it does not understand gives the empty literal,
  // which rules nothing out. `unicode_case` marks a case-insensitive expression whose engine
  // folds case by Unicode rules (where "k" and "s" also match non-ASCII letters).
  static LiteralStart of(std::string_view source, bool case_insensitive, bool unicode_case);

  // False only when the expression cannot match anywhere in the subject.
  bool may_match(std::string_view subject) const;

  // The required text; ASCII lower case for a case-insensitive expression.
  const std::string& literal() const { return literal_; }
  // The text must start the subject (the expression opens with "^").
  bool anchored() const { return anchored_; }

 private:
  std::string literal_;
  bool anchored_ = false;
  bool caseless_ = false;
};

}  // namespace morv_ir::pattern
