/*
 * Tests how a translation result reaches a sink: the choice between in-place endpoint updates and
 * a validated whole configuration, the patching of upstreams straight from Service changes, and
 * the writing of certificate files. Most cases start from the same small configuration, change one
 * thing, and compare the calls a recording sink noted with an expected list. The file tests work
 * in temporary folders, and call `write_certificates` before `program` where they use both,
 * because `program` expects the files to be in place. The last two tests repeat the main paths
 * against the real data-plane host.
 */
#include "morv_k8s/controller/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_ir/json.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"
#include "testing/process.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::controller {
namespace {

using morv_ir::Endpoint;
using morv_ir::IrConfig;

// Equal arguments give equal endpoints, so two configurations built from the same calls compare
// equal until a test changes a field.
Endpoint ep(std::uint8_t last_octet, std::uint16_t port = 8080) {
  Endpoint e;
  e.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(10, 0, 0, last_octet), port);
  e.weight = 1;
  e.max_fails = 1;
  e.fail_timeout_secs = 10;
  return e;
}

// One listener and server, three upstreams a, b and c with two endpoints each.
IrConfig base_config(std::uint16_t port = 8080) {
  morv_testing::IrBuilder b;
  const auto l = b.listener(port);
  const auto s = b.server({l}, {"example.com"});
  b.returns(s, "/", 200, "ok");
  // The clone gives this function a configuration of its own, which can still be changed; the
  // upstreams are then added to it directly.
  IrConfig cfg = b.build()->clone();
  const char* names[] = {"a", "b", "c"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    morv_ir::Upstream u;
    u.id = i;
    u.name = names[i];
    // The last octets are 1 and 2 for a, 11 and 12 for b, 21 and 22 for c. The values tests add,
    // such as 3, 50 or 99, therefore never equal an endpoint already there.
    u.endpoints = {ep(static_cast<std::uint8_t>(10 * i + 1)),
                   ep(static_cast<std::uint8_t>(10 * i + 2))};
    cfg.upstreams.push_back(std::move(u));
  }
  return cfg;
}

// Keeps the order of the changes, so a comparison with the result checks the order of the
// upstreams as well as their names.
std::vector<std::string> names_of(const std::vector<EndpointChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.first);
  return out;
}

