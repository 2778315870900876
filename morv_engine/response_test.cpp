/*
 * Pins down exactly what the response layer sends: error pages, header lists, content types,
 * conditional answers, rewritten redirects and filtered bodies. Tests that need request settings
 * start from presentation(), change their copy and pass it to the function under test, and many of
 * them loop over a table of cases that print their inputs on failure. Header lists are compared as
 * ordered pairs, so the order and the letter case of names matter. The WithVars tests render
 * templates against a request URI that holds CR LF and check the pairs or filters that come out.
 * File times and sizes are passed in as plain numbers, which fixes the expected dates and tags.
 */
#include "morv_engine/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv_engine/location_ops.hpp"

namespace morv_engine::response {
namespace {

using morv_ir::phase::BodyFilter;
using morv_ir::phase::ExpiresKind;
using morv_ir::phase::HeaderOp;
using morv_ir::phase::IfModifiedSince;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;
using morv_ir::var::VarTable;

constexpr std::string_view kSig = "morv/0.1.0";

// Port 80 is the default of http, so absolute locations omit it although redirect.port is on. With
// server_name off they are built from host, which is why later tests expect client.test and not
// srv.test. types and path stay unset; a test that depends on a file extension sets path itself.
Presentation presentation() {
  Presentation p;
  p.default_type = "application/octet-stream";
  p.host = "client.test";
  p.server_name = "srv.test";
  p.scheme = "http";
  p.signature = std::string(kSig);
  p.port = 80;
  p.redirect = {.absolute = true, .port = true, .server_name = false};
  return p;
}

TEST(ErrorPages, ExactBytes) {
  EXPECT_EQ(error_page(404, kSig),
            "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
            "<center><h1>404 Not Found</h1></center>\r\n<hr><center>morv/0.1.0</center>\r\n"
            "</body>\r\n</html>\r\n");
  // 599 has no phrase in the table, so the page prints the word Error in its place.
  EXPECT_EQ(error_page(599, "morv"),
            "<html>\r\n<head><title>599 Error</title></head>\r\n<body>\r\n"
            "<center><h1>599 Error</h1></center>\r\n<hr><center>morv</center>\r\n"
            "</body>\r\n</html>\r\n");
  // The given reason goes into the title and a line of its own, while the h1 keeps the phrase of
  // the status, here Bad Request.
  EXPECT_EQ(error_page_with_reason(400, "invalid request path", kSig),
            "<html>\r\n<head><title>400 invalid request path</title></head>\r\n<body>\r\n"
            "<center><h1>400 Bad Request</h1></center>\r\n<center>invalid request path</center>\r\n"
            "<hr><center>morv/0.1.0</center>\r\n</body>\r\n</html>\r\n");
  // The message goes in as it is, without HTML escaping.
  EXPECT_NE(error_page_with_reason(495, "<b>", "morv").find("<center><b></center>"),
            std::string::npos);
}

TEST(ReasonPhrases, Table) {
  // One table serves status lines and error pages alike.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {405, "Method Not Allowed"},
      {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {418, ""},
      {599, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
  EXPECT_NE(error_page(401, "morv").find("<title>401 Unauthorized</title>"), std::string::npos);
}

TEST(StatusClasses, KeptHeadersDefaultBodiesProtocolHeaders) {
  for (std::uint16_t s : std::initializer_list<std::uint16_t>{200, 201, 204, 206, 301, 302, 303,
                                                              304, 307, 308, 416}) {
    EXPECT_TRUE(keep_added_headers(s)) << s;
  }
  // 205 lies between the kept 204 and 206, and 300 just below the kept 301, so a plain range test
  // over 2xx or 3xx would fail here.
  for (std::uint16_t s :
       std::initializer_list<std::uint16_t>{202, 203, 205, 300, 400, 403, 404, 500, 503}) {
    EXPECT_FALSE(keep_added_headers(s)) << s;
  }
  EXPECT_FALSE(has_default_body(299));
  EXPECT_TRUE(has_default_body(300));
  EXPECT_FALSE(has_default_body(304));
  // Names are matched in any letter case, since HTTP header names are case-insensitive. Such
  // headers stay on a status that drops the added ones, as the 404 row of the next test shows for
  // content-type.
  for (std::string_view n : {"ETag", "vary", "Allow", "location", "retry-after", "Content-Type",
                             "www-authenticate", "content-encoding"}) {
    EXPECT_TRUE(is_protocol_header(n)) << n;
  }
  EXPECT_FALSE(is_protocol_header("cache-control"));
  EXPECT_FALSE(is_protocol_header("x-a"));
}

TEST(Respond, Table) {
  struct Case {
    std::string name;
    std::uint16_t status;
    HeaderList headers;
    // nullopt means that no body was given, while an empty string is a body of length zero;
    // respond() treats the two differently at 200.
    std::optional<std::string> body;
    std::optional<std::string> path;
    HeaderList want_headers;
    std::optional<std::string> want_body;
  };
  const std::string page404 = error_page(404, kSig);
  const std::string page500 = error_page(500, kSig);
  // The decisions can be read from the rows. At 404 the status drops x-a, the given content-type
  // survives, and because it is there the page does not add text/html. At 500 nothing survives, so
  // the page brings its own type. An empty body yields to the page at 500 but stays at 200 and
  // 101, which have no default page.
  const std::vector<Case> cases = {
      {"404 keeps protocol headers and gets the page",
       404,
       {{"x-a", "1"}, {"content-type", "text/plain"}},
       std::nullopt,
       std::nullopt,
       {{"content-type", "text/plain"}},
       page404},
      {"200 with an empty body keeps it and the headers",
       200,
       {{"x-a", "1"}},
       std::string(),
       std::nullopt,
       {{"x-a", "1"}},
       std::string()},
      {"500 with an empty body gets the page",
       500,
       {{"x-a", "1"}},
       std::string(),
       std::nullopt,
       {{"content-type", "text/html"}},
       page500},
      {"204 never has a body", 204, {}, std::string("x"), std::nullopt, {}, std::nullopt},
      {"304 never has a body",
       304,
       {{"etag", "\"1\""}},
       std::nullopt,
       std::nullopt,
       {{"etag", "\"1\""}},
       std::nullopt},
      {"a body takes the type of the path",
       200,
       {},
       std::string("hi"),
       std::string("/x/a.TXT"),
       {{"content-type", "text/plain"}},
       std::string("hi")},
      {"a body without a path takes the default type",
       403,
       {},
       std::string("no"),
       std::nullopt,
       {{"content-type", "application/octet-stream"}},
       std::string("no")},
      {"an added content type wins",
       200,
       {{"Content-Type", "text/x"}},
       std::string("hi"),
       std::string("a.txt"),
       {{"Content-Type", "text/x"}},
       std::string("hi")},
      {"an empty body below 200 is kept with a content type",
       101,
       {},
       std::string(),
       std::nullopt,
       {{"content-type", "application/octet-stream"}},
       std::string()},
      {"200 without a body has none", 200, {}, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Presentation p = presentation();
    p.types = std::make_shared<const morv_ir::TextPairs>(morv_ir::TextPairs{{"txt", "text/plain"}});
    p.path = c.path;
    const Reply r = respond(c.status, c.headers, c.body, std::nullopt, p);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers, c.want_headers) << c.name;
    EXPECT_EQ(r.body, c.want_body) << c.name;
  }
}

// Headers added by a location that asks for them on every status (a Gateway API response header
// modifier) survive the statuses that otherwise keep only the protocol headers, on generated and
// on proxied answers alike.
TEST(Respond, AddedHeadersOnEveryStatusWhenAskedFor) {
  Presentation p = presentation();
  p.added_headers_always = true;
  for (const std::uint16_t status : std::initializer_list<std::uint16_t>{200, 302, 404, 500, 503}) {
    const Reply r = respond(status, {{"x-a", "1"}}, std::nullopt, std::nullopt, p);
    EXPECT_TRUE(header(r.headers, "x-a")) << status;
  }
  HeaderList proxied = {{"x-a", "old"}, {"x-gone", "1"}};
  // The last field tells whether a change holds on every status. x-a is replaced where it stands,
  // x-b is appended and x-gone is removed, while x-c depends on the status.
  const HeaderChanges changes = {{HeaderChange::Mode::Set, "x-a", "new", true},
                                 {HeaderChange::Mode::Add, "x-b", "added", true},
                                 {HeaderChange::Mode::Add, "x-c", "status-bound", false},
                                 {HeaderChange::Mode::Remove, "x-gone", {}, true}};
  // false says that the status does not admit ordinary changes, so x-c is skipped and the other
  // three apply.
  apply_header_changes(proxied, changes, false);
  EXPECT_EQ(proxied, (HeaderList{{"x-a", "new"}, {"x-b", "added"}}));
}

TEST(Respond, RedirectGetsAbsoluteLocationAndPage) {
  // 301 keeps x-a, the path becomes absolute, and since no body is given the default page follows
  // with its type. The expected order is added headers, location, content-type.
  const Reply r = respond(301, {{"x-a", "1"}}, std::nullopt, "/dir/", presentation());
  const HeaderList want = {
      {"x-a", "1"}, {"location", "http://client.test/dir/"}, {"content-type", "text/html"}};
  EXPECT_EQ(r.headers, want);
  EXPECT_EQ(r.body, error_page(301, kSig));
}

TEST(Absolute, Table) {
  struct Case {
    std::string location;
    std::string scheme;
    std::uint16_t port;
    morv_ir::RedirectPolicy policy;
    std::string server_name;
    std::string want;
  };
  const morv_ir::RedirectPolicy abs_port{true, true, false};
  const morv_ir::RedirectPolicy abs_only{true, false, false};
  const morv_ir::RedirectPolicy abs_name{true, false, true};
  // A port is written only if the policy asks for it and it is neither 0 nor the default of the
  // scheme: 443 disappears under https but stays under http. server_name replaces the host unless
  // it is empty. A location that does not begin with a slash, such as a/b, a full URL or an empty
  // string, comes back unchanged.
  const Case cases[] = {
      {"/a", "https", 8443, abs_port, "srv", "https://h.test:8443/a"},
      {"/a", "https", 443, abs_port, "srv", "https://h.test/a"},
      {"/a", "http", 443, abs_port, "srv", "http://h.test:443/a"},
      {"/a", "http", 80, abs_port, "srv", "http://h.test/a"},
      {"/a", "http", 0, abs_port, "srv", "http://h.test/a"},
      {"/a", "http", 8080, abs_only, "srv", "http://h.test/a"},
      {"/a", "http", 8080, abs_name, "srv", "http://srv/a"},
      {"/a", "http", 8080, abs_name, "", "http://h.test/a"},
      {"/a", "http", 8080, {false, true, true}, "srv", "/a"},
      {"a/b", "http", 8080, abs_port, "srv", "a/b"},
      {"http://other/x", "http", 8080, abs_port, "srv", "http://other/x"},
      {"", "http", 8080, abs_port, "srv", ""},
  };
  for (const auto& c : cases) {
    Presentation p = presentation();
    p.host = "h.test";
    p.scheme = c.scheme;
    p.port = c.port;
    p.redirect = c.policy;
    p.server_name = c.server_name;
    EXPECT_EQ(absolute(c.location, p), c.want) << c.location << " " << c.scheme << " " << c.port;
  }
}

TEST(HeaderBreaks, RedirectTargetsAreEncoded) {
  // The length is spelled out because the text holds a NUL, at which a plain C string would end.
  // CR, LF and NUL each become a percent escape.
  EXPECT_EQ(encode_header_breaks(std::string_view("a\r\nb\0c", 6)), "a%0D%0Ab%00c");
  EXPECT_TRUE(has_header_break("a\nb"));
  EXPECT_TRUE(has_header_break(std::string_view("a\0", 2)));
  EXPECT_FALSE(has_header_break("a\tb"));

  // Without the encoding the CR LF would end the location line, and set-cookie would be read as a
  // header of its own.
  const Reply r = respond(302, {}, std::nullopt, "/x\r\nset-cookie: a=b", presentation());
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{
                                   "location", "http://client.test/x%0D%0Aset-cookie: a=b"}));
  Presentation relative = presentation();
  relative.redirect.absolute = false;
  EXPECT_EQ(respond(302, {}, std::nullopt, "/x\ny", relative).headers.front().second, "/x%0Ay");

  HeaderList proxied = {{"Location", "http://up/a\r\nb"}, {"Refresh", "0; url=http://up/\nz"}};
  // Location first has its prefix replaced, giving /a with the break behind it, and is then made
  // absolute. Refresh gets the replacement and the encoding but stays relative.
  rewrite_proxy_redirects(proxied, {{"http://up/", "/"}}, presentation());
  EXPECT_EQ(proxied[0].second, "http://client.test/a%0D%0Ab");
  EXPECT_EQ(proxied[1].second, "0; url=/%0Az");
}

TEST(ContentTypes, ByExtension) {
  // txt is listed twice and the first entry wins. html overrides the built-in type, so the
  // configured list takes precedence over builtin_type.
  const morv_ir::TextPairs types = {{"txt", "text/plain"}, {"html", "text/x-own"}, {"txt", "no"}};
  // Only the text after the last dot of the last path segment counts: a.tar.TXT is looked up as
  // txt, and the dot in dir.d/file belongs to the directory. jpeg is unknown to both lists
  // although jpg is built in.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"file.TXT", "text/plain"}, {"a/b.html", "text/x-own"},  {"a.gif", "image/gif"},
      {"a.JPG", "image/jpeg"},    {"a.jpeg", std::nullopt},    {"dir.d/file", std::nullopt},
      {"noext", std::nullopt},    {"a.tar.TXT", "text/plain"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(content_type_for(path, types), want) << path;
  EXPECT_EQ(builtin_type("x.HTML"), "text/html");
  EXPECT_EQ(builtin_type("x.txt"), std::nullopt);
  EXPECT_EQ(extension_of("a.B/c"), std::nullopt);
  EXPECT_EQ(extension_of("a.Gz"), "gz");
}

TEST(StaticHead, EtagAndServeFile) {
  // The tag is the modification time and the size in lower-case hexadecimal without padding:
  // 1700000000 is 6553f100 and 4096 is 1000. A negative time is printed as its unsigned 64-bit
  // value, so -1 gives sixteen f.
  EXPECT_EQ(etag(1700000000, 4096), "\"6553f100-1000\"");
  EXPECT_EQ(etag(0, 0), "\"0-0\"");
  EXPECT_EQ(etag(-1, 255), "\"ffffffffffffffff-ff\"");

  Presentation p = presentation();
  p.path = "/srv/a.gif";
  HeaderList h = {{"x-a", "1"}};
  serve_file(h, p, 1700000000, 4096);
  const HeaderList want = {{"x-a", "1"},
                           {"content-type", "image/gif"},
                           {"accept-ranges", "bytes"},
                           {"last-modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
                           {"etag", "\"6553f100-1000\""}};
  EXPECT_EQ(h, want);

  p.path = "/srv/a.unknown";
  // Headers already present win, whatever the case of their names, and no second etag or
  // content-type is added. Time 0 is a valid time and still gives a last-modified date.
  HeaderList kept = {{"ETag", "\"mine\""}, {"Content-Type", "text/x"}};
  serve_file(kept, p, 0, 1);
  const HeaderList want_kept = {{"ETag", "\"mine\""},
                                {"Content-Type", "text/x"},
                                {"accept-ranges", "bytes"},
                                {"last-modified", "Thu, 01 Jan 1970 00:00:00 GMT"}};
  EXPECT_EQ(kept, want_kept);
  HeaderList fallback;
  serve_file(fallback, p, 0, 1);
  EXPECT_EQ(fallback.front().second, "application/octet-stream");
}

TEST(Conditional, NotModified) {
  using M = IfModifiedSince;
  const std::string tag = "\"6553f100-1000\"";
  const std::int64_t mtime = 1700000000;
  const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::optional<std::string> inm;
    std::optional<std::string> ims;
    M mode;
    bool want;
  };
  // If both conditions are given, both must hold: a matching tag with a later date fails under
  // Exact. Exact wants the very same second, Before accepts a date at or after mtime, and Off
  // rejects a request that carries a date, even if its tag matches. Tags compare weakly, so a W/
  // prefix is ignored, and spaces around them are skipped. An unreadable date does not count as a
  // match.
  const Case cases[] = {
      {std::nullopt, std::nullopt, M::Exact, false},
      {tag, std::nullopt, M::Exact, true},
      {"  " + tag + " ", std::nullopt, M::Exact, true},
      {"W/" + tag, std::nullopt, M::Exact, true},
      {"\"x\", W/" + tag, std::nullopt, M::Exact, true},
      {"*", std::nullopt, M::Exact, true},
      {"\"other\"", std::nullopt, M::Exact, false},
      {"\"other\"", at, M::Exact, false},
      {tag, at, M::Off, false},
      {tag, at, M::Exact, true},
      {tag, later, M::Exact, false},
      {std::nullopt, at, M::Exact, true},
      {std::nullopt, later, M::Exact, false},
      {std::nullopt, later, M::Before, true},
      {std::nullopt, at, M::Before, true},
      {std::nullopt, earlier, M::Before, false},
      {std::nullopt, "not a date", M::Before, false},
      {std::nullopt, at, M::Off, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(not_modified(c.inm, c.ims, tag, mtime, c.mode), c.want)
        << c.inm.value_or("-") << " | " << c.ims.value_or("-") << " | " << static_cast<int>(c.mode);
  }
}

TEST(Conditional, NoneMatchSatisfied) {
  struct Case {
    std::optional<std::string> inm;
    std::optional<std::string> ims;
    std::optional<std::string> tag;
    bool want;
  };
  // Unlike not_modified, which weighs the date, this check is false once a date is present, even
  // if the tag matches. A star matches without a tag at hand, a named tag does not. Tags that
  // differ in letter case are different tags.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "\"a\"", false},
      {"\"a\"", std::nullopt, "\"a\"", true},
      {"\"b\", W/\"a\"", std::nullopt, "\"a\"", true},
      {"\"a\"", "Tue, 14 Nov 2023 22:13:20 GMT", "\"a\"", false},
      {" * ", std::nullopt, std::nullopt, true},
      {"\"a\"", std::nullopt, std::nullopt, false},
      {"\"A\"", std::nullopt, "\"a\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(none_match_satisfied(c.inm, c.ims, c.tag), c.want)
        << c.inm.value_or("-") << " | " << c.tag.value_or("-");
  }
}

TEST(ProxyRedirects, Table) {
  const morv_ir::TextPairs rules = {
      {"http://up:8080/app/", "/"}, {"http://up:8080/", "/other/"}, {"/abs", "https://x/abs"}};
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"Location", "http://up:8080/app/a?b", "http://client.test/a?b"},
      {"location", "http://up:8080/z", "http://client.test/other/z"},
      {"Location", "HTTP://UP:8080/app/", "HTTP://UP:8080/app/"},
      {"location", "http://elsewhere/", "http://elsewhere/"},
      {"location", "/absolute", "https://x/absolute"},
      {"Refresh", "5; URL=http://up:8080/app/x", "5; URL=/x"},
      {"refresh", "5; url=http://nowhere/", "5; url=http://nowhere/"},
      {"refresh", "5", "5"},
      {"refresh", "10; to=http://up:8080/", "10; to=http://up:8080/"},
      {"x-other", "http://up:8080/app/", "http://up:8080/app/"},
  };
  for (const auto& c : cases) {
    HeaderList h = {{c.name, c.value}};
    rewrite_proxy_redirects(h, rules, presentation());
    EXPECT_EQ(h.front().second, c.want) << c.name << ": " << c.value;
  }
}

// ctx is optional because it can be built only in SetUp, after the variable has been interned in
// the table it is built from. It is declared after table and so destroyed before it.
class WithVars : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_slot = table.intern("uri", Intrinsic::Uri).value();
    vars::RequestState st;
    st.uri = "/p\r\nx";
    ctx.emplace(vars::VarContext::with_maps(table, {}, std::move(st)));
  }
  Template uri_template(std::string_view prefix) {
    Template t = Template::literal(prefix);
    t.push_var(uri_slot);
    return t;
  }
  VarTable table;
  morv_ir::var::VarRef uri_slot{};
  std::optional<vars::VarContext> ctx;
};

