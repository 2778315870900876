#include "morv_k8s/lower/policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morv_k8s::lower {
namespace {

api::JsonValue number(std::string text) {
  return api::JsonValue(api::JsonValue::Number{std::move(text)});
}
api::JsonValue text(std::string t) { return api::JsonValue(std::move(t)); }

TEST(PolicySize, SizesAreBytesOrQuantities) {
  struct Case {
    api::JsonValue value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {number("0"), 0},
      {number("1048576"), 1048576},
      {text("512"), 512},
      {text("2k"), 2000},
      {text("2Ki"), 2048},
      {text("3Mi"), 3u << 20},
      {text("1G"), 1000000000},
      {text("1Gi"), 1u << 30},
      {number("1.5"), std::nullopt},
      {number("-1"), std::nullopt},
      {text(""), std::nullopt},
      {text("Ki"), std::nullopt},
      {text("2 Ki"), std::nullopt},
      {text("2KiB"), std::nullopt},
      {text("2m"), std::nullopt},
      {text("18446744073709551615Ki"), std::nullopt},
      {api::JsonValue(true), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_size(c.value), c.want) << api::to_json_text(c.value);
  }
}

TEST(PolicyHtpasswd, OnlyHashesTheEngineChecksAreTaken) {
  struct Case {
    std::string_view users;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"ada:$apr1$q2w3e4r5$1IqEnnkytCPIjoHAB6Wlt0\n# "
       "note\n\nbob:{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=\r\n",
       std::nullopt},
      {"ada:open sesame\n",
       "htpasswd user ada has no bcrypt, apr1 or SHA-1 hash (plain-text passwords are refused)"},
      {"ada:$apr1$x$y\nbob:$2y$05$abcdefghijklmnopqrstuv\n", std::nullopt},
      {"ada:$apr1$x$y\nbob:$2x$05$abcdefghijklmnopqrstuv\n",
       "htpasswd line 2: user bob uses bcrypt, which morv does not support"},
      {"ada\n", "htpasswd line 1: missing ':' separator"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(htpasswd_problem(c.users), c.problem) << c.users;
  }
}

}  // namespace
}  // namespace morv_k8s::lower