TEST(EndpointsOnlyChange, ClassifiesDifferences) {
  struct Case {
    const char* name;
    std::function<void(IrConfig&)> change;
    // nullopt: not an endpoints-only change.
    std::optional<std::vector<std::string>> changed;
  };
  // An empty list and nullopt are different answers: equal configurations give a list with no
  // entries, which leaves the sink nothing to update, while nullopt sends the configuration the
  // full way. Clearing all upstreams gives nullopt because 3 and 0 upstreams differ in number.
  const std::vector<Case> cases = {
      {"identical", [](IrConfig&) {}, std::vector<std::string>{}},
      {"no upstreams at all", [](IrConfig& c) { c.upstreams.clear(); }, std::nullopt},
      {"endpoint added to b", [](IrConfig& c) { c.upstreams[1].endpoints.push_back(ep(99)); },
       std::vector<std::string>{"b"}},
      {"first and third changed",
       [](IrConfig& c) {
         // The edits are made to c first and then to a, yet the expected list is a, c: the result
         // follows the position in `upstreams`.
         c.upstreams[2].endpoints[0].down = true;
         c.upstreams[0].endpoints[1].weight = 5;
       },
       std::vector<std::string>{"a", "c"}},
      {"same members in another order",
       [](IrConfig& c) { std::swap(c.upstreams[0].endpoints[0], c.upstreams[0].endpoints[1]); },
       std::vector<std::string>{"a"}},
      {"all endpoints gone", [](IrConfig& c) { c.upstreams[1].endpoints.clear(); },
       std::vector<std::string>{"b"}},
      {"max_fails", [](IrConfig& c) { c.upstreams[1].endpoints[0].max_fails = 3; },
       std::vector<std::string>{"b"}},
      {"fail_timeout_secs", [](IrConfig& c) { c.upstreams[1].endpoints[0].fail_timeout_secs = 30; },
       std::vector<std::string>{"b"}},
      {"backup", [](IrConfig& c) { c.upstreams[1].endpoints[0].backup = true; },
       std::vector<std::string>{"b"}},
      {"port", [](IrConfig& c) { c.upstreams[1].endpoints[0].addr = ep(11, 9090).addr; },
       std::vector<std::string>{"b"}},
      {"upstream added",
       [](IrConfig& c) {
         // Four upstreams against three already fail the first size check, before any upstream is
         // compared.
         morv_ir::Upstream u;
         u.id = 3;
         u.name = "d";
         c.upstreams.push_back(u);
       },
       std::nullopt},
      {"upstream removed", [](IrConfig& c) { c.upstreams.pop_back(); }, std::nullopt},
      {"upstreams trade places", [](IrConfig& c) { std::swap(c.upstreams[0], c.upstreams[1]); },
       std::nullopt},
      {"upstream renamed", [](IrConfig& c) { c.upstreams[0].name = "z"; }, std::nullopt},
      {"policy", [](IrConfig& c) { c.upstreams[0].policy = morv_ir::LbPolicy::LeastConnections{}; },
       std::nullopt},
      {"keepalive_idle", [](IrConfig& c) { c.upstreams[0].keepalive_idle = 16; }, std::nullopt},
      {"listener port and an endpoint",
       [](IrConfig& c) {
         // The endpoints of a change too, so this case shows that one difference elsewhere is
         // enough to rule out the endpoint path for the whole configuration.
         c.listeners[0].addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 8081);
         c.upstreams[0].endpoints.clear();
       },
       std::nullopt},
      {"server name",
       [](IrConfig& c) { c.servers[0].names = {morv_ir::ServerName::Exact{"other.example.com"}}; },
       std::nullopt},
      {"a location added",
       [](IrConfig& c) { c.servers[0].locations.push_back(c.servers[0].locations.front()); },
       std::nullopt},
      {"a server added", [](IrConfig& c) { c.servers.push_back(c.servers.front()); }, std::nullopt},
      {"warnings", [](IrConfig& c) { c.warnings.push_back("note"); }, std::nullopt},
      {"version", [](IrConfig& c) { c.version += 1; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are built anew for each case, so `change` makes the only difference and nothing
    // carries over to the next case.
    const IrConfig previous = base_config();
    IrConfig next = base_config();
    c.change(next);
    const auto got = endpoints_only_change(previous, next);
    ASSERT_EQ(got.has_value(), c.changed.has_value());
    if (!got) continue;
    EXPECT_EQ(names_of(*got), *c.changed);
    // The reported list must be the one of the next configuration, not the previous one. Looking
    // it up by name works because a renamed upstream gives nullopt and never gets here.
    for (const auto& [name, endpoints] : *got) {
      const auto it = std::find_if(next.upstreams.begin(), next.upstreams.end(),
                                   [&](const morv_ir::Upstream& u) { return u.name == name; });
      ASSERT_NE(it, next.upstreams.end());
      EXPECT_EQ(endpoints, it->endpoints) << name;
    }
  }
}

// Records every call as a line ("validate", "apply", "endpoints b 3") and refuses on demand.
class ProgramSink : public sink::GatewaySink {
 public:
  // Calls in the order they came, refused ones included, since each method records itself before
  // it decides.
  std::vector<std::string> calls;
  // While unset, validation is left to the base class; when set, its text becomes the refusal
  // message.
  std::optional<std::string> refuse_validate;
  std::optional<std::string> refuse_apply;
  // Refuses the endpoint update of this upstream.
  std::optional<std::string> refuse_endpoints_of;
  // The configuration of the last accepted `apply`. It stays null when a pass uses endpoint
  // updates alone.
  std::shared_ptr<const IrConfig> applied;

  // Without a refusal on demand the base class does the checking, so a broken configuration is
  // refused here as well, with the validator's own report.
  std::expected<sink::ValidConfig, sink::Refused> validate(
      std::shared_ptr<const IrConfig> config) override {
    calls.push_back("validate");
    if (refuse_validate) return std::unexpected(sink::Refused(*refuse_validate));
    return sink::GatewaySink::validate(std::move(config));
  }
  sink::Outcome apply(sink::ValidConfig config) override {
    calls.push_back("apply");
    if (refuse_apply) return std::unexpected(sink::Refused(*refuse_apply));
    applied = config.shared();
    return {};
  }
  sink::Outcome apply_endpoints(std::string_view upstream,
                                std::span<const Endpoint> endpoints) override {
    calls.push_back("endpoints " + std::string(upstream) + " " + std::to_string(endpoints.size()));
    // An empty optional equals no string, so with the field unset no update is refused.
    if (refuse_endpoints_of == upstream) {
      return std::unexpected(sink::Refused("no upstream named \"" + std::string(upstream) + "\""));
    }
    return {};
  }
  void refresh_certificates() override { calls.push_back("refresh certificates"); }
};

// Sets the configuration alone. With `certs` left empty, `program` does not ask the sink to
// refresh certificates.
lower::Lowered lowered_of(IrConfig config) {
  lower::Lowered l;
  l.config = std::move(config);
  return l;
}

TEST(Program, SinkCallsAndLastApplied) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    bool has_previous;
    std::function<void(IrConfig&)> change;
    std::function<void(ProgramSink&)> setup;
    Calls calls;
    std::optional<std::string> error;  // the failure's message; none for success
    Calls debug_upstreams;             // "tier E update" events in order
  };
  const auto none = [](IrConfig&) {};
  const auto accept = [](ProgramSink&) {};
  // a goes from two endpoints to three and c from two to none, while b stays as it is. The sink
  // should thus see "endpoints a 3" and "endpoints c 0", and nothing for b.
  const auto two_endpoint_changes = [](IrConfig& c) {
    c.upstreams[0].endpoints.push_back(ep(3));
    c.upstreams[2].endpoints.clear();
  };
  // With no previous configuration there is nothing to compare, so the first pass goes the full
  // way. When the update of c is refused, a has already been updated; the whole configuration is
  // then validated and applied, and the pass still succeeds. c is among the debug events because
  // the event is sent before the sink is asked.
  const std::vector<Case> cases = {
      {"first pass", false, none, accept, {"validate", "apply"}, std::nullopt, {}},
      {"identical configuration", true, none, accept, {}, std::nullopt, {}},
      {"endpoints only",
       true,
       two_endpoint_changes,
       accept,
       {"endpoints a 3", "endpoints c 0"},
       std::nullopt,
       {"a", "c"}},
      {"second endpoint update refused",
       true,
       two_endpoint_changes,
       [](ProgramSink& s) { s.refuse_endpoints_of = "c"; },
       {"endpoints a 3", "endpoints c 0", "validate", "apply"},
       std::nullopt,
       {"a", "c"}},
      {"first endpoint update refused, then apply refused",
       true,
       two_endpoint_changes,
       [](ProgramSink& s) {
         // The refusal for a ends the loop, so c is neither sent nor logged. That refusal is not
         // reported; the error of the pass is the one from `apply`.
         s.refuse_endpoints_of = "a";
         s.refuse_apply = "nothing";
       },
       {"endpoints a 3", "validate", "apply"},
       "nothing",
       {"a"}},
      {"other change",
       true,
       [](IrConfig& c) { c.warnings.push_back("x"); },
       accept,
       {"validate", "apply"},
       std::nullopt,
       {}},
      {"validation refused",
       true,
       [](IrConfig& c) { c.warnings.push_back("x"); },
       [](ProgramSink& s) { s.refuse_validate = "servers[0]: bad\nservers[1]: worse\n"; },
       {"validate"},
       "servers[0]: bad\nservers[1]: worse\n",
       {}},
      {"apply refused",
       false,
       none,
       [](ProgramSink& s) {
         s.refuse_apply = "could not start the data plane thread: Resource temporarily unavailable";
       },
       {"validate", "apply"},
       "could not start the data plane thread: Resource temporarily unavailable",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSink sink;
    c.setup(sink);
    std::shared_ptr<const IrConfig> last;
    if (c.has_previous) last = std::make_shared<const IrConfig>(base_config());
    // Holds the old configuration alive, so that comparing pointers afterwards tells whether
    // `last` was replaced.
    const auto previous = last;
    IrConfig next = base_config();
    c.change(next);
    const lower::Lowered lowered = lowered_of(next.clone());

    morv_core::event::Capture capture;
    const auto result = program(sink, last, lowered);

    EXPECT_EQ(sink.calls, c.calls);
    Calls debug;
    for (const auto& r : capture.records()) {
      if (r.message != "tier E update") continue;
      EXPECT_EQ(r.level, morv_core::event::Level::Debug);
      EXPECT_EQ(r.target, "morv_k8s::controller");
      // A missing field becomes "?", which fails the comparison below instead of reading an empty
      // optional.
      debug.emplace_back(r.field("upstream").value_or("?"));
    }
    EXPECT_EQ(debug, c.debug_upstreams);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
      EXPECT_EQ(last, previous) << "a failed call keeps last_applied";
    } else {
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_TRUE(last);
      // The comparison is by pointer: even an identical configuration, which causes no sink call,
      // is recorded as the new copy. The JSON comparison after it checks the content.
      EXPECT_NE(last, previous) << "success replaces last_applied";
      EXPECT_EQ(morv_ir::canonical_json(*last), morv_ir::canonical_json(next));
      // Null when the endpoint path was taken or there was nothing to do, as `apply` was then not
      // called.
      if (sink.applied) {
        EXPECT_EQ(sink.applied, last) << "the sink shares the recorded copy";
      }
    }
  }
}

