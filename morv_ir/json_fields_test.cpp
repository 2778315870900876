// Every field of every record reaches the canonical text, which holds each record's members
// through its list in morv_ir/fields.hpp (a member missing from a list shows here): a fully
// filled configuration is changed one field at a time, and each change must show in the text.
// The endpoint-blind text and the comparison on values that replaces it must see every change
// except those to endpoint lists.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv_ir/json.hpp"

namespace morv_ir {
namespace {

using matcher::Condition;
using matcher::Guard;
using matcher::LocationId;
using matcher::PathMatch;
using matcher::ValueMatch;
using matcher::ValueTest;
using pattern::Dialect;
using var::Template;
using var::VarRef;
using AO = phase::AccessOp;
using BF = phase::BodyFilter;
using CH = phase::ContentHandler;
using HO = phase::HeaderOp;
using PA = phase::PreAccessOp;
using PC = phase::PreContentOp;
using RW = phase::RewriteOp;
using TF = phase::TryFilesFallback;

// Builds a pattern for the fixture. Native dialect and case-sensitive matching are the defaults,
// so a bare `pat("^c")` differs from `pat("^c", true)` and from the Pcre form in one property
// each, which is how the pattern entries of kChanges test those properties one at a time.
pattern::Pattern pat(std::string_view source, bool caseless = false,
                     Dialect dialect = Dialect::Native) {
  // The result of create is dereferenced without a check, so a source passed here has to be one
  // that create accepts in the given dialect.
  return *pattern::Pattern::create(source, caseless, dialect);
}
// The text has to parse, as the result is dereferenced unchecked. The fixture writes address and
// port together, with IPv6 addresses in brackets, as in `[::1]:53`.
SocketAddr sa(std::string_view text) { return *SocketAddr::parse(text); }
// A template made of fixed text with no variable in it. Entries that need a variable part build a
// Template from a VarRef or append one with push_var.
Template lit(std::string_view text) { return Template::literal(text); }
IpCidr cidr(std::string_view text) { return *IpCidr::parse(text); }

// Reaches into a wrapper whose `value` member is a variant and returns the alternative A by
// reference, so a change can edit it in place. W is deduced from the argument and only A is
// spelled out. The reference is good until the variant is given another alternative.
template <class A, class W>
A& alt(W& wrapper) {
  // std::get throws std::bad_variant_access when another alternative is held. An entry that names
  // the wrong type or the wrong index therefore fails loudly instead of leaving the configuration
  // unchanged.
  return std::get<A>(wrapper.value);
}

// One access log with its condition present, used at three levels: the globals, server 0 and
// location 0. Each call returns a separate value, so clearing the list at one level leaves the
// other two alone. `query` keeps its default, and the access_log.query entry relies on that
// default not being Drop.
AccessLog access_log() {
  return AccessLog{.path = "/log/a",
                   .format = lit("line"),
                   .condition = Condition{Condition::Truthy{VarRef{0}}},
                   .escape = LogEscape::Json};
}
// Used by the globals, server 0 and location 0. Path, level and `off` are edited through the
// globals' copy only; at the other two levels the entries just reset the whole optional.
ErrorLog error_log() { return ErrorLog{.path = "/log/e", .level = LogLevel::Warn, .off = false}; }

// One condition of each kind under a single All, which full() puts into the If at position 3 of
// server 0's rewrite list. cond() addresses the items by position, from 0 for Truthy to 10 for
// Any, so a new kind belongs at the end; inserting one earlier would shift the meaning of the
// later indexes.
Condition every_condition() {
  // The outer braces initialise All and the inner ones its `items` list. Item 5 is FileExists with
  // `/f`; the "condition variant" entry turns it into DirExists with the same `/f`, so only the
  // kind differs and the text has to name the kind.
  return Condition::All{{
      Condition::Truthy{VarRef{0}},
      Condition::StrEq{VarRef{1}, lit("eq")},
      Condition::StrNe{VarRef{2}, lit("ne")},
      Condition::RegexMatch{VarRef{0}, pat("^m")},
      Condition::RegexNoMatch{VarRef{1}, pat("^n")},
      Condition::FileExists{lit("/f")},
      Condition::DirExists{lit("/d")},
      Condition::PathExists{lit("/p")},
      Condition::Executable{lit("/x")},
      Condition::Not{Condition::Truthy{VarRef{3}}},
      Condition::Any{{Condition::Truthy{VarRef{1}}}},
  }};
}

// Location 0 fills every field of a location; the others carry the remaining content
// handlers.
std::vector<Location> locations() {
  // Members left alone here, such as response_headers_always, stay at their defaults, and the
  // matching entries move them away from those. Members filled here are mostly changed or emptied
  // instead. Either way an entry must end on a value different from the one it starts from.
  Location l;
  // The ids run in step with the positions in the returned vector. loc() goes by position, while
  // the precedence lists, the named locations and the route rules refer to ids.
  l.id = LocationId{0};
  // The same path as the exact entry in server 0's precedence rules. The "location.kind variant"
  // entry keeps `/x` and swaps Exact for Prefix, so it passes only if the kind itself is written.
  l.kind = matcher::LocationKind::Exact{"/x"};
  l.internal = true;
  l.rewrite = {RW::Break{}};
  // Entries address LimitReq as position 0 and LimitConn as position 1. The status and
  // retry_after_secs of LimitReq are left at their defaults; their entries set 429 and 9.
  l.pre_access = {PA::LimitReq{"z", 5, true}, PA::LimitConn{"c", 10}};
  // Order matters twice here. The entries find Cidr, BasicAuth, AuthRequest and Satisfy at
  // positions 0 to 3, and AuthRequest is initialised by position, so a member inserted into that
  // record moves the values that follow it. Its pass_headers is an optional list, which is why the
  // vector is written out with its type and why the entry resets it.
  l.access = {AO::Cidr{true, cidr("10.0.0.0/8")}, AO::BasicAuth{lit("realm"), "/htpasswd"},
              AO::AuthRequest{lit("/auth"), "check", true, std::vector<std::string>{"cookie"},
                              {{"x-forwarded-uri", lit("/u")}}, {"x-user"}, true, 5, true, 503},
              AO::Satisfy{phase::Satisfy::Any}};
  // The fallback name `fb` is the one server 0 lists for location 4. The InternalRedirect entry
  // keeps the text `fb` and changes only the kind of fallback, so the two kinds must be written
  // differently even when they carry equal text.
  l.pre_content = {PC::Mirror{lit("/m")}, PC::TryFiles{{lit("/t")}, TF::NamedLocation{"fb"}}};
  // Initialised by position: root, alias, index, autoindex. The two booleans start with opposite
  // values, and the entries flip each of them.
  l.content = CH::StaticFiles{lit("/srv"), false, {lit("index.html")}, true};
  // Entries rely on these positions, 0 for Set up to 4 for Expires. The "HeaderOp variant" entry
  // replaces Set with an Add of the same name and value, so only the kind can tell them apart. The
  // Expires entries replace item 4 as a whole; one goes from After 60 to After -60, which differs
  // in the sign alone.
  l.response_headers = {HO::Set{"a", lit("1")}, HO::Add{"b", lit("2")}, HO::Remove{"c"},
                        HO::SetIfStatus{"d", lit("4"), {200}},
                        HO::Expires{phase::ExpiresKind::After{60}}};
  // gzip() expects this filter at position 0 and sub() expects the next at position 1. In
  // `proxied` only `any` starts true: its entry clears it, and the entries for the other flags
  // there set theirs, so each flag is tested separately.
  l.body_filters = {BF::Gzip{.level = 6,
                             .min_length = 20,
                             .types = {"text/html"},
                             .vary = true,
                             .http_11_only = true,
                             .proxied = {.any = true},
                             .disable_msie6 = true,
                             .disable_patterns = {pat("MSIE")}},
                    BF::Sub{lit("a"), lit("b"), true, {"text/html"}}};
  // The numbers run from 1 to 6 and avoid 9, because the entries for numeric limits all write 9
  // and would otherwise change nothing. Members not listed, such as
  // proxy_next_upstream_backoff_ms, start at their defaults; where the field list marks a member
  // as sparse, it is absent from the base text and shows up only once the entry has set it.
  l.limits = Limits{.client_max_body_size = 1,
                    .proxy_read_timeout_secs = 2,
                    .proxy_connect_timeout_secs = 3,
                    .proxy_send_timeout_secs = 4,
                    .proxy_next_upstream = {.error = true},
                    .proxy_next_upstream_tries = 5,
                    .proxy_next_upstream_timeout_ms = 6};
  // `valid` holds pairs of a status list and seconds, here 200 for 60; one entry changes the
  // statuses to 301 and another the seconds to 61, so both halves of the pair are tested. The lock
  // times and min_uses stay clear of 9, the value their entries write.
  l.cache = CacheConfig{.zone = "cz",
                        .key = lit("key"),
                        .valid = {{{200}, 60}},
                        .methods = {"GET"},
                        .use_stale = {.error = true, .statuses = {500}},
                        .lock = true,
                        .lock_timeout_ms = 7,
                        .lock_age_ms = 8,
                        .min_uses = 1,
                        .revalidate = true,
                        .background_update = false};
  // The entry for this field changes it to Off, so it starts at another mode.
  l.if_modified_since = phase::IfModifiedSince::Before;
  // An optional with a value in it, since the entry removes the value rather than changing the
  // number.
  l.max_ranges = 2;
  // Each of the three flags has an entry that flips it, so the mixed starting values only need to
  // be the opposite of what the entry writes.
  l.redirect = {.absolute = true, .port = true, .server_name = false};
  // Only the status list of this page is changed by an entry, which shows that the location's own
  // list is written. The kinds of target and replace_status are tested on the error pages of
  // server 0.
  l.error_pages = {ErrorPage{{500}, std::nullopt, ErrorPageTarget::Redirect{lit("http://e/")}}};
  // The content is const behind a shared pointer, so an entry cannot edit it in place and assigns
  // a new pointer instead. It has to be filled here: the writer treats a null pointer as an empty
  // value, so a change between those two would not show in the text.
  l.types = std::make_shared<const TextPairs>(TextPairs{{"html", "text/html"}});
  // Shared and const like `types`. The text is not empty, because an absent string and an empty
  // one are written alike.
  l.default_type = std::make_shared<const std::string>("text/plain");
  l.access_logs = {access_log()};
  l.error_log = error_log();
  l.proxy_redirects = std::make_shared<const TextPairs>(TextPairs{{"http://u/", "/"}});
  // Holds one header so that the entry, which assigns an empty list, makes a visible change.
  // Starting from null, that same entry would leave the text as it was.
  l.hidden_headers =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x-h"});

  // Location 1 carries the proxy handler with a fixed upstream; proxy() and utls() both lead here.
  Location proxy;
  proxy.id = LocationId{1};
  // Path and kind match the prefix entry in server 0's precedence rules, `/p` with no_regex true
  // and id 1.
  proxy.kind = matcher::LocationKind::PrefixNoRegex{"/p"};
  // The TLS settings are present, and nearly every member has a non-default value an entry can
  // take away; utls() dereferences them. The mirror's own TLS record is present but holds only
  // defaults, so resetting it checks that a default record and an absent one give different texts.
  // answer_as_is stays at its default and is set to true by its entry.
  proxy.content = CH::Proxy{.target = phase::ProxyTarget::Upstream{UpstreamRef{0}},
                            .uri = lit("/u"),
                            .set_headers = {HO::Set{"x", lit("y")}},
                            .pass_request_body = true,
                            .http_version_11 = true,
                            .tls = UpstreamTls{.verify = true,
                                               .trusted_ca = "/ca",
                                               .verify_depth = 2,
                                               .server_name = true,
                                               .name = "n",
                                               .client_cert = CertPair{"/c", "/k"},
                                               .min_version = TlsVersion::Tls13,
                                               .system_ca = true,
                                               .verify_dns_names = {"d"},
                                               .verify_uris = {"spiffe://u"}},
                            .mirrors = {phase::ProxyMirror{UpstreamRef{0}, 500000, UpstreamTls{}}}};

  // Location 2 has the proxy handler again, this time with a target worked out from a template. A
  // content field holds one handler and a handler one target, so each further combination needs a
  // location of its own.
  Location dynamic;
  dynamic.id = LocationId{2};
  dynamic.kind = matcher::LocationKind::Prefix{"/d"};
  // The resolver is filled in so that resolver() can dereference it and its members can be changed
  // one by one; a separate entry drops it altogether. `http2` is left at its default for its entry
  // to turn on.
  dynamic.content = CH::Proxy{.target = phase::ProxyTarget::Dynamic{
                                  .authority = lit("h:80"),
                                  .default_port = 80,
                                  .resolver = phase::ResolverConfig{.servers = {sa("10.0.0.53:53")},
                                                                    .valid_ms = 1000,
                                                                    .ipv6 = true,
                                                                    .timeout_ms = 5000}}};

  Location fcgi;
  fcgi.id = LocationId{3};
  // In the source text the backslash is doubled for C++, so the pattern itself is `\.php$`. The
  // precedence rules of server 0 repeat it with id 3.
  fcgi.kind = matcher::LocationKind::Regex{pat("\\.php$")};
  // The optional members `index` and `split_path_info` are both present, because their entries
  // reset them. The target is an upstream here; the "FastCgi.target" entry changes it to a socket
  // path, which tests the kind of target.
  fcgi.content = CH::FastCgi{.target = phase::FastCgiTarget::Upstream{UpstreamRef{0}},
                             .params = {phase::FastCgiParam{"A", lit("a"), true}},
                             .index = "index.php",
                             .split_path_info = pat("^(.+)(/.*)$"),
                             .root = lit("/php"),
                             .alias = true,
                             .pass_request_body = true,
                             .pass_request_headers = true};

  // Location 4 is the one named `fb` by the server. Its `kind` is left at the default, as the four
  // kinds are already tested on locations 0 to 3.
  Location ret;
  ret.id = LocationId{4};
  // Body and location are set together so that each can be reset while the other stays. What the
  // combination would mean to a client does not matter, as the configuration is only written and
  // compared.
  ret.content = CH::Return{.status = 200, .body = lit("ok"), .location = lit("/l")};

  // A second FastCGI location whose target is already a socket path. Its entry changes the path
  // and keeps the kind, which the entry on location 3 cannot show because that one changes the
  // kind too.
  Location unix_socket;
  unix_socket.id = LocationId{5};
  unix_socket.content = CH::FastCgi{.target = phase::FastCgiTarget::Unix{"/run/s"}};

  // The order has to stay in step with the ids above and with the positions that loc(), proxy(),
  // dyn() and fcgi() use. A new location goes at the end.
  return {l, proxy, dynamic, fcgi, ret, unix_socket};
}

// Builds a variable table that is the same on each call but for the kind of its fourth variable.
// The "var kind" entries replace the whole table with `vars(other kind)`, so the three other
// variables cannot be the reason for a difference. VarRef numbers elsewhere in the fixture stay
// within 0 to 3, one for each name.
var::VarTable vars(var::VarKind last) {
  var::VarTable t;
  // A failed intern is reported by the test but does not stop it, as EXPECT_TRUE lets the function
  // go on and return the table it has.
  EXPECT_TRUE(t.intern("a", var::Intrinsic::Uri));
  EXPECT_TRUE(t.intern("b", var::VarKind::Header{"x-b"}));
  EXPECT_TRUE(t.intern("c", var::VarKind::Capture{1}));
  // The variable that callers choose. It is Mapped with map 0 in the base, so an entry asking for
  // that same kind and number would make no change; the Mapped entry therefore uses map 1.
  EXPECT_TRUE(t.intern("d", std::move(last)));
  return t;
}

// The base configuration that the entries of kChanges start from. For a new field, pick the value
// here and the value in its entry so that they differ. A list needs at least one item if an entry
// edits or clears it, and an optional needs a value if an entry resets it or goes through it.
IrConfig full() {
  // Fields not assigned below keep what empty() gives them. The version entry writes 2, so it
  // counts on the version here being something else.
  IrConfig c = IrConfig::empty();
  // The fourth variable refers to map 0, which is the one map added just below.
  c.vars = vars(var::VarKind::Mapped{var::MapRef{0}});

  // Each kind of lookup gets one row, so that an entry can change a key, a pattern or a result
  // without other rows around it.
  var::MapTable map;
  map.input = VarRef{1};
  // A keyed container, unlike `suffix` and `regex`. The entry for the key therefore replaces the
  // whole container, `k` by `k2`, whereas the entry for the value assigns through `exact["k"]`.
  map.exact = {{"k", "v"}};
  map.suffix = {{".s", "S"}};
  // The pattern is built first and moved into the pair. One entry gives it the same source `^r`
  // but without regard to case, so the text has to carry more of a pattern than its source.
  map.regex.emplace_back(pat("^r"), "R");
  // Present, as the entry takes the default away and the absence must show.
  map.default_value = "D";
  map.hostnames = true;
  c.maps.push_back(std::move(map));

  // Named `z`, like the zone that LimitReq in location 0 uses. The size is 1024 * 1024; the
  // entries for rate and size both write 1, which neither number is.
  c.limit_req_zones.push_back(
      LimitReqZone{.name = "z", .key = lit("k"), .rate_x1000 = 1000, .size_bytes = 1048576});
  // Named `cz`, like the zone in location 0's cache settings. The size limit is optional and
  // present, 1024 * 1024 * 1024, so that its entry can reset it.
  c.cache_zones.push_back(CacheZone{.name = "cz",
                                    .path = "/cache",
                                    .size_bytes = 1048576,
                                    .inactive_secs = 60,
                                    .max_size_bytes = 1073741824});
  // One warning, because the entry overwrites item 0.
  c.warnings = {"w"};

  // A reference to a direct member of `c`, so it stays valid while lists of `c` grow. The plain
  // numbers not set here, such as worker_connections and keepalive_requests, keep their defaults;
  // their entries write 1, which works as long as no such default is 1. publish_version likewise
  // has to start true, as its entry writes false.
  Globals& g = c.globals;
  // The group is optional and given, since one entry changes the user and another resets the
  // group.
  g.run_as = RunAs{"www", "www"};
  g.pid = "/run/pid";
  // One mask with the value 1. One entry puts 2 in its place and another switches to Auto, so both
  // the content and the kind are tested.
  g.worker_cpu_affinity = CpuAffinity::Masks{{{1}}};
  g.worker_processes = WorkerCount::Fixed{2};
  g.access_logs = {access_log()};
  g.error_log = error_log();
  g.real_ip = RealIp{.trusted = {cidr("10.0.0.0/8")}, .header = "x-real-ip", .recursive = true};

  // Filled so that the flags start true and the lists and optionals have content, for the entries
  // to switch off or empty. The exceptions are client_cert_optional and passthrough, which are
  // left at their defaults and turned on or filled by their entries.
  const TlsConfig tls{
      .certificates = {CertPair{"/c", "/k"}},
      .sni = {SniCert{.names = {ServerName::Exact{"a.test"}}, .certificates = {{"/sc", "/sk"}}}},
      .client_ca = "/ca",
      .require_client_cert = true,
      .client_cert_in_handshake = true,
      .alpn = {"h2"},
      .min_version = TlsVersion::Tls12,
      .ciphers = "A:B",
      .session_tickets = true,
      .session_cache_capacity = 10,
      .session_timeout_secs = 300,
      .prefer_server_ciphers = true,
      .refuse_misdirected = true};
  // The address is IPv6 because one entry adds a scope, giving `[2001:db8::1%2]:443`, and only an
  // IPv6 address has one. Another entry changes just the port. The backlog is signed: its entry
  // goes from 128 to -1.
  c.listeners.push_back(Listener{.addr = sa("[2001:db8::1]:443"),
                                 .default_server = ServerRef{0},
                                 .reuseport = true,
                                 .backlog = 128,
                                 .tls = tls,
                                 .protocols = {.http1 = true, .h2 = true},
                                 .real_ip = RealIp{{cidr("10.1.0.0/16")}, "x-forwarded-for", true},
                                 .proxy_protocol = ProxyProtocol::V2,
                                 .proxy_trusted = {cidr("10.2.0.0/16")},
                                 .max_conns_per_client = 5,
                                 .max_conns = 50});

  // The single endpoint is given by position: address, weight 1, max_fails 1, fail_timeout_secs
  // 10, then backup and down both false. It is the part the endpoint-blind comparison must ignore,
  // while the id, name, policy, keepalive_idle and protocol of the same upstream must still count.
  // `protocol` starts at its default and its entry sets H2c.
  c.upstreams.push_back(
      Upstream{.id = 0,
               .name = "web",
               .policy = LbPolicy::Hash{lit("k"), true},
               .endpoints = {Endpoint{sa("10.0.0.5:8080"), 1, 1, 10, false, false}},
               .keepalive_idle = 32});

  // Server 0 is the filled one; loc(), cond(), prec() and tpl() all work on it.
  Server s;
  s.id = 0;
  // One name of each kind, addressed by position. Any has to stay last, because its entry removes
  // it with pop_back. Position 3, the Regex, is also where the pattern entries test source, case
  // and dialect.
  s.names = {ServerName::Exact{"a.test"}, ServerName::SuffixWildcard{".b.test"},
             ServerName::PrefixWildcard{"www."}, ServerName::Regex{pat("^c")}, ServerName::Any{}};
  s.listeners = {0};
  // cond() expects the If at position 3 and tpl() the Set at position 0; the entries for Rewrite
  // and Return use 1 and 2. The If has one operation in its body so that clearing it shows.
  s.server_rewrite = {
      RW::Set{VarRef{0}, lit("s")}, RW::Rewrite{pat("^/a"), lit("/b"), phase::RewriteFlag::Last},
      RW::Return{301, lit("body"), lit("/loc")}, RW::If{every_condition(), {RW::Break{}}}};
  s.locations = locations();
  // The rules agree with the locations above: `/x` is location 0, `/p` location 1 and the `.php`
  // pattern location 3. Each list has one item, whose members the entries change separately.
  matcher::Precedence prec;
  prec.exact = {{"/x", LocationId{0}}};
  prec.prefixes = {{"/p", true, LocationId{1}}};
  prec.regexes = {{pat("\\.php$"), LocationId{3}}};
  // Server 0 uses precedence rules and server 1 an ordered list, because one location set holds
  // one kind of rules and both have to be tested. prec() and rule() each depend on this split.
  s.location_set.rules = prec;
  // Gives location 4 the name that the TryFiles fallback and the second error page below refer to.
  // The item is a pair, and its name and its id are changed by separate entries.
  s.named_locations = {{"fb", LocationId{4}}};
  // The first page has a replacement status for its entry to reset; the second has none. The
  // "target variant" entry turns the first target from InternalRedirect into Redirect with the
  // same `/e`, so the kind of target must be written along with its text.
  s.error_pages = {ErrorPage{{404}, 200, ErrorPageTarget::InternalRedirect{lit("/e")}},
                   ErrorPage{{502}, std::nullopt, ErrorPageTarget::NamedLocation{"fb"}}};
  s.access_logs = {access_log()};
  s.error_log = error_log();
  c.servers.push_back(std::move(s));

  // Server 1 exists for its ordered rules. Its other fields, apart from the id, stay at their
  // defaults, as server 0 already tests them.
  Server routes;
  routes.id = 1;
  // Rule 0 carries the guards, nine of them: Method at 0, five headers at 1 to 5, Query at 6,
  // Cookie at 7 and Share at 8. Positions 1 to 7 have a value match and are the ones guard()
  // accepts, each with a different kind of test. fold_case is set on position 2 and invert on
  // position 6, where their entries clear them. Rules 1 to 3 have no guards and serve the other
  // kinds of path.
  routes.location_set.rules = matcher::Rules::Ordered{{
      matcher::RouteRule{
          PathMatch::SegmentPrefix{"/api"},
          {Guard::Method{{"GET"}}, Guard::Header{"h1", {.test = ValueTest::Exact{"e"}}},
           Guard::Header{"h2", {.test = ValueTest::Prefix{"p"}, .fold_case = true}},
           Guard::Header{"h3", {.test = ValueTest::Suffix{"s"}}},
           Guard::Header{"h4", {.test = ValueTest::Contains{"c"}}},
           Guard::Header{"h5", {.test = ValueTest::Present{}}},
           Guard::Query{"q", {.test = ValueTest::Range{1, 2}, .invert = true}},
           Guard::Cookie{"k", {.test = ValueTest::Regex{pat("^v")}}}, Guard::Share{1, 2}},
          LocationId{0}},
      matcher::RouteRule{PathMatch::Exact{"/e"}, {}, LocationId{1}},
      matcher::RouteRule{PathMatch::Prefix{"/p"}, {}, LocationId{2}},
      matcher::RouteRule{PathMatch::Regex{pat("^/r")}, {}, LocationId{3}},
  }};
  c.servers.push_back(std::move(routes));
  return c;
}

// Locations of server 0 by position, 0 to 5, not by id. The index is not checked. The reference
// leads into `c`, so what is done through it changes that configuration.
Location& loc(IrConfig& c, std::size_t i) { return c.servers[0].locations[i]; }
Globals& glb(IrConfig& c) { return c.globals; }
// Dereferences an optional, so the listener must still have its TLS settings. The entry that
// resets them runs on a copy of its own and cannot spoil the entries after it.
TlsConfig& tls(IrConfig& c) { return *c.listeners[0].tls; }
// Goes from the If at position 3 of server 0's rewrite list to its All condition and on to item
// `i`, numbered as in every_condition(). The two alt calls throw if either is not of the kind
// expected.
Condition& cond(IrConfig& c, std::size_t i) {
  return alt<Condition::All>(alt<RW::If>(c.servers[0].server_rewrite[3]).condition).items[i];
}
// Works on server 1, whose rules are an ordered list. On server 0, with its precedence rules, the
// same alt call would throw.
matcher::RouteRule& rule(IrConfig& c, std::size_t i) {
  return alt<matcher::Rules::Ordered>(c.servers[1].location_set.rules).rules[i];
}
// The value match of guard `i` in rule 0, whatever kind of guard holds it, so the entries for
// value tests need not know whether they change a header, a query argument or a cookie.
ValueMatch& guard(IrConfig& c, std::size_t i) {
  return std::visit(
      [](auto& g) -> ValueMatch& {
        // Decided at compile time for each kind of guard. Method and Share have no `value` member,
        // so the line that returns it could not be compiled for them.
        if constexpr (requires { g.value; }) {
          return g.value;
        } else {
          // Reached for positions 0 and 8. An entry with such an index stops the test with an
          // exception instead of changing nothing.
          throw std::logic_error("guard without a value match");
        }
      },
      rule(c, 0).guards[i].value);
}
// Server 0 only; server 1 holds ordered rules, for which the alt call would throw.
matcher::Precedence& prec(IrConfig& c) {
  return alt<matcher::Precedence>(c.servers[0].location_set.rules);
}
var::MapTable& map(IrConfig& c) { return c.maps[0]; }
// The handler of location 1. Location 2 is a proxy too, but with a dynamic target, and is reached
// through dyn().
CH::Proxy& proxy(IrConfig& c) { return alt<CH::Proxy>(loc(c, 1).content); }
// Dereferences an optional that the base fills; the "Proxy.tls" entry resets it on a separate
// copy.
UpstreamTls& utls(IrConfig& c) { return *proxy(c).tls; }
// Unwraps two variants in turn, the location's content and then the proxy's target, both of
// location 2.
phase::ProxyTarget::Dynamic& dyn(IrConfig& c) {
  return alt<phase::ProxyTarget::Dynamic>(alt<CH::Proxy>(loc(c, 2).content).target);
}
// Needs the resolver to be present. The "Dynamic.resolver" entry, which resets it, does not use
// this function.
phase::ResolverConfig& resolver(IrConfig& c) { return *dyn(c).resolver; }
// The handler of location 3, whose target is an upstream. The one in location 5, with a socket
// path, is addressed directly by its entry.
CH::FastCgi& fcgi(IrConfig& c) { return alt<CH::FastCgi>(loc(c, 3).content); }
// Depends on Gzip being the first body filter of location 0 and Sub the second; alt throws if the
// order is changed.
BF::Gzip& gzip(IrConfig& c) { return alt<BF::Gzip>(loc(c, 0).body_filters[0]); }
BF::Sub& sub(IrConfig& c) { return alt<BF::Sub>(loc(c, 0).body_filters[1]); }
CacheConfig& cache(IrConfig& c) { return *loc(c, 0).cache; }
// The one endpoint of the one upstream. Entries that change it through here must have `endpoint`
// set to true, because the comparisons that ignore endpoint lists have to miss them.
Endpoint& ep(IrConfig& c) { return c.upstreams[0].endpoints[0]; }
// The value of the Set at the head of server 0's rewrite list, `s` in the base. The template
// entries use it to try another literal, a single variable, and a literal followed by a variable.
Template& tpl(IrConfig& c) { return alt<RW::Set>(c.servers[0].server_rewrite[0]).value; }

// One edit of the base configuration and the verdict expected for it. Entries are independent of
// each other, so their order is free and a new field needs only one more row.
struct Change {
  // A label for the failure message. Nothing looks it up or checks it against the edit, so it has
  // to be kept right by hand.
  const char* field;
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they work
  // on comes through the argument.
  void (*apply)(IrConfig&);
  // True for an edit that touches nothing but an endpoint list. Being false by default, it lets
  // the other rows give just a label and an edit. The test uses it as the expected answer, so a
  // wrong flag fails in either direction.
  bool endpoint = false;
};

// clang-format off
const Change kChanges[] = {
    {"version", [](IrConfig& c) { c.version = 2; }},
    {"warnings", [](IrConfig& c) { c.warnings[0] = "x"; }},
    {"vars.names", [](IrConfig& c) { (void)c.vars.intern("e", var::VarKind::Unknown{}); }},
    {"vars.kinds", [](IrConfig& c) { c.vars = vars(var::VarKind::Assigned{}); }},
    {"var kind Intrinsic", [](IrConfig& c) { c.vars = vars(var::Intrinsic::MorvVersion); }},
    {"var kind SentHeader", [](IrConfig& c) { c.vars = vars(var::VarKind::SentHeader{"x-b"}); }},
    {"var kind Arg", [](IrConfig& c) { c.vars = vars(var::VarKind::Arg{"x-b"}); }},
    {"var kind Cookie", [](IrConfig& c) { c.vars = vars(var::VarKind::Cookie{"x-b"}); }},
    {"var kind Capture", [](IrConfig& c) { c.vars = vars(var::VarKind::Capture{2}); }},
    {"var kind Mapped", [](IrConfig& c) { c.vars = vars(var::VarKind::Mapped{var::MapRef{1}}); }},
    {"var kind Unknown", [](IrConfig& c) { c.vars = vars(var::VarKind::Unknown{}); }},
    {"template literal", [](IrConfig& c) { tpl(c) = lit("t"); }},
    {"template var", [](IrConfig& c) { tpl(c) = Template({VarRef{0}}); }},
    {"template parts", [](IrConfig& c) { tpl(c).push_var(VarRef{1}); }},
    // maps, zones
    {"map.input", [](IrConfig& c) { map(c).input = VarRef{2}; }},
    {"map.exact key", [](IrConfig& c) { map(c).exact = {{"k2", "v"}}; }},
    {"map.exact value", [](IrConfig& c) { map(c).exact["k"] = "v2"; }},
    {"map.suffix", [](IrConfig& c) { map(c).suffix[0].second = "T"; }},
    {"map.regex pattern", [](IrConfig& c) { map(c).regex[0].first = pat("^r", true); }},
    {"map.regex value", [](IrConfig& c) { map(c).regex[0].second = "Q"; }},
    {"map.default", [](IrConfig& c) { map(c).default_value.reset(); }},
    {"map.hostnames", [](IrConfig& c) { map(c).hostnames = false; }},
    {"limit_req_zone.name", [](IrConfig& c) { c.limit_req_zones[0].name = "y"; }},
    {"limit_req_zone.key", [](IrConfig& c) { c.limit_req_zones[0].key = lit("j"); }},
    {"limit_req_zone.rate_x1000", [](IrConfig& c) { c.limit_req_zones[0].rate_x1000 = 1; }},
    {"limit_req_zone.size_bytes", [](IrConfig& c) { c.limit_req_zones[0].size_bytes = 1; }},
    {"cache_zone.name", [](IrConfig& c) { c.cache_zones[0].name = "y"; }},
    {"cache_zone.path", [](IrConfig& c) { c.cache_zones[0].path = "/y"; }},
    {"cache_zone.size_bytes", [](IrConfig& c) { c.cache_zones[0].size_bytes = 1; }},
    {"cache_zone.inactive_secs", [](IrConfig& c) { c.cache_zones[0].inactive_secs = 1; }},
    {"cache_zone.max_size_bytes", [](IrConfig& c) { c.cache_zones[0].max_size_bytes.reset(); }},
    // globals
    {"run_as.user", [](IrConfig& c) { glb(c).run_as->user = "nobody"; }},
    {"run_as.group", [](IrConfig& c) { glb(c).run_as->group.reset(); }},
    {"pid", [](IrConfig& c) { glb(c).pid = "/other"; }},
    {"worker_cpu_affinity", [](IrConfig& c) { glb(c).worker_cpu_affinity = CpuAffinity::Auto{}; }},
    {"worker_cpu_affinity masks", [](IrConfig& c) { glb(c).worker_cpu_affinity = CpuAffinity::Masks{{{2}}}; }},
    {"worker_processes", [](IrConfig& c) { glb(c).worker_processes = WorkerCount::Fixed{3}; }},
    {"worker_connections", [](IrConfig& c) { glb(c).worker_connections = 1; }},
    {"keepalive_timeout_secs", [](IrConfig& c) { glb(c).keepalive_timeout_secs = 1; }},
    {"keepalive_requests", [](IrConfig& c) { glb(c).keepalive_requests = 1; }},
    {"client_max_body_size", [](IrConfig& c) { glb(c).client_max_body_size = 1; }},
    {"client_header_timeout_secs", [](IrConfig& c) { glb(c).client_header_timeout_secs = 1; }},
    {"client_body_timeout_secs", [](IrConfig& c) { glb(c).client_body_timeout_secs = 1; }},
    {"send_timeout_secs", [](IrConfig& c) { glb(c).send_timeout_secs = 1; }},
    {"globals.access_logs", [](IrConfig& c) { glb(c).access_logs.clear(); }},
    {"globals.error_log", [](IrConfig& c) { glb(c).error_log.reset(); }},
    {"real_ip.trusted", [](IrConfig& c) { glb(c).real_ip->trusted[0] = cidr("10.0.0.0/9"); }},
    {"real_ip.trusted addr", [](IrConfig& c) { glb(c).real_ip->trusted[0] = cidr("11.0.0.0/8"); }},
    {"real_ip.header", [](IrConfig& c) { glb(c).real_ip->header = "x-forwarded-for"; }},
    {"real_ip.recursive", [](IrConfig& c) { glb(c).real_ip->recursive = false; }},
    {"file_io_timeout_secs", [](IrConfig& c) { glb(c).file_io_timeout_secs = 1; }},
    {"file_io_concurrency", [](IrConfig& c) { glb(c).file_io_concurrency = 1; }},
    {"publish_version", [](IrConfig& c) { glb(c).publish_version = false; }},
    {"access_log.path", [](IrConfig& c) { glb(c).access_logs[0].path = "/y"; }},
    {"access_log.format", [](IrConfig& c) { glb(c).access_logs[0].format = lit("y"); }},
    {"access_log.condition", [](IrConfig& c) { glb(c).access_logs[0].condition.reset(); }},
    {"access_log.escape", [](IrConfig& c) { glb(c).access_logs[0].escape = LogEscape::None; }},
    {"access_log.query", [](IrConfig& c) { glb(c).access_logs[0].query = LogQuery::Drop; }},
    {"error_log.path", [](IrConfig& c) { glb(c).error_log->path = "/y"; }},
    {"error_log.level", [](IrConfig& c) { glb(c).error_log->level = LogLevel::Emerg; }},
    {"error_log.off", [](IrConfig& c) { glb(c).error_log->off = true; }},
    // listeners and TLS
    {"listener.addr port", [](IrConfig& c) { c.listeners[0].addr = sa("[2001:db8::1]:444"); }},
    {"listener.addr scope", [](IrConfig& c) { c.listeners[0].addr = sa("[2001:db8::1%2]:443"); }},
    {"listener.default_server", [](IrConfig& c) { c.listeners[0].default_server = ServerRef{1}; }},
    {"listener.reuseport", [](IrConfig& c) { c.listeners[0].reuseport = false; }},
    {"listener.backlog", [](IrConfig& c) { c.listeners[0].backlog = -1; }},
    {"listener.tls", [](IrConfig& c) { c.listeners[0].tls.reset(); }},
    {"protocols.http1", [](IrConfig& c) { c.listeners[0].protocols.http1 = false; }},
    {"protocols.h2", [](IrConfig& c) { c.listeners[0].protocols.h2 = false; }},
    {"listener.real_ip", [](IrConfig& c) { c.listeners[0].real_ip->header = "x-client"; }},
    {"listener.proxy_protocol",
     [](IrConfig& c) { c.listeners[0].proxy_protocol = ProxyProtocol::V1; }},
    {"listener.proxy_trusted",
     [](IrConfig& c) { c.listeners[0].proxy_trusted[0] = cidr("10.3.0.0/16"); }},
    {"listener.max_conns_per_client", [](IrConfig& c) { c.listeners[0].max_conns_per_client = 6; }},
    {"listener.max_conns", [](IrConfig& c) { c.listeners[0].max_conns = 51; }},
    {"tls.certificates cert_path", [](IrConfig& c) { tls(c).certificates[0].cert_path = "/y"; }},
    {"tls.certificates key_path", [](IrConfig& c) { tls(c).certificates[0].key_path = "/y"; }},
    {"tls.sni names", [](IrConfig& c) { tls(c).sni[0].names.clear(); }},
    {"tls.sni certificates", [](IrConfig& c) { tls(c).sni[0].certificates.clear(); }},
    {"tls.client_ca", [](IrConfig& c) { tls(c).client_ca.reset(); }},
    {"tls.require_client_cert", [](IrConfig& c) { tls(c).require_client_cert = false; }},
    {"tls.client_cert_in_handshake",
     [](IrConfig& c) { tls(c).client_cert_in_handshake = false; }},
    {"tls.client_cert_optional", [](IrConfig& c) { tls(c).client_cert_optional = true; }},
    {"tls.alpn", [](IrConfig& c) { tls(c).alpn = {"http/1.1"}; }},
    {"tls.min_version", [](IrConfig& c) { tls(c).min_version = TlsVersion::Tls13; }},
    {"tls.ciphers", [](IrConfig& c) { tls(c).ciphers = "A"; }},
    {"tls.session_tickets", [](IrConfig& c) { tls(c).session_tickets = false; }},
    {"tls.session_cache_capacity", [](IrConfig& c) { tls(c).session_cache_capacity.reset(); }},
    {"tls.session_timeout_secs", [](IrConfig& c) { tls(c).session_timeout_secs = 1; }},
    {"tls.prefer_server_ciphers", [](IrConfig& c) { tls(c).prefer_server_ciphers = false; }},
    {"tls.passthrough", [](IrConfig& c) { tls(c).passthrough = {ServerName::Any{}}; }},
    {"tls.refuse_misdirected", [](IrConfig& c) { tls(c).refuse_misdirected = false; }},
    // upstreams
    {"upstream.id", [](IrConfig& c) { c.upstreams[0].id = 7; }},
    {"upstream.name", [](IrConfig& c) { c.upstreams[0].name = "api"; }},
    {"upstream.policy", [](IrConfig& c) { c.upstreams[0].policy = LbPolicy::RoundRobin{}; }},
    {"policy LeastConnections", [](IrConfig& c) { c.upstreams[0].policy = LbPolicy::LeastConnections{}; }},
    {"policy IpHash", [](IrConfig& c) { c.upstreams[0].policy = LbPolicy::IpHash{}; }},
    {"policy Hash.key", [](IrConfig& c) { c.upstreams[0].policy = LbPolicy::Hash{lit("j"), true}; }},
    {"policy Hash.consistent", [](IrConfig& c) { c.upstreams[0].policy = LbPolicy::Hash{lit("k"), false}; }},
    {"policy Random", [](IrConfig& c) { c.upstreams[0].policy = LbPolicy::Random{true}; }},
    {"upstream.keepalive_idle", [](IrConfig& c) { c.upstreams[0].keepalive_idle = 0; }},
    {"upstream.protocol", [](IrConfig& c) { c.upstreams[0].protocol = UpstreamProtocol::H2c; }},
    {"endpoint added", [](IrConfig& c) { const Endpoint e = ep(c); c.upstreams[0].endpoints.push_back(e); }, true},
    {"endpoint.addr", [](IrConfig& c) { ep(c).addr = sa("10.0.0.6:8080"); }, true},
    {"endpoint.weight", [](IrConfig& c) { ep(c).weight = 2; }, true},
    {"endpoint.max_fails", [](IrConfig& c) { ep(c).max_fails = 2; }, true},
    {"endpoint.fail_timeout_secs", [](IrConfig& c) { ep(c).fail_timeout_secs = 2; }, true},
    {"endpoint.backup", [](IrConfig& c) { ep(c).backup = true; }, true},
    {"endpoint.down", [](IrConfig& c) { ep(c).down = true; }, true},
    // servers
    {"server.id", [](IrConfig& c) { c.servers[0].id = 5; }},
    {"server name Exact", [](IrConfig& c) { c.servers[0].names[0] = ServerName::Exact{"z.test"}; }},
    {"server name SuffixWildcard", [](IrConfig& c) { c.servers[0].names[1] = ServerName::SuffixWildcard{".z"}; }},
    {"server name PrefixWildcard", [](IrConfig& c) { c.servers[0].names[2] = ServerName::PrefixWildcard{"z."}; }},
    {"server name Regex", [](IrConfig& c) { c.servers[0].names[3] = ServerName::Regex{pat("^z")}; }},
    {"server name Any", [](IrConfig& c) { c.servers[0].names.pop_back(); }},
    {"pattern.source", [](IrConfig& c) { c.servers[0].names[3] = ServerName::Regex{pat("^d")}; }},
    {"pattern.case_insensitive", [](IrConfig& c) { c.servers[0].names[3] = ServerName::Regex{pat("^c", true)}; }},
    {"pattern.dialect", [](IrConfig& c) { c.servers[0].names[3] = ServerName::Regex{pat("^c", false, Dialect::Pcre)}; }},
    {"server.listeners", [](IrConfig& c) { c.servers[0].listeners = {1}; }},
    {"rewrite Set.target", [](IrConfig& c) { alt<RW::Set>(c.servers[0].server_rewrite[0]).target = VarRef{1}; }},
    {"rewrite Rewrite.pattern", [](IrConfig& c) { alt<RW::Rewrite>(c.servers[0].server_rewrite[1]).pattern = pat("^/z"); }},
    {"rewrite Rewrite.replacement", [](IrConfig& c) { alt<RW::Rewrite>(c.servers[0].server_rewrite[1]).replacement = lit("/z"); }},
    {"rewrite Rewrite.flag", [](IrConfig& c) { alt<RW::Rewrite>(c.servers[0].server_rewrite[1]).flag = phase::RewriteFlag::Permanent; }},
    {"rewrite Return.status", [](IrConfig& c) { alt<RW::Return>(c.servers[0].server_rewrite[2]).status = 302; }},
    {"rewrite Return.body", [](IrConfig& c) { alt<RW::Return>(c.servers[0].server_rewrite[2]).body.reset(); }},
    {"rewrite Return.location", [](IrConfig& c) { alt<RW::Return>(c.servers[0].server_rewrite[2]).location.reset(); }},
    {"rewrite If.body", [](IrConfig& c) { alt<RW::If>(c.servers[0].server_rewrite[3]).body.clear(); }},
    {"condition Truthy", [](IrConfig& c) { cond(c, 0) = Condition::Truthy{VarRef{1}}; }},
    {"condition StrEq var", [](IrConfig& c) { cond(c, 1) = Condition::StrEq{VarRef{0}, lit("eq")}; }},
    {"condition StrEq value", [](IrConfig& c) { cond(c, 1) = Condition::StrEq{VarRef{1}, lit("EQ")}; }},
    {"condition StrNe", [](IrConfig& c) { cond(c, 2) = Condition::StrNe{VarRef{2}, lit("NE")}; }},
    {"condition RegexMatch var", [](IrConfig& c) { cond(c, 3) = Condition::RegexMatch{VarRef{1}, pat("^m")}; }},
    {"condition RegexMatch pattern", [](IrConfig& c) { cond(c, 3) = Condition::RegexMatch{VarRef{0}, pat("^M")}; }},
    {"condition RegexNoMatch", [](IrConfig& c) { cond(c, 4) = Condition::RegexNoMatch{VarRef{1}, pat("^N")}; }},
    {"condition FileExists", [](IrConfig& c) { cond(c, 5) = Condition::FileExists{lit("/g")}; }},
    {"condition DirExists", [](IrConfig& c) { cond(c, 6) = Condition::DirExists{lit("/g")}; }},
    {"condition PathExists", [](IrConfig& c) { cond(c, 7) = Condition::PathExists{lit("/g")}; }},
    {"condition Executable", [](IrConfig& c) { cond(c, 8) = Condition::Executable{lit("/g")}; }},
    {"condition Not", [](IrConfig& c) { cond(c, 9) = Condition::Not{Condition::Truthy{VarRef{2}}}; }},
    {"condition Any", [](IrConfig& c) { cond(c, 10) = Condition::Any{}; }},
    {"condition variant", [](IrConfig& c) { cond(c, 5) = Condition::DirExists{lit("/f")}; }},
    {"server.location_set precedence exact", [](IrConfig& c) { prec(c).exact[0].path = "/y"; }},
    {"precedence exact id", [](IrConfig& c) { prec(c).exact[0].id = LocationId{1}; }},
    {"precedence prefix", [](IrConfig& c) { prec(c).prefixes[0].prefix = "/q"; }},
    {"precedence prefix no_regex", [](IrConfig& c) { prec(c).prefixes[0].no_regex = false; }},
    {"precedence prefix id", [](IrConfig& c) { prec(c).prefixes[0].id = LocationId{2}; }},
    {"precedence regex", [](IrConfig& c) { prec(c).regexes[0].pattern = pat("\\.PHP$"); }},
    {"precedence regex id", [](IrConfig& c) { prec(c).regexes[0].id = LocationId{2}; }},
    {"named_locations name", [](IrConfig& c) { c.servers[0].named_locations[0].first = "other"; }},
    {"named_locations id", [](IrConfig& c) { c.servers[0].named_locations[0].second = LocationId{3}; }},
    {"error_page.statuses", [](IrConfig& c) { c.servers[0].error_pages[0].statuses = {403}; }},
    {"error_page.replace_status", [](IrConfig& c) { c.servers[0].error_pages[0].replace_status.reset(); }},
    {"error_page InternalRedirect", [](IrConfig& c) { c.servers[0].error_pages[0].target = ErrorPageTarget::InternalRedirect{lit("/f")}; }},
    {"error_page NamedLocation", [](IrConfig& c) { c.servers[0].error_pages[1].target = ErrorPageTarget::NamedLocation{"fc"}; }},
    {"error_page target variant", [](IrConfig& c) { c.servers[0].error_pages[0].target = ErrorPageTarget::Redirect{lit("/e")}; }},
    {"server.access_logs", [](IrConfig& c) { c.servers[0].access_logs.clear(); }},
    {"server.error_log", [](IrConfig& c) { c.servers[0].error_log.reset(); }},
    // route rules
    {"rule path SegmentPrefix", [](IrConfig& c) { rule(c, 0).path = PathMatch::SegmentPrefix{"/apx"}; }},
    {"rule path Exact", [](IrConfig& c) { rule(c, 1).path = PathMatch::Exact{"/f"}; }},
    {"rule path Prefix", [](IrConfig& c) { rule(c, 2).path = PathMatch::Prefix{"/q"}; }},
    {"rule path Regex", [](IrConfig& c) { rule(c, 3).path = PathMatch::Regex{pat("^/s")}; }},
    {"rule path variant", [](IrConfig& c) { rule(c, 2).path = PathMatch::SegmentPrefix{"/p"}; }},
    {"rule location", [](IrConfig& c) { rule(c, 1).location = LocationId{9}; }},
    {"guard Method", [](IrConfig& c) { alt<Guard::Method>(rule(c, 0).guards[0]).methods = {"PUT"}; }},
    {"guard Header name", [](IrConfig& c) { alt<Guard::Header>(rule(c, 0).guards[1]).name = "hx"; }},
    {"guard Query name", [](IrConfig& c) { alt<Guard::Query>(rule(c, 0).guards[6]).name = "qx"; }},
    {"guard Cookie name", [](IrConfig& c) { alt<Guard::Cookie>(rule(c, 0).guards[7]).name = "kx"; }},
    {"guard Share from", [](IrConfig& c) { alt<Guard::Share>(rule(c, 0).guards[8]).from = 0; }},
    {"guard Share to", [](IrConfig& c) { alt<Guard::Share>(rule(c, 0).guards[8]).to = 3; }},
    {"guard variant", [](IrConfig& c) { rule(c, 0).guards[1] = Guard::Query{"h1", {.test = ValueTest::Exact{"e"}}}; }},
    {"value Exact", [](IrConfig& c) { guard(c, 1).test = ValueTest::Exact{"f"}; }},
    {"value Prefix", [](IrConfig& c) { guard(c, 2).test = ValueTest::Prefix{"q"}; }},
    {"value Suffix", [](IrConfig& c) { guard(c, 3).test = ValueTest::Suffix{"t"}; }},
    {"value Contains", [](IrConfig& c) { guard(c, 4).test = ValueTest::Contains{"d"}; }},
    {"value Present", [](IrConfig& c) { guard(c, 5).test = ValueTest::Exact{""}; }},
    {"value Range.start", [](IrConfig& c) { guard(c, 6).test = ValueTest::Range{0, 2}; }},
    {"value Range.end", [](IrConfig& c) { guard(c, 6).test = ValueTest::Range{1, 3}; }},
    {"value Regex", [](IrConfig& c) { guard(c, 7).test = ValueTest::Regex{pat("^w")}; }},
    {"value fold_case", [](IrConfig& c) { guard(c, 2).fold_case = false; }},
    {"value invert", [](IrConfig& c) { guard(c, 6).invert = false; }},
    // the fully filled location
    {"location.id", [](IrConfig& c) { loc(c, 0).id = LocationId{9}; }},
    {"location.kind Exact", [](IrConfig& c) { loc(c, 0).kind = matcher::LocationKind::Exact{"/y"}; }},
    {"location.kind PrefixNoRegex", [](IrConfig& c) { loc(c, 1).kind = matcher::LocationKind::PrefixNoRegex{"/q"}; }},
    {"location.kind Prefix", [](IrConfig& c) { loc(c, 2).kind = matcher::LocationKind::Prefix{"/e"}; }},
    {"location.kind Regex", [](IrConfig& c) { loc(c, 3).kind = matcher::LocationKind::Regex{pat("\\.py$")}; }},
    {"location.kind variant", [](IrConfig& c) { loc(c, 0).kind = matcher::LocationKind::Prefix{"/x"}; }},
    {"location.internal", [](IrConfig& c) { loc(c, 0).internal = false; }},
    {"location.rewrite", [](IrConfig& c) { loc(c, 0).rewrite.clear(); }},
    {"LimitReq.zone", [](IrConfig& c) { alt<PA::LimitReq>(loc(c, 0).pre_access[0]).zone = "y"; }},
    {"LimitReq.burst", [](IrConfig& c) { alt<PA::LimitReq>(loc(c, 0).pre_access[0]).burst = 6; }},
    {"LimitReq.nodelay", [](IrConfig& c) { alt<PA::LimitReq>(loc(c, 0).pre_access[0]).nodelay = false; }},
    {"LimitReq.status", [](IrConfig& c) { alt<PA::LimitReq>(loc(c, 0).pre_access[0]).status = 429; }},
    {"LimitReq.retry_after_secs", [](IrConfig& c) { alt<PA::LimitReq>(loc(c, 0).pre_access[0]).retry_after_secs = 9; }},
    {"LimitConn.zone", [](IrConfig& c) { alt<PA::LimitConn>(loc(c, 0).pre_access[1]).zone = "y"; }},
    {"LimitConn.limit", [](IrConfig& c) { alt<PA::LimitConn>(loc(c, 0).pre_access[1]).limit = 11; }},
    {"Cidr.allow", [](IrConfig& c) { alt<AO::Cidr>(loc(c, 0).access[0]).allow = false; }},
    {"Cidr.cidr", [](IrConfig& c) { alt<AO::Cidr>(loc(c, 0).access[0]).cidr = cidr("::/0"); }},
    {"BasicAuth.realm", [](IrConfig& c) { alt<AO::BasicAuth>(loc(c, 0).access[1]).realm = lit("r"); }},
    {"BasicAuth.user_file", [](IrConfig& c) { alt<AO::BasicAuth>(loc(c, 0).access[1]).user_file = "/y"; }},
    {"BasicAuth.users", [](IrConfig& c) { alt<AO::BasicAuth>(loc(c, 0).access[1]).users = "a:{SHA}x"; }},
    {"AuthRequest.uri", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).uri = lit("/y"); }},
    {"AuthRequest.location", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).location.reset(); }},
    {"AuthRequest.same_method", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).same_method = false; }},
    {"AuthRequest.pass_headers", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).pass_headers.reset(); }},
    {"AuthRequest.set_headers", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).set_headers.clear(); }},
    {"AuthRequest.copy_headers", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).copy_headers.clear(); }},
    {"AuthRequest.relay", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).relay = false; }},
    {"AuthRequest.timeout_ms", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).timeout_ms = 0; }},
    {"AuthRequest.fail_open", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).fail_open = false; }},
    {"AuthRequest.failure_status", [](IrConfig& c) { alt<AO::AuthRequest>(loc(c, 0).access[2]).failure_status = 500; }},
    {"Satisfy", [](IrConfig& c) { alt<AO::Satisfy>(loc(c, 0).access[3]).mode = phase::Satisfy::All; }},
    {"Mirror.uri", [](IrConfig& c) { alt<PC::Mirror>(loc(c, 0).pre_content[0]).uri = lit("/y"); }},
    {"TryFiles.candidates", [](IrConfig& c) { alt<PC::TryFiles>(loc(c, 0).pre_content[1]).candidates.clear(); }},
    {"TryFiles fallback name", [](IrConfig& c) { alt<PC::TryFiles>(loc(c, 0).pre_content[1]).fallback = TF::NamedLocation{"fc"}; }},
    {"TryFiles fallback Status", [](IrConfig& c) { alt<PC::TryFiles>(loc(c, 0).pre_content[1]).fallback = TF::Status{404}; }},
    {"TryFiles fallback InternalRedirect", [](IrConfig& c) { alt<PC::TryFiles>(loc(c, 0).pre_content[1]).fallback = TF::InternalRedirect{lit("fb")}; }},
    {"StaticFiles.root", [](IrConfig& c) { alt<CH::StaticFiles>(loc(c, 0).content).root = lit("/y"); }},
    {"StaticFiles.alias", [](IrConfig& c) { alt<CH::StaticFiles>(loc(c, 0).content).alias = true; }},
    {"StaticFiles.index", [](IrConfig& c) { alt<CH::StaticFiles>(loc(c, 0).content).index.clear(); }},
    {"StaticFiles.autoindex", [](IrConfig& c) { alt<CH::StaticFiles>(loc(c, 0).content).autoindex = false; }},
    {"content variant", [](IrConfig& c) { loc(c, 0).content = CH::None{}; }},
    {"HeaderOp Set.name", [](IrConfig& c) { alt<HO::Set>(loc(c, 0).response_headers[0]).name = "y"; }},
    {"HeaderOp Set.value", [](IrConfig& c) { alt<HO::Set>(loc(c, 0).response_headers[0]).value = lit("y"); }},
    {"HeaderOp Add.name", [](IrConfig& c) { alt<HO::Add>(loc(c, 0).response_headers[1]).name = "y"; }},
    {"HeaderOp Add.value", [](IrConfig& c) { alt<HO::Add>(loc(c, 0).response_headers[1]).value = lit("y"); }},
    {"HeaderOp Remove.name", [](IrConfig& c) { alt<HO::Remove>(loc(c, 0).response_headers[2]).name = "y"; }},
    {"HeaderOp SetIfStatus.name", [](IrConfig& c) { alt<HO::SetIfStatus>(loc(c, 0).response_headers[3]).name = "y"; }},
    {"HeaderOp SetIfStatus.value", [](IrConfig& c) { alt<HO::SetIfStatus>(loc(c, 0).response_headers[3]).value = lit("y"); }},
    {"HeaderOp SetIfStatus.statuses", [](IrConfig& c) { alt<HO::SetIfStatus>(loc(c, 0).response_headers[3]).statuses = {201}; }},
    {"HeaderOp variant", [](IrConfig& c) { loc(c, 0).response_headers[0] = HO::Add{"a", lit("1")}; }},
    {"Expires After", [](IrConfig& c) { loc(c, 0).response_headers[4] = HO::Expires{phase::ExpiresKind::After{-60}}; }},
    {"Expires Off", [](IrConfig& c) { loc(c, 0).response_headers[4] = HO::Expires{phase::ExpiresKind::Off{}}; }},
    {"Expires Epoch", [](IrConfig& c) { loc(c, 0).response_headers[4] = HO::Expires{phase::ExpiresKind::Epoch{}}; }},
    {"Expires Max", [](IrConfig& c) { loc(c, 0).response_headers[4] = HO::Expires{phase::ExpiresKind::Max{}}; }},
    {"Gzip.level", [](IrConfig& c) { gzip(c).level = 1; }},
    {"Gzip.min_length", [](IrConfig& c) { gzip(c).min_length = 1; }},
    {"Gzip.types", [](IrConfig& c) { gzip(c).types.clear(); }},
    {"Gzip.vary", [](IrConfig& c) { gzip(c).vary = false; }},
    {"Gzip.http_11_only", [](IrConfig& c) { gzip(c).http_11_only = false; }},
    {"Gzip.proxied.any", [](IrConfig& c) { gzip(c).proxied.any = false; }},
    {"Gzip.proxied.expired", [](IrConfig& c) { gzip(c).proxied.expired = true; }},
    {"Gzip.proxied.no_cache", [](IrConfig& c) { gzip(c).proxied.no_cache = true; }},
    {"Gzip.proxied.no_store", [](IrConfig& c) { gzip(c).proxied.no_store = true; }},
    {"Gzip.proxied.private", [](IrConfig& c) { gzip(c).proxied.private_ = true; }},
    {"Gzip.proxied.no_last_modified", [](IrConfig& c) { gzip(c).proxied.no_last_modified = true; }},
    {"Gzip.proxied.no_etag", [](IrConfig& c) { gzip(c).proxied.no_etag = true; }},
    {"Gzip.proxied.auth", [](IrConfig& c) { gzip(c).proxied.auth = true; }},
    {"Gzip.disable_msie6", [](IrConfig& c) { gzip(c).disable_msie6 = false; }},
    {"Gzip.disable_patterns", [](IrConfig& c) { gzip(c).disable_patterns[0] = pat("Opera"); }},
    {"Sub.pattern", [](IrConfig& c) { sub(c).pattern = lit("y"); }},
    {"Sub.replacement", [](IrConfig& c) { sub(c).replacement = lit("y"); }},
    {"Sub.once", [](IrConfig& c) { sub(c).once = false; }},
    {"Sub.types", [](IrConfig& c) { sub(c).types.clear(); }},
    {"limits.client_max_body_size", [](IrConfig& c) { loc(c, 0).limits.client_max_body_size = 9; }},
    {"limits.proxy_read_timeout_secs", [](IrConfig& c) { loc(c, 0).limits.proxy_read_timeout_secs = 9; }},
    {"limits.proxy_connect_timeout_secs", [](IrConfig& c) { loc(c, 0).limits.proxy_connect_timeout_secs = 9; }},
    {"limits.proxy_send_timeout_secs", [](IrConfig& c) { loc(c, 0).limits.proxy_send_timeout_secs = 9; }},
    {"limits.proxy_next_upstream_tries", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream_tries = 9; }},
    {"limits.proxy_next_upstream_timeout_ms", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream_timeout_ms = 9; }},
    {"limits.proxy_next_upstream_backoff_ms", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream_backoff_ms = 9; }},
    {"limits.proxy_next_upstream_repeat", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream_repeat = true; }},
    {"limits.proxy_timeout_ms", [](IrConfig& c) { loc(c, 0).limits.proxy_timeout_ms = 9; }},
    {"limits.request_timeout_ms", [](IrConfig& c) { loc(c, 0).limits.request_timeout_ms = 9; }},
    {"limits.stream_idle_ms", [](IrConfig& c) { loc(c, 0).limits.stream_idle_ms = 9; }},
    {"next_upstream.error", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.error = false; }},
    {"next_upstream.timeout", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.timeout = true; }},
    {"next_upstream.invalid_header", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.invalid_header = true; }},
    {"next_upstream.http_500", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.http_500 = true; }},
    {"next_upstream.http_502", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.http_502 = true; }},
    {"next_upstream.http_503", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.http_503 = true; }},
    {"next_upstream.http_504", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.http_504 = true; }},
    {"next_upstream.http_403", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.http_403 = true; }},
    {"next_upstream.http_404", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.http_404 = true; }},
    {"next_upstream.http_429", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.http_429 = true; }},
    {"next_upstream.non_idempotent", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.non_idempotent = true; }},
    {"next_upstream.off", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.off = true; }},
    {"next_upstream.statuses", [](IrConfig& c) { loc(c, 0).limits.proxy_next_upstream.statuses.set(18); }},
    {"cache", [](IrConfig& c) { loc(c, 0).cache.reset(); }},
    {"cache.zone", [](IrConfig& c) { cache(c).zone = "y"; }},
    {"cache.key", [](IrConfig& c) { cache(c).key = lit("y"); }},
    {"cache.valid statuses", [](IrConfig& c) { cache(c).valid[0].first = {301}; }},
    {"cache.valid seconds", [](IrConfig& c) { cache(c).valid[0].second = 61; }},
    {"cache.methods", [](IrConfig& c) { cache(c).methods = {"HEAD"}; }},
    {"use_stale.error", [](IrConfig& c) { cache(c).use_stale.error = false; }},
    {"use_stale.timeout", [](IrConfig& c) { cache(c).use_stale.timeout = true; }},
    {"use_stale.invalid_header", [](IrConfig& c) { cache(c).use_stale.invalid_header = true; }},
    {"use_stale.updating", [](IrConfig& c) { cache(c).use_stale.updating = true; }},
    {"use_stale.statuses", [](IrConfig& c) { cache(c).use_stale.statuses.clear(); }},
    {"cache.lock", [](IrConfig& c) { cache(c).lock = false; }},
    {"cache.lock_timeout_ms", [](IrConfig& c) { cache(c).lock_timeout_ms = 9; }},
    {"cache.lock_age_ms", [](IrConfig& c) { cache(c).lock_age_ms = 9; }},
    {"cache.min_uses", [](IrConfig& c) { cache(c).min_uses = 9; }},
    {"cache.revalidate", [](IrConfig& c) { cache(c).revalidate = false; }},
    {"cache.background_update", [](IrConfig& c) { cache(c).background_update = true; }},
    {"response_headers_always", [](IrConfig& c) { loc(c, 0).response_headers_always = true; }},
    {"if_modified_since", [](IrConfig& c) { loc(c, 0).if_modified_since = phase::IfModifiedSince::Off; }},
    {"max_ranges", [](IrConfig& c) { loc(c, 0).max_ranges.reset(); }},
    {"redirect.absolute", [](IrConfig& c) { loc(c, 0).redirect.absolute = false; }},
    {"redirect.port", [](IrConfig& c) { loc(c, 0).redirect.port = false; }},
    {"redirect.server_name", [](IrConfig& c) { loc(c, 0).redirect.server_name = true; }},
    {"location.error_pages", [](IrConfig& c) { loc(c, 0).error_pages[0].statuses = {503}; }},
    {"types", [](IrConfig& c) { loc(c, 0).types = std::make_shared<const TextPairs>(TextPairs{{"htm", "text/html"}}); }},
    {"default_type", [](IrConfig& c) { loc(c, 0).default_type = std::make_shared<const std::string>("a/b"); }},
    {"location.access_logs", [](IrConfig& c) { loc(c, 0).access_logs.clear(); }},
    {"location.error_log", [](IrConfig& c) { loc(c, 0).error_log.reset(); }},
    {"proxy_redirects", [](IrConfig& c) { loc(c, 0).proxy_redirects = std::make_shared<const TextPairs>(TextPairs{{"http://u/", "/v/"}}); }},
    {"hidden_headers", [](IrConfig& c) { loc(c, 0).hidden_headers = std::make_shared<const std::vector<std::string>>(); }},
    // the other content handlers
    {"Proxy.target", [](IrConfig& c) { proxy(c).target = phase::ProxyTarget::Upstream{UpstreamRef{1}}; }},
    {"Proxy.uri", [](IrConfig& c) { proxy(c).uri.reset(); }},
    {"Proxy.set_headers", [](IrConfig& c) { proxy(c).set_headers.clear(); }},
    {"Proxy.pass_request_body", [](IrConfig& c) { proxy(c).pass_request_body = false; }},
    {"Proxy.http_version_11", [](IrConfig& c) { proxy(c).http_version_11 = false; }},
    {"Proxy.tls", [](IrConfig& c) { proxy(c).tls.reset(); }},
    {"Proxy.mirrors", [](IrConfig& c) { proxy(c).mirrors.clear(); }},
    {"Proxy.answer_as_is", [](IrConfig& c) { proxy(c).answer_as_is = true; }},
    {"ProxyMirror.upstream", [](IrConfig& c) { proxy(c).mirrors[0].upstream = UpstreamRef{1}; }},
    {"ProxyMirror.share", [](IrConfig& c) { proxy(c).mirrors[0].share = 1; }},
    {"ProxyMirror.tls", [](IrConfig& c) { proxy(c).mirrors[0].tls.reset(); }},
    {"UpstreamTls.verify", [](IrConfig& c) { utls(c).verify = false; }},
    {"UpstreamTls.trusted_ca", [](IrConfig& c) { utls(c).trusted_ca = "/y"; }},
    {"UpstreamTls.verify_depth", [](IrConfig& c) { utls(c).verify_depth = 3; }},
    {"UpstreamTls.server_name", [](IrConfig& c) { utls(c).server_name = false; }},
    {"UpstreamTls.name", [](IrConfig& c) { utls(c).name.reset(); }},
    {"UpstreamTls.client_cert", [](IrConfig& c) { utls(c).client_cert->key_path = "/y"; }},
    {"UpstreamTls.min_version", [](IrConfig& c) { utls(c).min_version = TlsVersion::Tls12; }},
    {"UpstreamTls.system_ca", [](IrConfig& c) { utls(c).system_ca = false; }},
    {"UpstreamTls.verify_dns_names", [](IrConfig& c) { utls(c).verify_dns_names = {"e"}; }},
    {"UpstreamTls.verify_uris", [](IrConfig& c) { utls(c).verify_uris.clear(); }},
    {"Dynamic.authority", [](IrConfig& c) { dyn(c).authority = lit("h:81"); }},
    {"Dynamic.default_port", [](IrConfig& c) { dyn(c).default_port = 81; }},
    {"Dynamic.resolver", [](IrConfig& c) { dyn(c).resolver.reset(); }},
    {"Dynamic.http2", [](IrConfig& c) { dyn(c).http2 = true; }},
    {"resolver.servers", [](IrConfig& c) { resolver(c).servers = {sa("[::1]:53")}; }},
    {"resolver.valid_ms", [](IrConfig& c) { resolver(c).valid_ms.reset(); }},
    {"resolver.ipv6", [](IrConfig& c) { resolver(c).ipv6 = false; }},
    {"resolver.timeout_ms", [](IrConfig& c) { resolver(c).timeout_ms = 1; }},
    {"FastCgi.target", [](IrConfig& c) { fcgi(c).target = phase::FastCgiTarget::Unix{"/run/t"}; }},
    {"FastCgi.target Unix", [](IrConfig& c) { alt<CH::FastCgi>(loc(c, 5).content).target = phase::FastCgiTarget::Unix{"/run/t"}; }},
    {"FastCgi.params name", [](IrConfig& c) { fcgi(c).params[0].name = "B"; }},
    {"FastCgi.params value", [](IrConfig& c) { fcgi(c).params[0].value = lit("b"); }},
    {"FastCgi.params if_not_empty", [](IrConfig& c) { fcgi(c).params[0].if_not_empty = false; }},
    {"FastCgi.index", [](IrConfig& c) { fcgi(c).index.reset(); }},
    {"FastCgi.split_path_info", [](IrConfig& c) { fcgi(c).split_path_info.reset(); }},
    {"FastCgi.root", [](IrConfig& c) { fcgi(c).root = lit("/y"); }},
    {"FastCgi.alias", [](IrConfig& c) { fcgi(c).alias = false; }},
    {"FastCgi.pass_request_body", [](IrConfig& c) { fcgi(c).pass_request_body = false; }},
    {"FastCgi.pass_request_headers", [](IrConfig& c) { fcgi(c).pass_request_headers = false; }},
    {"Return.status", [](IrConfig& c) { alt<CH::Return>(loc(c, 4).content).status = 201; }},
    {"Return.body", [](IrConfig& c) { alt<CH::Return>(loc(c, 4).content).body.reset(); }},
    {"Return.location", [](IrConfig& c) { alt<CH::Return>(loc(c, 4).content).location.reset(); }},
};
// clang-format on

