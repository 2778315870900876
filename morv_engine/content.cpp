/*
 * Turns the location chosen for a request into the Action that answers it: a direct response, a
 * static file, a directory listing, or a hand-off to FastCGI or a proxied target. content is the
 * coroutine that covers the handler kinds, while content_ready builds the same actions without
 * suspending and returns false when the work may have to wait. Failures go through error_status,
 * and a directory index changes the URI and runs location matching again one level deeper. The
 * steps share one VarContext, and order matters because some write to it: FastCGI stores its
 * script values before its parameters are rendered.
 */
#include "morv_engine/content.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "morv_engine/fastcgi.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_engine/location_ops.hpp"
#include "morv_engine/prepared.hpp"
#include "morv_engine/response.hpp"
#include "morv_engine/rewrite.hpp"
#include "morv_engine/uri.hpp"

namespace morv_engine::phases {

using morv_ir::Location;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::HeaderOp;
using morv_ir::var::Template;
using LocationKind = morv_ir::matcher::LocationKind;

namespace {

// The rendered template; a single literal is copied without the renderer.
std::string render(vars::VarContext& vars, const Template& tpl) {
  if (const auto literal = tpl.as_literal()) return std::string(*literal);
  return vars.render(tpl);
}

// True for a literal with no text. A template with variables gives false even if it would render
// to nothing, since nothing is rendered to find out.
bool empty_template(const Template& tpl) {
  const auto literal = tpl.as_literal();
  return literal && literal->empty();
}

// The value of an intrinsic as a variable reads it (so a rewrite `set` of its slot counts), also
// when the table has no slot for it.
std::string intrinsic_value(vars::VarContext& vars, morv_ir::var::Intrinsic which,
                            std::string_view request_value) {
  if (vars.vars != nullptr) {
    const auto& kinds = vars.vars->kinds();
    // A slot number is an index into kinds(), so the position of the first match is also the
    // VarRef to read.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const auto* in = kinds[i].get_if<morv_ir::var::Intrinsic>();
      if (in != nullptr && *in == which) {
        return std::string(vars.get(morv_ir::var::VarRef{static_cast<std::uint16_t>(i)}));
      }
    }
  }
  return std::string(request_value);
}

// The rendered key of a `Hash` balancing policy of the target upstream.
std::optional<std::string> hash_key_for(const morv_ir::IrConfig& config, morv_ir::UpstreamRef ref,
                                        vars::VarContext& vars) {
  // nullopt means that the upstream was not found or does not balance by Hash. A key that renders
  // to nothing comes back as an empty string, so the two cases stay distinct.
  const morv_ir::Upstream* upstream = config.find_upstream(ref);
  if (upstream == nullptr) return std::nullopt;
  const auto* hash = upstream->policy.get_if<morv_ir::LbPolicy::Hash>();
  if (hash == nullptr) return std::nullopt;
  return render(vars, hash->key);
}

// A bodiless error `return` goes through the server's error page for its status, which may
// have to wait for the page's content.
bool return_takes_error_page(const Ctx& ctx, const ContentHandler::Return& ret,
                             std::uint32_t depth) {
  // A body, a Location target or a status below 300 keeps the plain answer, as does a status that
  // no error page rule lists. The depth test ends loops: a page whose own location returns a
  // bodiless error comes back here deeper, and past kMaxDepth it gets the plain answer.
  const morv_ir::Server* server = ctx.find_server();
  const bool bodiless = !ret.body || empty_template(*ret.body);
  return ret.status >= 300 && bodiless && !ret.location && server != nullptr &&
         depth <= kMaxDepth &&
         std::any_of(server->error_pages.begin(), server->error_pages.end(), [&](const auto& rule) {
           return std::find(rule.statuses.begin(), rule.statuses.end(), ret.status) !=
                  rule.statuses.end();
         });
}

// The configuration's copy of a `return` body that is one constant text; null if none is kept.
morv_ir::SharedText literal_body(const Ctx& ctx, const Template& tpl) {
  // The map is keyed by the address of the template, not by its text. tpl must therefore be the
  // object inside the configuration; a copy with the same text would not be found.
  if (ctx.prepared_server == nullptr) return nullptr;
  const auto& bodies = ctx.prepared_server->literal_bodies;
  const auto it = bodies.find(&tpl);
  return it == bodies.end() ? nullptr : it->second;
}

// The answer of a `return` that takes no error page.
Action return_answer(const Ctx& ctx, const Location& location, const ContentHandler::Return& ret,
                     vars::VarContext& vars, HeaderList headers) {
  std::optional<std::string> body;
  morv_ir::SharedText shared;
  if (ret.body) {
    // Either the shared text or the rendered body is set, not both. A constant body kept by the
    // configuration is shared and so is not copied for the request.
    shared = literal_body(ctx, *ret.body);
    if (!shared) body = render(vars, *ret.body);
  }
  std::optional<std::string> target;
  if (ret.location) target = vars.render_location(*ret.location);
  Action a = location_respond_with(location, std::move(headers), vars, ret.status, std::move(body),
                                   std::move(target));
  // std::get throws if the action holds something else, so this relies on location_respond_with
  // returning a Respond.
  std::get<Respond>(a.value).shared_body = std::move(shared);
  return a;
}

// On the error page branch the headers built for this location are dropped, and error_status gets
// the location instead. The depth + 1 is what makes the limit in return_takes_error_page take
// effect.
Task<Action> return_content(Ctx& ctx, const Location& location, const ContentHandler::Return& ret,
                            vars::VarContext& vars, std::uint32_t depth, HeaderList headers) {
  if (return_takes_error_page(ctx, ret, depth)) {
    Action a = co_await error_status(ctx, ret.status, vars, depth + 1, &location);
    co_return a;
  }
  co_return return_answer(ctx, location, ret, vars, std::move(headers));
}

// Resolves the path, checks the method, asks the file system, and then answers by what it found.
// For a directory the order is the slash redirect, the index files, the listing and at last 403.
Task<Action> static_content(Ctx& ctx, const Location& location,
                            const ContentHandler::StaticFiles& files, vars::VarContext& vars,
                            std::uint32_t depth, HeaderList headers) {
  // A literal root (the usual case) is read in place rather than copied for each request.
  std::string rendered_root;
  // May point into rendered_root, which therefore has to live in the coroutine frame for as long
  // as root is used, across the co_awaits below.
  std::string_view root;
  if (const auto literal = files.root.as_literal()) {
    root = *literal;
  } else {
    rendered_root = vars.render(files.root);
    root = rendered_root;
  }
  // Tells the resolver that request data may have shaped the root, so that the base itself is
  // checked as well.
  const bool root_from_vars = from_variables(files.root);
  // A copy, so that the path, the redirect, the index candidates and the listing derive from one
  // URI while vars is handed to other code.
  const std::string uri = vars.state.uri;
  auto path = resolve_for(location.kind, root, files.alias, uri, root_from_vars);
  if (!path) {
    const std::uint16_t status =
        path.error() == static_path::ResolveError::AliasMismatch ? 500 : 403;
    Action a = co_await error_status(ctx, status, vars, depth, &location);
    co_return a;
  }
  const std::string_view method = ctx.request.method;
  // POST is let through at first because a directory may lead to an index file whose location
  // accepts it, such as a FastCGI one. On a regular file it ends as 405 below, and on a missing
  // one as 404.
  const bool post = method == "POST";
  // Comes after path resolution, so a PUT to a path that does not resolve gets the resolver's 403
  // or 500 and not 405.
  if (method != "GET" && method != "HEAD" && !post) {
    Action a = co_await error_status(ctx, 405, vars, depth, &location);
    co_return a;
  }

  const Stat st = co_await ctx.fs.stat(*path);
  // 0 means no failure. The switch only records a status, and one error path after it does the
  // waiting; a directory leaves the 0 in place and goes on.
  std::uint16_t failure = 0;
  switch (st.kind) {
    case Stat::Kind::File:
      if (post) {
        failure = 405;
        break;
      }
      co_return Action{static_file(location, std::move(*path), std::move(headers), vars)};
    case Stat::Kind::Dir:
      break;
    case Stat::Kind::Missing:
      failure = 404;
      break;
    case Stat::Kind::Denied:
      failure = 403;
      break;
    case Stat::Kind::Unavailable:
      // The file system picks this status. It has to be non-zero, since 0 would read as no failure
      // and the path would be handled as a directory.
      failure = st.status;
      break;
  }
  if (failure != 0) {
    Action a = co_await error_status(ctx, failure, vars, depth, &location);
    co_return a;
  }

  // Without the closing slash a browser would resolve relative links against the parent directory.
  // /docs with the arguments a=1 is sent to /docs/?a=1; the arguments are appended as they stand.
  if (!uri.ends_with('/')) {
    // The path is decoded: written into the Location as it stands it would not be a URI.
    std::string target = uri::escaped(uri, uri::Escape::Path);
    target.push_back('/');
    if (!vars.state.args.empty()) {
      target.push_back('?');
      target += vars.state.args;
    }
    co_return location_respond_with(location, std::move(headers), vars, 301, std::nullopt,
                                    std::move(target));
  }

  // Names are tried in configured order. One that does not resolve or is not a regular file is
  // skipped, so the first file found wins: /docs/ with index.html looks for /docs/index.html.
  for (const auto& index_tpl : files.index) {
    std::string candidate = ensure_trailing_slash(uri);
    candidate += render(vars, index_tpl);
    const auto index_path =
        resolve_for(location.kind, root, files.alias, candidate, root_from_vars);
    if (!index_path) continue;
    const Stat index_stat = co_await ctx.fs.stat(*index_path);
    if (!index_stat.is_file()) continue;
    // The index file is not served from here. Location matching runs again on the new URI, so that
    // /docs/index.php can land in a FastCGI location; depth + 1 counts the internal step.
    rewrite::set_uri(vars, std::move(candidate));
    Action a = co_await run_from_find_config(ctx, vars, depth + 1);
    co_return a;
  }

  // Reached when no index name was a regular file. The path and headers can be moved out because
  // this branch returns.
  if (files.autoindex) {
    Autoindex listing;
    listing.dir = std::move(*path);
    listing.uri = uri;
    listing.headers = std::move(headers);
    listing.filters = filters_of(location.body_filters, vars);
    co_return Action{std::move(listing)};
  }
  // The directory exists but may not be listed, hence 403 and not 404.
  Action a = co_await error_status(ctx, 403, vars, depth, &location);
  co_return a;
}

// DocumentRoot and RequestFilename may have been read (and cached) before the hand-off set them.
void drop_cached_file_names(vars::VarContext& vars) {
  if (vars.vars == nullptr) return;
  const auto& kinds = vars.vars->kinds();
  // values may be shorter than kinds, so both bounds are tested. Emptying a slot makes the next
  // read take the value from the new state.
  for (std::size_t slot = 0; slot < kinds.size() && slot < vars.values.size(); ++slot) {
    const auto* intrinsic = kinds[slot].get_if<morv_ir::var::Intrinsic>();
    if (intrinsic != nullptr && (*intrinsic == morv_ir::var::Intrinsic::DocumentRoot ||
                                 *intrinsic == morv_ir::var::Intrinsic::RequestFilename)) {
      vars.values[slot].reset();
    }
  }
}

// The order of steps is fixed: split the URI, store the root and file name, drop their cached
// copies, set the script values, and only then render the parameters. Rendering earlier would give
// parameters the values from before the split.
Action fastcgi_content(Ctx& ctx, const Location& location, const ContentHandler::FastCgi& fcgi,
                       vars::VarContext& vars, HeaderList headers) {
  const std::string root = fastcgi::document_root(render(vars, fcgi.root));
  std::optional<std::string_view> index;
  if (fcgi.index) index = *fcgi.index;
  vars::ScriptPath split = fastcgi::split(vars.state.uri, fcgi.split_path_info, index);
  vars.state.document_root = root;
  // With the root /srv and the script name /a.php this is /srv/a.php. Path info split off the URI
  // is not part of it.
  vars.state.request_filename = root + split.script_name;
  drop_cached_file_names(vars);
  vars.set_fastcgi(std::move(split));

  FastCgi out;
  // A starting capacity, not a limit; parameters made from request headers join the same list
  // below.
  out.params.reserve(fcgi.params.size() + 8);
  for (const auto& param : fcgi.params) {
    std::string value = render(vars, param.value);
    // Leaves the parameter out altogether. Without the flag it is sent with an empty value.
    if (param.if_not_empty && value.empty()) continue;
    out.params.emplace_back(param.name, std::move(value));
  }
  if (fcgi.pass_request_headers) fastcgi::append_http_params(out.params, ctx.request_headers());
  out.headers = std::move(headers);
  out.header_changes = header_changes_of(location.response_headers, vars,
                                         static_cast<std::int64_t>(ctx.request.start_ms),
                                         location.response_headers_always);
  out.target = fcgi.target;
  out.pass_request_body = fcgi.pass_request_body;
  if (const auto* upstream = fcgi.target.get_if<morv_ir::phase::FastCgiTarget::Upstream>()) {
    // Rendered after the script values are set, so the key can depend on them. Targets that are
    // not an upstream leave hash_key unset.
    out.hash_key = hash_key_for(ctx.config, upstream->upstream, vars);
  }
  out.client_ip = ctx.client.ip();
  out.limits = location.limits;
  out.hidden_headers = location.hidden_headers;
  return Action{std::move(out)};
}

// Picks the request target sent upstream. A dynamic target with its own URI is used as rendered,
// with no query added. With no configured URI and an unchanged request, the received text is
// passed on byte for byte. Otherwise the path is rebuilt from the current URI and the current
// arguments are appended.
std::string proxy_target(Ctx& ctx, const Location& location, const ContentHandler::Proxy& proxy,
                         vars::VarContext& vars, std::uint32_t depth) {
  // An internal or nested run counts as changed, because request_uri still holds what the client
  // sent and may no longer match the current URI.
  const bool changed = vars.uri_changed || depth != 0 || ctx.request.internal;
  const bool dynamic = proxy.target.get_if<morv_ir::phase::ProxyTarget::Dynamic>() != nullptr;
  if (dynamic && proxy.uri) return render(vars, *proxy.uri);
  if (!proxy.uri && !changed) return std::string(ctx.request.request_uri);

  const std::string& current = vars.state.uri;
  const std::string_view received = ctx.request.request_uri;
  const std::string_view received_path = received.substr(0, received.find('?'));
  // The current URI is decoded: a received /a%20b is held as "/a b" and must be escaped again,
  // while /docs/x can go out as it is. The search stops at the question mark, since the arguments
  // are appended without escaping.
  const bool escape = changed || received_path.find('%') != std::string_view::npos;
  std::string path;
  // The configured URI takes the place of the location's prefix. With location /api/, URI /v1/ and
  // current URI /api/users the result is /v1/users. If the prefix is no longer valid, the current
  // URI is sent whole.
  if (proxy.uri && vars.location_prefix_valid) {
    path = render(vars, *proxy.uri);
    // A regex location has no fixed prefix to cut off, so the rendered URI is the complete path.
    if (location.kind.get_if<LocationKind::Regex>() == nullptr) {
      const std::string_view prefix = location_prefix(location.kind);
      // append throws when the start position lies beyond the end of the string, hence the length
      // test. Equal lengths append nothing.
      if (prefix.size() <= current.size()) path.append(current, prefix.size());
    }
    if (escape) path = uri::escaped(path, uri::Escape::Path);
  } else {
    // Escaped straight from the current URI into a buffer with room for the query.
    const std::size_t query = vars.state.args.empty() ? 0 : vars.state.args.size() + 1;
    path.reserve(current.size() + query);
    if (escape) {
      uri::escape_into(current, uri::Escape::Path, path);
    } else {
      path.append(current);
    }
  }
  if (!vars.state.args.empty()) {
    path.push_back('?');
    path += vars.state.args;
  }
  return path;
}

// Fills the hand-off in place: a proxied request's action is built where it is handed on.
void proxy_content(Ctx& ctx, const Location& location, const ContentHandler::Proxy& proxy,
                   vars::VarContext& vars, std::uint32_t depth, HeaderList headers, Proxy& out) {
  out.target = proxy_target(ctx, location, proxy, vars, depth);

  // Each edit is made in its place in the list, and the list is allocated once.
  out.request_headers.reserve(proxy.set_headers.size());
  for (const auto& op : proxy.set_headers) {
    // An edited value that would split the upstream request head, or carry a control byte, is left
    // out: the rule every written value follows.
    if (const auto* set = op.get_if<HeaderOp::Set>()) {
      std::string value = render(vars, set->value);
      // Tested after rendering, because only then is the text brought in by variables known.
      // Skipping drops this one edit and the rest still apply.
      if (!http_syntax::is_field_value(value)) continue;
      out.request_headers.emplace_back().value.emplace<HeaderEdit::Set>(set->name,
                                                                        std::move(value));
    } else if (const auto* add = op.get_if<HeaderOp::Add>()) {
      std::string value = render(vars, add->value);
      if (!http_syntax::is_field_value(value)) continue;
      out.request_headers.emplace_back().value.emplace<HeaderEdit::Add>(add->name,
                                                                        std::move(value));
    } else if (const auto* remove = op.get_if<HeaderOp::Remove>()) {
      out.request_headers.push_back(HeaderEdit{HeaderEdit::Remove{remove->name}});
    }
  }

  // Read by the cache key alone.
  std::string authority_or_id;
  if (const auto* upstream = proxy.target.get_if<morv_ir::phase::ProxyTarget::Upstream>()) {
    out.destination.value = ProxyDestination::Upstream{upstream->upstream};
    out.hash_key = hash_key_for(ctx.config, upstream->upstream, vars);
    // Stays empty without a cache, which saves building text that nothing would read.
    if (location.cache) authority_or_id = std::to_string(upstream->upstream.id);
  } else {
    // What is not an Upstream has to be Dynamic here: std::get throws for another kind, so a new
    // target kind needs its own branch.
    const auto& dynamic = std::get<morv_ir::phase::ProxyTarget::Dynamic>(proxy.target.value);
    std::string authority = render(vars, dynamic.authority);
    // Copied before the authority is moved into the destination. Rendering it once keeps the cache
    // key and the destination on the same text.
    authority_or_id = authority;
    out.destination.value =
        ProxyDestination::Dynamic{std::move(authority), dynamic.default_port, dynamic.resolver,
                                  dynamic.http2};
  }

  // The presence of the header is enough; its value is not read. A bypassed request leaves
  // out.cache unset, so no key is rendered for it.
  const bool bypass = location.cache && location.cache->bypass_header &&
                      ctx.request.headers != nullptr &&
                      ctx.request.headers->contains(*location.cache->bypass_header);
  if (location.cache && !bypass) {
    CacheDecision decision;
    // With a literally empty key the parts are joined without separators: scheme http, upstream id
    // 3 and request URI /a?b=1 give http3/a?b=1. A dynamic target puts its authority where the id
    // stands.
    if (empty_template(location.cache->key)) {
      // Read through the variables, so that a rewrite `set` of either changes the key.
      decision.key = intrinsic_value(vars, morv_ir::var::Intrinsic::Scheme, ctx.request.scheme);
      decision.key += authority_or_id;
      decision.key +=
          intrinsic_value(vars, morv_ir::var::Intrinsic::RequestUri, ctx.request.request_uri);
    } else {
      decision.key = render(vars, location.cache->key);
    }
    decision.zone = location.cache->zone;
    decision.policy = cache::CachePolicy::from(*location.cache);
    out.cache = std::move(decision);
  }

  out.headers = std::move(headers);
  out.header_changes = header_changes_of(location.response_headers, vars,
                                         static_cast<std::int64_t>(ctx.request.start_ms),
                                         location.response_headers_always);
  out.client_ip = ctx.client.ip();
  out.tls = proxy.tls;
  out.pass_request_body = proxy.pass_request_body;
  out.mirrors = proxy.mirrors;
  // The first gzip filter is taken. The action keeps a pointer into the location and not a copy,
  // so the configuration must outlive the action.
  for (const morv_ir::phase::BodyFilter& filter : location.body_filters) {
    if (const auto* g = filter.get_if<morv_ir::phase::BodyFilter::Gzip>()) {
      out.gzip = g;
      break;
    }
  }
  out.http_version_11 = proxy.http_version_11;
  out.answer_as_is = proxy.answer_as_is;
  out.proxy_redirects = location.proxy_redirects;
  out.hidden_headers = location.hidden_headers;
  out.limits = location.limits;
}

}  // namespace