TEST(Program, RealValidatorReportRefusesWithoutApplying) {
  ProgramSink sink;
  IrConfig bad = base_config();
  // The base configuration has a single listener, so the index 7 refers to nothing. The recording
  // sink is not told to refuse; the refusal comes from the base class validator.
  bad.servers[0].listeners = {7};  // no such listener
  std::shared_ptr<const IrConfig> last;
  const auto result = program(sink, last, lowered_of(std::move(bad)));
  ASSERT_FALSE(result);
  EXPECT_EQ(sink.calls, std::vector<std::string>{"validate"});
  EXPECT_FALSE(result.error().message().empty());
  // The report reaches the caller with its final newline kept, so whoever puts it in a longer text
  // must allow for that.
  EXPECT_EQ(result.error().message().back(), '\n');
  EXPECT_FALSE(last);
}

TEST(Program, SuccessiveEndpointPassesCompareWithTheLatest) {
  ProgramSink sink;
  std::shared_ptr<const IrConfig> last = std::make_shared<const IrConfig>(base_config());
  IrConfig one = base_config();
  one.upstreams[1].endpoints.push_back(ep(50));
  ASSERT_TRUE(program(sink, last, lowered_of(one.clone())));
  // This configuration differs from the base in b and c, but from the one just accepted in c
  // alone. If `last` had not moved on after the first pass, "endpoints b 3" would be sent a second
  // time.
  IrConfig two = one.clone();
  two.upstreams[2].endpoints.push_back(ep(60));
  ASSERT_TRUE(program(sink, last, lowered_of(std::move(two))));
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"endpoints b 3", "endpoints c 3"}));
}

