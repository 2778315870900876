/*
 * Runs requests through the phases against small built configurations and checks the resulting
 * Action, from file answers and redirects to proxy and FastCGI hand-offs. The request tests add
 * locations to a Builder, fill a Request and, where files matter, give a Fakes its file system
 * entries, then pass them to run. Some checks compare the text from describe, others open the
 * Action with get_if to look at separate fields. Configuration has to be complete before run, and
 * handlers are edited before they are moved into a location. The last test calls the path helpers
 * directly.
 */
#include "morv_engine/content.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "morv_engine/response.hpp"
#include "morv_engine/uri.hpp"
#include "testing/support/phases_test_support.hpp"

namespace morv_engine::phases {
namespace {

using namespace test_support;
using morv_ir::phase::HeaderOp;
using morv_ir::phase::PreContentOp;
using morv_ir::phase::RewriteFlag;
using morv_ir::phase::RewriteOp;
using morv_ir::phase::TryFilesFallback;

// Locations: "/" files under /srv with index.html and index.htm; "/list/" the same with
// autoindex; "/img/" an alias of /data/pics/; "/up" rewrites to a path above the root; "/var"
// takes its root from a request header; "\.htm$" answers with its URI; "/none" has no handler.
struct StaticSite {
  Builder b;
  StaticSite() {
    // The arguments of files are the root, whether that root is an alias, the index names in
    // search order, and autoindex.
    b.prefix("/", b.files("/srv", false, {"index.html", "index.htm"}, false));
    b.prefix("/list/", b.files("/srv", false, {"index.html"}, true));
    b.prefix("/img/", b.files("/data/pics/", true, {}, false));
    // Break keeps the request in this location, so its own root /srv meets the rewritten path
    // "/../etc/passwd". The table expects 403 for it, not a file outside the root.
    b.exact("/up", b.files("/srv", false, {}, false))
        .rewrite.emplace_back(
            RewriteOp::Rewrite{pcre("^"), b.tpl("/../etc/passwd"), RewriteFlag::Break});
    // The root is rendered for each request from the x-root header, so one location gives
    // /www/var/a for "/www" and 403 for "/www/../etc".
    b.prefix("/var/", b.files("$http_x_root", false, {}, false));
    // Catches the index file of /dir/: the body shows the URI that arrived, which proves that the
    // index name went through location search again instead of being served from /srv.
    b.regex("\\.htm$", b.ret(200, "htm $uri"));
    b.exact("/none", morv_ir::phase::ContentHandler::None{});
    // The `return` handler must not run, hence its body. With no candidate file set, try_files
    // goes straight to the named location, whose alias cannot be applied to "/imgx" because that
    // URI does not begin with the location's text. The table expects 500.
    auto& imgx = b.exact("/imgx", b.ret(200, "unused"));
    PreContentOp::TryFiles to_pics;
    to_pics.fallback = TryFilesFallback::NamedLocation{"pics"};
    imgx.pre_content.emplace_back(std::move(to_pics));
    b.named("pics", b.files("/data/pics/", true, {}, false));
  }
};

TEST(Content, StaticFiles) {
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    // Sent as the x-root header when not empty; only the "/var/" location reads it.
    std::string root_header;
    std::string expected;
  };
  // Method names are case-sensitive, so "get" is refused with 405 like POST. The directory
  // redirect does not depend on the method: POST /dir gets 301 where POST /a gets 405. The
  // redirect also keeps the query, so "a=1" ends up after the added slash.
  const Case cases[] = {
      {"GET", "/a", "", "", "StaticFile /srv/a"},
      {"HEAD", "/a", "", "", "StaticFile /srv/a"},
      {"POST", "/a", "", "", "Respond 405"},
      {"PUT", "/a", "", "", "Respond 405"},
      {"get", "/a", "", "", "Respond 405"},
      {"GET", "/missing", "", "", "Respond 404"},
      {"GET", "/denied", "", "", "Respond 403"},
      {"GET", "/busy", "", "", "Respond 503"},
      {"GET", "/dir", "", "", "Respond 301 location=/dir/"},
      {"GET", "/dir", "a=1", "", "Respond 301 location=/dir/?a=1"},
      {"POST", "/dir", "", "", "Respond 301 location=/dir/"},
      // index.html is missing, index.htm exists: the search runs again for /dir/index.htm.
      {"GET", "/dir/", "", "", "Respond 200 body=htm /dir/index.htm"},
      {"GET", "/bare/", "", "", "Respond 403"},
      {"GET", "/list/", "", "", "Autoindex /srv/list/ uri=/list/"},
      {"GET", "/img/a/b.png", "", "", "StaticFile /data/pics/a/b.png"},
      {"GET", "/imgx", "", "", "Respond 500"},
      {"GET", "/up", "", "", "Respond 403"},
      {"GET", "/var/a", "", "/www", "StaticFile /www/var/a"},
      {"GET", "/var/a", "", "/www/../etc", "Respond 403"},
      {"GET", "/none", "", "", "Respond 404"},
  };
  for (const Case& c : cases) {
    // Site and fakes are made anew for each row, so no row sees state left by an earlier one.
    StaticSite site;
    Fakes f;
    // Keys are literal paths, so a directory is listed with its slash, without it, or both, as the
    // rows need. /srv/dir/index.html is itself a directory, which makes the index search pass over
    // it and take index.htm.
    f.fs.entries = {
        {"/srv/a", Stat::file()},
        {"/srv/denied", Stat::denied()},
        {"/srv/busy", Stat::unavailable(503)},
        {"/srv/dir", Stat::dir()},
        {"/srv/dir/", Stat::dir()},
        {"/srv/dir/index.html", Stat::dir()},
        {"/srv/dir/index.htm", Stat::file()},
        {"/srv/bare/", Stat::dir()},
        {"/srv/list/", Stat::dir()},
        {"/data/pics/a/b.png", Stat::file()},
        {"/www/var/a", Stat::file()},
    };
    Request r(c.path);
    r.method = c.method;
    r.query = c.query;
    if (!c.root_header.empty()) r.headers.append("x-root", c.root_header);
    EXPECT_EQ(describe(run(site.b, r, f)), c.expected) << c.method << " " << c.path;
  }
}

// A decoded request path holding CR LF reaches Location targets and templated headers: the
// Location value carries it encoded, and a templated header keeps it as rendered so that the
// response builder refuses the whole answer rather than send it without that line.
TEST(Content, LineBreaksNeverReachHeaders) {
  // Decoding turns %0D%0A into a real line break inside the path, the input this test depends on.
  const std::string path = *uri::normalize_request_path("/dir%0D%0AX-Injected:%20yes");
  // If normalization stopped decoding the line break, the checks below would pass without testing
  // anything, so the test ends here instead.
  ASSERT_NE(path.find("\r\n"), std::string::npos);

  Builder b;
  auto& files = b.prefix("/dir", b.files("/srv", false, {}, false));
  files.response_headers.emplace_back(HeaderOp::Set{"x-echo", b.tpl("$uri")});
  files.response_headers.emplace_back(HeaderOp::Set{"x-fixed", b.tpl("1")});
  auto& moved = b.prefix("/old", b.ret(200, "unused"));
  // The replacement contains $uri, so the line break of the request path is carried into the
  // redirect target.
  moved.rewrite.emplace_back(
      RewriteOp::Rewrite{pcre("^/old"), b.tpl("/new$uri"), RewriteFlag::Redirect});
  // The handler is edited while still a local value, since it is moved into the location
  // afterwards.
  auto proxy = b.proxy_upstream(std::nullopt);
  std::get<morv_ir::phase::ContentHandler::Proxy>(proxy.value)
      .set_headers.emplace_back(HeaderOp::Set{"x-uri", b.tpl("$uri")});
  b.prefix("/api", std::move(proxy));

  response::Presentation p;
  p.default_type = "text/plain";
  p.host = "example.com";
  p.scheme = "http";
  p.signature = "morv";
  p.port = 80;
  p.redirect = {.absolute = true, .port = true, .server_name = false};

  // Two ways to a Location value: the first path is a directory without its slash, the second goes
  // through the redirect rewrite. substr(4) drops "/dir", leaving the part that starts with the
  // line break.
  for (const std::string& request_path : {path, "/old" + path.substr(4)}) {
    Fakes f;
    // Only the first path needs this entry; the second is answered by its rewrite.
    f.fs.entries = {{"/srv" + path, Stat::dir()}};
    const Action a = run(b, Request(request_path), f);
    const auto* r = a.get_if<Respond>();
    ASSERT_NE(r, nullptr) << describe(a);
    ASSERT_TRUE(r->location);
    const response::Reply reply = response::respond(r->status, r->headers, r->body, r->location, p);
    bool saw_location = false;
    for (const auto& [name, value] : reply.headers) {
      // The templated header keeps the raw line break, so it is compared with the decoded path and
      // leaves the loop before the scan below, which would fail on it.
      if (name == "x-echo") {
        EXPECT_EQ(value, path) << name;
        continue;
      }
      // The length 3 is given because the set holds a NUL; built from the literal alone, the view
      // would end before it and NUL would go unchecked.
      EXPECT_EQ(value.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << name;
      if (name == "location") {
        saw_location = true;
        EXPECT_NE(value.find("%0D%0A"), std::string::npos) << value;
      }
    }
    // Without this flag a reply that lost its location header would pass the loop unnoticed.
    EXPECT_TRUE(saw_location);
  }

  // On the proxy side the header edit whose value holds a line break is left out, and the hand-off
  // itself still takes place.
  const Action a = run(b, Request("/api" + path.substr(4)));
  const auto* proxied = a.get_if<Proxy>();
  ASSERT_NE(proxied, nullptr);
  EXPECT_TRUE(proxied->request_headers.empty());
}

TEST(Content, ProxyTargets) {
  struct Case {
    std::string uri_part;  // empty: none
    bool rewrite;          // a `break` rewrite of /api/... to /v2/...
    // The path is the decoded form that locations and rewrites work on; target is the form
    // received on the request line. The second row tells them apart: "/api/a" was received as
    // "/api/%61", and that is what goes out.
    std::string path, query, target;
    // An internal request has its target rebuilt from path and query even without a rewrite, so
    // characters such as the quote and braces come out encoded.
    bool internal;
    std::string expected;
  };
  const Case cases[] = {
      // The received target goes out byte for byte.
      {"", false, "/api/a b", "x=1", "/api/a%20b?x=1", false, "Proxy /api/a%20b?x=1"},
      {"", false, "/api/a", "", "/api/%61", false, "Proxy /api/%61"},
      {"", true, "/api/a b", "x=1", "/api/a%20b?x=1", false, "Proxy /v2/a%20b?x=1"},
      {"", false, "/api/a b", "x=1", "/api/a%20b?x=1", true, "Proxy /api/a%20b?x=1"},
      {"", false, "/api/a\"<{}>", "", "/api/a\"<{}>", true, "Proxy /api/a%22%3C%7B%7D%3E"},
      {"/backend/", false, "/api/plain", "", "/api/plain", false, "Proxy /backend/plain"},
      {"/backend/", false, "/api/a b", "x=1", "/api/a%20b?x=1", false, "Proxy /backend/a%20b?x=1"},
      // The rewrite invalidated the location prefix: the whole new URI is sent.
      {"/backend/", true, "/api/a", "", "/api/a", false, "Proxy /v2/a"},
  };
  for (const Case& c : cases) {
    Builder b;
    // An absent URI part is passed as nullopt, not as empty text. With "/backend/" present, it
    // takes the place of the location prefix: "/api/plain" becomes "/backend/plain".
    auto& loc =
        b.prefix("/api/", b.proxy_upstream(c.uri_part.empty()
                                               ? std::nullopt
                                               : std::optional<std::string_view>(c.uri_part)));
    if (c.rewrite) {
      // The capture works on the decoded path, so "/api/a b" becomes "/v2/a b" and is encoded
      // again as "/v2/a%20b" when the target is built.
      loc.rewrite.emplace_back(
          RewriteOp::Rewrite{pcre("^/api/(.*)$"), b.tpl("/v2/$1"), RewriteFlag::Break});
    }
    Request r(c.path);
    r.query = c.query;
    r.target = c.target;
    r.internal = c.internal;
    EXPECT_EQ(describe(run(b, r)), c.expected) << c.path << " " << c.uri_part;
  }

  // Regular-expression and dynamic targets.
  Builder b;
  // A regular-expression location has no fixed prefix to replace, so "/r/" stands for the whole
  // path and just the query is added.
  b.regex("^/re/", b.proxy_upstream("/r/"));
  morv_ir::phase::ContentHandler::Proxy dynamic;
  // A dynamic target sends its rendered URI as it is: the space in "/fixed/dyn/a b" stays
  // unencoded and the query q=1 is not added.
  dynamic.target = morv_ir::phase::ProxyTarget::Dynamic{b.tpl("$http_x_backend"), 8080, {}};
  dynamic.uri = b.tpl("/fixed$uri");
  b.prefix("/dyn/", std::move(dynamic));
  Request re("/re/x");
  re.query = "q=1";
  EXPECT_EQ(describe(run(b, re)), "Proxy /r/?q=1");
  Request dyn("/dyn/a b");
  dyn.query = "q=1";
  dyn.headers.append("x-backend", "svc.local:81");
  const Action a = run(b, dyn);
  EXPECT_EQ(describe(a), "Proxy /fixed/dyn/a b");
  const auto& d = std::get<ProxyDestination::Dynamic>(a.get_if<Proxy>()->destination.value);
  // The port in the header value stays in the authority, and the default of 8080 is carried beside
  // it rather than merged in.
  EXPECT_EQ(d.authority, "svc.local:81");
  EXPECT_EQ(d.default_port, 8080);
}

TEST(Content, ProxyHandOff) {
  Builder b;
  morv_ir::Upstream up;
  up.id = 1;
  up.name = "backend";
  // The template is rendered per request into the hash key, here "alice" from the x-user header.
  up.policy = morv_ir::LbPolicy::Hash{b.tpl("$http_x_user"), true};
  b.cfg.upstreams.push_back(std::move(up));
  auto handler = b.proxy_upstream(std::nullopt);
  // This reference points into the local handler, so each edit through it must come before the
  // handler is moved into the location.
  auto& proxy = std::get<morv_ir::phase::ContentHandler::Proxy>(handler.value);
  proxy.set_headers.emplace_back(HeaderOp::Set{"host", b.tpl("$host")});
  proxy.set_headers.emplace_back(HeaderOp::Add{"x-a", b.tpl("1")});
  proxy.set_headers.emplace_back(HeaderOp::Remove{"x-b"});
  // A request has no status to test, so this operation gives no edit: four are configured and
  // three are expected, in configured order.
  proxy.set_headers.emplace_back(HeaderOp::SetIfStatus{"x-c", b.tpl("2"), {200}});
  proxy.pass_request_body = true;
  proxy.http_version_11 = true;
  proxy.tls = morv_ir::UpstreamTls{};
  auto& loc = b.prefix("/", std::move(handler));
  loc.response_headers.emplace_back(HeaderOp::Add{"x-served", b.tpl("yes")});
  loc.limits.proxy_read_timeout_secs = 7;
  loc.proxy_redirects =
      std::make_shared<const morv_ir::TextPairs>(morv_ir::TextPairs{{"http://backend/", "/"}});
  morv_ir::CacheConfig cache;
  cache.zone = "z";
  cache.valid = {{{200}, 60}};
  loc.cache = cache;
  // The lambda changes a copy, so the "/" location keeps its cache settings without a key and
  // falls back to the default one.
  b.prefix("/keyed", b.proxy_upstream(std::nullopt)).cache = [&] {
    morv_ir::CacheConfig keyed = cache;
    keyed.key = b.tpl("k:$uri");
    return keyed;
  }();

  Request r("/p");
  r.query = "a=1";
  r.headers.append("x-user", "alice");
  Action a = run(b, r);
  const auto* out = a.get_if<Proxy>();
  ASSERT_NE(out, nullptr) << describe(a);
  EXPECT_EQ(out->target, "/p?a=1");
  ASSERT_EQ(out->request_headers.size(), 3u);
  EXPECT_EQ(out->request_headers[0].get_if<HeaderEdit::Set>()->value, "example.com");
  EXPECT_EQ(out->request_headers[1].get_if<HeaderEdit::Add>()->value, "1");
  EXPECT_EQ(out->request_headers[2].name(), "x-b");
  EXPECT_NE(out->request_headers[2].get_if<HeaderEdit::Remove>(), nullptr);
  EXPECT_EQ(out->destination.get_if<ProxyDestination::Upstream>()->upstream.id, 1u);
  EXPECT_EQ(out->hash_key, "alice");
  EXPECT_EQ(out->client_ip, morv_ir::IpAddr::v4(192, 0, 2, 7));
  EXPECT_TRUE(out->tls.has_value());
  EXPECT_TRUE(out->pass_request_body);
  EXPECT_TRUE(out->http_version_11);
  EXPECT_EQ(out->headers, (HeaderList{{"x-served", "yes"}}));
  EXPECT_EQ(out->proxy_redirects, loc.proxy_redirects);
  EXPECT_EQ(out->limits.proxy_read_timeout_secs, 7u);
  ASSERT_TRUE(out->cache);
  // With no key configured, the default starts with the scheme and ends with the request URI,
  // query included.
  EXPECT_EQ(out->cache->key, "http1/p?a=1");
  EXPECT_EQ(out->cache->zone, "z");
  EXPECT_EQ(out->cache->policy.valid, (std::vector<cache::ValidRule>{{{200}, 60}}));

  a = run(b, Request("/keyed/x"));
  ASSERT_NE(a.get_if<Proxy>(), nullptr);
  EXPECT_EQ(a.get_if<Proxy>()->cache->key, "k:/keyed/x");
}

TEST(Content, DefaultCacheKeyReadsTheSchemeAndRequestUriVariables) {
  // The key comes from the variables, so a rewrite `set` of either changes it.
  struct Row {
    std::string_view set_var;  // empty: no `set`
    std::string_view value;
    std::string_view key;
  };
  // The query is part of request_uri, so setting that variable to "/other" also removes "?a=1"
  // from the key.
  const Row rows[] = {
      {"", "", "http1/c?a=1"},
      {"scheme", "https", "https1/c?a=1"},
      {"request_uri", "/other", "http1/other"},
  };
  for (const Row& row : rows) {
    Builder b;
    morv_ir::Upstream up;
    up.id = 1;
    b.cfg.upstreams.push_back(std::move(up));
    auto& loc = b.prefix("/", b.proxy_upstream(std::nullopt));
    morv_ir::CacheConfig cache;
    cache.zone = "z";
    loc.cache = cache;
    if (!row.set_var.empty()) {
      // The rewrite phase runs before the hand-off renders the key, which is why the new value
      // shows up in it.
      loc.rewrite.emplace_back(RewriteOp::Set{b.var(row.set_var), b.tpl(row.value)});
    }
    Request r("/c");
    r.query = "a=1";
    Action a = run(b, r);
    const auto* out = a.get_if<Proxy>();
    ASSERT_NE(out, nullptr) << describe(a);
    ASSERT_TRUE(out->cache) << row.set_var;
    EXPECT_EQ(out->cache->key, row.key) << row.set_var;
  }
}

TEST(Content, FastCgiHandOff) {
  Builder b;
  auto handler = b.fastcgi("/srv/php/");
  auto& fcgi = std::get<morv_ir::phase::ContentHandler::FastCgi>(handler.value);
  // The two groups split "/a.php/x/y" into the script "/a.php" and the path info "/x/y". "/dir/"
  // does not match, so it stays whole and receives the index name.
  fcgi.split_path_info = pcre("^(.+\\.php)(/.+)$");
  fcgi.index = "index.php";
  fcgi.params.push_back({"PATH_INFO", b.tpl("$fastcgi_path_info"), false});
  fcgi.params.push_back({"DOCUMENT_ROOT", b.tpl("$document_root"), false});
  // The true flag leaves the parameter out when it renders empty. PATH_INFO has false and
  // therefore appears as "PATH_INFO=" for "/dir/".
  fcgi.params.push_back({"EMPTY", b.tpl("$http_x_none"), true});
  // The request also carries a host header; the configured parameter must win over it and appear
  // once.
  fcgi.params.push_back({"HTTP_HOST", b.tpl("configured"), false});
  fcgi.pass_request_headers = true;
  fcgi.pass_request_body = true;
  fcgi.target = morv_ir::phase::FastCgiTarget::Upstream{morv_ir::UpstreamRef{1}};
  morv_ir::Upstream up;
  up.id = 1;
  up.policy = morv_ir::LbPolicy::Hash{b.tpl("$uri"), false};
  b.cfg.upstreams.push_back(std::move(up));
  // The document root is read before the hand-off sets it; the hand-off's value must win.
  auto& loc = b.prefix("/", std::move(handler));
  loc.rewrite.emplace_back(RewriteOp::Set{b.var("seen"), b.tpl("$document_root")});
  // The application's own headers meet these by mode, as an upstream's do.
  loc.response_headers = {HeaderOp::Set{"x-set", b.tpl("$uri")}, HeaderOp::Add{"x-add", b.tpl("a")},
                          HeaderOp::Remove{"x-powered-by"}};

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/a.php/x/y",
       "FastCgi SCRIPT_FILENAME=/srv/php/a.php PATH_INFO=/x/y DOCUMENT_ROOT=/srv/php "
       "HTTP_HOST=configured HTTP_X_A=1, 2 HTTP_ACCEPT="},
      {"/dir/",
       "FastCgi SCRIPT_FILENAME=/srv/php/dir/index.php PATH_INFO= DOCUMENT_ROOT=/srv/php "
       "HTTP_HOST=configured HTTP_X_A=1, 2 HTTP_ACCEPT="},
  };
  for (const Case& c : cases) {
    Request r(c.path);
    // X-A and x-a are one header in two spellings, joined as "1, 2". The name with an underscore
    // is skipped, and the control character in accept drops the value but keeps an empty
    // HTTP_ACCEPT.
    r.headers.append("X-A", "1");
    r.headers.append("my_header", "skipped");
    r.headers.append("host", "example.com");
    r.headers.append("accept", "bad\x01");
    r.headers.append("x-a", "2");
    const Action a = run(b, r);
    EXPECT_EQ(describe(a), c.expected);
    const auto* out = a.get_if<FastCgi>();
    ASSERT_NE(out, nullptr);
    // The key is the request's URI without the index name, so "/dir/" hashes as "/dir/".
    EXPECT_EQ(out->hash_key, c.path);
    EXPECT_TRUE(out->pass_request_body);
    EXPECT_NE(out->target.get_if<morv_ir::phase::FastCgiTarget::Upstream>(), nullptr);
    using Mode = morv_engine::response::HeaderChange::Mode;
    // Changes keep the configured order, and a removal has an empty value.
    EXPECT_EQ(out->header_changes,
              (morv_engine::response::HeaderChanges{{Mode::Set, "x-set", c.path},
                                                    {Mode::Add, "x-add", "a"},
                                                    {Mode::Remove, "x-powered-by", ""}}))
        << c.path;
  }
}