TEST_F(WithVars, HeadersOf) {
  // The operations are rendered in order, and each Expires apart from Off yields a cache-control
  // and an expires pair. SetIfStatus is rendered too, although no status is passed here.
  std::vector<HeaderOp> ops = {
      HeaderOp::Set{"x-set", Template::literal("1")},
      HeaderOp::Remove{"x-gone"},
      HeaderOp::Add{"x-add", Template::literal("2")},
      HeaderOp::SetIfStatus{"x-if", Template::literal("3"), {404}},
      HeaderOp::Set{"x-uri", uri_template("u=")},
      HeaderOp::Expires{ExpiresKind::Off{}},
      HeaderOp::Expires{ExpiresKind::Epoch{}},
      HeaderOp::Expires{ExpiresKind::Max{}},
      HeaderOp::Expires{ExpiresKind::After{-60}},
      HeaderOp::Expires{ExpiresKind::After{3600}},
  };
  // The clock is 1700000000999 ms, of which the 999 ms are dropped: 22:13:20 less 60 seconds is
  // 22:12:20, and plus 3600 seconds it is 23:13:20. max-age repeats the offset unchanged, sign
  // included.
  const HeaderList want = {
      {"x-set", "1"},
      {"x-add", "2"},
      {"x-if", "3"},
      {"cache-control", "no-cache"},
      {"expires", "Thu, 01 Jan 1970 00:00:01 GMT"},
      {"cache-control", "max-age=315360000"},
      {"expires", "Thu, 31 Dec 2037 23:55:55 GMT"},
      {"cache-control", "max-age=-60"},
      {"expires", "Tue, 14 Nov 2023 22:12:20 GMT"},
      {"cache-control", "max-age=3600"},
      {"expires", "Tue, 14 Nov 2023 23:13:20 GMT"},
  };
  // The rendered URI holds CR LF. The added headers keep it as rendered, so that the response
  // builder refuses the whole answer; the changes to a proxied response leave "x-uri" out.
  HeaderList added = want;
  // Index 3 is the place of x-uri among the rendered operations, after x-set, x-add and x-if, as
  // the removal yields no pair.
  added.insert(added.begin() + 3, {"x-uri", "u=/p\r\nx"});
  EXPECT_EQ(phases::headers_of(ops, *ctx, 1700000000999), added);

  // With their modes: the same pairs, the removal kept, only the added value marked as added.
  using Mode = response::HeaderChange::Mode;
  const response::HeaderChanges changes = phases::header_changes_of(ops, *ctx, 1700000000999);
  HeaderList pairs;
  for (const auto& c : changes) {
    if (c.mode != Mode::Remove) pairs.emplace_back(c.name, c.value);
    EXPECT_EQ(c.mode == Mode::Add, c.name == "x-add") << c.name;
    EXPECT_EQ(c.mode == Mode::Remove, c.name == "x-gone") << c.name;
  }
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(changes.size(), want.size() + 1);
}