// An endpoint change alone reaches exactly the upstreams fed by the Services whose endpoints
// moved, each with the list a translation would give it; a refusal sends the change the full way.
TEST(PatchEndpoints, PatchesTheUpstreamsOfTheServicesThatMoved) {
  const auto at = [](std::string_view ip) {
    return world::EndpointAddr{std::nullopt, 8080, *morv_ir::IpAddr::parse(ip)};
  };
  world::World before;
  for (const char* name : {"web", "api", "db"}) {
    // All three Services are known from the start, but db gets no entry in `endpoints`; a later
    // case gives it its first one.
    before.services[{"shop", name}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
  }
  before.endpoints[{"shop", "web"}] = {at("10.0.0.1")};
  before.endpoints[{"shop", "api"}] = {at("10.0.1.1"), at("10.0.1.2")};
  // Maps each upstream to the Services that feed it. split takes from both web and api, so it
  // starts with 1 + 2 = 3 endpoints and is affected when either one moves.
  const lower::UpstreamBackends backends = {
      {"web", {{{"shop", "web"}, 80, 1}}},
      {"split", {{{"shop", "web"}, 80, 1}, {{"shop", "api"}, 80, 3}}},
      {"api", {{{"shop", "api"}, 80, 1}}},
      {"db", {{{"shop", "db"}, 80, 1}}},
  };
  struct Case {
    const char* name;
    std::function<void(world::World&)> change;
    std::optional<std::string> refuse;
    bool taken;
    std::vector<std::string> calls;
  };
  // The calls come in the order in which `backends` is walked, which is by upstream name: split
  // before web, although web is listed first above. With web at two endpoints and api still at
  // two, split gets 4.
  const std::vector<Case> cases = {
      {"nothing moved", [](world::World&) {}, std::nullopt, true, {}},
      {"web moved: its own upstream and the split one",
       [&](world::World& w) {
         w.endpoints[{"shop", "web"}] = {at("10.0.0.7"), at("10.0.0.8")};
       },
       std::nullopt,
       true,
       {"endpoints split 4", "endpoints web 2"}},
      {"api gone: the split keeps web's",
       [](world::World& w) {
         // The key is missing from the new state, so only the comparison from old to new finds
         // this change. api is sent an empty list, and split keeps the one endpoint of web.
         w.endpoints.erase({"shop", "api"});
       },
       std::nullopt,
       true,
       {"endpoints api 0", "endpoints split 1"}},
      {"db's first endpoints",
       [&](world::World& w) {
         // The reverse case: db has no old entry, so only the comparison from new to old notices
         // it.
         w.endpoints[{"shop", "db"}] = {at("10.0.2.1")};
       },
       std::nullopt,
       true,
       {"endpoints db 1"}},
      {"refused",
       [&](world::World& w) {
         // api is the first affected upstream by name, and its refusal makes the function return
         // at once. split is fed by the same Service but is not tried.
         w.endpoints[{"shop", "api"}] = {at("10.0.1.1")};
       },
       "api",
       false,
       {"endpoints api 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change is made to a copy, so `before.endpoints` still holds the old side of the
    // comparison.
    world::World now = before;
    c.change(now);
    ProgramSink sink;
    sink.refuse_endpoints_of = c.refuse;
    EXPECT_EQ(patch_endpoints(sink, before.endpoints, now, backends), c.taken);
    EXPECT_EQ(sink.calls, c.calls);
  }
}

// Any text will do as content, because the writer copies the bytes without parsing them.
world::CertPem pem(std::string_view cert, std::string_view key) {
  world::CertPem p;
  p.cert.assign(cert.begin(), cert.end());
  p.key.assign(key.begin(), key.end());
  return p;
}

// The mask drops the file type and keeps the permission bits along with setuid, setgid and sticky.
// When the file is missing, the failure is recorded and the result is 0. A link is followed to its
// target.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  // The umask can only be read by setting a new one, so the old value is put back at once.
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

TEST(Program, WritesCertificateFilesEveryPass) {
  morv_testing::TempDir tmp;
  const auto dir = tmp.path() / "certs" / "nested";
  // A key file left readable by others from an earlier run must not stay so.
  tmp.write("certs/nested/prod_web.key", "old key");
  // The old key starts at 0644 and must end at 0600. That works because a new file, created with
  // the right mode, is renamed over it; writing into the old file would have kept its mode.
  ASSERT_EQ(::chmod((dir / "prod_web.key").c_str(), 0644), 0);
  // A link planted under a certificate's name is replaced, not written through.
  const auto victim = tmp.write("victim", "untouched");
  // Renaming over a link replaces the link itself, so `victim` must keep its text.
  std::filesystem::create_symlink(victim, dir / "dev_api.crt");

  lower::Lowered lowered = lowered_of(base_config());
  // These are base paths without a suffix; the writer appends .crt and .key to each.
  lowered.certs = {{(dir / "prod_web").string(), pem("CERT1", "KEY1")},
                   {(dir / "dev_api").string(), pem("CERT2", "KEY2")}};
  ProgramSink sink;
  std::shared_ptr<const IrConfig> last;
  ASSERT_TRUE(write_certificates(lowered).empty());
  ASSERT_TRUE(program(sink, last, lowered));

  EXPECT_EQ(morv_testing::slurp(dir / "prod_web.crt"), "CERT1");
  EXPECT_EQ(morv_testing::slurp(dir / "prod_web.key"), "KEY1");
  EXPECT_EQ(morv_testing::slurp(dir / "dev_api.crt"), "CERT2");
  EXPECT_EQ(morv_testing::slurp(dir / "dev_api.key"), "KEY2");
  EXPECT_EQ(mode_of(dir / "prod_web.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "dev_api.key"), 0600u);
  // With a umask of 022, for example, this is 0644.
  EXPECT_EQ(mode_of(dir / "dev_api.crt"), 0666u & ~current_umask());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "dev_api.crt"));
  EXPECT_EQ(morv_testing::slurp(victim), "untouched");

  // Same configuration, new PEM content: files are rewritten, and the sink is told only that.
  lowered.certs[0].second = pem("CERT1b", "K");
  // Drops the "validate" and "apply" of the first pass, so that the list shows the second pass
  // alone.
  sink.calls.clear();
  ASSERT_TRUE(write_certificates(lowered).empty());
  ASSERT_TRUE(program(sink, last, lowered));
  // Equal configurations give an empty list of changes, hence no endpoint call. The refresh comes
  // from `certs` not being empty; it is how the sink learns that the files may have changed.
  EXPECT_EQ(sink.calls, std::vector<std::string>{"refresh certificates"});
  EXPECT_EQ(morv_testing::slurp(dir / "prod_web.crt"), "CERT1b");
  EXPECT_EQ(morv_testing::slurp(dir / "prod_web.key"), "K");
}

// A pair written before is not written again while its content and its files stay as they were;
// files that are gone, replaced, or have a link in their place are written again.
TEST(Program, UnchangedCertificateFilesAreNotWrittenAgain) {
  struct Case {
    const char* name;
    // Runs on the folder between the two writes.
    std::function<void(const std::filesystem::path&)> meddle;
    std::string cert;
    // Judged by the inode of the key file, as the pair is written as one: a new certificate alone
    // also gets the key written again.
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const std::filesystem::path&) {}, "CERT", false},
      {"new content", [](const std::filesystem::path&) {}, "CERT2", true},
      {"key file removed",
       [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "a.key"); }, "CERT",
       true},
      {"certificate replaced by another writer",
       [](const std::filesystem::path& dir) {
         // The wanted bytes are still those written before, so comparing content would find no
         // change. It is the identity of the file that gives it away: among other things, "OTHER"
         // has 5 bytes where "CERT" had 4.
         std::filesystem::remove(dir / "a.crt");
         std::ofstream(dir / "a.crt") << "OTHER";
       },
       "CERT", true},
      {"link in the certificate's place",
       [](const std::filesystem::path& dir) {
         std::filesystem::remove(dir / "a.crt");
         // The link leads to a regular file, but the check looks at the link itself and so does
         // not accept it. The key must also survive: the write replaces the link and does not pass
         // through it.
         std::filesystem::create_symlink(dir / "a.key", dir / "a.crt");
       },
       "CERT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record of written files lives as long as the process and is keyed by path, so each case
    // needs a folder of its own to start with no record.
    morv_testing::TempDir tmp;
    const auto dir = tmp.path() / "certs";
    lower::Lowered lowered = lowered_of(base_config());
    lowered.certs = {{(dir / "a").string(), pem("CERT", "KEY")}};
    ASSERT_TRUE(write_certificates(lowered).empty());
    struct stat first {};
    ASSERT_EQ(::stat((dir / "a.key").c_str(), &first), 0);
    c.meddle(dir);
    lowered.certs[0].second = pem(c.cert, "KEY");
    ASSERT_TRUE(write_certificates(lowered).empty());
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "a.crt"));
    EXPECT_EQ(morv_testing::slurp(dir / "a.crt"), c.cert);
    EXPECT_EQ(morv_testing::slurp(dir / "a.key"), "KEY");
    struct stat second {};
    ASSERT_EQ(::stat((dir / "a.key").c_str(), &second), 0);
    // A rewrite creates a new file before renaming it. While the old key still holds its inode,
    // the new one must get another, so a different number shows a rewrite.
    EXPECT_EQ(second.st_ino != first.st_ino, c.rewritten);
  }
}

