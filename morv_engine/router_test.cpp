/*
 * Exercises host validation, server choice, location choice, header reading and named lookup on
 * configurations built in memory. The helpers `server`, `location` and `config_with` assemble
 * them, with ids chosen by each test and unrelated to position. Two long tests run the prepared
 * and the plain form of one server side by side, on listed and on generated input, so the plain
 * search acts as the reference. The prepared form is obtained from a finished configuration
 * through `prepared::of`, so the rules have to be complete before that call.
 */
#include "morv_engine/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "morv_engine/prepared.hpp"

namespace morv_engine::router {
namespace {

using morv_ir::IrConfig;
using morv_ir::Location;
using morv_ir::Server;
using morv_ir::ServerName;
using morv_ir::matcher::Guard;
using morv_ir::matcher::LocationKind;
using morv_ir::matcher::PathMatch;
using morv_ir::matcher::Precedence;
using morv_ir::matcher::RouteRule;
using morv_ir::matcher::Rules;
using morv_ir::matcher::ValueMatch;
using morv_ir::matcher::ValueTest;
using morv_ir::pattern::Dialect;
using morv_ir::pattern::Pattern;

// Case-sensitive, and unwrapped at once, so the source has to be a valid expression.
Pattern pcre(std::string_view src) { return Pattern::create(src, false, Dialect::Pcre).value(); }

// Accepted values come first, refused ones after. A trailing dot counts once the port is gone:
// "EXAMPLE.com.:80" becomes "example.com". One dot at most is dropped and the rest must still be a
// name, so "." and ".." are refused. Colons inside brackets belong to the address and do not start
// a port, and an empty port, as in "example.com:", is accepted.
TEST(ValidateHost, Table) {
  struct Case {
    // A view carries its own length, which lets the row with a NUL byte reach the validator whole;
    // built from a plain C string it would end at "a" and test something else.
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"Example.COM:8080", "example.com"},
      {"example.com.", "example.com"},
      {"EXAMPLE.com.:80", "example.com"},
      {"[2001:DB8::1]:8443", "[2001:db8::1]"},
      {"[::1]", "[::1]"},
      {".example.com", ".example.com"},
      {"a.b.c", "a.b.c"},
      {"caf\xC3\xA9.test", "caf\xC3\xA9.test"},
      {"example.com:", "example.com"},
      // The port is read by the same rule as everywhere else, and a bad one refuses the value.
      {"example.com:abc", std::nullopt},
      {"example.com:99999", std::nullopt},
      {"example.com:+80", std::nullopt},
      {"host:80:90", std::nullopt},
      {"x[y]:1", std::nullopt},
      {"]a", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"h:80/", std::nullopt},
      {"", std::nullopt},
      {":80", std::nullopt},
      {".", std::nullopt},
      {".:80", std::nullopt},
      {"a..b", std::nullopt},
      {"a.b:8..0", std::nullopt},
      {"..", std::nullopt},
      {"a b", std::nullopt},
      {"a/b", std::nullopt},
      {"/a", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {"[::1]:80 ", std::nullopt},
      // Userinfo names no host of its own.
      {"user@other.test", std::nullopt},
      {"user:pw@other.test:8080", std::nullopt},
      {"@other.test", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares the optionals themselves, so a refusal and an accepted empty name would count as
    // different results.
    EXPECT_EQ(validate_host(c.in), c.out) << "value: " << c.in;
  }
}

// Belongs to listener 0 unless told otherwise and starts without locations; tests about locations
// add those afterwards.
Server server(std::uint32_t id, std::vector<ServerName> names,
              std::vector<std::uint64_t> listeners = {0}) {
  Server s;
  s.id = id;
  s.names = std::move(names);
  s.listeners = std::move(listeners);
  return s;
}

// The listeners are created without a default server. The count has to cover the indices that the
// servers name: tests that put a server on listener 1 pass 2.
IrConfig config_with(std::vector<Server> servers, std::size_t listeners = 1) {
  IrConfig c = IrConfig::empty();
  c.listeners.resize(listeners);
  c.servers = std::move(servers);
  return c;
}

// Every order of the servers must give the same choice.
void expect_choice_in_every_order(std::vector<Server> servers, std::string_view host,
                                  std::uint32_t expected) {
  // Permutes indices, because servers have no order of their own to permute by. The list starts
  // ascending since `next_permutation` returns false when it wraps round to that order; from any
  // other start some arrangements would be skipped.
  std::vector<std::size_t> order(servers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    std::vector<Server> arranged;
    for (std::size_t i : order) arranged.push_back(servers[i]);
    // A new configuration for each arrangement, so nothing built by an earlier lookup can
    // influence this one.
    const IrConfig c = config_with(std::move(arranged));
    const auto got = select_server(c, 0, host);
    // Stops before an empty result is dereferenced. It leaves this helper alone, so the calling
    // test goes on with its next host.
    ASSERT_TRUE(got.has_value()) << host;
    EXPECT_EQ(got->id, expected) << "host " << host << ", first server " << servers[order[0]].id;
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SelectServer, RankBeatsConfigurationOrder) {
  const std::vector<Server> servers = {
      server(1, {ServerName::Exact{"www.example.com"}}),
      server(2, {ServerName::SuffixWildcard{".example.com"}}),
      server(3, {ServerName::SuffixWildcard{".www.example.com"}}),
      server(4, {ServerName::PrefixWildcard{"www."}}),
      server(5, {ServerName::PrefixWildcard{"www.example."}}),
      server(6, {ServerName::Regex{pcre("^www\\.")}}),
  };
  struct Case {
    std::string_view host;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"WWW.Example.COM.", 1},   // exact, after normalisation
      {"a.www.example.com", 3},  // longest suffix wildcard
      {"shop.example.com", 2},   // suffix beats prefix and regex
      {"www.example.org", 5},    // longest prefix wildcard
      {"www.other.org", 4},      // prefix beats regex
  };
  for (const Case& c : cases) expect_choice_in_every_order(servers, c.host, c.expected);
}

// Enough names to make the exact-name table grow several times and its probes wrap around.
TEST(SelectServer, ManyExactNames) {
  // The default server, first in configuration order, has no name of its own.
  std::vector<Server> servers = {server(999, {})};
  // Two names for each of 300 servers, with two more from server 301 below, give 602 entries.
  for (std::uint32_t i = 1; i <= 300; ++i) {
    const std::string n = std::to_string(i);
    servers.push_back(server(
        i, {ServerName::Exact{"n" + n + ".test"}, ServerName::Exact{"www.n" + n + ".test"}}));
  }
  // A name given again later keeps its first server.
  servers.push_back(server(301, {ServerName::Exact{"n5.test"}, ServerName::Exact{"only.test"}}));
  const IrConfig c = config_with(std::move(servers));
  for (std::uint32_t i = 1; i <= 300; ++i) {
    const std::string n = std::to_string(i);
    // The `->` needs no check for emptiness, because a listener with at least one server answers
    // for every host, if need be with its default.
    EXPECT_EQ(select_server(c, 0, "n" + n + ".test")->id, i) << n;
    EXPECT_EQ(select_server(c, 0, "www.n" + n + ".test:8080")->id, i) << n;
  }
  // "n5.test" was given by server 5 and again by 301. The repeat loses, while the other name of
  // 301 in the next line still has to be found.
  EXPECT_EQ(select_server(c, 0, "n5.test")->id, 5u);
  EXPECT_EQ(select_server(c, 0, "only.test")->id, 301u);
  EXPECT_EQ(select_server(c, 0, "N7.TEST.")->id, 7u);
  // Unknown names and near misses fall to the default server.
  for (std::string_view host : {"n301.test", "n1.tes", "n1.testx", "xn1.test", "n.test", "n10"}) {
    // These hosts share most of their bytes with stored names: "n1.tes" is one byte short,
    // "n1.testx" one too long, "n301.test" continues the numbering. A lookup that compared less
    // than the whole name would return something other than 999.
    EXPECT_EQ(select_server(c, 0, host)->id, 999u) << host;
  }
  EXPECT_EQ(select_server(c, 0, "n10.test")->id, 10u);
}

TEST(SelectServer, RegexInConfigurationOrderAndTies) {
  // Among regular expressions the first in configuration order wins.
  IrConfig c = config_with({server(1, {ServerName::Regex{pcre("^api")}}),
                            server(2, {ServerName::Regex{pcre("example")}, ServerName::Exact{"x"}}),
                            server(3, {ServerName::Regex{pcre("^api\\.example")}})});
  // All three expressions match this host, and the one of server 3 is the most specific, but
  // neither length nor anchoring counts among expressions.
  EXPECT_EQ(select_server(c, 0, "api.example.com")->id, 1u);
  // Only the unanchored expression of server 2 fits, as it may match in the middle of the name.
  EXPECT_EQ(select_server(c, 0, "www.example.com")->id, 2u);

  // Equal exact names and equally long wildcards: the first in configuration order.
  c = config_with({server(7, {ServerName::Exact{"dup"}}), server(8, {ServerName::Exact{"dup"}}),
                   server(9, {ServerName::SuffixWildcard{".a"}}),
                   server(10, {ServerName::SuffixWildcard{".a"}})});
  EXPECT_EQ(select_server(c, 0, "dup")->id, 7u);
  EXPECT_EQ(select_server(c, 0, "x.a")->id, 9u);
}

TEST(SelectServer, DefaultServer) {
  IrConfig c =
      config_with({server(1, {ServerName::Exact{"a.test"}}), server(2, {ServerName::Any{}}),
                   server(3, {ServerName::Exact{"other.test"}}, {1})},
                  2);
  // No listener default: the first server of the listener; `Any` never matches by name.
  for (std::string_view host : {"", ":80", "b.test", "bad host", "a/b"}) {
    // Two routes lead here: "b.test" is a valid name that no server has, while the other four
    // values are refused by the validation. Neither may end without a server.
    EXPECT_EQ(select_server(c, 0, host)->id, 1u) << host;
  }
  // A name of a server on another listener does not count.
  EXPECT_EQ(select_server(c, 0, "other.test")->id, 1u);
  // Server 3 is third in the configuration but the first on listener 1, which is what counts.
  EXPECT_EQ(select_server(c, 1, "a.test")->id, 3u);

  // Set in place after lookups have already run on this configuration, and the next ones must take
  // notice. Server 2 has no name that could match, so getting it shows the default at work.
  c.listeners[0].default_server = morv_ir::ServerRef{2};
  EXPECT_EQ(select_server(c, 0, "b.test")->id, 2u);
  EXPECT_EQ(select_server(c, 0, "")->id, 2u);
  // A name match still comes before the listener's default.
  EXPECT_EQ(select_server(c, 0, "a.test")->id, 1u);

  // A listener without servers, and a listener index the configuration lacks.
  IrConfig empty = config_with({server(1, {ServerName::Exact{"a"}}, {1})}, 2);
  EXPECT_FALSE(select_server(empty, 0, "a").has_value());
  EXPECT_FALSE(select_server(empty, 5, "a").has_value());
  EXPECT_FALSE(default_server(empty, 0).has_value());
  EXPECT_EQ(default_server(empty, 1)->id, 1u);
}

TEST(SelectServer, CopiesAndAssignmentsKeepNoIndexOfTheirSource) {
  // The name index points into the configuration it was built from; a copy made after the
  // first request, or a configuration assigned over a used one, must index its own names.
  auto original =
      std::make_unique<IrConfig>(config_with({server(1, {ServerName::Exact{"a.test"}}),
                                              server(2, {ServerName::SuffixWildcard{".b.test"}})}));
  // Makes the source a used configuration before it is copied; without this lookup the copy would
  // be taken from one that has no index yet.
  EXPECT_EQ(select_server(*original, 0, "x.b.test")->id, 2u);
  IrConfig copy = *original;
  // Destroyed before the copy is queried, so an index that still pointed into the source would
  // read freed memory instead of passing by luck.
  original.reset();
  EXPECT_EQ(select_server(copy, 0, "a.test")->id, 1u);
  EXPECT_EQ(select_server(copy, 0, "x.b.test")->id, 2u);

  copy = config_with({server(3, {ServerName::PrefixWildcard{"x."}})});
  // The same host gave server 2 before the assignment, so an index left over from the old contents
  // would show up as a wrong id.
  EXPECT_EQ(select_server(copy, 0, "x.b.test")->id, 3u);
}

// The id is what rules refer to; where the location stands in the server's list does not matter.
Location location(std::uint32_t id, bool internal = false) {
  Location l;
  l.id = LocationId{id};
  l.internal = internal;
  return l;
}

TEST(SelectLocation, PrecedenceTableAndInternal) {
  Server s = server(1, {});
  s.locations = {location(1), location(2), location(3), location(4), location(5, true)};
  Precedence p;
  p.exact = {{"/exact", LocationId{4}}};
  // The flag decides whether regular expressions may still override the prefix. "/images/a.png"
  // stays with location 1 although the expression for ".png" fits, because "/images/" sets it.
  // "/b.png" falls under "/", which does not, and goes to location 3.
  p.prefixes = {{"/images/", true, LocationId{1}},
                {"/hidden/", false, LocationId{5}},
                {"/", false, LocationId{2}}};
  p.regexes = {{pcre("\\.png$"), LocationId{3}}};
  // Done after the last prefix is added and before the table is moved into the server, so the
  // search sees the sorted list.
  p.sort_prefixes();
  s.location_set.rules = Rules{std::move(p)};

  // `HeaderFacts` keeps a reference to the map, so the map has to outlive it.
  const headers::HeaderMap none;
  const HeaderFacts facts("GET", none, "");
  struct Case {
    std::string_view path;
    // "/hidden/x" gives nothing here: the longest prefix leads to an internal location, and the
    // search does not fall back to "/".
    std::optional<std::uint32_t> outside;  // depth 0 of a client request
    std::optional<std::uint32_t> inside;   // internal redirect or subrequest
  };
  const Case cases[] = {
      {"/images/a.png", 1, 1},        {"/b.png", 3, 3}, {"/b.txt", 2, 2}, {"/exact", 4, 4},
      {"/hidden/x", std::nullopt, 5},
  };
  for (const Case& c : cases) {
    // Reduces the result to a plain number so that it can be compared with the table and printed.
    auto id = [](std::optional<LocationId> l) {
      return l ? std::optional<std::uint32_t>(l->value) : std::nullopt;
    };
    EXPECT_EQ(id(select_location(s, c.path)), c.outside) << c.path;
    EXPECT_EQ(id(select_location_matching(s, c.path, false, facts)), c.outside) << c.path;
    EXPECT_EQ(id(select_location_matching(s, c.path, true, facts)), c.inside) << c.path;
  }

  // An id the server lacks is never returned.
  s.locations.pop_back();
  // The rule for "/hidden/" still names id 5, so the search arrives there as before, and even
  // `internal` cannot make a location out of an id without one.
  EXPECT_FALSE(select_location_matching(s, "/hidden/x", true, facts).has_value());
  EXPECT_FALSE(reachable(s, LocationId{5}, true));
  EXPECT_TRUE(reachable(s, LocationId{1}, false));
}

// The prepared form looks at a regular expression only where its literal start allows; the
// choice must stay the one of the plain table for every path.
TEST(SelectLocation, PreparedIndexAgreesWithThePrecedenceTable) {
  struct Regex {
    std::string_view src;
    bool caseless;
    Dialect dialect;
  };
  // Each row becomes a rule whose id is its position counted from 1, so these take 1 to 12, the
  // exact path 13 and the prefixes 14 and 15.
  const Regex regexes[] = {
      {"^/api/v1/users/", false, Dialect::Pcre},  // literal longer than the compared head
      {"^/api/v1/users/admin$", false, Dialect::Pcre},
      {"^/r3/.*\\.(png|jpg)$", false, Dialect::Pcre},
      {"^/a", false, Dialect::Pcre},
      {"^(/x|/y)", false, Dialect::Pcre},  // alternation at the start: no literal
      {"\\.php$", false, Dialect::Pcre},   // not anchored
      {"^/CaSe/", true, Dialect::Pcre},
      {"^/esc\\.d/", false, Dialect::Pcre},
      {"^[/]z", false, Dialect::Pcre},
      {"^/$", false, Dialect::Pcre},
      {"^/n/\\d+$", false, Dialect::Native},
      {"^/k", true, Dialect::Native},
  };
  Server s = server(1, {});
  Precedence p;
  std::uint32_t next = 1;
  for (const Regex& r : regexes) {
    // Uses `next` before the following line advances it, which keeps each rule and its location on
    // the same id.
    p.regexes.push_back({Pattern::create(r.src, r.caseless, r.dialect).value(), LocationId{next}});
    s.locations.push_back(location(next++));
  }
  p.exact = {{"/api/v1/exact", LocationId{next}}};
  s.locations.push_back(location(next++));
  // Both ids are read before the two calls below advance the counter, hence the `next + 1`.
  p.prefixes = {{"/api/", false, LocationId{next}}, {"/final/", true, LocationId{next + 1}}};
  s.locations.push_back(location(next++));
  s.locations.push_back(location(next++));
  p.sort_prefixes();
  s.location_set.rules = Rules{std::move(p)};
  const IrConfig c = config_with({s});
  const prepared::PreparedServer* indexed = prepared::of(c).find(ServerRef{1});
  ASSERT_NE(indexed, nullptr);
  // Taken from the configuration and not from `s`, so that both forms describe the same stored
  // server.
  const Server& plain = c.servers[0];

  const headers::HeaderMap none;
  const HeaderFacts facts("GET", none, "");
  auto expect_same = [&](std::string_view path) {
    EXPECT_EQ(select_location_matching(*indexed, path, false, facts),
              select_location_matching(plain, path, false, facts))
        << "path " << path;
    EXPECT_EQ(select_location(*indexed, path), select_location(plain, path)) << "path " << path;
  };
  // Chosen around the edges of the literal starts. "/api/v1/user" stops short of the literal,
  // "/escxd/" would slip through if the escaped dot were read as any character, and "/K" needs the
  // comparison without case. "/final/a.php" has to stay with prefix 15, whose flag shuts out the
  // expression for ".php".
  for (std::string_view path : {"/api/v1/users/",
                                "/api/v1/users/admin",
                                "/api/v1/user",
                                "/api/v1/exact",
                                "/api/x.php",
                                "/r3/a.png",
                                "/r3",
                                "/a",
                                "/",
                                "",
                                "/x1",
                                "/y",
                                "/case/",
                                "/CASE/",
                                "/esc.d/",
                                "/escxd/",
                                "/z",
                                "/n/12",
                                "/n/",
                                "/K",
                                "/final/a.php",
                                "/ap"}) {
    expect_same(path);
  }
  // Fragments of the rules above, some in two spellings for the caseless ones. The first piece
  // need not be "/", so paths without a leading slash are compared too.
  const std::string_view pieces[] = {"/", "api",  "v1", "users", "admin", "r3",    ".png",
                                     "a", ".php", "x",  "CaSe",  "case",  "esc.d", "z",
                                     "n", "12",   "k",  "K",     "final"};
  // A fixed seed repeats the same paths on every run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> count(1, 6);
  // The upper bound is inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string path;
    for (std::size_t n = count(rng); n > 0; --n) path += pieces[pick(rng)];
    expect_same(path);
  }
}

TEST(SelectLocation, OrderedRulesWithGuards) {
  Server s = server(1, {});
  s.locations = {location(1), location(2), location(3, true)};
  // The guard asks for "a,b", a text that neither header line below holds alone; it exists once
  // the two are joined.
  RouteRule guarded{PathMatch::SegmentPrefix{"/api"},
                    {Guard::Header{"x-env", ValueMatch{ValueTest::Exact{"a,b"}}}},
                    LocationId{1}};
  RouteRule hidden{PathMatch::SegmentPrefix{"/hidden"}, {}, LocationId{3}};
  RouteRule plain{PathMatch::Prefix{"/"}, {}, LocationId{2}};
  // Order decides here, not length: "/" fits every path in this test and has to stand last, or the
  // other two would not be reached.
  s.location_set.rules = Rules{Rules::Ordered{{guarded, hidden, plain}}};

  headers::HeaderMap h;
  h.append("X-Env", "a");
  h.append("x-env", "b");
  const HeaderFacts joined("GET", h, "");
  EXPECT_EQ(select_location_matching(s, "/api/x", false, joined)->value, 1u);
  // The path-only lookup skips guarded rules, in the plain and the prepared form; an internal
  // location it comes to first is not served.
  const IrConfig c = config_with({s});
  const prepared::PreparedServer* indexed = prepared::of(c).find(ServerRef{1});
  ASSERT_NE(indexed, nullptr);
  EXPECT_EQ(select_location(s, "/api/x")->value, 2u);
  // The search ends at the internal location with nothing, instead of moving on to "/" and
  // returning 2.
  EXPECT_FALSE(select_location(s, "/hidden/x"));
  EXPECT_EQ(select_location(*indexed, "/api/x")->value, 2u);
  EXPECT_FALSE(select_location(*indexed, "/hidden/x"));
  EXPECT_EQ(select_location(*indexed, "/other")->value, 2u);

  headers::HeaderMap one;
  one.append("x-env", "a");
  // With a single "a" the guard fails, and the search goes on to the rule for "/".
  EXPECT_EQ(select_location_matching(s, "/api/x", false, HeaderFacts("GET", one, ""))->value, 2u);
}

// A Host guard in the forms the route translation writes: a name, or any labels before it.
Guard host_guard(std::string_view expression, bool invert = false) {
  // Caseless, so "APP.EXAMPLE.COM" meets a guard written in lower case. `invert` turns the guard
  // round: it then holds for hosts the expression does not match.
  return Guard::Header{
      "host",
      ValueMatch{ValueTest::Regex{Pattern::create(expression, true, Dialect::Native).value()},
                 false, invert}};
}

TEST(SelectLocation, HostIndexAgreesWithTryingEveryRule) {
  // Demands at least one label before the suffix, so the wildcard for "example.com" does not cover
  // "example.com" itself. An underscore is not in the set, which rules out "a_b.example.com".
  constexpr std::string_view kLabels = "^[a-z0-9-]+(\\.[a-z0-9-]+)*\\.";
  // A colon needs at least one digit after it, so hosts ending in ":" or ":80x" fail these guards.
  constexpr std::string_view kPort = "(:[0-9]+)?$";
  auto exact = [&](std::string_view name) {
    // Names are passed in with their dots already escaped, as they go into the expression
    // unchanged.
    return host_guard("^" + std::string(name) + std::string(kPort));
  };
  auto wildcard = [&](std::string_view suffix) {
    return host_guard(std::string(kLabels) + std::string(suffix) + std::string(kPort));
  };
  // A rule's position in the list is also its location id, counted from 0; inserting a row shifts
  // the ids asserted further down.
  struct Rule {
    std::optional<Guard> host;
    std::string_view path;
    std::optional<Guard> more;
  };
  // For "app.example.com" and GET "/", rule 2 fails on the method, rule 3 on its inverted guard,
  // and rule 4 matches because case is ignored. With POST rule 2 wins, and "/deep/x" goes to rule
  // 0.
  const std::vector<Rule> rules = {
      {exact("app\\.example\\.com"), "/deep/", std::nullopt},
      {wildcard("b\\.example\\.com"), "/deep/", std::nullopt},
      {exact("app\\.example\\.com"), "/", Guard::Method{{"POST"}}},
      // Kept from the names a more specific rule claims, as listeners sharing a port are.
      {wildcard("example\\.com"), "/", host_guard("(?:^app\\.example\\.com(:[0-9]+)?$)", true)},
      {exact("APP\\.example\\.com"), "/", std::nullopt},
      {exact("b\\.example\\.com"), "/", std::nullopt},
      // Forms the index does not read: tried for every Host.
      {host_guard("^app\\.example\\.(com|net)$"), "/", std::nullopt},
      {host_guard("^\\x{41}pp\\.example\\.net(:[0-9]+)?$"), "/", std::nullopt},
      {exact("ex:ample\\.com"), "/", std::nullopt},
      {std::nullopt, "/deep/", std::nullopt},
      {exact("app\\.example\\.com"), "/", std::nullopt},
      {wildcard("com"), "/", std::nullopt},
      // More names than the index merges at once for a Host under all of them.
      {wildcard("k\\.b\\.example\\.com"), "/deep/", std::nullopt},
      {wildcard("j\\.k\\.b\\.example\\.com"), "/deep/", std::nullopt},
      {wildcard("i\\.j\\.k\\.b\\.example\\.com"), "/deep/", std::nullopt},
      {wildcard("h\\.i\\.j\\.k\\.b\\.example\\.com"), "/deep/", std::nullopt},
      {wildcard("g\\.h\\.i\\.j\\.k\\.b\\.example\\.com"), "/deep/", std::nullopt},
      {std::nullopt, "/", std::nullopt},
  };
  Server s = server(1, {});
  Rules::Ordered ordered;
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    RouteRule rule{PathMatch::SegmentPrefix{std::string(rules[i].path)}, {}, LocationId{i}};
    // The host guard goes in first and the extra one second, so a rule with both needs both to
    // hold.
    if (rules[i].host) rule.guards.push_back(*rules[i].host);
    if (rules[i].more) rule.guards.push_back(*rules[i].more);
    ordered.rules.push_back(std::move(rule));
    s.locations.push_back(location(i, i == 10));
  }
  s.location_set.rules = Rules{std::move(ordered)};
  const IrConfig c = config_with({s});
  const prepared::PreparedServer* indexed = prepared::of(c).find(ServerRef{1});
  ASSERT_NE(indexed, nullptr);
  // Without host entries the prepared form could agree with the plain one while the index under
  // test was not used at all.
  ASSERT_FALSE(indexed->hosts.empty());
  const Server& plain = c.servers[0];