TEST(ExpandExpires, NegativeClockAndSaturation) {
  HeaderList out;
  // One millisecond before the epoch must round down to second -1; cutting towards zero would give
  // 1 January 1970.
  phases::expand_expires(ExpiresKind::After{0}, -1, out);
  EXPECT_EQ(out.back().second, "Wed, 31 Dec 1969 23:59:59 GMT");
  out.clear();
  // Adding the largest offset to the clock would overflow a signed 64-bit number, so the sum has
  // to be capped. max-age still shows the full offset, and both headers are written.
  phases::expand_expires(ExpiresKind::After{std::numeric_limits<std::int64_t>::max()},
                         1700000000000, out);
  EXPECT_EQ(out.front().second, "max-age=9223372036854775807");
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(WithVars, FiltersOfRendersSubstitutions) {
  BodyFilter::Sub sub;
  // filters_of turns the variable into text, so the rendered pattern is a literal again. maybe_sub
  // depends on that, as it leaves a body alone if the pattern still holds a variable.
  sub.pattern = uri_template("a");
  sub.replacement = Template::literal("b");
  sub.once = true;
  sub.types = {"text/plain"};
  BodyFilter::Gzip gz{};
  gz.level = 5;
  gz.disable_patterns.push_back(morv_ir::pattern::Pattern::native("MSIE").value());
  const BodyFilters out = phases::filters_of({gz, sub}, *ctx);
  ASSERT_EQ(out.size(), 2u);
  const auto* g = out[0].get_if<BodyFilter::Gzip>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->level, 5);
  ASSERT_EQ(g->disable_patterns.size(), 1u);
  EXPECT_TRUE(g->disable_patterns[0].is_match("x MSIE y"));
  const auto* s = out[1].get_if<BodyFilter::Sub>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pattern.as_literal(), "a/p\r\nx");
  EXPECT_EQ(s->replacement.as_literal(), "b");
  EXPECT_TRUE(s->once);
  EXPECT_EQ(s->types, std::vector<std::string>{"text/plain"});
}

