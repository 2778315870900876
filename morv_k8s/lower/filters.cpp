/*
 * Turns the filter list of a route rule into what a location needs: header changes, URI rewrites,
 * a redirect answer, mirrors and CORS settings. `Ctx::lower_filters` walks the list in order and
 * gathers results and rejections side by side. A prefix replacement depends on the path that
 * matched, so it is only noted there and becomes expressions in `prefix_rewrite`. A redirect has
 * two halves, `redirect_handler` and `keep_query_op`, joined by one variable that the second sets
 * and the first reads. `apply_request_headers` merges the header changes into those a proxy
 * already sends.
 */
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

// Header names ignore case, so "HOST" counts too; the whole name is compared, so "Hosts" does not.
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
    // Being an operation on Host, this one makes `apply_request_headers` drop the proxy's default
    // Host.
    ops.request_headers.push_back(HeaderOp::Set{"Host", Template::literal(*rewrite.hostname)});
  }
  // A filter without a path leaves the rewrite of an earlier filter in place.
  if (!rewrite.path) return;
  if (rewrite.path->type == "ReplaceFullPath") {
    // Full and prefix replacement exclude each other: each branch clears what the other may have
    // left, so the last filter in the list wins.
    ops.rewrite.clear();
    // "^" matches at the start of any URI, and a match replaces all of it, not just the matched
    // text.
    replace_uri(ops.rewrite, "^", Template::literal(rewrite.path->replaceFullPath.value_or("/")));
    ops.replace_prefix.reset();
  } else if (rewrite.path->type == "ReplacePrefixMatch") {
    ops.rewrite.clear();
    ops.replace_prefix = rewrite.path->replacePrefixMatch.value_or("/");
  }
}

