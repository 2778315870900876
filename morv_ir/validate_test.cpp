/*
 * Exercises the configuration check by breaking a small valid configuration and comparing the
 * complete, ordered list of errors with the expected text. The helpers build templates, locations
 * and proxies in one line each, and base supplies the configuration that the cases change. Paths,
 * messages and the order of the checks are all pinned, so rewording an error or moving a check in
 * the validator requires a matching change here.
 */
#include "morv_ir/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace morv_ir::validate {
namespace {

using matcher::LocationId;
using phase::ContentHandler;
using var::Template;
using var::VarRef;

// Builds a template of the literal "x" followed by one variable part per slot, so slots({12, 3,
// 12}) has four parts. The leading literal makes the slot check step over a part that is not a
// variable.
Template slots(std::vector<std::uint16_t> refs) {
  Template t;
  t.push_literal("x");
  for (auto r : refs) t.push_var(VarRef{r});
  return t;
}

// The default handler has neither an upstream nor templates, so a plain loc(1) adds no errors of
// its own.
Location loc(std::uint32_t id, ContentHandler content = ContentHandler::None{}) {
  Location l;
  l.id = LocationId{id};
  l.content = std::move(content);
  return l;
}

ContentHandler proxy_to(std::uint32_t upstream) {
  return ContentHandler::Proxy{.target = phase::ProxyTarget::Upstream{UpstreamRef{upstream}}};
}

// One listener, one server on it, one upstream with id 0, and ten variables.
IrConfig base() {
  IrConfig c = IrConfig::empty();
  // Fills slots 0 to 9, which makes 9 the last valid slot and 10 the first dangling one in the
  // cases below.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(c.vars.intern("v" + std::to_string(i), var::VarKind::Unknown{}));
  }
  // Plain HTTP/1 without TLS: a case that turns on h2 or passthrough must also supply a tls
  // configuration unless the resulting error is what it wants.
  c.listeners.push_back(Listener{.addr = *SocketAddr::parse("127.0.0.1:80"),
                                 .default_server = ServerRef{0},
                                 .protocols = {.http1 = true}});
  c.servers.push_back(Server{.id = 0, .listeners = {0}});
  c.upstreams.push_back(Upstream{.id = 0, .name = "web"});
  return c;
}

// Flattens the report to text, so a failed comparison prints readable lines.
std::vector<std::string> lines(const ValidationReport& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back(e.display());
  return out;
}

// Covers both ends: a configuration with nothing in it, and one whose upstream, named location and
// default server references all resolve. HTTP/2 is accepted here because tls is set, even with
// default settings.
TEST(Validate, CleanConfigurationsPass) {
  const ValidationReport empty = validate(IrConfig::empty());
  EXPECT_TRUE(empty.is_ok());
  EXPECT_EQ(empty.display(), "");

  IrConfig c = base();
  c.servers[0].locations = {loc(0, proxy_to(0)), loc(1)};
  c.servers[0].named_locations = {{"fb", LocationId{1}}};
  c.listeners[0].protocols.h2 = true;
  c.listeners[0].tls = TlsConfig{};
  EXPECT_TRUE(validate(c).is_ok()) << validate(c);
}