// A file that cannot be written fails only its own pair; a folder that cannot be used fails
// every pair in it. Temporary files a killed writer left are gone once the folder is used.
TEST(Program, FileFailuresStayWithTheirFiles) {
  struct Case {
    const char* name;
    std::function<void(const morv_testing::TempDir&)> obstruct;
    // The overlong name is left out here and added to the expected list below.
    std::vector<std::string> failed;  // base names
    std::string error;
    // Files that exist afterwards, and those that must not.
    std::vector<std::string> written, unwritten;
  };
  // In the first case `mkdir` reports that the name exists, which is tolerated, and the failure
  // comes when the file is opened as a directory. That one failed opening is then charged to every
  // pair in the folder.
  const std::vector<Case> cases = {
      {"a regular file where the directory should be",
       [](const morv_testing::TempDir& t) { t.write("certs", "not a directory"); },
       {"a_one", "b_two", "c_three"},
       "Not a directory",
       {},
       {"certs/a_one.crt"}},
      {"a directory where the second key file should be",
       [](const morv_testing::TempDir& t) {
         // The certificate of a pair is written before its key. Renaming the key onto a directory
         // fails after b_two.crt is in place, so the pair is reported as failed although its
         // certificate exists.
         std::filesystem::create_directories(t.path() / "certs" / "b_two.key");
       },
       {"b_two"},
       "Is a directory",
       {"certs/a_one.crt", "certs/a_one.key", "certs/b_two.crt", "certs/c_three.crt",
        "certs/c_three.key"},
       {}},
      {"a name too long for the file system",
       [](const morv_testing::TempDir&) {},
       {},
       "File name too long",
       {"certs/a_one.crt", "certs/c_three.key"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morv_testing::TempDir tmp;
    c.obstruct(tmp);
    lower::Lowered lowered = lowered_of(base_config());
    // With .crt added, the long name has 254 characters, but the temporary name also carries the
    // process number, a counter and more, which takes it past the usual limit of 255. c_three
    // comes after it to show that later pairs are still written.
    for (const std::string& base : {std::string("a_one"), std::string("b_two"),
                                    std::string(250, 'x'), std::string("c_three")}) {
      lowered.certs.emplace_back((tmp.path() / "certs" / base).string(), pem("C", "K"));
    }
    const auto failed = write_certificates(lowered);
    std::vector<std::string> failed_names;
    for (const auto& [base, err] : failed) {
      failed_names.push_back(std::filesystem::path(base).filename().string());
      // The message for the long name depends on the case: where the folder itself is unusable,
      // that error comes first. Its text is therefore not compared.
      if (failed_names.back().size() < 250) {
        EXPECT_EQ(err.message(), c.error) << base;
      }
      EXPECT_EQ(err.message().find(tmp.path().string()), std::string::npos) << err.message();
    }
    // The long name fails in every case.
    std::vector<std::string> expected = c.failed;
    expected.push_back(std::string(250, 'x'));
    // The failures come from a map ordered by path. All pairs share one folder, so that order
    // equals the order of the sorted names.
    std::ranges::sort(expected);
    EXPECT_EQ(failed_names, expected);
    for (const auto& f : c.written)
      EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / f)) << f;
    for (const auto& f : c.unwritten) EXPECT_FALSE(std::filesystem::exists(tmp.path() / f)) << f;
  }

  // A new folder is needed here, since leftovers are removed only the first time a process opens a
  // given folder.
  morv_testing::TempDir tmp;
  const auto dir = tmp.path() / "certs";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // The writer of the first was killed; the second's writer is alive.
  const auto dead = tmp.write("certs/.a_one.key.999999999-0.tmp", "half a key");
  // A temporary name ends in the process number, a dash, a counter and .tmp. A file under this
  // process's own number counts as a leftover even though the process is alive, because nothing
  // has been written to this folder yet.
  const auto own = tmp.write("certs/.a_one.key." + std::to_string(::getpid()) + "-9.tmp", "");
  // The parent process is running, so the file may still be in use and must stay.
  const auto alive = tmp.write("certs/.a_one.key." + std::to_string(::getppid()) + "-0.tmp", "");
  lower::Lowered lowered = lowered_of(base_config());
  lowered.certs = {{(dir / "a_one").string(), pem("C", "K")}};
  EXPECT_TRUE(write_certificates(lowered).empty());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(alive));
}