// An exact location counts as prefix in full, so nothing of a matching URI is left after it. Kinds
// without a literal path, regex among them, give "/". The view refers to text held by kind and
// must not outlive it.
std::string_view location_prefix(const LocationKind& kind) {
  if (const auto* exact = kind.get_if<LocationKind::Exact>()) return exact->path;
  if (const auto* prefix = kind.get_if<LocationKind::PrefixNoRegex>()) return prefix->prefix;
  if (const auto* prefix = kind.get_if<LocationKind::Prefix>()) return prefix->prefix;
  return "/";
}

// A template that is not a single literal counts as built from variables, even if part of it is
// constant text.
bool from_variables(const Template& tpl) { return !tpl.as_literal().has_value(); }

// Maps a URI to a file path. The regex alias is handled here because it has no prefix to strip;
// other cases go to static_path::resolve with the location's prefix.
std::expected<std::string, static_path::ResolveError> resolve_for(const LocationKind& kind,
                                                                  std::string_view root, bool alias,
                                                                  std::string_view uri,
                                                                  bool root_from_variables) {
  if (alias && kind.get_if<LocationKind::Regex>() != nullptr) {
    if (root_from_variables && static_path::is_unsafe_base(root)) {
      return std::unexpected(static_path::ResolveError::Invalid);
    }
    return std::string(root);
  }
  return static_path::resolve(root, alias, location_prefix(kind), uri, root_from_variables);
}

