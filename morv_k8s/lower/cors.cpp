// The CORS filter of a route rule. A rule with one is served by several locations under the
// rule's own precedence, tried in this order: preflights from an allowed origin, answered here
// with the allowances; other preflights, answered here without any; requests from an allowed
// origin, served as the rule serves them with the origin allowed; and every other request, as
// if the rule had no filter. Each answer depends on the Origin, so each says so in Vary.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::matcher::Guard;
using ir::matcher::ValueMatch;
using ir::matcher::ValueTest;
using ir::phase::HeaderOp;
using ir::var::Template;

constexpr std::string_view kOriginShape =
    R"((^\*$)|(^(http(s)?):\/\/(((\*\.)?([a-zA-Z0-9\-]+\.)*[a-zA-Z0-9-]+|\*)(:([0-9]{1,5}))?)$))";
constexpr std::string_view kHeaderNameShape = R"(^[A-Za-z0-9!#$%&'*+\-.^_`|~]+$)";
constexpr std::array<std::string_view, 10> kCorsMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "*"};

// The shapes the API gives origins and header names; both compile.
bool is_cors_origin(std::string_view text) {
  static const auto shape = ir::pattern::Pattern::native(kOriginShape).value();
  return shape.is_match(text);
}
bool is_cors_header_name(std::string_view text) {
  static const auto shape = ir::pattern::Pattern::native(kHeaderNameShape).value();
  return shape.is_match(text);
}

// The expression an allowed origin admits, anchored: the host's "*" takes one or more labels
// to its left, and an origin without a port is the one with the scheme's own. "*" admits every
// origin that has a scheme and a host: the opaque origin "null" (sandboxed documents, local
// files, redirected requests) is shared by unrelated pages and is never allowed by a wildcard.
std::string cors_origin_expression(std::string_view origin) {
  if (origin == "*") return "^[A-Za-z][A-Za-z0-9+.-]*://[^/]+$";
  const std::size_t colon = origin.find("://");
  const std::string_view scheme = origin.substr(0, colon);
  std::string_view authority = origin.substr(colon + 3);
  const std::string_view own_port = scheme == "https" ? "443" : "80";
  std::string_view port;
  if (const std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    port = authority.substr(p + 1);
    authority = authority.substr(0, p);
  }
  std::string expression = "^" + std::string(scheme) + "://";
  if (authority == "*") {
    expression += "[^/:]+";
  } else {
    if (authority.starts_with("*.")) {
      expression += "[^/:]+\\.";
      authority.remove_prefix(2);
    }
    expression += regex_escape(authority);
  }
  // Leading zeros name the same port.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.empty() || port == own_port) {
    expression += "(:" + std::string(own_port) + ")?";
  } else {
    expression += ":" + std::string(port);
  }
  return expression + "$";
}

Guard cors_header_guard(std::string_view name, ValueTest test) {
  return Guard::Header{std::string(name), ValueMatch{std::move(test), false, false}};
}

Template cors_echo(ir::var::VarTable& vars, std::string_view var_name, std::string_view header) {
  Template t;
  t.push_var(std::get<ir::var::VarRef>(
      var(vars, var_name, ir::var::VarKind::Header{std::string(header)})));
  return t;
}

std::string cors_joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::optional<std::string> cors_problem(const api::HttpCorsFilter& cors) {
  for (const std::string& o : cors.allowOrigins) {
    if (!is_cors_origin(o)) {
      return "filters[].cors.allowOrigins value " + morv_ir::quoted(o) + " is not an origin";
    }
    if (const std::size_t p = o.rfind(':'); p != std::string::npos && p > o.find("://") + 2) {
      const unsigned long port = std::stoul(o.substr(p + 1));
      if (port == 0 || port > 65535) {
        return "filters[].cors.allowOrigins value " + morv_ir::quoted(o) + " has no valid port";
      }
    }
  }
  for (const std::string& m : cors.allowMethods) {
    if (std::ranges::find(kCorsMethods, m) == kCorsMethods.end()) {
      return "filters[].cors.allowMethods value " + morv_ir::quoted(m) + " is not a method";
    }
  }
  for (const auto& [field, list] : {std::pair{"allowHeaders", &cors.allowHeaders},
                                    std::pair{"exposeHeaders", &cors.exposeHeaders}}) {
    for (const std::string& h : *list) {
      if (!is_cors_header_name(h)) {
        return "filters[].cors." + std::string(field) + " value " + morv_ir::quoted(h) +
               " is not a header name";
      }
    }
  }
  for (const auto& [field, list] : {std::pair{"allowOrigins", &cors.allowOrigins},
                                    std::pair{"allowMethods", &cors.allowMethods},
                                    std::pair{"allowHeaders", &cors.allowHeaders}}) {
    if (list->size() > 1 && std::ranges::find(*list, "*") != list->end()) {
      return "filters[].cors." + std::string(field) + " holds \"*\" alongside other values";
    }
  }
  if (cors.maxAge && *cors.maxAge < 1) {
    return "filters[].cors.maxAge " + std::to_string(*cors.maxAge) + " is below 1";
  }
  return std::nullopt;
}

