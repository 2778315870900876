#include <gtest/gtest.h>

#include "morv_k8s/api/api_grpcroute.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using testing::parse;

TEST(GrpcPath, NamesTheServiceAndMethodSegmentsOfThePath) {
  struct Case {
    std::string method;  // JSON of the method match
    std::string type;
    std::string value;
  };
  const Case cases[] = {
      {R"({"service":"pkg.Svc","method":"Get"})", "Exact", "/pkg.Svc/Get"},
      {R"({"type":"Exact","service":"pkg.Svc"})", "PathPrefix", "/pkg.Svc/"},
      // A method alone stands for that method under any one service segment.
      {R"({"method":"Get"})", "RegularExpression", "^/[^/]+/Get$"},
      {R"({"service":"","method":""})", "PathPrefix", "/"},
      // Expressions are grouped, so that an alternation stays inside its own segment.
      {R"({"type":"RegularExpression","service":"a|b","method":"Get.*"})", "RegularExpression",
       "^/(?:a|b)/(?:Get.*)$"},
      {R"({"type":"RegularExpression","service":"pkg\\..*"})", "RegularExpression",
       "^/(?:pkg\\..*)/[^/]+$"},
      {R"({"type":"RegularExpression","method":"Get"})", "RegularExpression", "^/[^/]+/(?:Get)$"},
  };
  for (const Case& c : cases) {
    const api::HttpPathMatch path = grpc_path(parse<api::GrpcMethodMatch>(c.method));
    EXPECT_EQ(path.type.value_or(""), c.type) << c.method;
    EXPECT_EQ(path.value.value_or(""), c.value) << c.method;
  }
}

TEST(GrpcHttpForm, KeepsTheFiltersAGrpcRouteHasAndMakesOthersUnknown) {
  const auto route = parse<api::GrpcRoute>(R"({"metadata":{"name":"r"},"spec":{"rules":[
    {"name":"one","filters":[
       {"type":"RequestHeaderModifier","requestHeaderModifier":{"add":[{"name":"a","value":"1"}]}},
       {"type":"RequestRedirect","requestRedirect":{"hostname":"x"}}],
     "backendRefs":[{"name":"s","port":80,"filters":[
       {"type":"URLRewrite","urlRewrite":{"hostname":"y"}}]}]}]}})");
  const api::HttpRoute form = http_form(route);
  ASSERT_EQ(form.spec.rules.size(), 1u);
  const api::HttpRouteRule& rule = form.spec.rules[0];
  EXPECT_EQ(rule.name, "one");
  ASSERT_EQ(rule.filters.size(), 2u);
  EXPECT_TRUE(
      std::holds_alternative<api::HttpRouteFilter::RequestHeaderModifier>(rule.filters[0].filter));
  EXPECT_TRUE(std::holds_alternative<api::HttpRouteFilter::Other>(rule.filters[1].filter));
  EXPECT_EQ(rule.filters[1].type_name(), "RequestRedirect");
  ASSERT_EQ(rule.backendRefs.size(), 1u);
  ASSERT_EQ(rule.backendRefs[0].filters.size(), 1u);
  EXPECT_EQ(rule.backendRefs[0].filters[0].type_name(), "URLRewrite");
  EXPECT_TRUE(
      std::holds_alternative<api::HttpRouteFilter::Other>(rule.backendRefs[0].filters[0].filter));
}

}  // namespace
}  // namespace morv_k8s::lower