BodyFilter gzip_filter(std::uint64_t min_length, bool vary) {
  BodyFilter::Gzip g{};
  g.level = 1;
  g.min_length = min_length;
  g.vary = vary;
  return g;
}

// once keeps its default, under which the Substitution test sees both matches replaced. An empty
// types list still covers text/html.
BodyFilter sub_filter(std::string pattern, std::string replacement,
                      std::vector<std::string> types) {
  BodyFilter::Sub s;
  s.pattern = Template::literal(pattern);
  s.replacement = Template::literal(replacement);
  s.types = std::move(types);
  return s;
}

// A default GzipRequestFacts has no accept_encoding and stands for a client that does not take
// gzip, so tests that expect compression start from this one.
gzip::GzipRequestFacts accepting() {
  gzip::GzipRequestFacts f;
  f.accept_encoding = "gzip";
  f.http11 = true;
  return f;
}

TEST(Filters, GzipWrappers) {
  const BodyFilters filters = {gzip_filter(20, true)};
  BufferedResponse small{
      {{"content-type", "text/html"}, {"accept-ranges", "bytes"}}, std::string(19, 'a'), 200};
  // Too short for the filter (so not even "vary"), unless it is a generated page.
  EXPECT_EQ(maybe_gzip(small, filters, accepting()), small);

  // The generated variant skips the length check, so 19 bytes pass a minimum of 20. Byte ranges of
  // the plain body no longer fit the compressed one, so accept-ranges goes.
  const BufferedResponse gen = maybe_gzip_generated(small, filters, accepting());
  ASSERT_GE(gen.body.size(), 10u);
  EXPECT_EQ(gen.body.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  const HeaderList gen_headers = {
      {"content-type", "text/html"}, {"vary", "Accept-Encoding"}, {"content-encoding", "gzip"}};
  EXPECT_EQ(gen.headers, gen_headers);

  // A body the substitution filter applies to is compressed whatever its length.
  const BodyFilters with_sub = {gzip_filter(20, false), sub_filter("x", "y", {})};
  EXPECT_EQ(maybe_gzip(small, with_sub, accepting()).headers.back().second, "gzip");

  // Eligible but the client does not take gzip: plain body, "vary" still added once.
  BufferedResponse big{{{"content-type", "text/html"}}, std::string(100, 'a'), 200};
  const BufferedResponse refused = maybe_gzip(big, filters, gzip::GzipRequestFacts{});
  EXPECT_EQ(refused.body, big.body);
  EXPECT_EQ(refused.headers,
            (HeaderList{{"content-type", "text/html"}, {"vary", "Accept-Encoding"}}));
  big.headers.emplace_back("Vary", "Cookie");
  EXPECT_EQ(maybe_gzip(big, filters, gzip::GzipRequestFacts{}), big);

  // Already encoded: untouched, and no vary.
  BufferedResponse encoded{
      {{"content-type", "text/html"}, {"content-encoding", "br"}}, std::string(100, 'a'), 200};
  EXPECT_EQ(maybe_gzip(encoded, filters, accepting()), encoded);
  // No gzip filter: untouched.
  EXPECT_EQ(maybe_gzip(encoded, {}, accepting()), encoded);
}

// The response-head facts of the decision: names in any case, the first header of a name counts,
// and the proxied rules read cache-control, expires, last-modified and etag of the head.
TEST(Filters, GzipReadsTheResponseHead) {
  using morv_ir::phase::GzipProxied;
  struct Case {
    const char* name;
    HeaderList headers;
    GzipProxied proxied;
    bool via;
    bool compressed;
  };
  const std::string big(100, 'a');
  // Expires needs a date that can be parsed, so 0 does not count as expired. private is found
  // inside a list and in any case, but no-cache=set-cookie is not the bare no-cache token. A
  // proxied request without a matching flag is not compressed.
  const Case cases[] = {
      {"upper-case names",
       {{"Content-Type", "text/html"}, {"Accept-Ranges", "bytes"}},
       {},
       false,
       true},
      {"first content-type counts",
       {{"content-type", "image/png"}, {"content-type", "text/html"}},
       {},
       false,
       false},
      {"encoded in any case",
       {{"content-type", "text/html"}, {"Content-Encoding", "br"}},
       {},
       false,
       false},
      {"proxied, no flag", {{"content-type", "text/html"}}, {}, true, false},
      {"expired and passed",
       {{"content-type", "text/html"}, {"Expires", "Thu, 01 Jan 1970 00:00:01 GMT"}},
       {.expired = true},
       true,
       true},
      {"expired, in the future",
       {{"content-type", "text/html"}, {"expires", "Fri, 01 Jan 2100 00:00:00 GMT"}},
       {.expired = true},
       true,
       false},
      {"expired, unparsable",
       {{"content-type", "text/html"}, {"expires", "0"}},
       {.expired = true},
       true,
       false},
      {"private in any case",
       {{"content-type", "text/html"}, {"Cache-Control", "max-age=1, Private"}},
       {.private_ = true},
       true,
       true},
      {"no-cache with an argument",
       {{"content-type", "text/html"}, {"cache-control", "no-cache=set-cookie"}},
       {.no_cache = true},
       true,
       false},
      {"no last-modified, but one is there",
       {{"content-type", "text/html"}, {"Last-Modified", "x"}},
       {.no_last_modified = true},
       true,
       false},
      {"no etag, none there",
       {{"content-type", "text/html"}, {"last-modified", "x"}},
       {.no_etag = true},
       true,
       true},
  };
  for (const Case& c : cases) {
    BodyFilter::Gzip g{};
    g.level = 1;
    g.min_length = 20;
    g.proxied = c.proxied;
    const BodyFilters filters = {BodyFilter(g)};
    gzip::GzipRequestFacts request = accepting();
    request.via = c.via;
    const BufferedResponse out = maybe_gzip({c.headers, big, 200}, filters, request);
    EXPECT_EQ(out.body != big, c.compressed) << c.name;
    // The header is there if this call compressed or if the input brought its own, as in the br
    // row. accept-ranges remains only while the body is unchanged.
    EXPECT_EQ(header(out.headers, "content-encoding"),
              c.compressed || header(c.headers, "content-encoding"))
        << c.name;
    EXPECT_EQ(header(out.headers, "accept-ranges"),
              !c.compressed && header(c.headers, "accept-ranges"))
        << c.name;
  }
}

TEST(Filters, GzipDecisionsWithoutBody) {
  const BodyFilters vary_on = {gzip_filter(20, true)};
  const BodyFilters vary_off = {gzip_filter(20, false)};
  // vary_applies takes no request, since vary also goes to clients that do not take gzip.
  // Parameters after the semicolon are ignored, and the minimum is inclusive: 20 passes, 19 fails.
  EXPECT_TRUE(vary_applies(vary_on, "text/html; charset=utf-8", 20));
  EXPECT_FALSE(vary_applies(vary_on, "text/html", 19));
  EXPECT_FALSE(vary_applies(vary_off, "text/html", 100));
  EXPECT_FALSE(vary_applies({}, "text/html", 100));
  EXPECT_TRUE(file_would_gzip(vary_off, accepting(), "text/html", 100));
  EXPECT_FALSE(file_would_gzip(vary_off, accepting(), "image/png", 100));
  EXPECT_FALSE(file_would_gzip(vary_off, gzip::GzipRequestFacts{}, "text/html", 100));
  EXPECT_FALSE(file_would_gzip({}, accepting(), "text/html", 100));
}

TEST(Filters, Substitution) {
  // text/html is not listed and yet the body below is rewritten, so the list adds to that type and
  // does not replace it.
  const BodyFilters filters = {sub_filter("FOO", "bar", {"Text/Plain", "text/css"})};
  const BufferedResponse html{{{"content-type", "text/html"},
                               {"etag", "\"1\""},
                               {"Last-Modified", "x"},
                               {"accept-ranges", "bytes"},
                               {"content-length", "15"},
                               {"x-kept", "1"}},
                              "a Foo and a foo",
                              200};
  // The pattern matches in any letter case and more than once, so Foo and foo both become bar.
  // Headers that describe the old bytes go: tag, date, ranges and length, the last even though the
  // new body happens to be 15 bytes long too.
  const BufferedResponse out = maybe_sub(html, filters);
  EXPECT_EQ(out.body, "a bar and a bar");
  const HeaderList kept = {{"content-type", "text/html"}, {"x-kept", "1"}};
  EXPECT_EQ(out.headers, kept);

  // Nothing found: the validators still go.
  BufferedResponse css{{{"content-type", "text/css"}, {"etag", "\"1\""}}, "none", 500};
  EXPECT_EQ(maybe_sub(css, filters).headers, (HeaderList{{"content-type", "text/css"}}));

  // An upper-case types entry counts for the decision but not for the rewrite.
  BufferedResponse text{{{"content-type", "text/plain"}}, "foo", 200};
  EXPECT_TRUE(sub_would_apply(filters, "text/plain"));
  EXPECT_EQ(maybe_sub(text, filters), text);
  EXPECT_FALSE(sub_would_apply(filters, std::nullopt));
  EXPECT_FALSE(sub_would_apply({}, "text/html"));

  // Not plain text or an empty pattern: untouched.
  BodyFilter::Sub with_var;
  with_var.pattern =
      Template(std::vector<morv_ir::var::TemplatePart>{std::string("a"), morv_ir::var::VarRef{}});
  EXPECT_EQ(maybe_sub(html, {with_var}), html);
  EXPECT_EQ(maybe_sub(html, {sub_filter("", "x", {})}), html);
}

}  // namespace
}  // namespace morv_engine::response