// Runs a table of cases, each pairing one change to the base configuration with every error it
// must cause. An empty want list asserts that the change is accepted.
TEST(Validate, EachProblemWithItsPathAndMessage) {
  struct Case {
    std::string what;
    std::function<void(IrConfig&)> change;
    std::vector<std::string> want;
  };
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // server and the changes would be lost.
  auto s0 = [](IrConfig& c) -> Server& { return c.servers[0]; };
  const std::vector<Case> cases = {
      {"version",
       [](IrConfig& c) { c.version = 2; },
       {"version: IR version 2 does not match engine version 1"}},
      {"listener index",
       [&](IrConfig& c) {
         // Index 0 is the base listener and stays silent; only 5 lies beyond the single listener.
         s0(c).listeners = {0, 5};
       },
       {"servers[0]: references unknown listener index 5"}},
      {"duplicate location ids, both still checked",
       [&](IrConfig& c) {
         // Ids run 1, 7, 2, 7, so the repeat is found at index 3. Its unknown upstream 5 must
         // still be reported, right after the duplicate.
         s0(c).locations = {loc(1), loc(7, proxy_to(4)), loc(2), loc(7, proxy_to(5))};
       },
       {"servers[0].locations[1].content: references unknown upstream 4",
        "servers[0].locations[3]: duplicate location id 7",
        "servers[0].locations[3].content: references unknown upstream 5"}},
      {"named location in another server",
       [&](IrConfig& c) {
         // Location 9 does exist, but in the second server; ids are resolved only within the
         // server that names them.
         s0(c).named_locations = {{"fallback", LocationId{9}}};
         c.servers.push_back(Server{.id = 1, .locations = {loc(9)}});
       },
       {"servers[0]: named location @fallback references unknown location 9"}},
      {"no upstreams at all",
       [&](IrConfig& c) {
         // With the list emptied, id 0 is unknown to both a proxy and a FastCGI handler.
         c.upstreams.clear();
         s0(c).locations = {loc(0, proxy_to(0)),
                            loc(1, ContentHandler::FastCgi{
                                       .target = phase::FastCgiTarget::Upstream{UpstreamRef{0}}})};
       },
       {"servers[0].locations[0].content: references unknown upstream 0",
        "servers[0].locations[1].content: references unknown upstream 0"}},
      {"dynamic proxy slots, repeats reported",
       [&](IrConfig& c) {
         // The uri comes before the host in the report. Slot 3 is below ten and passes, while 12
         // occurs twice and is listed twice.
         s0(c).locations = {
             loc(0, ContentHandler::Proxy{
                        .target = phase::ProxyTarget::Dynamic{.authority = slots({12, 3, 12})},
                        .uri = slots({10})})};
       },
       {"servers[0].locations[0].proxy.uri: dangling variable slot 10",
        "servers[0].locations[0].proxy.host: dangling variable slot 12",
        "servers[0].locations[0].proxy.host: dangling variable slot 12"}},
      {"static files slots",
       [&](IrConfig& c) {
         // Slot 9 in the first index entry is the highest valid one, so only the second entry is
         // reported.
         s0(c).locations = {loc(0, ContentHandler::StaticFiles{.root = slots({11}),
                                                               .alias = false,
                                                               .index = {slots({9}), slots({20})},
                                                               .autoindex = false})};
       },
       {"servers[0].locations[0].root: dangling variable slot 11",
        "servers[0].locations[0].index: dangling variable slot 20"}},
      {"return slots",
       [&](IrConfig& c) {
         s0(c).locations = {loc(
             0,
             ContentHandler::Return{.status = 302, .body = slots({30}), .location = slots({31})})};
       },
       {"servers[0].locations[0].return.body: dangling variable slot 30",
        "servers[0].locations[0].return.location: dangling variable slot 31"}},
      {"fastcgi slots and unix target",
       [&](IrConfig& c) {
         // A Unix target names no upstream, so only slots can fail. The root is checked before the
         // parameters, and parameter B with slot 1 passes between two failing ones.
         s0(c).locations = {
             loc(0, ContentHandler::FastCgi{.target = phase::FastCgiTarget::Unix{"/run/php.sock"},
                                            .params = {phase::FastCgiParam{"A", slots({40})},
                                                       phase::FastCgiParam{"B", slots({1})},
                                                       phase::FastCgiParam{"C", slots({41})}},
                                            .root = slots({10})})};
       },
       {"servers[0].locations[0].fastcgi.root: dangling variable slot 10",
        "servers[0].locations[0].fastcgi_param: dangling variable slot 40",
        "servers[0].locations[0].fastcgi_param: dangling variable slot 41"}},
      {"templates outside the content handler are not examined",
       [&](IrConfig& c) {
         Location l = loc(0);
         l.rewrite.push_back(phase::RewriteOp::Set{VarRef{99}, slots({99})});
         l.response_headers.push_back(phase::HeaderOp::Set{"x", slots({99})});
         s0(c).locations = {l};
       },
       {}},
      {"default server",
       [](IrConfig& c) { c.listeners[0].default_server = ServerRef{4}; },
       {"listeners[0].default_server: references unknown server 4"}},
      {"h2 without tls",
       [](IrConfig& c) { c.listeners[0].protocols.h2 = true; },
       {"listeners[0]: HTTP/2 enabled without TLS (h2c); set tls or disable h2"}},
      {"h2 without http1 still needs tls",
       [](IrConfig& c) { c.listeners[0].protocols = {.http1 = false, .h2 = true}; },
       {"listeners[0]: HTTP/2 enabled without TLS (h2c); set tls or disable h2"}},
      {"passthrough beside HTTP over TLS, its routes marked",
       [&](IrConfig& c) {
         // A valid mixed listener: HTTP is the only terminated traffic, a server name is listed
         // for passthrough, and the marked route sits on a server whose listener does both.
         c.listeners[0].protocols = {.http1 = true, .h2 = true, .tls_passthrough = true};
         c.listeners[0].tls = TlsConfig{.passthrough = {ServerName::Exact{"p.test"}}};
         s0(c).stream_routes = {StreamRoute{.upstream = UpstreamRef{0}, .passthrough = true}};
       },
       {}},
      {"a passed-through route with backend TLS",
       [&](IrConfig& c) {
         // The listener itself is valid, so the route's backend TLS settings are the only problem
         // left.
         c.listeners[0].protocols = {.http1 = true, .tls_passthrough = true};
         c.listeners[0].tls = TlsConfig{.passthrough = {ServerName::Exact{"p.test"}}};
         s0(c).stream_routes = {StreamRoute{
             .upstream = UpstreamRef{0}, .passthrough = true, .tls = UpstreamTls{.verify = true}}};
       },
       {"servers[0].stream_routes[0]: has backend TLS settings but is marked passthrough"}},
      {"passthrough beside terminated streams, no name passed through",
       [](IrConfig& c) {
         // Streams are the only terminated traffic, which is allowed beside passthrough; the empty
         // list of names is what fails.
         c.listeners[0].protocols = {.tls_passthrough = true, .tls_stream = true};
         c.listeners[0].tls = TlsConfig{};
       },
       {"listeners[0]: TLS passthrough beside terminated TLS names no server name to pass "
        "through"}},
      {"passthrough beside both HTTP and terminated streams",
       [](IrConfig& c) {
         // HTTP and terminated streams are both on, so the mixed rule fails. Listing a name keeps
         // the check for missing names quiet.
         c.listeners[0].protocols = {.http1 = true, .tls_passthrough = true, .tls_stream = true};
         c.listeners[0].tls = TlsConfig{.passthrough = {ServerName::Any{}}};
       },
       {"listeners[0]: a listener relays TLS passthrough or terminated streams alone"}},
      {"names passed through without passthrough, a route marked on a plain listener",
       [&](IrConfig& c) {
         // tls is set but tls_passthrough is not, so the listener is not mixed. That breaks two
         // rules at once, and the server's error precedes the listener's.
         c.listeners[0].tls = TlsConfig{.passthrough = {ServerName::Any{}}};
         s0(c).stream_routes = {StreamRoute{.passthrough = true}};
       },
       {"servers[0].stream_routes[0]: marked passthrough on a server whose listeners do not also "
        "terminate TLS",
        "listeners[0]: server names to pass through on a listener that passes no TLS through"}},
  };
  // Every case starts from a fresh base, so changes cannot leak from one to the next. Comparing
  // whole lists also fails on an extra error or a different order.
  for (const auto& c : cases) {
    IrConfig config = base();
    c.change(config);
    EXPECT_EQ(lines(validate(config)), c.want) << c.what;
  }
}