TEST(CanonicalJson, EveryFieldShowsInTheText) {
  // Stays const while the loop runs; the reference texts are taken from it once, before any change
  // is made.
  const IrConfig base = full();
  const std::string text = canonical_json(base);
  // The reference for the endpoint-blind text. It is compared only with other blind texts, never
  // with the full one.
  const std::string blind = canonical_json_without_endpoints(base);
  // The clone rules keep the text.
  EXPECT_EQ(canonical_json(IrConfig(base)), text);
  // A plain copy has to count as equal. Without this, a comparison that wrongly answered false for
  // a part of the tree that no entry changes could pass unnoticed among the many entries that
  // expect false.
  EXPECT_TRUE(same_apart_from_endpoints(IrConfig(base), base));

  // Compared as booleans: a failure names the field instead of printing two long texts.
  for (const Change& change : kChanges) {
    // A fresh copy for each entry keeps the changes from adding up, so a difference can come only
    // from this one edit. It also lets an entry reset an optional that later entries go through.
    IrConfig changed = base;
    // The result need not make sense as a configuration. The "rule location" entry, for one,
    // points to location 9, which does not exist. Nothing here resolves such references.
    change.apply(changed);
    // Holds for endpoint edits as well: the full text must show each change in the table. If an
    // entry writes the value the base already has, this is the line that fails.
    EXPECT_TRUE(canonical_json(changed) != text) << change.field;
    // Tests both directions with one comparison. For "endpoint.weight", 1 to 2, the flag is true
    // and the blind texts must be equal; for "server.id", 0 to 5, it is false and they must
    // differ.
    EXPECT_EQ(canonical_json_without_endpoints(changed) == blind, change.endpoint) << change.field;
    // The comparison on values has to reach the verdict that the blind texts gave on the line
    // above, for the same edit. As these are EXPECT checks, a failing entry is reported by its
    // label and the loop goes on to the next.
    EXPECT_EQ(same_apart_from_endpoints(changed, base), change.endpoint) << change.field;
  }
}

}  // namespace
}  // namespace morv_ir
