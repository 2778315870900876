#include <algorithm>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// What a service or method that is left out stands for: any one path segment.
constexpr std::string_view kAnySegment = "[^/]+";

api::HttpRouteMatch http_match(const api::GrpcRouteMatch& match) {
  api::HttpRouteMatch out;
  if (match.method) out.path = grpc_path(*match.method);
  out.headers = match.headers;
  return out;
}

// A GRPCRoute carries no redirect and no rewrite: such a filter is one it does not know.
api::HttpRouteFilter grpc_filter(const api::HttpRouteFilter& filter) {
  if (std::holds_alternative<api::HttpRouteFilter::RequestRedirect>(filter.filter) ||
      std::holds_alternative<api::HttpRouteFilter::UrlRewrite>(filter.filter)) {
    api::JsonValue::Object typed;
    typed.emplace_back("type", api::JsonValue(std::string(filter.type_name())));
    return {api::HttpRouteFilter::Other{api::JsonValue(std::move(typed))}};
  }
  return filter;
}

std::vector<api::HttpRouteFilter> grpc_filters(const std::vector<api::HttpRouteFilter>& filters) {
  std::vector<api::HttpRouteFilter> out;
  out.reserve(filters.size());
  std::ranges::transform(filters, std::back_inserter(out), grpc_filter);
  return out;
}

}  // namespace

api::HttpPathMatch grpc_path(const api::GrpcMethodMatch& method) {
  const bool regex = method.type == "RegularExpression";
  const bool has_service = method.service && !method.service->empty();
  const bool has_method = method.method && !method.method->empty();
  if (!regex && has_service && has_method) {
    return {"Exact", "/" + *method.service + "/" + *method.method};
  }
  if (!regex && has_service) return {"PathPrefix", "/" + *method.service + "/"};
  if (!regex && !has_method) return api::HttpPathMatch::make_default();
  // The expression holds the whole path: one segment for the service, one for the method.
  std::string expression = "^/";
  if (!has_service) {
    expression += kAnySegment;
  } else {
    expression += "(?:" + *method.service + ")";
  }
  expression += '/';
  if (!has_method) {
    expression += kAnySegment;
  } else if (regex) {
    expression += "(?:" + *method.method + ")";
  } else {
    expression += regex_escape(*method.method);
  }
  expression += '$';
  return {"RegularExpression", std::move(expression)};
}

api::HttpRoute http_form(const api::GrpcRoute& route) {
  api::HttpRoute out;
  out.type_header = route.type_header;
  out.metadata = route.metadata;
  out.spec.parentRefs = route.spec.parentRefs;
  out.spec.hostnames = route.spec.hostnames;
  out.spec.rules.reserve(route.spec.rules.size());
  for (const api::GrpcRouteRule& rule : route.spec.rules) {
    api::HttpRouteRule& r = out.spec.rules.emplace_back();
    r.name = rule.name;
    r.matches.reserve(rule.matches.size());
    std::ranges::transform(rule.matches, std::back_inserter(r.matches), http_match);
    r.filters = grpc_filters(rule.filters);
    r.backendRefs = rule.backendRefs;
    for (api::HttpBackendRef& ref : r.backendRefs) ref.filters = grpc_filters(ref.filters);
  }
  return out;
}

const api::GrpcRoute* Ctx::grpc_origin(const api::HttpRoute& route) const {
  auto found = grpc_origins.find(&route);
  return found == grpc_origins.end() ? nullptr : found->second;
}

std::string_view Ctx::route_kind(const api::HttpRoute& route) const {
  return grpc_origin(route) ? "GRPCRoute" : "HTTPRoute";
}

RouteStatusMap& Ctx::statuses_of(const api::HttpRoute& route, RouteStatusMap& routes) {
  return grpc_origin(route) ? grpc_route_statuses : routes;
}

}  // namespace morv_k8s::lower
