#pragma once
// RE2's \d, \w and \s (and their negations) are ASCII-only. Expressions of the configuration
// mean the Unicode classes, so the source is rewritten into Unicode property classes before RE2
// compiles it. \b and \B stay ASCII: RE2 has no Unicode form of them.

#include <string>
#include <string_view>

namespace morv_ir::pattern {

// The source with every \d, \D, \w, \W, \s and \S (inside and outside bracket expressions)
// replaced by its Unicode equivalent; everything else unchanged.
std::string unicode_classes(std::string_view source);

}  // namespace morv_ir::pattern