  auto expect_same = [&](std::vector<std::string> hosts, std::string_view method,
                         std::string_view path) {
    headers::HeaderMap h;
    // An empty list leaves the request without a Host header, and two entries make two header
    // lines that are read as one joined text.
    for (const std::string& host : hosts) h.append("Host", host);
    const HeaderFacts facts(method, h, "");
    for (bool internal : {false, true}) {
      const auto want = select_location_matching(plain, path, internal, facts);
      EXPECT_EQ(select_location_matching(*indexed, path, internal, facts), want)
          << "hosts " << ::testing::PrintToString(hosts) << " " << method << " " << path;
    }
  };
  // The search by path alone, which passes every guarded rule, tries only the unguarded ones.
  for (std::string_view path : {"/", "/deep/", "/deep/x", "/deepx", ""}) {
    EXPECT_EQ(select_location(*indexed, path), select_location(plain, path)) << path;
  }
  // Fixed ids beside the comparison, since two forms that agree could both be wrong. Rules 9 and
  // 17 are the ones without guards.
  EXPECT_EQ(select_location(*indexed, "/deep/x"), LocationId{9});
  EXPECT_EQ(select_location(*indexed, "/x"), LocationId{17});
  for (const char* host : {"app.example.com",
                           "APP.EXAMPLE.COM:8080",
                           "app.example.com:",
                           "app.example.com:80x",
                           "app.example.com.",
                           "x.app.example.com",
                           "b.example.com",
                           "a.b.example.com",
                           "a.B.example.com:1",
                           "example.com",
                           ".example.com",
                           "-.example.com",
                           "x..example.com",
                           "app.example.net",
                           "App.Example.Net:9",
                           "ex:ample.com",
                           "ex:ample.com:1",
                           "com",
                           "a.com",
                           "a_b.example.com",
                           "\x01.example.com",
                           "",
                           ":80"}) {
    for (std::string_view path : {"/", "/deep/x"}) {
      expect_same({host}, "GET", path);
      // The method matters because of rule 2, which accepts POST alone.
      expect_same({host}, "POST", path);
    }
  }
  // Shapes that the list above does not cover: no Host at all, a repeated one joined by a comma,
  // and a label of 300 bytes.
  expect_same({}, "GET", "/");
  expect_same({"app.example.com", "app.example.com"}, "GET", "/");
  expect_same({std::string(300, 'a') + ".example.com"}, "GET", "/");
  for (std::string_view path : {"/", "/deep/"}) {
    // This host lies under all eight wildcard suffixes, from "com" down to the one starting with
    // "g"; the next one lies under six of them.
    expect_same({"a.b.c.d.e.f.g.h.i.j.k.b.example.com"}, "GET", path);
    expect_same({"a.i.j.k.b.example.com"}, "GET", path);
  }

