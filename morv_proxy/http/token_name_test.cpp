#include "morv_proxy/http/token_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morv_proxy::http {
namespace {

// Names of lengths around a word: short ones byte by byte, longer ones a word at a time with an
// overlapping last word. Each is matched in any case, and refused with one more or one less byte
// or with any one byte changed to another token character.
TEST(TokenName, MatchesInAnyCaseAndNothingElse) {
  for (const std::string_view lower :
       {"te", "date", "x-pad", "upgrade", "x-4-abcd", "connection", "content-length",
        "transfer-encoding", "x-forwarded-for-12345"}) {
    std::string upper(lower);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    EXPECT_TRUE(token_is(lower, lower)) << lower;
    EXPECT_TRUE(token_is(upper, lower)) << upper;
    EXPECT_FALSE(token_is(std::string(lower) + "s", lower)) << lower;
    EXPECT_FALSE(token_is(lower.substr(1), lower)) << lower;
    for (std::size_t at = 0; at < lower.size(); ++at) {
      for (const char other : {'_', '.', '!', 'z', 'Q', '0', '~'}) {
        if (other == lower[at] || other == upper[at]) continue;
        std::string changed = upper;
        changed[at] = other;
        EXPECT_FALSE(token_is(changed, lower)) << changed << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace morv_proxy::http
