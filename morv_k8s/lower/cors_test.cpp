/*
 * Pins down which CORS filter settings are refused and in what words: each JSON text is parsed
 * into a filter, passed to cors_problem, and the result compared with the whole expected message
 * or with none.
 */
#include <gtest/gtest.h>

#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using testing::parse;

TEST(CorsProblem, RefusesValuesOutsideTheApisShapes) {
  // A `problem` of nullopt marks a filter that must be accepted.
  struct Case {
    std::string cors;
    std::optional<std::string> problem;
  };
  // Each refused filter breaks one rule only, since cors_problem returns at the first problem it
  // meets. Ports 0 and 70000 fit the origin shape, which takes one to five digits, so the later
  // range check refuses them. The raw strings leave \r\n to the JSON parser, which makes it a real
  // CR and LF.
  const Case cases[] = {
      {R"({"allowOrigins":["*"],"allowMethods":["*"],"allowHeaders":["*"]})", std::nullopt},
      {R"({"allowOrigins":["https://*.a.test:8443","http://*","http://b.test"],
           "allowMethods":["GET","PATCH"],"allowHeaders":["X-A"],"exposeHeaders":["*"],
           "maxAge":1})",
       std::nullopt},
      {R"({"allowOrigins":["https://a.test/"]})",
       R"(filters[].cors.allowOrigins value "https://a.test/" is not an origin)"},
      {R"({"allowOrigins":["https://a.*.test"]})",
       R"(filters[].cors.allowOrigins value "https://a.*.test" is not an origin)"},
      {R"({"allowOrigins":["https://a.test:0"]})",
       R"(filters[].cors.allowOrigins value "https://a.test:0" has no valid port)"},
      {R"({"allowOrigins":["https://a.test:70000"]})",
       R"(filters[].cors.allowOrigins value "https://a.test:70000" has no valid port)"},
      {R"({"allowOrigins":["*","https://a.test"]})",
       R"(filters[].cors.allowOrigins holds "*" alongside other values)"},
      {R"({"allowMethods":["get"]})", R"(filters[].cors.allowMethods value "get" is not a method)"},
      {R"({"allowHeaders":["X-A\r\nX-B: 1"]})",
       R"(filters[].cors.allowHeaders value "X-A\r\nX-B: 1" is not a header name)"},
      {R"({"exposeHeaders":["a b"]})",
       R"(filters[].cors.exposeHeaders value "a b" is not a header name)"},
      {R"({"maxAge":0})", "filters[].cors.maxAge 0 is below 1"},
  };
  for (const auto& c : cases) {
    // The JSON text names the failing case, as all cases share this line.
    EXPECT_EQ(cors_problem(parse<api::HttpCorsFilter>(c.cors)), c.problem) << c.cors;
  }
}

}  // namespace
}  // namespace morv_k8s::lower