std::vector<CorsVariant> cors_variants(ir::var::VarTable& vars, const api::HttpCorsFilter& cors) {
  const bool credentials = cors.allowCredentials.value_or(false);
  const auto wildcard = [](const std::vector<std::string>& list) {
    return list.size() == 1 && list[0] == "*";
  };
  // No allowed origin: no request is from one, and preflights are all answered without.
  std::optional<Guard> allowed;
  if (!cors.allowOrigins.empty()) {
    std::string expression;
    for (const std::string& o : cors.allowOrigins) {
      expression += (expression.empty() ? "(?:" : "|") + cors_origin_expression(o);
    }
    expression += ")";
    if (auto pattern =
            ir::pattern::Pattern::create(expression, true, ir::pattern::Dialect::Native)) {
      allowed = cors_header_guard("origin", ValueTest::Regex{std::move(*pattern)});
    }
  }
  const Guard preflight_method = Guard::Method{{"OPTIONS"}};
  const Guard asks_method =
      cors_header_guard("access-control-request-method", ValueTest::Present{});
  const HeaderOp vary = HeaderOp::Add{"Vary", Template::literal("Origin")};
  const HeaderOp allow_origin =
      HeaderOp::Set{"Access-Control-Allow-Origin", cors_echo(vars, "http_origin", "origin")};

  std::vector<HeaderOp> common{allow_origin};
  if (credentials) {
    common.push_back(HeaderOp::Set{"Access-Control-Allow-Credentials", Template::literal("true")});
  }

  std::vector<HeaderOp> preflight = common;
  if (wildcard(cors.allowMethods)) {
    // With credentials "*" is taken literally by clients: the asked method is named instead.
    preflight.push_back(HeaderOp::Set{
        "Access-Control-Allow-Methods",
        credentials
            ? cors_echo(vars, "http_access_control_request_method", "access-control-request-method")
            : Template::literal("*")});
  } else if (!cors.allowMethods.empty()) {
    preflight.push_back(HeaderOp::Set{"Access-Control-Allow-Methods",
                                      Template::literal(cors_joined(cors.allowMethods))});
  }
  const bool echo_headers = wildcard(cors.allowHeaders) && credentials;
  if (!cors.allowHeaders.empty() && !echo_headers) {
    preflight.push_back(HeaderOp::Set{
        "Access-Control-Allow-Headers",
        Template::literal(wildcard(cors.allowHeaders) ? "*" : cors_joined(cors.allowHeaders))});
  }
  // The exposed headers go on every answer to an allowed origin, the preflight's included.
  std::optional<HeaderOp> expose;
  if (wildcard(cors.exposeHeaders)) {
    // "*" exposes every header only without credentials; with them it names no header.
    if (!credentials) {
      expose = HeaderOp::Set{"Access-Control-Expose-Headers", Template::literal("*")};
    }
  } else if (!cors.exposeHeaders.empty()) {
    expose = HeaderOp::Set{"Access-Control-Expose-Headers",
                           Template::literal(cors_joined(cors.exposeHeaders))};
  }
  if (expose) preflight.push_back(*expose);
  preflight.push_back(HeaderOp::Set{"Access-Control-Max-Age",
                                    Template::literal(std::to_string(cors.maxAge.value_or(5)))});
  preflight.push_back(vary);

  std::vector<CorsVariant> out;
  if (allowed) {
    if (echo_headers) {
      // The asked headers are named back only when there are some.
      CorsVariant v{{preflight_method, *allowed, asks_method,
                     cors_header_guard("access-control-request-headers", ValueTest::Present{})},
                    true,
                    preflight};
      v.response_headers.insert(v.response_headers.end() - 1,
                                HeaderOp::Set{"Access-Control-Allow-Headers",
                                              cors_echo(vars, "http_access_control_request_headers",
                                                        "access-control-request-headers")});
      out.push_back(std::move(v));
    }
    out.push_back({{preflight_method, *allowed, asks_method}, true, std::move(preflight)});
  }
  out.push_back({{preflight_method, cors_header_guard("origin", ValueTest::Present{}), asks_method},
                 true,
                 {vary}});
  if (allowed) {
    std::vector<HeaderOp> actual = std::move(common);
    if (expose) actual.push_back(std::move(*expose));
    actual.push_back(vary);
    out.push_back({{std::move(*allowed)}, false, std::move(actual)});
  }
  return out;
}

}  // namespace morv_k8s::lower
