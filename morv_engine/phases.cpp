/*
 * Takes a request from the choice of its server to the Action that answers it. start picks the
 * server, fills the variable state, runs the server rewrite and then run_plain, which goes through
 * the phases that need no waiting. A run that must wait is parked as a Pending, and finish resumes
 * it through run_waiting. URI changes and named locations travel in vars.state, the rate-limit
 * delay and the one-time error page flag in Ctx, and depth bounds repeated location searches.
 * Searches started from a waiting phase re-enter through run_from_find_config.
 */
#include "morv_engine/phases.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "morv_engine/access.hpp"
#include "morv_engine/content.hpp"
#include "morv_engine/fastcgi.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_engine/location_ops.hpp"
#include "morv_engine/prepared.hpp"
#include "morv_engine/realip.hpp"
#include "morv_engine/response.hpp"
#include "morv_engine/rewrite.hpp"
#include "morv_engine/router.hpp"

namespace morv_engine::phases {

using morv_ir::Location;
using morv_ir::Server;
using morv_ir::phase::AccessOp;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::PreAccessOp;
using morv_ir::phase::PreContentOp;
using morv_ir::phase::TryFilesFallback;
using rewrite::RewriteOutcome;

namespace {

// The static map lives on after the call, so references and pointers to it stay valid for a whole
// run, also one that is parked.
const headers::HeaderMap& no_headers() {
  static const headers::HeaderMap empty;
  return empty;
}

// One shared text serves the answers that have no location to take a default type from.
morv_ir::SharedText text_plain() {
  static const morv_ir::SharedText type = std::make_shared<const std::string>("text/plain");
  return type;
}

// Takes the place of a location's own policy in answers that are built without one.
morv_ir::RedirectPolicy bare_redirect_policy() {
  return morv_ir::RedirectPolicy{.absolute = true, .port = true, .server_name = false};
}

bool lists_status(const std::vector<morv_ir::ErrorPage>& rules, std::uint16_t status) {
  return std::any_of(rules.begin(), rules.end(), [status](const morv_ir::ErrorPage& rule) {
    return std::find(rule.statuses.begin(), rule.statuses.end(), status) != rule.statuses.end();
  });
}

// What the try_files candidates came to.
struct TryResult {
  enum class Kind : std::uint8_t { Path, Uri, Named, Status };
  // Status is the default kind; each co_return in try_candidates fills just the fields its kind
  // uses and leaves the others empty or 0.
  Kind kind = Kind::Status;
  // The path, URI or location name.
  std::string text{};
  // The rendered candidate that matched (Path only).
  std::string candidate{};
  std::uint16_t status = 0;
};

// The first candidate found on disk wins, and the fallback counts only when none did. Candidates
// are rendered one at a time, so those after a match are not rendered at all.
Task<TryResult> try_candidates(Ctx& ctx, const Location& location, const PreContentOp::TryFiles& op,
                               vars::VarContext& vars) {
  // Stays null for a handler other than static files or FastCGI. There is then no directory to
  // look in, and the result is the fallback without a single stat.
  const morv_ir::var::Template* root = nullptr;
  bool alias = false;
  if (const auto* files = location.content.get_if<ContentHandler::StaticFiles>()) {
    root = &files->root;
    alias = files->alias;
  } else if (const auto* fcgi = location.content.get_if<ContentHandler::FastCgi>()) {
    root = &fcgi->root;
    alias = fcgi->alias;
  }
  if (root != nullptr) {
    for (const auto& candidate_tpl : op.candidates) {
      std::string candidate = vars.render(candidate_tpl);
      std::string rendered_root = vars.render(*root);
      auto path =
          resolve_for(location.kind, rendered_root, alias, candidate, from_variables(*root));
      // A candidate that resolves to no path counts as not found, and the next one gets its turn.
      if (!path) continue;
      const Stat st = co_await ctx.fs.stat(*path);
      // An unavailable file system does not tell whether the candidate exists. Its status ends the
      // search here, since going on could pick a later candidate or the fallback although this one
      // is there.
      if (const auto status = st.unavailable()) {
        co_return TryResult{TryResult::Kind::Status, {}, {}, *status};
      }
      // The trailing slash says what is wanted: "/docs/" matches a directory only, "/docs" a
      // regular file only.
      const bool matched = candidate.ends_with('/') ? st.is_dir() : st.is_file();
      if (matched) {
        co_return TryResult{TryResult::Kind::Path, std::move(*path), std::move(candidate), 0};
      }
    }
  }
  if (const auto* status = op.fallback.get_if<TryFilesFallback::Status>()) {
    co_return TryResult{TryResult::Kind::Status, {}, {}, status->status};
  }
  if (const auto* named = op.fallback.get_if<TryFilesFallback::NamedLocation>()) {
    co_return TryResult{TryResult::Kind::Named, named->name, {}, 0};
  }
  // std::get throws for any other alternative, so a new kind of fallback needs its own branch
  // above this line.
  const auto& redirect = std::get<TryFilesFallback::InternalRedirect>(op.fallback.value);
  co_return TryResult{TryResult::Kind::Uri, vars.render(redirect.uri), {}, 0};
}

// An engine feature that no Kubernetes field turns on: the translation never emits try_files.
Task<Action> try_files(Ctx& ctx, const Location& location, const PreContentOp::TryFiles& op,
                       vars::VarContext& vars, std::uint32_t depth, const std::string& search_uri) {
  // Path is the one kind that goes on below the switch; the others return from it. A status takes
  // the error path at the current depth, while a name or a URI starts a new location search one
  // level deeper, so a fallback that leads back here ends at kMaxDepth instead of looping.
  TryResult result = co_await try_candidates(ctx, location, op, vars);
  switch (result.kind) {
    case TryResult::Kind::Status: {
      Action a = co_await error_status(ctx, result.status, vars, depth, &location);
      co_return a;
    }
    case TryResult::Kind::Named: {
      // locate looks at this name before the URI and clears it, so it steers exactly one search.
      // The URI itself stays as it is.
      vars.state.named_location = std::move(result.text);
      Action a = co_await run_from_find_config(ctx, vars, depth + 1);
      co_return a;
    }
    case TryResult::Kind::Uri: {
      rewrite::set_uri(vars, std::move(result.text));
      Action a = co_await run_from_find_config(ctx, vars, depth + 1);
      co_return a;
    }
    case TryResult::Kind::Path:
      break;
  }
  std::string path = std::move(result.text);
  std::string candidate = std::move(result.candidate);

  // TryResult does not carry the stat, so the path is looked up again to tell a directory from a
  // file.
  const Stat st = co_await ctx.fs.stat(path);
  if (!st.is_dir()) {
    if (location.content.get_if<ContentHandler::FastCgi>() != nullptr) {
      // A matched script runs through FastCGI under its own URI; serving it as a file would
      // hand its source to the client.
      if (candidate != vars.state.uri) rewrite::set_uri(vars, std::move(candidate));
      // No location is searched again, since this location's own handler runs, so depth is not
      // raised.
      Action a = co_await content(ctx, location, vars, depth);
      co_return a;
    }
    HeaderList headers = headers_of(location.response_headers, vars,
                                    static_cast<std::int64_t>(ctx.request.start_ms));
    co_return Action{static_file(location, std::move(path), std::move(headers), vars)};
  }
  const auto* files = location.content.get_if<ContentHandler::StaticFiles>();
  // The match is a directory, but a location without static files has neither index files nor a
  // listing to offer for it.
  if (files == nullptr) {
    Action a = co_await error_status(ctx, 403, vars, depth, &location);
    co_return a;
  }
  const std::string root = vars.render(files->root);
  for (const auto& index_tpl : files->index) {
    // Built from the URI the search used, not from the matched candidate: "/docs" with index
    // "index.html" gives "/docs/index.html".
    std::string uri = ensure_trailing_slash(search_uri);
    vars.render_into(index_tpl, uri);
    const auto index_path =
        resolve_for(location.kind, root, false, uri, from_variables(files->root));
    if (!index_path) continue;
    const Stat index_stat = co_await ctx.fs.stat(*index_path);
    if (index_stat.is_file()) {
      // An index file is not served directly. Its URI goes through the location search again, so
      // that the location responsible for it, perhaps a script handler, decides how it is
      // answered.
      rewrite::set_uri(vars, std::move(uri));
      Action a = co_await run_from_find_config(ctx, vars, depth + 1);
      co_return a;
    }
  }
  // Reached only when no index file was found, so an index takes precedence over a listing;
  // without autoindex the directory is refused with 403 below.
  if (files->autoindex) {
    Autoindex listing;
    listing.dir = std::move(path);
    listing.uri = vars.state.uri;
    listing.headers = headers_of(location.response_headers, vars,
                                 static_cast<std::int64_t>(ctx.request.start_ms));
    listing.filters = filters_of(location.body_filters, vars);
    co_return Action{std::move(listing)};
  }
  Action a = co_await error_status(ctx, 403, vars, depth, &location);
  co_return a;
}

// The response the pipeline renders with the built-in error page.
Action default_error_response(std::uint16_t status, const Location* location,
                              vars::VarContext& vars) {
  // The body stays unset. A null location means that none was chosen, and the plain text type and
  // the bare policy then fill in for its settings.
  Respond r;
  r.status = status;
  if (location != nullptr) {
    r.filters = filters_of(location->body_filters, vars);
    r.default_type = location->default_type;
    r.types = location->types;
    r.redirect = location->redirect;
  } else {
    r.default_type = text_plain();
    r.redirect = bare_redirect_policy();
  }
  return Action{std::move(r)};
}

}  // namespace

// The prepared server, when set, spares the lookup by reference. The result can be null, which
// error_plan checks.
const morv_ir::Server* Ctx::find_server() const {
  if (prepared_server != nullptr) return prepared_server->server;
  return prepared::of(config).find_server(server);
}

// A request without a header map reads as one with no fields, so callers need no null check.
const headers::HeaderMap& Ctx::request_headers() const {
  return request.headers != nullptr ? *request.headers : no_headers();
}

std::string_view HeaderEdit::name() const {
  // The visitor compiles only while each kind of edit has a name member, which a new kind must
  // have too.
  return std::visit([](const auto& edit) -> std::string_view { return edit.name; }, value);
}

// The default for implementations whose verify gives its verdict at once. One that can return
// kCredentialsPending has to override this, or the waiting request is always rejected.
Task<std::uint8_t> Credentials::verify_waiting(std::string_view, std::optional<std::string_view>) {
  co_return access::kCredentialsRejected;
}

// Makes no call and returns a default-constructed answer without suspending.
Task<AuthAnswer> NoSubrequests::auth_request(const AuthCall&, const headers::HeaderMap&) {
  co_return AuthAnswer{};
}

Task<void> NoSubrequests::mirror(std::string_view, const headers::HeaderMap&) { co_return; }

// Ignores its arguments, so neither a delay nor a rejection comes from here.
LimitOutcome NoLimits::check(std::string_view, std::string_view, std::uint32_t, bool) {
  return LimitOutcome::allow();
}

// For answers that belong to no location: they carry no body filters and no header operations,
// just the given fields and the general defaults.
Action respond(std::uint16_t status, HeaderList headers) {
  Respond r;
  r.status = status;
  r.headers = std::move(headers);
  r.default_type = text_plain();
  r.redirect = bare_redirect_policy();
  return Action{std::move(r)};
}

Action finish_respond(std::uint16_t status, std::optional<std::string> body,
                      std::optional<std::string> location) {
  Action a = respond(status);
  // respond always yields a Respond, so this std::get cannot throw.
  auto& r = std::get<Respond>(a.value);
  r.body = std::move(body);
  r.location = std::move(location);
  return a;
}

Action with_status(Action inner, std::uint16_t status) {
  // An Action cannot contain another one by value, so the inner one sits behind a unique_ptr that
  // the wrapper owns.
  return Action{WithStatus{std::make_unique<Action>(std::move(inner)), status}};
}

// The caller passes headers already rendered, which lets relayed add the fields of a service's
// answer to them. Everything else comes from the location.
Action location_respond_with(const Location& location, HeaderList headers, vars::VarContext& vars,
                             std::uint16_t status, std::optional<std::string> body,
                             std::optional<std::string> redirect_to) {
  Respond r;
  r.status = status;
  r.headers = std::move(headers);
  r.filters = filters_of(location.body_filters, vars);
  r.body = std::move(body);
  r.location = std::move(redirect_to);
  r.default_type = location.default_type;
  r.types = location.types;
  r.redirect = location.redirect;
  r.headers_always = location.response_headers_always;
  // A pointer into the location, not a copy: the configuration must live at least as long as the
  // action.
  r.header_ops = &location.response_headers;
  return Action{std::move(r)};
}

Action location_respond(const Location& location, vars::VarContext& vars, std::int64_t now_ms,
                        std::uint16_t status, std::optional<std::string> body,
                        std::optional<std::string> redirect_to) {
  return location_respond_with(location, headers_of(location.response_headers, vars, now_ms), vars,
                               status, std::move(body), std::move(redirect_to));
}

// The first op with a non-empty user file decides. The view points into ops, so it is good only
// while they exist.
std::optional<std::string_view> basic_auth_file(std::span<const AccessOp> ops) {
  for (const auto& op : ops) {
    if (const auto* auth = op.get_if<AccessOp::BasicAuth>(); auth && !auth->user_file.empty()) {
      return auth->user_file;
    }
  }
  return std::nullopt;
}

std::optional<std::string> basic_auth_realm(std::span<const AccessOp> ops, vars::VarContext& vars) {
  for (const auto& op : ops) {
    const auto* auth = op.get_if<AccessOp::BasicAuth>();
    if (auth == nullptr) continue;
    const auto literal = auth->realm.as_literal();
    // A realm written as an empty literal is passed over and a later op may supply one; a realm
    // with variables is returned even when it renders to nothing. With no realm at all,
    // access_verdict puts "Restricted" in its place.
    if (literal && literal->empty()) continue;
    return vars.render(auth->realm);
  }
  return std::nullopt;
}

std::optional<std::pair<const AccessOp::AuthRequest*, std::string>> auth_request_of(
    std::span<const AccessOp> ops, vars::VarContext& vars) {
  for (const auto& op : ops) {
    if (const auto* auth = op.get_if<AccessOp::AuthRequest>()) {
      std::string uri = vars.render(auth->uri);
      // The first AuthRequest decides alone. When its URI renders to nothing there is no
      // subrequest, and later ops are not looked at.
      if (uri.empty()) return std::nullopt;
      return std::pair(auth, std::move(uri));
    }
  }
  return std::nullopt;
}

namespace {

// The error path of `status` when it needs the location search again: an error page's internal
// redirect, searched at `depth`, whose result is answered with `status`.
struct Redirected {
  std::uint32_t depth = 0;
  std::uint16_t status = 0;
};

// The error path up to the point where it would search again.
std::variant<Action, Redirected> error_plan(Ctx& ctx, std::uint16_t status, vars::VarContext& vars,
                                            std::uint32_t depth, const Location* location) {
  // The order matters: the built-in page comes first for a second error in the same request, so an
  // error page that itself fails cannot start another one. The flag is set as soon as a rule
  // matches, before the target is followed.
  const Server* server = ctx.find_server();
  if (server == nullptr || ctx.error_page_used) {
    return default_error_response(status, location, vars);
  }
  // A location's rules replace the server's, they do not add to them: a status missing from the
  // location's list gets the built-in page even if the server lists it.
  const auto& rules = location != nullptr ? location->error_pages : server->error_pages;
  const auto rule = std::find_if(rules.begin(), rules.end(), [status](const auto& r) {
    return std::find(r.statuses.begin(), r.statuses.end(), status) != r.statuses.end();
  });
  if (rule == rules.end()) return default_error_response(status, location, vars);
  ctx.error_page_used = true;
  if (depth > kMaxDepth) return respond(500);

  // For a 404 with replace_status 200 the page's own result is later wrapped with 200; without a
  // replacement it is wrapped with 404.
  const std::uint16_t final_status = rule->replace_status.value_or(status);
  using Target = morv_ir::ErrorPageTarget;
  if (const auto* named = rule->target.get_if<Target::NamedLocation>()) {
    // Only vars is changed here; the search itself is left to the caller. run_plain loops for it,
    // and error_status nests a new run.
    vars.state.named_location = named->name;
    return Redirected{depth + 1, final_status};
  }
  if (const auto* redirect = rule->target.get_if<Target::InternalRedirect>()) {
    rewrite::set_uri(vars, vars.render(redirect->uri));
    return Redirected{depth + 1, final_status};
  }
  const auto& external = std::get<Target::Redirect>(rule->target.value);
  // A redirect to the outside is answered at once with 302 unless the rule gives a status. The
  // original error status is not used, as it would not make the client follow the URL.
  return finish_respond(rule->replace_status.value_or(302), std::nullopt,
                        vars.render(external.url));
}

// An error status decided by a phase, for the error path.
struct ErrorAt {
  // A null location means the error arose before one was chosen, and error_plan then reads the
  // server's rules.
  std::uint16_t status = 0;
  std::uint32_t depth = 0;
  const Location* location = nullptr;
};

// The location search again, one level deeper (a rewrite with `last`).
struct Again {
  std::uint32_t depth = 0;
};

// The first of the later phases that may wait for a host service.
enum class Stage : std::uint8_t { Credentials, Auth, Mirrors, TryFiles, Content };

// A request whose location is chosen, rewritten, rate-limited and whose credentials are checked.
struct Located {
  // Points into the configuration, as do tries and auth, so a parked run needs the configuration
  // to stay alive.
  const Location* location = nullptr;
  std::uint32_t depth = 0;
  const PreContentOp::TryFiles* tries = nullptr;
  // The URI the location search used; index files under a try_files directory hang off it.
  // Kept only for a location with try_files, the one reader.
  std::string search_uri{};
  // Tells a location without basic authentication, where nothing is checked, from one whose check
  // was refused.
  std::uint8_t credentials = access::kCredentialsNotChecked;
  Stage stage = Stage::Auth;
  // The authorisation op and its rendered URI (stage Auth only).
  const AccessOp::AuthRequest* auth = nullptr;
  std::string auth_uri{};
};

// Location search, location rewrite and rate limits.
std::variant<Action, ErrorAt, Again, Located> locate(Ctx& ctx, vars::VarContext& vars,
                                                     std::uint32_t depth) {
  // Each new search comes with a larger depth, so this check is what ends a cycle of rewrites,
  // fallbacks or index files.
  if (depth > kMaxDepth) return respond(500);
  const prepared::PreparedServer* prepared_server = ctx.prepared_server != nullptr
                                                        ? ctx.prepared_server
                                                        : prepared::of(ctx.config).find(ctx.server);
  if (prepared_server == nullptr) return respond(500);
  const Server* server = prepared_server->server;

  bool internal = ctx.request.internal;
  // A deeper search was started by the engine, so it may enter locations kept for internal use
  // whatever the request's own flag says. The prefix flag is set again because an earlier
  // location's rewrite may have cleared it.
  if (depth > 0) {
    vars.set_location_prefix_valid(true);
    internal = true;
  }
  std::optional<morv_ir::matcher::LocationId> id;
  if (vars.state.named_location) {
    // The name is taken out before the search, so a later `last` rewrite in the named location
    // searches by URI instead of landing on the same name again.
    const std::string name = std::move(*vars.state.named_location);
    vars.state.named_location.reset();
    id = router::select_named(server->named_locations, name);
    // A name that does not exist is an error in the configuration and not a missing page, hence
    // 500 instead of 404.
    if (!id) return respond(500);
  } else {
    const router::HeaderFacts facts(ctx.request.method, ctx.request_headers(), vars.state.args);
    id = router::select_location_matching(*prepared_server, vars.state.uri, internal, facts);
    if (!id) {
      // The caller's slot follows the latest search: it is emptied when none matches and
      // overwritten when a deeper one finds another location.
      if (ctx.request.located != nullptr) ctx.request.located->reset();
      return ErrorAt{404, depth, nullptr};
    }
  }
  if (ctx.request.located != nullptr) *ctx.request.located = id;
  const Location* location = prepared_server->find_location(*id);
  if (location == nullptr) return respond(500);
  Located at;
  at.location = location;
  at.depth = depth;
  for (const auto& op : location->pre_content) {
    // The first try_files wins. Without one the last assignment leaves tries null, which later
    // phases use as the test.
    if ((at.tries = op.get_if<PreContentOp::TryFiles>()) != nullptr) break;
  }
  // Saved before the rewrite below can change the URI.
  if (at.tries != nullptr) at.search_uri = vars.state.uri;

  {
    // Only an alias location must notice a changed URI.
    const auto* files = location->content.get_if<ContentHandler::StaticFiles>();
    const bool alias = files != nullptr && files->alias;
    std::string before_uri;
    if (alias) before_uri = vars.state.uri;
    // Compared after the rewrite, so that a change made by an earlier rewrite is not put down to
    // this one.
    const bool before_changed = vars.uri_changed;
    RewriteOutcome outcome = rewrite::run(location->rewrite, vars);
    if (outcome.get_if<RewriteOutcome::Break>()) {
      if (vars.uri_changed != before_changed) vars.set_location_prefix_valid(false);
      // An alias maps the matched part of the original URI to a directory, which no longer fits
      // once a rewrite with `break` has changed the URI.
      if (alias && vars.state.uri != before_uri) return ErrorAt{500, depth, location};
    } else if (outcome.get_if<RewriteOutcome::Last>()) {
      // Rate limits and credentials below are skipped for this location, since the next search may
      // choose another one.
      return Again{depth + 1};
    } else if (auto* ret = std::get_if<RewriteOutcome::Respond>(&outcome.value)) {
      const bool bodiless = !ret->body || ret->body->empty();
      if (ret->status >= 300 && bodiless && !ret->location && depth <= kMaxDepth &&
          lists_status(server->error_pages, ret->status)) {
        return ErrorAt{ret->status, depth + 1, location};
      }
      return location_respond(*location, vars, static_cast<std::int64_t>(ctx.request.start_ms),
                              ret->status, std::move(ret->body), std::move(ret->location));
    }
  }

  for (const auto& op : location->pre_access) {
    const auto* limit = op.get_if<PreAccessOp::LimitReq>();
    if (limit == nullptr) continue;
    // Stays empty when no configured zone has the limit's name; the limiter is asked all the same.
    std::string key;
    for (const auto& zone : ctx.config.limit_req_zones) {
      if (zone.name == limit->zone) {
        key = vars.render(zone.key);
        break;
      }
    }
    const LimitOutcome verdict = ctx.limits.check(limit->zone, key, limit->burst, limit->nodelay);
    if (verdict.kind == LimitOutcome::Kind::Delay) {
      // Several delays do not add up: 200 ms and 500 ms hold the request for 500 ms. The value
      // lives in Ctx, so limits met in deeper searches count as well.
      ctx.delay_ms = std::max(ctx.delay_ms, verdict.ms);
    } else if (verdict.kind == LimitOutcome::Kind::Reject) {
      // 503 goes through the error path and may get a configured error page. Other statuses are
      // answered right here with a retry-after field.
      if (limit->status == 503) return ErrorAt{503, depth, location};
      Respond refusal;
      refusal.status = limit->status;
      refusal.headers.emplace_back("retry-after", std::to_string(limit->retry_after_secs));
      refusal.default_type = location->default_type;
      refusal.types = location->types;
      refusal.redirect = location->redirect;
      return Action{std::move(refusal)};
    }
  }

  // Only the verdict is stored here. What it means is settled in access_verdict together with the
  // allow and deny rules, and it may still be pending.
  if (const auto user_file = basic_auth_file(location->access)) {
    at.credentials = ctx.creds.verify(
        *user_file, headers::first_visible(ctx.request_headers(), "authorization"));
  }
  return at;
}

// Allow and deny rules with the credentials verdict: nothing when the request may go on.
std::optional<std::variant<Action, ErrorAt>> access_verdict(Ctx& ctx, vars::VarContext& vars,
                                                            const Located& at) {
  const Location& location = *at.location;
  // Three outcomes: go on, 403 for a forbidden client, and a default branch for credentials that
  // are missing, wrong or could not be checked.
  switch (access::evaluate(location.access, ctx.client.ip(), at.credentials)) {
    case access::kAllow:
      return std::nullopt;
    case access::kForbidden:
      return ErrorAt{403, at.depth, &location};
    default: {
      // Credentials that could not be checked are not known to be wrong: the client may try
      // again, with the same ones, later.
      if (at.credentials == access::kCredentialsUnavailable) {
        return ErrorAt{503, at.depth, &location};
      }
      const std::string realm = basic_auth_realm(location.access, vars).value_or("Restricted");
      Respond challenge;
      challenge.status = 401;
      // The location's own fields, of which a 401 keeps those that say how to read it (the
      // Vary: Origin of a CORS rule, whose other answers carry it too).
      challenge.headers = headers_of(location.response_headers, vars,
                                     static_cast<std::int64_t>(ctx.request.start_ms));
      // A realm rendered from request data must not split the header.
      if (http_syntax::is_line_safe(realm)) {
        challenge.headers.emplace_back("www-authenticate", "Basic realm=\"" + realm + "\"");
      }
      challenge.default_type = location.default_type;
      challenge.types = location.types;
      challenge.redirect = location.redirect;
      return Action{std::move(challenge)};
    }
  }
}

// The later phases of a located request as far as none waits: the action (set in `action`) or
// the error, or else the stage (set in `at`) from which `run_waiting` must go on.
std::optional<ErrorAt> later_plain(Ctx& ctx, vars::VarContext& vars, Located& at,
                                   std::optional<Action>& action) {
  const Location& location = *at.location;
  // Must come first: access_verdict has no branch for a pending verdict and would answer it with a
  // challenge. run_waiting calls this function again once the verdict is known.
  if (at.credentials == access::kCredentialsPending) {
    at.stage = Stage::Credentials;
    return std::nullopt;
  }
  // The allow and deny rules are not evaluated yet in this case; run_waiting does it after the
  // service has granted the request.
  if (auto auth = auth_request_of(location.access, vars)) {
    at.auth = auth->first;
    at.auth_uri = std::move(auth->second);
    at.stage = Stage::Auth;
    return std::nullopt;
  }
  if (auto verdict = access_verdict(ctx, vars, at)) {
    if (auto* error = std::get_if<ErrorAt>(&*verdict)) return *error;
    action = std::move(std::get<Action>(*verdict));
    return std::nullopt;
  }
  for (const auto& op : location.pre_content) {
    const auto* mirror = op.get_if<PreContentOp::Mirror>();
    // One mirror with a non-empty URI is enough to stop. When all render to nothing, the run goes
    // on, and the stages set below rightly skip the mirror loop in run_waiting.
    if (mirror != nullptr && !vars.render(mirror->uri).empty()) {
      at.stage = Stage::Mirrors;
      return std::nullopt;
    }
  }
  if (at.tries != nullptr) {
    at.stage = Stage::TryFiles;
    return std::nullopt;
  }
  // Hand-offs and plain answers wait for nothing; only the other handlers need the content
  // coroutine.
  if (!content_ready(ctx, location, vars, at.depth, action)) at.stage = Stage::Content;
  return std::nullopt;
}

// Where the phases that never wait left a run without its action: the located request whose
// next phase may wait. `wrap` is the status of an error page whose redirect the run followed.
struct Stop {
  Located at{};
  std::optional<std::uint16_t> wrap{};
};

// Every phase from the location search on that needs no host service to wait for; sets `action`
// when they decide the request. Internal redirects of rewrites and error pages loop here instead
// of nesting.
Stop run_plain(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
               std::optional<Action>& action) {
  Stop stop;
  // Returns true when the error is settled and `action` holds the answer. False means that vars,
  // depth and wrap are ready for another round of the loop.
  auto error_path = [&](const ErrorAt& error) {
    std::variant<Action, Redirected> plan =
        error_plan(ctx, error.status, vars, error.depth, error.location);
    if (auto* redirected = std::get_if<Redirected>(&plan)) {
      // Set at most once per request, as error_plan gives out a single redirect. It survives
      // further rounds, so a `last` rewrite inside the error page still ends with this status.
      stop.wrap = redirected->status;
      depth = redirected->depth;
      return false;
    }
    action = std::move(std::get<Action>(plan));
    return true;
  };
  // Ends because each further round has a greater depth, which locate answers with 500 beyond
  // kMaxDepth.
  for (;;) {
    std::variant<Action, ErrorAt, Again, Located> found = locate(ctx, vars, depth);
    if (auto* decided = std::get_if<Action>(&found)) {
      action = std::move(*decided);
      return stop;
    }
    if (const auto* again = std::get_if<Again>(&found)) {
      depth = again->depth;
      continue;
    }
    if (const auto* error = std::get_if<ErrorAt>(&found)) {
      if (error_path(*error)) return stop;
      continue;
    }
    stop.at = std::move(std::get<Located>(found));
    const std::optional<ErrorAt> error = later_plain(ctx, vars, stop.at, action);
    // Either `action` is set, or stop.at names the stage that has to wait; the callers tell the
    // two apart by testing the action.
    if (!error) return stop;
    if (error_path(*error)) return stop;
  }
}

// The fields an authorisation subrequest carries: those of the request that `op` passes, then
// its own, rendered for the request.
headers::HeaderMap auth_fields(const AccessOp::AuthRequest& op, const headers::HeaderMap& request,
                               vars::VarContext& vars) {
  headers::HeaderMap out;
  for (const headers::Header& h : request) {
    const bool passed =
        !op.pass_headers || std::ranges::any_of(*op.pass_headers, [&](const std::string& n) {
          return headers::iequals(n, h.name);
        });
    if (passed) out.append(h.name, h.value);
  }
  for (const auto& field : op.set_headers) {
    std::string value = vars.render(field.value);
    // A value rendered from request data must not split the subrequest's head.
    if (value.empty() || !http_syntax::is_line_safe(value)) {
      // Removing also drops a field of that name passed from the client, so its value cannot stand
      // in for the one that could not be rendered.
      out.remove(field.name);
    } else {
      // Replaces what was passed above under this name, which is why these fields come second.
      out.set(field.name, std::move(value));
    }
  }
  return out;
}

// The edits that give the request the fields `op` copies from a granting answer: each value the
// answer has, and none of the client's own under those names, which could pass for the
// service's.
std::vector<HeaderEdit> granted_fields(const AccessOp::AuthRequest& op, const AuthAnswer& answer) {
  std::vector<HeaderEdit> out;
  for (const std::string& name : op.copy_headers) {
    bool any = false;
    for (const auto& [field, value] : answer.headers) {
      if (!headers::iequals(field, name)) continue;
      out.push_back(HeaderEdit{HeaderEdit::Set{name, value}});
      any = true;
    }
    // A copied name the answer lacks becomes a removal. That also holds for a call that failed
    // open, so the client cannot supply the field itself.
    if (!any) out.push_back(HeaderEdit{HeaderEdit::Remove{name}});
  }
  return out;
}

// The content action with the fields a granting answer gave, in place of the client's own of
// those names: on a proxied request's head, or as the "HTTP_*" parameters of a FastCGI hand-off.
Action with_granted(Action action, std::vector<HeaderEdit> granted) {
  if (granted.empty()) return action;
  // Actions other than FastCgi and Proxy have no request to pass on and are returned unchanged.
  if (auto* fcgi = std::get_if<FastCgi>(&action.value)) {
    std::vector<std::string_view> values;
    for (std::size_t i = 0; i < granted.size(); ++i) {
      const std::string_view name = granted[i].name();
      // A name can have several edits, and one call has to set them all. For Set X-User a, Set
      // X-User b and Remove X-Role the first pass collects "a" and "b", the second is skipped, and
      // the third passes an empty list.
      const bool seen = std::ranges::any_of(std::span(granted).first(i), [&](const HeaderEdit& e) {
        return headers::iequals(e.name(), name);
      });
      if (seen) continue;
      values.clear();
      for (const HeaderEdit& e : std::span(granted).subspan(i)) {
        const auto* set = e.get_if<HeaderEdit::Set>();
        if (set != nullptr && headers::iequals(set->name, name)) values.push_back(set->value);
      }
      fastcgi::replace_http_param(fcgi->params, name, values);
    }
    return action;
  }
  auto* proxy = std::get_if<Proxy>(&action.value);
  if (proxy == nullptr) return action;
  // Edits the location configured for the same names go first; otherwise they would stay in the
  // list beside the granted ones appended below.
  std::erase_if(proxy->request_headers, [&](const HeaderEdit& e) {
    return std::ranges::any_of(granted, [&](const HeaderEdit& g) {
      return headers::iequals(g.name(), e.name());
    });
  });
  std::ranges::move(granted, std::back_inserter(proxy->request_headers));
  return action;
}

// The refusing answer of an authorisation service, to go to the client as it came, with the
// location's own added fields.
Action relayed(const Location& location, vars::VarContext& vars, std::int64_t now_ms,
               AuthAnswer answer) {
  HeaderList fields = headers_of(location.response_headers, vars, now_ms);
  // Appended after the location's fields, so the service's fields come last and duplicates stay as
  // separate entries.
  std::ranges::move(answer.headers, std::back_inserter(fields));
  std::optional<std::string> body;
  // An empty body is left unset, which the answer tells apart from a body that is present.
  if (!answer.body.empty()) body = std::move(answer.body);
  Action a = location_respond_with(location, std::move(fields), vars, answer.status,
                                   std::move(body), std::nullopt);
  // Its fields are the service's answer (a challenge, a redirect, cookies), whatever the status.
  std::get<Respond>(a.value).headers_always = true;
  return a;
}

// The later phases from the stage where `run_plain` stopped.
Task<Action> run_waiting(Ctx& ctx, vars::VarContext& vars, Located& at) {
  const Location& location = *at.location;
  const std::uint32_t depth = at.depth;
  const headers::HeaderMap& request_headers = ctx.request_headers();
  if (at.stage == Stage::Credentials) {
    const std::optional<std::string_view> user_file = basic_auth_file(location.access);
    const std::optional<std::string_view> authorization =
        headers::first_visible(request_headers, "authorization");
    std::uint8_t verdict = access::kCredentialsRejected;
    if (user_file) verdict = co_await ctx.creds.verify_waiting(*user_file, authorization);
    // A second pending verdict counts as a rejection. Kept as it is, it would make later_plain
    // choose the Credentials stage again, and no code below handles that.
    at.credentials =
        verdict == access::kCredentialsPending ? access::kCredentialsRejected : verdict;
    // On from where the check stopped the run, as if the verdict had come at once.
    std::optional<Action> ready;
    const std::optional<ErrorAt> error = later_plain(ctx, vars, at, ready);
    if (error) {
      Action a = co_await error_status(ctx, error->status, vars, error->depth, error->location);
      co_return a;
    }
    if (ready) co_return std::move(*ready);
  }
  // Stays empty unless the Auth stage ran, and with_granted then hands the action back untouched.
  std::vector<HeaderEdit> granted;
  if (at.stage == Stage::Auth) {
    const AccessOp::AuthRequest& op = *at.auth;
    std::optional<headers::HeaderMap> carried;
    // The fields are copied only when the op changes them; otherwise the request's own map is
    // sent.
    if (op.pass_headers || !op.set_headers.empty()) {
      carried = auth_fields(op, request_headers, vars);
    }
    const AuthCall call{.uri = at.auth_uri,
                        .method = op.same_method ? ctx.request.method : std::string_view("GET"),
                        .location = op.location,
                        .timeout_ms = op.timeout_ms,
                        .keep_answer = op.relay || !op.copy_headers.empty()};
    const headers::HeaderMap& sent = carried ? *carried : request_headers;
    AuthAnswer answer = co_await ctx.subrequests.auth_request(call, sent);
    // Any status from 200 to 299 grants. Without an answer, fail_open alone decides.
    const bool allowed = answer.answered ? answer.status >= 200 && answer.status <= 299
                                         : op.fail_open;
    if (!allowed) {
      if (op.relay && answer.answered) {
        co_return relayed(location, vars, static_cast<std::int64_t>(ctx.request.start_ms),
                          std::move(answer));
      }
      // A refusal of 401 or 403 is kept; another status such as 404 or 302 becomes 500. Without an
      // answer the op's failure status replaces either.
      std::uint16_t status = answer.status == 401 || answer.status == 403 ? answer.status : 500;
      if (!answer.answered) status = op.failure_status;
      Action a = co_await error_status(ctx, status, vars, depth, &location);
      co_return a;
    }
    granted = granted_fields(op, answer);
    // A grant from the service does not override the location's own rules: a denied address or
    // failed credentials still end the request here.
    std::optional<std::variant<Action, ErrorAt>> verdict = access_verdict(ctx, vars, at);
    if (verdict) {
      if (auto* action = std::get_if<Action>(&*verdict)) co_return std::move(*action);
      const ErrorAt error = std::get<ErrorAt>(*verdict);
      Action a = co_await error_status(ctx, error.status, vars, error.depth, error.location);
      co_return a;
    }
  }
  // After Auth the mirrors have not been looked at yet, so both stages run the loop. Their URIs
  // are rendered again, as later_plain kept only the stage.
  if (at.stage == Stage::Auth || at.stage == Stage::Mirrors) {
    for (const auto& op : location.pre_content) {
      const auto* mirror = op.get_if<PreContentOp::Mirror>();
      if (mirror == nullptr) continue;
      const std::string uri = vars.render(mirror->uri);
      if (!uri.empty()) co_await ctx.subrequests.mirror(uri, request_headers);
    }
  }
  if (at.tries != nullptr) {
    Action a = co_await try_files(ctx, location, *at.tries, vars, depth, at.search_uri);
    co_return with_granted(std::move(a), std::move(granted));
  }
  std::optional<Action> ready;
  // True has to mean that `ready` is set, since it is dereferenced without a further test.
  if (content_ready(ctx, location, vars, depth, ready)) {
    co_return with_granted(std::move(*ready), std::move(granted));
  }
  Action a = co_await content(ctx, location, vars, depth);
  co_return with_granted(std::move(a), std::move(granted));
}

}  // namespace

// The nesting counterpart of the loop in run_plain, for errors found after a wait. The error
// page's redirect runs as a complete inner run, and its result is wrapped with the planned status.
Task<Action> error_status(Ctx& ctx, std::uint16_t status, vars::VarContext& vars,
                          std::uint32_t depth, const Location* location) {
  std::variant<Action, Redirected> plan = error_plan(ctx, status, vars, depth, location);
  if (auto* action = std::get_if<Action>(&plan)) co_return std::move(*action);
  const Redirected redirected = std::get<Redirected>(plan);
  Action inner = co_await run_from_find_config(ctx, vars, redirected.depth);
  co_return with_status(std::move(inner), redirected.status);
}

// Used for nested runs only. The rate-limit delay is not applied here: it gathers in ctx, and
// wrap_up applies it once to the outermost action.
Task<Action> run_from_find_config(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth) {
  std::optional<Action> ready;
  Stop stop = run_plain(ctx, vars, depth, ready);
  Action action;
  if (ready) {
    action = std::move(*ready);
  } else {
    action = co_await run_waiting(ctx, vars, stop.at);
  }
  if (stop.wrap) co_return with_status(std::move(action), *stop.wrap);
  co_return action;
}

namespace {

// The wrappers every run's action gets at the end: the status of a followed error page, then the
// rate-limit delay, outermost.
void wrap_up(Action& action, const Ctx& ctx, std::optional<std::uint16_t> wrap) {
  // The status goes on first, so Delay ends up outside it and holds back the finished answer as a
  // whole.
  if (wrap) action = with_status(std::move(action), *wrap);
  if (ctx.delay_ms > 0) {
    action = Action{Delay{std::make_unique<Action>(std::move(action)), ctx.delay_ms}};
  }
}

}  // namespace

// Kept on the heap only for the rare run that must wait; the usual one lives on the stack of
// `start`.
struct Pending {
  // Holds its own copy of the context, with the delay and error page flag reached so far, so the
  // run can go on after `start` has returned.
  Ctx ctx;
  vars::VarContext vars;
  Stop stop;
};

// Defined where Pending is complete, so that holders of the pointer can destroy it while knowing
// only its declaration.
void PendingDelete::operator()(Pending* run) const noexcept { delete run; }

// Leaves exactly one of two results: an action when the request is decided, or a pending run for
// finish. Nothing in it suspends, so a caller can answer many requests without creating a
// coroutine.
Started start(const morv_ir::IrConfig& config, const EngineRequest& request, FileSystem& fs,
              Credentials& creds, RateLimiter& limits, Subrequests& subrequests,
              std::uint64_t listener) {
  Started out;
  const prepared::Prepared& prep = prepared::of(config);
  const auto server_ref = router::select_server(config, listener, request.host);
  if (!server_ref) {
    out.action.emplace(respond(404));
    return out;
  }
  const prepared::PreparedServer* chosen = prep.find(*server_ref);
  const Server* server = chosen != nullptr ? chosen->server : nullptr;
  if (server == nullptr) {
    out.action.emplace(respond(500));
    return out;
  }

  // The first exact name in the list is used; a server with only other kinds of names leaves this
  // empty.
  std::string_view server_name;
  for (const auto& name : server->names) {
    if (const auto* exact = name.get_if<morv_ir::ServerName::Exact>()) {
      server_name = exact->name;
      break;
    }
  }

  // Both arms are existing objects, so no temporary is created and the pointer stored in
  // state.headers stays good as long as the request's map does.
  const headers::HeaderMap& request_headers =
      request.headers != nullptr ? *request.headers : no_headers();
  // Worked out once before any phase, so the access rules and the client variable see the same
  // address.
  const morv_ir::SocketAddr client =
      realip::client(config, listener, request.client, request_headers);
  const morv_ir::Listener* const taken_by = config.find_listener(listener);

  // The request facts are written straight into the context rather than moved into it.
  vars::VarContext vars = vars::VarContext::with_maps(config.vars, config.maps, prep.slots);
  vars::RequestState& state = vars.state;
  state.request_length = request.request_length;
  state.connection = request.connection;
  state.connection_requests = request.connection_requests;
  state.uri = vars::take_buffer();
  state.uri.assign(request.path);
  if (!request.query.empty()) {
    state.args = vars::take_buffer();
    state.args.assign(request.query);
  }
  state.client = client;
  state.method = request.method;
  state.request_uri = request.request_uri;
  state.headers = &request_headers;
  state.host = request.host;
  state.server_name = server_name;
  state.scheme = request.scheme;
  state.protocol = request.protocol;
  state.time_ms = static_cast<std::int64_t>(request.start_ms);
  // A name given with the request makes the first location search go by name and ignore the path.
  if (request.named_location) state.named_location = std::string(*request.named_location);
  if (taken_by != nullptr) {
    state.server_addr = taken_by->addr.ip();
    state.server_port = taken_by->addr.port();
  }

  {
    const bool before_changed = vars.uri_changed;
    RewriteOutcome outcome = rewrite::run(server->server_rewrite, vars);
    if (auto* ret = std::get_if<RewriteOutcome::Respond>(&outcome.value)) {
      // Returned without wrap_up: no location was searched, so there can be neither an error page
      // status nor a delay yet.
      out.action.emplace(
          finish_respond(ret->status, std::move(ret->body), std::move(ret->location)));
      return out;
    }
    // Other outcomes that do not answer simply go on to the location search, which follows in any
    // case.
    if (outcome.get_if<RewriteOutcome::Break>() && vars.uri_changed != before_changed) {
      vars.set_location_prefix_valid(false);
    }
  }

  Ctx ctx{client, config, request, fs, creds, limits, subrequests, 0, *server_ref, false, chosen};
  Stop stop = run_plain(ctx, vars, 0, out.action);
  if (out.action) {
    wrap_up(*out.action, ctx, stop.wrap);
    return out;
  }
  // The parked run takes over vars and stop, so the locals must not be used after this. The
  // objects behind ctx stay with the caller and have to outlive the run.
  out.pending.reset(new Pending{ctx, std::move(vars), std::move(stop)});
  return out;
}

// Completes what start left pending and adds the same wrappers as the direct path. It is meant for
// one call per run, since run_waiting changes the stored state.
Task<Action> finish(Pending& run) {
  Action action = co_await run_waiting(run.ctx, run.vars, run.stop.at);
  wrap_up(action, run.ctx, run.stop.wrap);
  co_return action;
}

Task<Action> handle(const morv_ir::IrConfig& config, const EngineRequest& request, FileSystem& fs,
                    Credentials& creds, RateLimiter& limits, Subrequests& subrequests,
                    std::uint64_t listener) {
  Started started = start(config, request, fs, creds, limits, subrequests, listener);
  if (started.action) co_return std::move(*started.action);
  // `started` lives in this coroutine's frame, which keeps the pending run alive across the wait.
  Action action = co_await finish(*started.pending);
  co_return action;
}

}  // namespace morv_engine::phases