// Combines faults from every level in one configuration to pin the order between levels: version,
// then each server with its locations, then listeners.
TEST(Validate, ReportsEverythingInTheFixedOrder) {
  IrConfig c = base();
  c.version = 0;
  // Causes two errors at listeners[1], the unknown default server first and HTTP/2 without TLS
  // second. It also raises the number of listeners to two, so index 2 is the first unknown one.
  c.listeners.push_back(Listener{.addr = *SocketAddr::parse("127.0.0.1:81"),
                                 .default_server = ServerRef{8},
                                 .protocols = {.h2 = true}});
  Server& s = c.servers[0];
  s.listeners = {3};
  // The first location fails on its upstream before its uri slot. The second repeats id 5 and has
  // no other problem.
  s.locations = {
      loc(5, ContentHandler::Proxy{.target = phase::ProxyTarget::Upstream{UpstreamRef{2}},
                                   .uri = slots({50})}),
      loc(5)};
  s.named_locations = {{"x", LocationId{6}}};
  // Appending may reallocate the server list and invalidate the reference s, so this must stay
  // after its last use.
  c.servers.push_back(Server{.id = 1, .listeners = {2}});

  const ValidationReport r = validate(c);
  const std::string want =
      "version: IR version 0 does not match engine version 1\n"
      "servers[0]: references unknown listener index 3\n"
      "servers[0].locations[0].content: references unknown upstream 2\n"
      "servers[0].locations[0].proxy.uri: dangling variable slot 50\n"
      "servers[0].locations[1]: duplicate location id 5\n"
      "servers[0]: named location @x references unknown location 6\n"
      "servers[1]: references unknown listener index 2\n"
      "listeners[1].default_server: references unknown server 8\n"
      "listeners[1]: HTTP/2 enabled without TLS (h2c); set tls or disable h2\n";
  EXPECT_FALSE(r.is_ok());
  EXPECT_EQ(r.display(), want);
  // The stream operator must produce the same text as display.
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), want);
}

// Passes a literal, a string_view and a string, since err accepts anything a std::string can be
// explicitly constructed from.
TEST(Validate, ReportCollectsWhatItIsGiven) {
  ValidationReport r;
  EXPECT_TRUE(r.is_ok());
  r.err("a", "first");
  r.err(std::string_view("b[1]"), std::string("second"));
  EXPECT_EQ(r.display(), "a: first\nb[1]: second\n");
  EXPECT_EQ(r.errors[0], (ValidationError{"a", "first"}));
}

}  // namespace
}  // namespace morv_ir::validate
