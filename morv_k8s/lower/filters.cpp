#include <fmt/format.h>

#include <algorithm>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::phase::ContentHandler;
using ir::phase::HeaderOp;
using ir::phase::RewriteFlag;
using ir::phase::RewriteOp;
using ir::var::Intrinsic;
using ir::var::Template;
using ir::var::VarKind;

bool is_host(std::string_view name) { return morv_ir::iequals(name, "host"); }

// Appends a rewrite that replaces the whole URI when the expression matches it and then stops
// rewriting in this location. Only an expression too large for the engine fails to compile;
// it rewrites nothing.
void replace_uri(std::vector<RewriteOp>& ops, std::string_view expression, Template replacement) {
  if (auto pattern = ir::pattern::Pattern::native(expression)) {
    ops.push_back(
        RewriteOp::Rewrite{std::move(*pattern), std::move(replacement), RewriteFlag::Break});
  }
}

// URLRewrite: the host name is sent upstream as Host; a full path replaces the URI; a prefix
// replacement is kept for each match's own prefix.
void url_rewrite(const api::HttpUrlRewriteFilter& rewrite, FilterOps& ops) {
  if (rewrite.hostname) {
    ops.request_headers.push_back(HeaderOp::Set{"Host", Template::literal(*rewrite.hostname)});
  }
  if (!rewrite.path) return;
  if (rewrite.path->type == "ReplaceFullPath") {
    ops.rewrite.clear();
    replace_uri(ops.rewrite, "^", Template::literal(rewrite.path->replaceFullPath.value_or("/")));
    ops.replace_prefix.reset();
  } else if (rewrite.path->type == "ReplacePrefixMatch") {
    ops.rewrite.clear();
    ops.replace_prefix = rewrite.path->replacePrefixMatch.value_or("/");
  }
}

}  // namespace

ir::var::TemplatePart var(ir::var::VarTable& vars, std::string_view name, VarKind kind) {
  // The table holds 65536 names; a translation interns a handful.
  return vars.intern(name, std::move(kind)).value();
}

std::vector<HeaderOp> header_ops(const api::HttpHeaderFilter& filter) {
  std::vector<HeaderOp> ops;
  ops.reserve(filter.set.size() + filter.add.size() + filter.remove.size());
  for (const api::HttpHeader& h : filter.set) {
    ops.push_back(HeaderOp::Set{h.name, Template::literal(h.value)});
  }
  for (const api::HttpHeader& h : filter.add) {
    ops.push_back(HeaderOp::Add{h.name, Template::literal(h.value)});
  }
  for (const std::string& name : filter.remove) ops.push_back(HeaderOp::Remove{name});
  return ops;
}

ContentHandler redirect_handler(ir::var::VarTable& vars,
                                const api::HttpRequestRedirectFilter& redirect) {
  std::vector<ir::var::TemplatePart> parts;
  if (redirect.scheme) {
    parts.emplace_back(*redirect.scheme);
  } else {
    parts.push_back(var(vars, "scheme", Intrinsic::Scheme));
  }
  parts.emplace_back(std::string("://"));
  if (redirect.hostname) {
    parts.emplace_back(*redirect.hostname);
  } else {
    parts.push_back(var(vars, "host", Intrinsic::Host));
  }
  if (redirect.port) {
    parts.emplace_back(fmt::format(":{}", *redirect.port));
  } else if (!redirect.scheme) {
    parts.emplace_back(std::string(":"));
    parts.push_back(var(vars, "server_port", Intrinsic::ServerPort));
  }
  if (redirect.path && redirect.path->type == "ReplaceFullPath") {
    parts.emplace_back(redirect.path->replaceFullPath.value_or(""));
  } else {
    parts.push_back(var(vars, "uri", Intrinsic::Uri));
  }
  return ContentHandler::Return{redirect.statusCode.value_or(302), std::nullopt,
                                Template(std::move(parts))};
}

bool op_targets_host(const HeaderOp& op) {
  return std::visit(
      [](const auto& o) {
        if constexpr (requires { o.name; }) {
          return is_host(o.name);
        } else {
          return false;
        }
      },
      op.value);
}

void apply_request_headers(ContentHandler& content, const std::vector<HeaderOp>& ops) {
  auto* proxy = std::get_if<ContentHandler::Proxy>(&content.value);
  if (!proxy) return;
  if (std::ranges::any_of(ops, op_targets_host)) std::erase_if(proxy->set_headers, op_targets_host);
  proxy->set_headers.insert(proxy->set_headers.end(), ops.begin(), ops.end());
}

std::vector<RewriteOp> prefix_rewrite(ir::var::VarTable& vars, const LoweredPath& path,
                                      std::string_view replacement) {
  std::vector<RewriteOp> ops;
  const auto* prefix = path.path.get_if<ir::matcher::PathMatch::SegmentPrefix>();
  if (path.kind == 0) {
    // An exact path is its own prefix.
    replace_uri(ops, "^", Template::literal(replacement.empty() ? "/" : replacement));
    return ops;
  }
  if (!prefix) return ops;  // a regular expression has no prefix to replace
  const std::string base = regex_escape(ir::matcher::segment_base(prefix->prefix));
  std::string_view stem = replacement;
  while (stem.ends_with('/')) stem.remove_suffix(1);
  // "/a" under prefix "/a" becomes the replacement itself, "/a/b..." the stem and "/b...".
  Template rest;
  if (!stem.empty()) rest.push_literal(stem);
  rest.push_var(std::get<ir::var::VarRef>(var(vars, "1", VarKind::Capture{1})));
  replace_uri(ops, "^" + base + "/?$", Template::literal(replacement.empty() ? "/" : replacement));
  replace_uri(ops, "^" + base + "(/.*)$", std::move(rest));
  return ops;
}

std::pair<FilterOps, std::vector<Rejection>> Ctx::lower_filters(
    const std::vector<api::HttpRouteFilter>& filters) {
  FilterOps ops;
  std::vector<Rejection> rejections;
  using F = api::HttpRouteFilter;
  for (const api::HttpRouteFilter& filter : filters) {
    std::visit(
        [&](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, F::RequestHeaderModifier>) {
            std::ranges::move(header_ops(f.requestHeaderModifier),
                              std::back_inserter(ops.request_headers));
          } else if constexpr (std::is_same_v<T, F::ResponseHeaderModifier>) {
            std::ranges::move(header_ops(f.responseHeaderModifier),
                              std::back_inserter(ops.response_headers));
          } else if constexpr (std::is_same_v<T, F::RequestRedirect>) {
            ops.content = redirect_handler(vars, f.requestRedirect);
          } else if constexpr (std::is_same_v<T, F::UrlRewrite>) {
            url_rewrite(f.urlRewrite, ops);
          } else if constexpr (std::is_same_v<T, F::RequestMirror>) {
            rejections.push_back({Rejection::Kind::RequestMirror, ""});
          } else if constexpr (std::is_same_v<T, F::ExtensionRef>) {
            rejections.push_back({Rejection::Kind::ExtensionRef, ""});
          } else {
            rejections.push_back({Rejection::Kind::UnknownFilter, std::string(filter.type_name())});
          }
        },
        filter.filter);
  }
  return {std::move(ops), std::move(rejections)};
}

}  // namespace morv_k8s::lower