// Makes no file system call. static_content comes here once stat has reported a regular file, and
// hands over the path and headers by move.
StaticFile static_file(const morv_ir::Location& location, std::string path, HeaderList headers,
                       vars::VarContext& vars) {
  StaticFile file;
  file.path = std::move(path);
  file.headers = std::move(headers);
  file.filters = filters_of(location.body_filters, vars);
  file.if_modified_since = location.if_modified_since;
  file.max_ranges = location.max_ranges;
  file.default_type = location.default_type;
  file.types = location.types;
  return file;
}

// Empty text becomes "/", and text that already ends in a slash is returned unchanged.
std::string ensure_trailing_slash(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('/')) out.push_back('/');
  return out;
}

// On false, out is untouched and the caller has to run content instead: that is the case for
// static files, for None and for a return that goes to an error page. These tests come before the
// headers, so nothing has been rendered by then.
bool content_ready(Ctx& ctx, const Location& location, vars::VarContext& vars, std::uint32_t depth,
                   std::optional<Action>& out) {
  const auto* fcgi = location.content.get_if<ContentHandler::FastCgi>();
  const auto* proxy = location.content.get_if<ContentHandler::Proxy>();
  const auto* ret = location.content.get_if<ContentHandler::Return>();
  if (ret != nullptr && return_takes_error_page(ctx, *ret, depth)) return false;
  if (fcgi == nullptr && proxy == nullptr && ret == nullptr) return false;
  HeaderList headers =
      headers_of(location.response_headers, vars, static_cast<std::int64_t>(ctx.request.start_ms));
  if (ret != nullptr) {
    out.emplace(return_answer(ctx, location, *ret, vars, std::move(headers)));
    return true;
  }
  if (fcgi != nullptr) {
    out.emplace(fastcgi_content(ctx, location, *fcgi, vars, std::move(headers)));
    return true;
  }
  // The Proxy is created inside out and filled through a reference, which avoids moving a large
  // object after it is complete.
  Action& action = out.emplace(Action{Action::Variant(std::in_place_type<Proxy>)});
  proxy_content(ctx, location, *proxy, vars, depth, std::move(headers),
                std::get<Proxy>(action.value));
  return true;
}

