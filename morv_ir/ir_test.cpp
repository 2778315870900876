/*
 * Pins down how the configuration records behave as values: what an empty configuration starts
 * with, what copies share, what equality and hashing take in, and how lookups treat references
 * that name nothing. Each test builds its own records, mostly with designated initialisers, so no
 * state passes from one to the next. The sharing tests compare addresses as well as values,
 * because a deep copy would pass a test of values alone. The equality tests begin with an equal
 * copy and change one thing at a time, so a failure points at a single field.
 */
#include "morv_ir/ir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace morv_ir {
namespace {

using matcher::LocationId;

// Only the id is set. Everything else keeps its member initialiser, so two results differ by id
// alone and the id lists compared below describe them fully.
Location location(std::uint32_t id) {
  Location l;
  l.id = LocationId{id};
  return l;
}

// The numbers are repeated here instead of being read from a fresh Globals, so a changed default
// in the header fails this test until it is changed here too.
TEST(IrConfig, EmptyHasTheStartingValues) {
  const IrConfig c = IrConfig::empty();
  EXPECT_EQ(c.version, 1u);
  EXPECT_TRUE(c.listeners.empty());
  EXPECT_TRUE(c.servers.empty());
  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_TRUE(c.maps.empty());
  EXPECT_TRUE(c.limit_req_zones.empty());
  EXPECT_TRUE(c.cache_zones.empty());
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.vars.len(), 0u);
  EXPECT_TRUE(c.vars.index().empty());

  const Globals& g = c.globals;
  EXPECT_FALSE(g.run_as);
  EXPECT_FALSE(g.pid);
  EXPECT_EQ(g.worker_cpu_affinity, CpuAffinity{CpuAffinity::Off{}});
  EXPECT_EQ(g.worker_processes, WorkerCount{WorkerCount::Auto{}});
  EXPECT_EQ(g.worker_connections, 512u);
  EXPECT_EQ(g.keepalive_timeout_secs, 75u);
  EXPECT_EQ(g.keepalive_requests, 1000u);
  EXPECT_EQ(g.client_max_body_size, 1048576u);
  EXPECT_EQ(g.client_header_timeout_secs, 60u);
  EXPECT_EQ(g.client_body_timeout_secs, 60u);
  EXPECT_EQ(g.send_timeout_secs, 60u);
  EXPECT_TRUE(g.access_logs.empty());
  EXPECT_FALSE(g.error_log);
  EXPECT_FALSE(g.real_ip);
  EXPECT_EQ(g.file_io_timeout_secs, 0u);
  EXPECT_EQ(g.file_io_concurrency, 256u);
  EXPECT_TRUE(g.publish_version);
}

// The location is copied into the server's list before the configuration itself is copied, so
// equal pointers at the end show that the shared fields survive both steps.
TEST(Location, CopySharesTheFourSharedListsAndOwnsTheRest) {
  Location a = location(1);
  a.types = std::make_shared<const TextPairs>(TextPairs{{"html", "text/html"}});
  a.default_type = std::make_shared<const std::string>("application/octet-stream");
  a.proxy_redirects = std::make_shared<const TextPairs>(TextPairs{{"http://a/", "/"}});
  a.hidden_headers =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x-powered-by"});
  a.rewrite.push_back(phase::RewriteOp::Break{});
  // A regex kind is used because it holds a pattern, which the compiled-form check at the end of
  // the loop needs.
  a.kind = matcher::LocationKind::Regex{*pattern::Pattern::native("^/a")};

  IrConfig c = IrConfig::empty();
  c.servers.push_back(Server{.id = 0, .locations = {a}});
  const IrConfig copy = c;
  const IrConfig cloned = c.clone();
  // Taken from `a` and not from `c`, so the pattern check spans the copy into the server as well
  // as the copy of the configuration.
  const auto& source = *a.kind.get_if<matcher::LocationKind::Regex>();
  for (const IrConfig* other : {&copy, &cloned}) {
    const Location& b = other->servers[0].locations[0];
    EXPECT_EQ(b.types.get(), a.types.get());
    EXPECT_EQ(b.default_type.get(), a.default_type.get());
    EXPECT_EQ(b.proxy_redirects.get(), a.proxy_redirects.get());
    EXPECT_EQ(b.hidden_headers.get(), a.hidden_headers.get());
    EXPECT_NE(&b.rewrite, &a.rewrite);
    ASSERT_EQ(b.rewrite.size(), 1u);
    const auto* regex = b.kind.get_if<matcher::LocationKind::Regex>();
    // ASSERT stops the test here, since the next lines dereference the pointer.
    ASSERT_NE(regex, nullptr);
    EXPECT_TRUE(regex->pattern.is_match("/abc"));
    EXPECT_FALSE(regex->pattern.is_match("/b"));
    // Neither a copy nor a clone compiles the pattern again.
    EXPECT_TRUE(regex->pattern.shares_compiled_form(source.pattern));
  }
}