// Keys go only into a folder nobody but this user can change: one others may write to, one of
// another user, or one reached through another user's link, is refused before anything is
// written. A folder made here is made 0700. The refusal names the option, not the folder.
TEST(Program, CertificateFolderMustBeThisUsersAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string refusal;  // empty: written
    bool needs_root = false;
  };
  const Case cases[] = {
      {"made here", [](const std::filesystem::path&) {}, ""},
      {"group may write",
       [](const std::filesystem::path& d) {
         // The umask limits the mode a new folder gets, so the mode under test is set afterwards
         // with chmod.
         std::filesystem::create_directories(d);
         ::chmod(d.c_str(), 0770);
       },
       "--cert-dir is writable by group or others"},
      {"others may write, sticky as /tmp is",
       [](const std::filesystem::path& d) {
         // The sticky bit does not help: the check looks only at the write bits of group and
         // others.
         std::filesystem::create_directories(d);
         ::chmod(d.c_str(), 01777);
       },
       "--cert-dir is writable by group or others"},
      {"another user's",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d);
         // The owner is checked before the mode, which decides the message. A failed assertion
         // here leaves only the lambda, not the test.
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       "--cert-dir belongs to another user", true},
      {"a link of another user to a folder of ours",
       [](const std::filesystem::path& d) {
         // The target folder would pass both the owner and the mode check, and `lchown` changes
         // the link without touching it. The refusal can therefore come only from the owner of the
         // link.
         const auto real = d.parent_path() / "real";
         std::filesystem::create_directories(real);
         ::chmod(real.c_str(), 0700);
         std::filesystem::create_directory_symlink(real, d);
         ASSERT_EQ(::lchown(d.c_str(), 65534, 65534), 0);
       },
       "--cert-dir is reached through a link that another user owns", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing owners needs root.
    if (c.needs_root && ::geteuid() != 0) continue;
    morv_testing::TempDir tmp;
    const auto dir = tmp.path() / "certs";
    c.prepare(dir);
    lower::Lowered lowered = lowered_of(base_config());
    lowered.certs = {{(dir / "a_one").string(), pem("C", "K")}};
    const auto failed = write_certificates(lowered);
    if (c.refusal.empty()) {
      // The message is built only when the assertion fails, and then the map has a first entry to
      // read.
      ASSERT_TRUE(failed.empty()) << failed.begin()->second.message();
      EXPECT_EQ(mode_of(dir), 0700u);
      EXPECT_EQ(morv_testing::slurp(dir / "a_one.key"), "K");
      continue;
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.begin()->second.message(), c.refusal);
    // No temporary file may be left behind either, as the refusal comes before anything is created
    // in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}

// Against the real data-plane host: the first pass starts a generation, an endpoint change
// reaches it in place, and an identical pass changes nothing.
TEST(ProgramTsan, ProgramsTheDataplane) {
  dataplane::Dataplane dp;
  std::shared_ptr<const IrConfig> last;
  // This configuration is really run, so it takes a reserved port instead of the fixed 8080 used
  // with the recording sink.
  const IrConfig first = base_config(morv_testing::reserved_port());

  ASSERT_TRUE(program(dp, last, lowered_of(first.clone())));
  EXPECT_EQ(dp.generation(), 1u);
  ASSERT_TRUE(dp.current());

  IrConfig second = first.clone();
  // b grows from two endpoints to three. The update count goes to 1 while the generation stays at
  // 1, which shows that nothing was started anew.
  second.upstreams[1].endpoints.push_back(ep(77));
  ASSERT_TRUE(program(dp, last, lowered_of(second.clone())));
  EXPECT_EQ(dp.generation(), 1u);
  EXPECT_EQ(dp.endpoint_updates(), 1u);

  // Equal to the configuration accepted just before, so neither count moves. Had `last` stayed at
  // the first one, this pass would send the update of b again and the count would be 2.
  ASSERT_TRUE(program(dp, last, lowered_of(second.clone())));
  EXPECT_EQ(dp.generation(), 1u);
  EXPECT_EQ(dp.endpoint_updates(), 1u);
}

// An endpoint update the host refuses (nothing serving) sends the configuration the full way.
TEST(ProgramTsan, RefusedEndpointUpdateFallsBackToApply) {
  dataplane::Dataplane dp;
  const IrConfig config = base_config(morv_testing::reserved_port());
  // Set by hand although this host has never applied anything, so that `program` tries the
  // endpoint path first.
  std::shared_ptr<const IrConfig> last = std::make_shared<const IrConfig>(config.clone());
  IrConfig next = config.clone();
  next.upstreams[0].endpoints.pop_back();
  ASSERT_TRUE(program(dp, last, lowered_of(std::move(next))));
  EXPECT_EQ(dp.generation(), 1u);
  // The refused update is not counted; the generation of 1 comes from the full apply that
  // followed.
  EXPECT_EQ(dp.endpoint_updates(), 0u);
}

}  // namespace
}  // namespace morv_k8s::controller