// ctx, location and vars are held by reference across suspensions, so the caller must keep them
// alive until the task has finished. The actions have to stay in step with content_ready, which
// builds them for the handlers that need no waiting.
Task<Action> content(Ctx& ctx, const Location& location, vars::VarContext& vars,
                     std::uint32_t depth) {
  if (location.content.get_if<ContentHandler::None>() != nullptr) {
    Action a = co_await error_status(ctx, 404, vars, depth, &location);
    co_return a;
  }
  // Rendered before the handler runs, so these headers see the variables as they were before
  // FastCGI stores its script values.
  HeaderList headers =
      headers_of(location.response_headers, vars, static_cast<std::int64_t>(ctx.request.start_ms));
  if (const auto* ret = location.content.get_if<ContentHandler::Return>()) {
    Action a = co_await return_content(ctx, location, *ret, vars, depth, std::move(headers));
    co_return a;
  }
  if (const auto* files = location.content.get_if<ContentHandler::StaticFiles>()) {
    Action a = co_await static_content(ctx, location, *files, vars, depth, std::move(headers));
    co_return a;
  }
  if (const auto* fcgi = location.content.get_if<ContentHandler::FastCgi>()) {
    co_return fastcgi_content(ctx, location, *fcgi, vars, std::move(headers));
  }
  // Proxy is the one kind left at this point. std::get throws for another, so a new handler kind
  // needs a branch above.
  const auto& proxy = std::get<ContentHandler::Proxy>(location.content.value);
  Action action{Action::Variant(std::in_place_type<Proxy>)};
  proxy_content(ctx, location, proxy, vars, depth, std::move(headers),
                std::get<Proxy>(action.value));
  co_return action;
}

}  // namespace morv_engine::phases