  // Pieces for names, ports and spoilt labels; ":" and "80" can combine into a port or land in the
  // middle of a name.
  const std::string_view pieces[] = {"app", "b", ".",  "example", "com", "net",
                                     "x",   ":", "80", "APP",     "-",   "_"};
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::size_t> count(1, 8);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string host;
    for (std::size_t n = count(rng); n > 0; --n) host += pieces[pick(rng)];
    // The two remainders together go through all four pairs of method and path within six rounds.
    expect_same({host}, round % 2 == 0 ? "GET" : "POST", round % 3 == 0 ? "/deep/a" : "/a");
  }
}

TEST(HeaderFacts, JoinsVisibleValues) {
  headers::HeaderMap h;
  h.append("Cookie", "a=1");
  h.append("Accept", "x");
  // One control byte drops this whole value from the joined text, not just the byte, while the tab
  // in the "Tab" header is accepted.
  h.append("cookie", "bad\x01value");
  h.append("COOKIE", "b=2");
  h.append("Tab", "a\tb");
  h.append("Only-Bad", "\xC3\xA9");
  const HeaderFacts f("POST", h, "q=1");
  EXPECT_EQ(f.method(), "POST");
  EXPECT_EQ(f.query(), "q=1");
  EXPECT_EQ(f.header("cookie"), "a=1,b=2");
  EXPECT_EQ(f.header("accept"), "x");
  EXPECT_EQ(f.header("tab"), "a\tb");
  // A header whose values are all unusable reads the same as one that was not sent.
  EXPECT_EQ(f.header("only-bad"), std::nullopt);
  EXPECT_EQ(f.header("missing"), std::nullopt);
  // Earlier joined texts stay valid while later ones are made.
  const std::string_view first = *f.header("cookie");
  // `first` is a view into text held by `f`; if later joins moved or replaced that text, the check
  // below would read a dangling view.
  for (int i = 0; i < 50; ++i) f.header("cookie");
  EXPECT_EQ(first, "a=1,b=2");
  // Cookie headers are joined with "," before the cookie split at ";".
  EXPECT_EQ(f.cookie("a"), "1,b=2");
  // "a=1,b=2" contains no ";", so it is a single cookie named "a" and "b" does not exist as a
  // name.
  EXPECT_EQ(f.cookie("b"), std::nullopt);
}

// Of the two "fallback" entries the earlier one wins, giving 3 and not 5. Case counts, and a
// leading "@" is not stripped, so the caller has to pass the name without it.
TEST(SelectNamed, FirstByteEqualName) {
  const std::vector<std::pair<std::string, LocationId>> named = {
      {"fallback", LocationId{3}}, {"Fallback", LocationId{4}}, {"fallback", LocationId{5}}};
  EXPECT_EQ(select_named(named, "fallback")->value, 3u);
  EXPECT_EQ(select_named(named, "Fallback")->value, 4u);
  EXPECT_FALSE(select_named(named, "@fallback").has_value());
  EXPECT_FALSE(select_named({}, "fallback").has_value());
}

}  // namespace
}  // namespace morv_engine::router