TEST(Location, SharedListsAreNeverNull) {
  const Location l;
  // Checked together and fatally, because the lines below dereference two of these pointers.
  ASSERT_TRUE(l.types && l.default_type && l.proxy_redirects && l.hidden_headers);
  EXPECT_TRUE(l.types->empty());
  EXPECT_TRUE(l.default_type->empty());
}

// A server copied into the next configuration shares its locations; a change to either copy,
// by any form of access that can change them, leaves the other as it was.
TEST(Server, CopiesShareLocationsUntilOneOfThemChanges) {
  // `name` is streamed into each failure message, as the line number is the same for every case.
  struct Case {
    const char* name;
    std::function<void(Server&)> change;
  };
  // Each change must leave a different list of ids. From [1, 2], "index" gives [9, 2], "back"
  // gives [1, 9], "resize" gives [1] and "clear" gives an empty list.
  const std::vector<Case> cases = {
      {"push_back", [](Server& s) { s.locations.push_back(location(9)); }},
      {"emplace_back", [](Server& s) { s.locations.emplace_back(location(9)); }},
      {"index", [](Server& s) { s.locations[0].id = LocationId{9}; }},
      {"back", [](Server& s) { s.locations.back().id = LocationId{9}; }},
      {"iteration",
       [](Server& s) {
         for (Location& l : s.locations) l.id = LocationId{9};
       }},
      {"resize", [](Server& s) { s.locations.resize(1); }},
      {"assignment", [](Server& s) { s.locations = {location(9)}; }},
      {"clear", [](Server& s) { s.locations.clear(); }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the end of the loop body changes the original too.
    Server original;
    original.locations = {location(1), location(2)};
    Server copy = original;
    // Without this check the test would also pass for a list that is copied at once, and would say
    // nothing about sharing.
    ASSERT_TRUE(copy.locations.same(original.locations)) << c.name;
    c.change(copy);
    // Takes the server as const, so reading the ids goes through const access and is not itself
    // one of the changes under test.
    const auto ids = [](const Server& s) {
      std::vector<LocationId> out;
      for (const Location& l : s.locations) out.push_back(l.id);
      return out;
    };
    EXPECT_NE(ids(copy), ids(original)) << c.name;
    EXPECT_EQ(ids(original), (std::vector<LocationId>{LocationId{1}, LocationId{2}})) << c.name;
    // The original changes on its own as well, without reaching the copy.
    const std::vector<LocationId> copied = ids(copy);
    original.locations.push_back(location(3));
    EXPECT_EQ(ids(copy), copied) << c.name;
  }
}

// The ids 7 and 3 sit at positions 0 and 1, so a lookup that mistook an id for a position would be
// caught.
TEST(IrConfig, LookupsFindByIdAndReturnNullForDanglingReferences) {
  IrConfig c = IrConfig::empty();
  c.listeners.push_back(Listener{});
  c.servers.push_back(Server{.id = 7});
  c.servers.push_back(Server{.id = 3});
  c.upstreams.push_back(Upstream{.id = 9, .name = "web"});

  ASSERT_NE(c.find_server(ServerRef{3}), nullptr);
  // Comparing addresses shows that the result points into the list and not at a copy.
  EXPECT_EQ(c.find_server(ServerRef{3}), &c.servers[1]);
  EXPECT_EQ(c.find_server(ServerRef{1}), nullptr);  // a position, not an id
  EXPECT_EQ(c.find_upstream(UpstreamRef{9}), &c.upstreams[0]);
  // Position 0 is taken, but by the upstream with id 9.
  EXPECT_EQ(c.find_upstream(UpstreamRef{0}), nullptr);
  EXPECT_EQ(c.find_listener(0), &c.listeners[0]);
  // With one listener, position 1 is the first one past the end.
  EXPECT_EQ(c.find_listener(1), nullptr);
  EXPECT_EQ(c.find_map(var::MapRef{0}), nullptr);
}

TEST(Server, LocationLookupsFindByIdAndNamedEntries) {
  Server s{.id = 0, .locations = {location(4), location(2)}};
  // "gone" is a listed name whose id no location has, which is a different failure from a name
  // that is not listed.
  s.named_locations = {{"fallback", LocationId{2}}, {"gone", LocationId{9}}};

  EXPECT_EQ(s.find_location(LocationId{2}), &s.locations[1]);
  EXPECT_EQ(s.find_location(LocationId{0}), nullptr);
  EXPECT_EQ(s.find_named_location("fallback"), &s.locations[1]);
  EXPECT_EQ(s.find_named_location("gone"), nullptr);
  EXPECT_EQ(s.find_named_location("@fallback"), nullptr);
  EXPECT_EQ(s.find_named_location("missing"), nullptr);
}

TEST(Endpoint, EqualityCoversEveryField) {
  // Named field by field so that each row below changes a value that is visible here. A new field
  // needs a row of its own, as the loop cannot discover it.
  const Endpoint base{.addr = *SocketAddr::parse("10.0.0.5:8080"),
                      .weight = 1,
                      .max_fails = 1,
                      .fail_timeout_secs = 10,
                      .backup = false,
                      .down = false};
  const std::vector<std::pair<std::string, std::function<void(Endpoint&)>>> changes = {
      {"addr", [](Endpoint& e) { e.addr = *SocketAddr::parse("10.0.0.5:8081"); }},
      {"weight", [](Endpoint& e) { e.weight = 2; }},
      {"max_fails", [](Endpoint& e) { e.max_fails = 0; }},
      {"fail_timeout_secs", [](Endpoint& e) { e.fail_timeout_secs = 11; }},
      {"backup", [](Endpoint& e) { e.backup = true; }},
      {"down", [](Endpoint& e) { e.down = true; }},
  };
  EXPECT_EQ(base, Endpoint(base));
  for (const auto& [field, change] : changes) {
    Endpoint other = base;
    change(other);
    EXPECT_NE(base, other) << field;
  }
}

TEST(UpstreamTls, EqualSettingsHashAlikeAndAnyFieldTellsThemApart) {
  const UpstreamTls a{.verify = true,
                      .trusted_ca = "/ca.pem",
                      .verify_depth = 2,
                      .server_name = true,
                      .name = "svc.test",
                      .client_cert = CertPair{"/c.pem", "/k.pem"},
                      .min_version = TlsVersion::Tls13};
  UpstreamTls b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<UpstreamTls>{}(a), std::hash<UpstreamTls>{}(b));

  // Both values go in, and the second is dropped as a duplicate because hash and equality agree.
  std::unordered_set<UpstreamTls> set{a, b};
  EXPECT_EQ(set.size(), 1u);
  // The set holds its own copies, so changing `b` does not disturb the element already stored.
  b.client_cert->key_path = "/other.pem";
  EXPECT_NE(a, b);
  set.insert(b);
  EXPECT_EQ(set.size(), 2u);
}

// A live update compares listener TLS settings whole, SNI names and their patterns included.
TEST(TlsConfig, EqualityReachesIntoSniNames) {
  TlsConfig a;
  a.certificates = {CertPair{"/c.pem", "/k.pem"}};
  a.sni = {SniCert{
      .names = {ServerName::Exact{"a.test"}, ServerName::Regex{*pattern::Pattern::native("^b\\.")}},
      .certificates = {CertPair{"/b.pem", "/bk.pem"}}}};
  const TlsConfig same = a;
  EXPECT_EQ(a, same);

  TlsConfig other = a;
  // The source text stays the same and only the second argument of `create` separates the two, so
  // equality has to look past the source.
  other.sni[0].names[1] =
      ServerName::Regex{*pattern::Pattern::create("^b\\.", true, pattern::Dialect::Native)};
  EXPECT_NE(a, other);
  other = a;
  // Same text, other alternative: the kind of name counts too.
  other.sni[0].names[0] = ServerName::SuffixWildcard{"a.test"};
  EXPECT_NE(a, other);
  other = a;
  // A capacity of 0 is not the same as an absent one.
  other.session_cache_capacity = 0;
  EXPECT_NE(a, other);
}

}  // namespace
}  // namespace morv_ir