// Why a header modifier cannot be programmed: a value with a line break or NUL would be
// dropped from every message it is meant for.
std::optional<std::string> broken_header_value(std::string_view field,
                                               const api::HttpHeaderFilter& filter) {
  // Removals carry no value, so two lists are enough. The first bad value ends the search and is
  // the one reported.
  for (const auto* list : {&filter.set, &filter.add}) {
    for (const api::HttpHeader& h : *list) {
      if (breaks_header(h.value)) {
        return "filters[]." + std::string(field) + " header " + morv_ir::quoted(h.name) +
               " value " + morv_ir::quoted(h.value) +
               " holds CR, LF or NUL, which no header value can carry";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Interns a variable and returns it as a template part. `value()` throws if the table refuses the
// name.
ir::var::TemplatePart var(ir::var::VarTable& vars, std::string_view name, VarKind kind) {
  // The table holds 65536 names; a translation interns a handful.
  return vars.intern(name, std::move(kind)).value();
}

// The order is fixed as sets, adds, removes, whatever order the fields had in the manifest.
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

namespace {

// The port a scheme is reached on when none is written; none for a scheme without one.
std::optional<std::uint16_t> well_known_port(std::string_view scheme) {
  // The comparison is exact, so "HTTPS" has no known port.
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Set by `keep_query_op` when the request has a query string; empty otherwise.
constexpr std::string_view kRedirectQuery = "morv_redirect_query";

}  // namespace

// Builds the Location as scheme, host, port, path and query, part by part. What the request
// decides stays a variable, and the rest is literal text.
ContentHandler redirect_handler(ir::var::VarTable& vars,
                                const api::HttpRequestRedirectFilter& redirect,
                                const ListenerSite& site) {
  // Requests reach a listener only by its own scheme and port, so both are known here.
  const std::string scheme = redirect.scheme ? *redirect.scheme : std::string(site.scheme);
  std::uint16_t port = site.port;
  // A written port wins, then the own port of a written scheme, then the listener's. So
  // {"scheme":"http"} on a listener at 8080 goes to port 80, while {} stays on 8080.
  if (redirect.port) {
    port = *redirect.port;
  } else if (redirect.scheme) {
    port = well_known_port(scheme).value_or(site.port);
  }
  std::vector<ir::var::TemplatePart> parts;
  parts.emplace_back(scheme + "://");
  if (redirect.hostname) {
    parts.emplace_back(*redirect.hostname);
  } else {
    parts.push_back(var(vars, "host", Intrinsic::Host));
  }
  // An empty optional differs from every number, so a scheme without a known port has its port
  // written out. https with 443 adds nothing; https with 80 adds ":80".
  if (well_known_port(scheme) != port) parts.emplace_back(fmt::format(":{}", port));
  if (redirect.path && redirect.path->type == "ReplaceFullPath") {
    parts.emplace_back(redirect.path->replaceFullPath.value_or(""));
  } else {
    // A ReplacePrefixMatch has rewritten the URI by now (see `lower_filters`).
    parts.push_back(var(vars, "uri", Intrinsic::Uri));
  }
  // The query follows a replaced path as well. The variable brings its own "?", so no bare "?" is
  // left when the request has no query.
  parts.push_back(var(vars, kRedirectQuery, VarKind::Assigned{}));
  return ContentHandler::Return{redirect.statusCode.value_or(302), std::nullopt,
                                Template(std::move(parts))};
}

// Sets the query variable to "?" plus the arguments, under a condition that the arguments are not
// empty. With "a=1" the Location ends in "?a=1".
RewriteOp keep_query_op(ir::var::VarTable& vars) {
  const auto args = std::get<ir::var::VarRef>(var(vars, "args", Intrinsic::Args));
  // Name and kind must be those `redirect_handler` interns, or the Location would read another
  // variable.
  const auto query = std::get<ir::var::VarRef>(var(vars, kRedirectQuery, VarKind::Assigned{}));
  Template value;
  value.push_literal("?");
  value.push_var(args);
  std::vector<RewriteOp> body;
  body.push_back(RewriteOp::Set{query, std::move(value)});
  return RewriteOp::If{ir::matcher::Condition::StrNe{args, Template::literal("")}, std::move(body)};
}

bool op_targets_host(const HeaderOp& op) {
  return std::visit(
      [](const auto& o) {
        // Operations without a `name` member cannot be about Host; the check is made at compile
        // time for each alternative.
        if constexpr (requires { o.name; }) {
          return is_host(o.name);
        } else {
          return false;
        }
      },
      op.value);
}

// Adds a route's header operations after those the proxy already has. Content that is not a proxy
// is left as it is.
void apply_request_headers(ContentHandler& content, const std::vector<HeaderOp>& ops) {
  auto* proxy = std::get_if<ContentHandler::Proxy>(&content.value);
  if (!proxy) return;
  // The default Host has to go before the new operations are appended; erasing afterwards would
  // take the route's own Host operation too.
  if (std::ranges::any_of(ops, op_targets_host)) std::erase_if(proxy->set_headers, op_targets_host);
  proxy->set_headers.insert(proxy->set_headers.end(), ops.begin(), ops.end());
}

// Turns a kept prefix replacement into rewrites for one matched path. The result is empty when
// there is nothing to replace.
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
  // Escaping keeps a prefix literal: "/a.b" must not match "/axb".
  const std::string base = regex_escape(ir::matcher::segment_base(prefix->prefix));
  // The captured rest starts with "/", so the stem loses its trailing slashes: "/bar/" and "/x"
  // give "/bar/x", and "/" leaves just "/x".
  std::string_view stem = replacement;
  while (stem.ends_with('/')) stem.remove_suffix(1);
  // "/a" under prefix "/a" becomes the replacement itself, "/a/b..." the stem and "/b...".
  Template rest;
  if (!stem.empty()) rest.push_literal(stem);
  rest.push_var(std::get<ir::var::VarRef>(var(vars, "1", VarKind::Capture{1})));
  // This rule must come first. "/foo/" matches both expressions, and the second would turn it into
  // "/bar/" instead of "/bar".
  replace_uri(ops, "^" + base + "/?$", Template::literal(replacement.empty() ? "/" : replacement));
  replace_uri(ops, "^" + base + "(/.*)$", std::move(rest));
  return ops;
}

// Returns the share of requests to mirror in units of 1/kShareScale, or the reason the settings
// are invalid.
std::expected<std::uint32_t, std::string> mirror_share(const api::HttpRequestMirrorFilter& mirror) {
  constexpr std::uint64_t kScale = ir::matcher::kShareScale;
  if (mirror.percent && mirror.fraction) {
    return std::unexpected(std::string("sets both percent and fraction"));
  }
  if (mirror.percent) {
    if (*mirror.percent < 0 || *mirror.percent > 100) {
      return std::unexpected(fmt::format("percent {} is not between 0 and 100", *mirror.percent));
    }
    // Multiplying before dividing keeps the precision: 25 percent of 1000000 is 250000.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*mirror.percent) * kScale / 100);
  }
  if (mirror.fraction) {
    const std::int32_t numerator = mirror.fraction->numerator;
    const std::int32_t denominator = mirror.fraction->denominator.value_or(100);
    // The lower bound on the denominator also rules out division by zero, so 0/0 ends here.
    if (numerator < 0 || denominator < 1 || numerator > denominator) {
      return std::unexpected(fmt::format(
          "fraction {}/{} is not a fraction of at least 0 and at most 1", numerator, denominator));
    }
    // The product can exceed 32 bits, hence the wider type; the quotient is at most kScale and
    // fits again. It rounds down: 1/3 gives 333333.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(numerator) * kScale /
                                      static_cast<std::uint64_t>(denominator));
  }
  // With neither setting, all requests are mirrored.
  return ir::matcher::kShareScale;
}

// Visits all filters even after a rejection, so one pass reports the problems of the whole list.
// Callers must look at the rejections before using the operations, since a modifier with a broken
// value still adds its own.
std::pair<FilterOps, std::vector<Rejection>> Ctx::lower_filters(
    const std::vector<api::HttpRouteFilter>& filters, const ListenerSite& site) {
  FilterOps ops;
  std::vector<Rejection> rejections;
  using F = api::HttpRouteFilter;
  for (const api::HttpRouteFilter& filter : filters) {
    std::visit(
        [&](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, F::RequestHeaderModifier>) {
            if (auto broken =
                    broken_header_value("requestHeaderModifier", f.requestHeaderModifier)) {
              rejections.push_back({Rejection::Kind::InvalidValue, std::move(*broken), ""});
            }
            // Header operations of several modifiers add up in list order.
            std::ranges::move(header_ops(f.requestHeaderModifier),
                              std::back_inserter(ops.request_headers));
          } else if constexpr (std::is_same_v<T, F::ResponseHeaderModifier>) {
            if (auto broken =
                    broken_header_value("responseHeaderModifier", f.responseHeaderModifier)) {
              rejections.push_back({Rejection::Kind::InvalidValue, std::move(*broken), ""});
            }
            std::ranges::move(header_ops(f.responseHeaderModifier),
                              std::back_inserter(ops.response_headers));
          } else if constexpr (std::is_same_v<T, F::RequestRedirect>) {
            // A later redirect replaces an earlier one whole; its status and scheme are not
            // merged.
            ops.content = redirect_handler(vars, f.requestRedirect, site);
            ops.keep_query = keep_query_op(vars);
            const auto& path = f.requestRedirect.path;
            if (path && path->type == "ReplacePrefixMatch") {
              // The prefix is replaced in the URI itself, which the Location then reads through
              // its `uri` variable.
              ops.rewrite.clear();
              ops.replace_prefix = path->replacePrefixMatch.value_or("/");
            }
          } else if constexpr (std::is_same_v<T, F::UrlRewrite>) {
            url_rewrite(f.urlRewrite, ops);
          } else if constexpr (std::is_same_v<T, F::RequestMirror>) {
            auto settings = api::mirror_settings(f);
            // An unreadable filter and an invalid share end up in one error, reported once below.
            std::expected<std::uint32_t, std::string> share =
                settings ? mirror_share(*settings) : std::unexpected(settings.error());
            if (!share) {
              rejections.push_back(
                  {Rejection::Kind::InvalidValue, "filters[].requestMirror " + share.error(), ""});
            } else {
              ops.mirrors.push_back({std::move(settings->backendRef), *share});
            }
          } else if constexpr (std::is_same_v<T, F::ExtensionRef>) {
            rejections.push_back({Rejection::Kind::ExtensionRef, ""});
          } else if (auto cors = api::cors_settings(filter)) {
            // The outer result tells whether this is a CORS filter at all, the inner one whether
            // its settings could be read. Readable settings must still pass `cors_problem`.
            if (!*cors) {
              rejections.push_back(
                  {Rejection::Kind::InvalidValue, "filters[].cors " + cors->error(), ""});
            } else if (auto problem = cors_problem(**cors)) {
              rejections.push_back({Rejection::Kind::InvalidValue, std::move(*problem), ""});
            } else {
              ops.cors = std::move(**cors);
            }
          } else {
            rejections.push_back({Rejection::Kind::UnknownFilter, std::string(filter.type_name())});
          }
        },
        filter.filter);
  }
  return {std::move(ops), std::move(rejections)};
}

}  // namespace morv_k8s::lower