TEST(Content, Helpers) {
  // Adding the slash is idempotent, and empty text becomes "/".
  EXPECT_EQ(ensure_trailing_slash("/a"), "/a/");
  EXPECT_EQ(ensure_trailing_slash("/a/"), "/a/");
  EXPECT_EQ(ensure_trailing_slash(""), "/");

  using Kind = morv_ir::matcher::LocationKind;
  const Kind regex = Kind::Regex{pcre("^/p/")};
  EXPECT_EQ(location_prefix(Kind::Exact{"/e"}), "/e");
  EXPECT_EQ(location_prefix(Kind::PrefixNoRegex{"/n/"}), "/n/");
  EXPECT_EQ(location_prefix(regex), "/");
  // An alias of a regular-expression location is the file itself.
  EXPECT_EQ(resolve_for(regex, "/data/x.png", true, "/p/anything"), "/data/x.png");
  // The last argument marks the root as rendered from variables, which makes its ".." segment
  // Invalid even though an alias here is the path itself.
  EXPECT_EQ(resolve_for(regex, "/data/../x", true, "/p/", true),
            std::unexpected(static_path::ResolveError::Invalid));
  EXPECT_EQ(resolve_for(regex, "/srv", false, "/p/a"), "/srv/p/a");
  // The prefix is cut from the URI before the rest is joined to the alias: "/img/a" leaves "a".
  // "/imgx" lacks the prefix's closing slash, so nothing can be cut and the result is
  // AliasMismatch.
  EXPECT_EQ(resolve_for(Kind::Prefix{"/img/"}, "/pics/", true, "/img/a"), "/pics/a");
  EXPECT_EQ(resolve_for(Kind::Prefix{"/img/"}, "/pics/", true, "/imgx"),
            std::unexpected(static_path::ResolveError::AliasMismatch));
}

}  // namespace
}  // namespace morv_engine::phases
