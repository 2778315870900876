// The morv-gateway executable run as an operator runs it: restarted, given Gateways that ask
// for addresses, Gateways of other controllers, and certificate folders and Secrets that go
// wrong. Each case reads the statuses back from the Kubernetes API double and asks the data
// plane on the addresses the statuses name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::operable {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::kube_api::ApiServer;
using namespace std::chrono_literals;

constexpr std::string_view kGatewayBin = MORV_GATEWAY_BIN;

using morv_testing::gateway_process::eventually;

// A Gateway of `class_name` with one HTTP listener on `port` (and one HTTPS listener per
// Secret in `secrets`, on `tls_port`), asking for `addresses`.
json::object gateway_asking(std::string_view ns, std::string_view name, std::uint16_t port,
                            json::array addresses = {}, std::string_view class_name = "morv",
                            std::vector<std::string> secrets = {}, std::uint16_t tls_port = 0) {
  json::array listeners;
  if (port != 0) {
    listeners.push_back(json::object{{"name", "http"}, {"port", port}, {"protocol", "HTTP"}});
  }
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    listeners.push_back(json::object{
        {"name", "https-" + std::to_string(i)},
        {"port", tls_port},
        {"protocol", "HTTPS"},
        {"hostname", "h" + std::to_string(i) + ".test"},
        {"tls", {{"certificateRefs", json::array{json::object{{"name", secrets[i]}}}}}}});
  }
  json::object spec{{"gatewayClassName", class_name}, {"listeners", std::move(listeners)}};
  if (!addresses.empty()) spec["addresses"] = std::move(addresses);
  return json::object{{"metadata", process_test::meta(ns, name)}, {"spec", std::move(spec)}};
}

json::array asks_for(std::string_view address) {
  return json::array{json::object{{"type", "IPAddress"}, {"value", address}}};
}

// A route of `ns`/r on `ns`/gw that redirects every request to `ns`.example.
json::object redirect_to_namespace(std::string_view ns) {
  return process_test::redirect_route(ns, std::string(ns) + ".example");
}

Child start_gateway(const TempDir& dir, const ApiServer& api, const std::string& pool,
                    const std::filesystem::path& certs, bool ensure_class = true) {
  std::vector<std::string> argv = morv_testing::gateway_process::with_free_endpoints(
      {std::string(kGatewayBin), "--address-pool", pool, "--cert-dir", certs.string()});
  if (ensure_class) argv.insert(argv.end(), {"--ensure-class", "morv"});
  return Child::spawn(std::move(argv),
                      SpawnOptions{.env = {"KUBECONFIG=" + process_test::kubeconfig(dir, api.url()),
                                           "NO_COLOR=1"}});
}

void stop_gateway(Child& gateway) {
  gateway.signal(SIGTERM);
  ASSERT_TRUE(gateway.wait(30s)) << gateway.output();
}

// "301 <Location>" of a request to `address`:`port`; "000 " when nothing answers.
std::string answer_at(std::string_view address, std::uint16_t port) {
  return morv_testing::run({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w",
                            "%{http_code} %{redirect_url}",
                            "http://" + std::string(address) + ":" + std::to_string(port) + "/"})
      .output;
}

// The answer is the redirect of namespace `ns` (whatever scheme and port its Location names).
bool redirects_to(const std::string& answer, std::string_view ns) {
  const std::string host = "://" + std::string(ns) + ".example";
  const auto at = answer.find(host);
  if (!answer.starts_with("301 http") || at == std::string::npos) return false;
  const auto end = at + host.size();
  return end == answer.size() || answer[end] == '/' || answer[end] == ':';
}

// Waits until `address`:`port` answers with the redirect of namespace `ns`.
bool serves(std::string_view address, std::uint16_t port, std::string_view ns) {
  return eventually([&] { return redirects_to(answer_at(address, port), ns); }, 60s);
}

struct Reported {
  std::string programmed;  // the Gateway's Programmed condition
  std::string address;     // its first status address, or ""
  json::object listeners;  // listener name -> its conditions
  std::string text;        // the whole stored object
};

Reported reported(const ApiServer& api, std::string_view ns, std::string_view name) {
  Reported r;
  const auto gw = api.get("gateways", ns, name);
  if (!gw) return r;
  r.text = json::serialize(*gw);
  const auto* status = gw->if_contains("status");
  if (status == nullptr) return r;
  // A status the server defaulted holds conditions only.
  const json::object& fields = status->as_object();
  if (const auto* conditions = fields.if_contains("conditions")) {
    r.programmed = process_test::condition_of(*conditions, "Programmed");
  }
  if (const auto* addresses = fields.if_contains("addresses");
      addresses && !addresses->as_array().empty()) {
    r.address = addresses->as_array()[0].at("value").as_string();
  }
  if (const auto* listeners = fields.if_contains("listeners")) {
    for (const auto& l : listeners->as_array()) {
      r.listeners[l.at("name").as_string()] = l.at("conditions");
    }
  }
  return r;
}

// Waits until the Gateway's Programmed condition starts with `prefix`.
bool programmed_as(const ApiServer& api, std::string_view ns, std::string_view name,
                   std::string_view prefix) {
  return eventually([&] { return reported(api, ns, name).programmed.starts_with(prefix); });
}

// Every Gateway keeps its address across a restart, whatever order the keys sort in, and a
// Gateway of another controller's class takes no address from the pool.
TEST(GatewayOperable, AddressesSurviveARestartAndStayWithClaimedGateways) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  for (std::string_view ns : {"a0", "aa", "demo"}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
  }
  api.upsert("gatewayclasses",
             json::object{{"metadata", process_test::meta("", "someone-elses-class")},
                          {"spec", {{"controllerName", "example.net/other"}}}});
  // Sorts first of all, but belongs to another controller.
  api.upsert("gateways", gateway_asking("a0", "gw", port, {}, "someone-elses-class"));
  api.upsert("gateways", gateway_asking("demo", "gw", port));
  api.upsert("httproutes", redirect_to_namespace("demo"));
  api.upsert("httproutes", redirect_to_namespace("aa"));
  const std::string pool = "127.0.0.10,127.0.0.11";

  Child first = start_gateway(dir, api, pool, dir.path() / "certs");
  ASSERT_TRUE(programmed_as(api, "demo", "gw", "True")) << first.output();
  EXPECT_EQ(reported(api, "demo", "gw").address, "127.0.0.10");
  // Then a Gateway whose key sorts before demo's arrives.
  api.upsert("gateways", gateway_asking("aa", "gw", port));
  ASSERT_TRUE(programmed_as(api, "aa", "gw", "True")) << first.output();
  EXPECT_EQ(reported(api, "aa", "gw").address, "127.0.0.11");
  EXPECT_EQ(reported(api, "a0", "gw").address, "");
  ASSERT_TRUE(serves("127.0.0.10", port, "demo")) << first.output();
  ASSERT_TRUE(serves("127.0.0.11", port, "aa")) << first.output();
  stop_gateway(first);

  Child second = start_gateway(dir, api, pool, dir.path() / "certs");
  ASSERT_TRUE(second.wait_output("caches synced", 60s)) << second.output();
  EXPECT_TRUE(serves("127.0.0.10", port, "demo")) << second.output();
  EXPECT_TRUE(serves("127.0.0.11", port, "aa")) << second.output();
  EXPECT_EQ(reported(api, "demo", "gw").address, "127.0.0.10");
  EXPECT_EQ(reported(api, "aa", "gw").address, "127.0.0.11");
  EXPECT_EQ(reported(api, "a0", "gw").address, "");
}

// A Gateway that asks for a free pool address is served on exactly that one; one that asks for
// an address outside the pool, or one another Gateway holds, is served nowhere, and its status
// says which.
TEST(GatewayOperable, RequestedAddressesAreHonouredOrRefused) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  for (std::string_view ns : {"a", "b", "c", "d", "e", "f"}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
    api.upsert("httproutes", redirect_to_namespace(ns));
  }
  api.upsert("gateways", gateway_asking("a", "gw", port, asks_for("127.0.0.13")));
  api.upsert("gateways", gateway_asking("b", "gw", port, asks_for("127.0.0.12")));
  api.upsert("gateways", gateway_asking("c", "gw", port, asks_for("127.0.0.99")));
  api.upsert("gateways", gateway_asking("d", "gw", port, asks_for("127.0.0.13")));
  // No value: any pool address.
  api.upsert("gateways",
             gateway_asking("e", "gw", port, json::array{json::object{{"type", "IPAddress"}}}));
  api.upsert("gateways", gateway_asking("f", "gw", port));

  Child gateway = start_gateway(dir, api, "127.0.0.12,127.0.0.13,127.0.0.14", dir.path() / "certs");
  ASSERT_TRUE(programmed_as(api, "a", "gw", "True")) << gateway.output();
  ASSERT_TRUE(programmed_as(api, "b", "gw", "True")) << gateway.output();
  ASSERT_TRUE(programmed_as(api, "e", "gw", "True")) << gateway.output();
  EXPECT_EQ(reported(api, "a", "gw").address, "127.0.0.13");
  EXPECT_EQ(reported(api, "b", "gw").address, "127.0.0.12");
  EXPECT_EQ(reported(api, "e", "gw").address, "127.0.0.14");
  EXPECT_TRUE(serves("127.0.0.13", port, "a")) << gateway.output();
  EXPECT_TRUE(serves("127.0.0.12", port, "b")) << gateway.output();
  EXPECT_TRUE(serves("127.0.0.14", port, "e")) << gateway.output();

  struct Refused {
    std::string_view ns;
    std::string programmed;
  };
  const Refused refused[] = {
      {"c",
       "False AddressNotUsable: spec.addresses asks for \"127.0.0.99\", which is not in "
       "--address-pool"},
      {"d",
       "False AddressNotAssigned: spec.addresses asks for \"127.0.0.13\", which another "
       "Gateway holds"},
      {"f",
       "False AddressNotAssigned: no address left in --address-pool (3 addresses, all "
       "assigned)"},
  };
  for (const Refused& r : refused) {
    ASSERT_TRUE(programmed_as(api, r.ns, "gw", "False")) << r.ns << gateway.output();
    const Reported seen = reported(api, r.ns, "gw");
    EXPECT_EQ(seen.programmed, r.programmed);
    EXPECT_EQ(seen.address, "") << seen.text;
  }
  // What is served agrees: the refused Gateways answer nowhere, not even on their addresses.
  EXPECT_TRUE(serves("127.0.0.13", port, "a")) << gateway.output();
  EXPECT_TRUE(answer_at("127.0.0.99", port).starts_with("000")) << answer_at("127.0.0.99", port);
  // The pass after each status write finds the pool as exhausted as before: said once.
  const std::string out = gateway.output();
  const auto exhausted = out.find("address pool exhausted");
  ASSERT_NE(exhausted, std::string::npos) << out;
  EXPECT_EQ(out.find("address pool exhausted", exhausted + 1), std::string::npos) << out;
}

// Each of `addresses`, as asked for in spec.addresses.
json::array asks_for_all(std::initializer_list<std::string_view> addresses) {
  json::array out;
  for (std::string_view a : addresses) out.push_back(asks_for(a).at(0));
  return out;
}

// The addresses the Gateway's status lists.
std::vector<std::string> status_addresses(const ApiServer& api, std::string_view ns) {
  std::vector<std::string> out;
  const auto gw = api.get("gateways", ns, "gw");
  if (!gw || !gw->contains("status")) return out;
  if (const auto* list = gw->at("status").as_object().if_contains("addresses")) {
    for (const auto& a : list->as_array()) out.emplace_back(a.at("value").as_string());
  }
  return out;
}

// A listening socket on `address`:`port` that another program holds: the data plane cannot
// bind there.
class HeldPort {
 public:
  HeldPort(std::string_view address, std::uint16_t port)
      : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(address).c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 1), 0) << std::strerror(errno);
  }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd;
};

// A Gateway that asks for several pool addresses is served on each and lists them all; one that
// also asks for an address outside the pool is served on the others but not Programmed until it
// stops asking for it; and one whose listener cannot bind on one of its addresses is not
// Programmed either.
TEST(GatewayOperable, AGatewayIsServedOnEveryAddressItAsksFor) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  for (std::string_view ns : {"both", "partly", "held"}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
    api.upsert("httproutes", redirect_to_namespace(ns));
  }
  api.upsert("gateways",
             gateway_asking("both", "gw", port, asks_for_all({"127.0.0.21", "127.0.0.22"})));
  api.upsert("gateways",
             gateway_asking("partly", "gw", port, asks_for_all({"127.0.0.99", "127.0.0.23"})));
  api.upsert("gateways",
             gateway_asking("held", "gw", port, asks_for_all({"127.0.0.24", "127.0.0.25"})));
  const HeldPort taken("127.0.0.25", port);

  Child gateway = start_gateway(dir, api, "127.0.0.21,127.0.0.22,127.0.0.23,127.0.0.24,127.0.0.25",
                                dir.path() / "certs");
  ASSERT_TRUE(programmed_as(api, "both", "gw", "True")) << gateway.output();
  EXPECT_EQ(status_addresses(api, "both"), (std::vector<std::string>{"127.0.0.21", "127.0.0.22"}));
  EXPECT_EQ(
      process_test::condition_of(reported(api, "both", "gw").listeners.at("http"), "Programmed"),
      "True Programmed: listener programmed");
  EXPECT_TRUE(serves("127.0.0.21", port, "both")) << gateway.output();
  EXPECT_TRUE(serves("127.0.0.22", port, "both")) << gateway.output();

  ASSERT_TRUE(programmed_as(api, "partly", "gw", "False")) << gateway.output();
  EXPECT_EQ(reported(api, "partly", "gw").programmed,
            "False AddressNotUsable: spec.addresses asks for \"127.0.0.99\", which is not in "
            "--address-pool");
  EXPECT_EQ(status_addresses(api, "partly"), (std::vector<std::string>{"127.0.0.23"}));
  EXPECT_TRUE(serves("127.0.0.23", port, "partly")) << gateway.output();
  EXPECT_TRUE(answer_at("127.0.0.99", port).starts_with("000"));

  const std::string cannot_bind = "cannot bind 127.0.0.25:" + std::to_string(port) + ": ";
  ASSERT_TRUE(
      programmed_as(api, "held", "gw", "False Pending: no listener is served yet: " + cannot_bind))
      << reported(api, "held", "gw").text << gateway.output();
  EXPECT_TRUE(
      process_test::condition_of(reported(api, "held", "gw").listeners.at("http"), "Programmed")
          .starts_with("False Pending: listener not served yet: " + cannot_bind))
      << reported(api, "held", "gw").text;
  EXPECT_EQ(status_addresses(api, "held"), (std::vector<std::string>{"127.0.0.24", "127.0.0.25"}));

  // Without the address it cannot have, the Gateway is Programmed on the one it has.
  api.upsert("gateways", gateway_asking("partly", "gw", port, asks_for("127.0.0.23")));
  ASSERT_TRUE(programmed_as(api, "partly", "gw", "True")) << gateway.output();
  EXPECT_EQ(status_addresses(api, "partly"), (std::vector<std::string>{"127.0.0.23"}));
  EXPECT_TRUE(serves("127.0.0.23", port, "partly")) << gateway.output();
}

// An address of a type this controller does not serve makes the Gateway unacceptable, and it
// takes no pool address; an IP address outside the pool leaves it accepted but unprogrammed.
TEST(GatewayOperable, AddressesOfAnotherTypeAreNotAccepted) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  for (std::string_view ns : {"named", "outside", "plain"}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
    api.upsert("httproutes", redirect_to_namespace(ns));
  }
  api.upsert("gateways",
             gateway_asking("named", "gw", port,
                            json::array{json::object{{"type", "Hostname"}, {"value", "gw.test"}}}));
  api.upsert("gateways", gateway_asking("outside", "gw", port, asks_for("127.0.0.99")));
  api.upsert("gateways", gateway_asking("plain", "gw", port));
  Child gateway = start_gateway(dir, api, "127.0.0.10", dir.path() / "certs");
  ASSERT_TRUE(programmed_as(api, "plain", "gw", "True")) << gateway.output();
  EXPECT_EQ(reported(api, "plain", "gw").address, "127.0.0.10");
  const auto accepted = [&](std::string_view ns) {
    const auto gw = api.get("gateways", ns, "gw");
    return process_test::condition_of(gw->at("status").at("conditions"), "Accepted");
  };
  ASSERT_TRUE(programmed_as(api, "named", "gw", "False")) << gateway.output();
  EXPECT_EQ(accepted("named"),
            "False UnsupportedAddress: spec.addresses type \"Hostname\" is not supported; only "
            "IPAddress is");
  EXPECT_EQ(reported(api, "named", "gw").address, "");
  ASSERT_TRUE(programmed_as(api, "outside", "gw", "False AddressNotUsable")) << gateway.output();
  EXPECT_TRUE(accepted("outside").starts_with("True")) << accepted("outside");
  EXPECT_TRUE(serves("127.0.0.10", port, "plain")) << gateway.output();
}

// Addresses come back to the pool with their Gateways: Gateways made and deleted one after the
// other never use it up, and the last one is served on an address a deleted one had.
TEST(GatewayOperable, DeletedGatewaysGiveTheirAddressesBack) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  for (std::string_view ns : {"g1", "g2", "g3", "g4"}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
    api.upsert("httproutes", redirect_to_namespace(ns));
  }
  Child gateway = start_gateway(dir, api, "127.0.0.10,127.0.0.11", dir.path() / "certs");
  for (std::string_view ns : {"g1", "g2", "g3"}) {
    api.upsert("gateways", gateway_asking(ns, "gw", port));
    ASSERT_TRUE(programmed_as(api, ns, "gw", "True")) << ns << gateway.output();
    const std::string address = reported(api, ns, "gw").address;
    ASSERT_TRUE(serves(address, port, ns)) << ns << gateway.output();
    ASSERT_TRUE(api.remove("gateways", ns, "gw"));
    // Gone from the data plane too before the next one comes.
    ASSERT_TRUE(eventually([&] { return !redirects_to(answer_at(address, port), ns); }))
        << ns << gateway.output();
  }
  api.upsert("gateways", gateway_asking("g4", "gw", port));
  ASSERT_TRUE(programmed_as(api, "g4", "gw", "True")) << gateway.output();
  const std::string address = reported(api, "g4", "gw").address;
  EXPECT_TRUE(address == "127.0.0.10" || address == "127.0.0.11") << address;
  EXPECT_TRUE(serves(address, port, "g4")) << gateway.output();
  EXPECT_EQ(gateway.output().find("address pool exhausted"), std::string::npos) << gateway.output();
}

// Pool entries that would bind more than one address are refused before anything starts.
TEST(GatewayOperable, PoolRefusesWildcardAndMulticastAddresses) {
  TempDir home;
  for (std::string_view entry : {"0.0.0.0", "::", "224.0.0.1"}) {
    // No cluster to reach: the refusal must come before any attempt.
    const auto ran = morv_testing::run(
        {std::string(kGatewayBin), "--address-pool", "127.0.0.10," + std::string(entry)},
        SpawnOptions{.env = {"KUBECONFIG=", "HOME=" + home.path().string(),
                             "KUBERNETES_SERVICE_HOST=", "KUBERNETES_SERVICE_PORT="}});
    EXPECT_EQ(ran.status, 1) << entry;
    EXPECT_NE(ran.output.find("--address-pool entry \"" + std::string(entry) + "\" is "),
              std::string::npos)
        << ran.output;
    EXPECT_EQ(ran.output.find("morv-gateway starting"), std::string::npos) << ran.output;
  }
}

// The answer of an HTTPS request for `host` to `address`:`port`, as answer_at gives it.
std::string tls_answer_at(std::string_view host, std::string_view address, std::uint16_t port) {
  const std::string p = std::to_string(port);
  return morv_testing::run({"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w",
                            "%{http_code} %{redirect_url}", "--resolve",
                            std::string(host) + ":" + p + ":" + std::string(address),
                            "https://" + std::string(host) + ":" + p + "/"})
      .output;
}

// A listener whose key cannot be used or stored is the only one refused: a Secret named as long
// as Kubernetes allows, a key of another certificate, a leftover of a killed writer.
TEST(GatewayOperable, OneListenersKeyFaultStaysWithIt) {
  TempDir dir;
  const morv_testing::pki::Pki pki;
  const auto a =
      pki.issue("a", {.common_name = "a.test", .issuer = morv_testing::pki::Issuer::Self});
  const auto b =
      pki.issue("b", {.common_name = "b.test", .issuer = morv_testing::pki::Issuer::Self});
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t tls_port = morv_testing::reserved_port();
  const std::string long_name(241, 'l');
  api.upsert("namespaces", json::object{{"metadata", process_test::meta("", "site")}});
  api.upsert("secrets", process_test::tls_secret("site", "ok", a.cert_pem, a.key_pem));
  api.upsert("secrets", process_test::tls_secret("site", long_name, b.cert_pem, b.key_pem));
  api.upsert("secrets", process_test::tls_secret("site", "mismatch", a.cert_pem, b.key_pem));
  api.upsert("gateways", gateway_asking("site", "gw", port, {}, "morv",
                                        {"ok", long_name, "mismatch"}, tls_port));
  api.upsert("httproutes", redirect_to_namespace("site"));
  const auto certs = dir.path() / "certs";
  std::filesystem::create_directories(certs);
  std::filesystem::permissions(certs, std::filesystem::perms::owner_all);
  const auto leftover = dir.write("certs/.0123.key.999999999-3.tmp", "half a key");

  Child gateway = start_gateway(dir, api, "127.0.0.10", certs);
  ASSERT_TRUE(programmed_as(api, "site", "gw", "True")) << gateway.output();
  EXPECT_TRUE(serves("127.0.0.10", port, "site")) << gateway.output();
  for (std::string_view host : {"h0.test", "h1.test"}) {
    EXPECT_TRUE(eventually([&] {
      return redirects_to(tls_answer_at(host, "127.0.0.10", tls_port), "site");
    })) << host
        << ": " << tls_answer_at(host, "127.0.0.10", tls_port) << gateway.output();
  }
  const Reported seen = reported(api, "site", "gw");
  EXPECT_EQ(process_test::condition_of(seen.listeners.at("https-0"), "Programmed"),
            "True Programmed: listener programmed");
  EXPECT_EQ(process_test::condition_of(seen.listeners.at("https-1"), "Programmed"),
            "True Programmed: listener programmed");
  EXPECT_EQ(process_test::condition_of(seen.listeners.at("https-2"), "Programmed"),
            "False Invalid: listener not programmed: certificate unresolved");
  EXPECT_EQ(process_test::condition_of(seen.listeners.at("https-2"), "ResolvedRefs"),
            "False InvalidCertificateRef: Secret site/mismatch is not usable TLS material: "
            "tls.crt: private key does not match the certificate");
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(seen.text.find(certs.string()), std::string::npos) << seen.text;
}

// A folder for keys that others could change refuses the HTTPS listeners, and only them: the
// HTTP listeners of the same Gateway, and HTTP-only Gateways, are served. The status says what
// to do and names no path of the controller's host.
TEST(GatewayOperable, AnUnsafeKeyFolderRefusesOnlyHttpsListeners) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> folder;
    std::string why;
    bool needs_root;
  };
  const Case cases[] = {
      {"an open folder, as an emptyDir is",
       [](const TempDir& d) {
         const auto f = d.path() / "open";
         std::filesystem::create_directories(f);
         std::filesystem::permissions(f, std::filesystem::perms::all);
         return f;
       },
       "--cert-dir is writable by group or others", false},
      {"a folder reached through another user's link",
       [](const TempDir& d) {
         const auto real = d.path() / "real";
         std::filesystem::create_directories(real);
         std::filesystem::permissions(real, std::filesystem::perms::owner_all);
         const auto link = d.path() / "link";
         std::filesystem::create_directory_symlink(real, link);
         EXPECT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
         return link;
       },
       "--cert-dir is reached through a link that another user owns", true},
  };
  const morv_testing::pki::Pki pki;
  const auto a =
      pki.issue("a", {.common_name = "a.test", .issuer = morv_testing::pki::Issuer::Self});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root gives a link away
    TempDir dir;
    ApiServer api;
    const std::uint16_t port = morv_testing::reserved_port();
    const std::uint16_t tls_port = morv_testing::reserved_port();
    for (std::string_view ns : {"mixed", "plain"}) {
      api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
      api.upsert("httproutes", redirect_to_namespace(ns));
    }
    api.upsert("secrets", process_test::tls_secret("mixed", "ok", a.cert_pem, a.key_pem));
    api.upsert("gateways", gateway_asking("mixed", "gw", port, {}, "morv", {"ok"}, tls_port));
    api.upsert("gateways", gateway_asking("plain", "gw", port));
    const auto folder = c.folder(dir);

    Child gateway = start_gateway(dir, api, "127.0.0.10,127.0.0.11", folder);
    ASSERT_TRUE(programmed_as(api, "plain", "gw", "True")) << gateway.output();
    ASSERT_TRUE(programmed_as(api, "mixed", "gw", "True")) << gateway.output();
    EXPECT_TRUE(serves("127.0.0.10", port, "mixed")) << gateway.output();
    EXPECT_TRUE(serves("127.0.0.11", port, "plain")) << gateway.output();
    const Reported mixed = reported(api, "mixed", "gw");
    EXPECT_EQ(process_test::condition_of(mixed.listeners.at("https-0"), "Programmed"),
              "False Pending: listener not programmed: the gateway could not store its "
              "certificate and key (" +
                  c.why + "); the gateway's operator must mend its --cert-dir");
    EXPECT_EQ(mixed.text.find(dir.path().string()), std::string::npos) << mixed.text;
    EXPECT_TRUE(tls_answer_at("h0.test", "127.0.0.10", tls_port).starts_with("000"));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

std::size_t requests_to(const std::vector<morv_testing::kube_api::Request>& log,
                        std::string_view method, std::string_view path) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) {
    return r.method == method && r.path == path && !r.is_watch();
  }));
}

// Statuses are read from the watch caches and written beside the reconcile loop: a status write
// that hangs holds up no change of the data plane, a restart writes nothing that is unchanged
// (and keeps the class's transition times even when the class cannot be read), and the writes
// share their connections.
TEST(GatewayOperable, StatusWritingHoldsNothingUp) {
  using morv_testing::kube_api::Fault;
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  for (std::string_view ns : {"demo", "zz"}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
    api.upsert("httproutes", redirect_to_namespace(ns));
  }
  api.upsert("gatewayclasses",
             json::object{{"metadata", process_test::meta("", "morv")},
                          {"spec", {{"controllerName", "morv.dev/gateway-controller"}}}});
  api.upsert("gateways", gateway_asking("demo", "gw", port));
  const std::string group = "/apis/gateway.networking.k8s.io/v1/";
  const std::string class_path = group + "gatewayclasses/morv";
  const std::string demo_path = group + "namespaces/demo/gateways/gw";
  const std::string route_path = group + "namespaces/demo/httproutes/r";
  const auto class_time = [&] {
    const auto gc = api.get("gatewayclasses", "", "morv");
    // Empty until this controller accepted the class.
    if (!gc || !gc->contains("status")) return std::string();
    const auto& accepted = gc->at("status").at("conditions").at(0);
    if (accepted.at("status") != "True") return std::string();
    return std::string(accepted.at("lastTransitionTime").as_string());
  };

  Child first = start_gateway(dir, api, "127.0.0.10,127.0.0.11", dir.path() / "certs", false);
  ASSERT_TRUE(programmed_as(api, "demo", "gw", "True")) << first.output();
  ASSERT_TRUE(eventually([&] { return !class_time().empty(); })) << first.output();
  ASSERT_TRUE(serves("127.0.0.10", port, "demo")) << first.output();
  const auto log = api.requests();
  std::set<std::uint64_t> connections;
  std::size_t patches = 0;
  for (const auto& r : log) {
    if (r.method != "PATCH") continue;
    ++patches;
    connections.insert(r.connection);
  }
  EXPECT_GE(patches, 3u);
  EXPECT_LT(connections.size(), patches) << "every status write opened a connection of its own";
  EXPECT_EQ(requests_to(log, "GET", demo_path), 0u);
  EXPECT_EQ(requests_to(log, "GET", route_path), 0u);
  const std::string written_class_time = class_time();
  const auto accepted_time = [&] {
    const auto gw = api.get("gateways", "demo", "gw");
    return std::string(
        gw->at("status").at("conditions").at(0).at("lastTransitionTime").as_string());
  };
  const std::string demo_accepted_time = accepted_time();
  stop_gateway(first);

  // A new second on the clock, so that a condition built anew would show it.
  const auto restarted_at = std::chrono::system_clock::now() + 1100ms;
  ASSERT_TRUE(eventually([&] { return std::chrono::system_clock::now() > restarted_at; }));
  api.clear_requests();
  api.add_fault(Fault{"GET", class_path, false, Fault::Action::Status, 500});
  // The first status write of a new Gateway hangs.
  api.add_fault(Fault{"PATCH", group + "namespaces/zz/gateways/gw/status", std::nullopt,
                      Fault::Action::Stall, 0});
  Child second = start_gateway(dir, api, "127.0.0.10,127.0.0.11", dir.path() / "certs", false);
  ASSERT_TRUE(second.wait_output("caches synced", 60s)) << second.output();
  ASSERT_TRUE(serves("127.0.0.10", port, "demo")) << second.output();
  api.upsert("gateways", gateway_asking("zz", "gw", port));
  ASSERT_TRUE(api.wait_requests([&](const auto& requests) {
    return requests_to(requests, "PATCH", group + "namespaces/zz/gateways/gw/status") > 0;
  })) << second.output();
  // While that write hangs, a changed route reaches the data plane.
  json::object changed = redirect_to_namespace("demo");
  changed["spec"]
      .as_object()["rules"]
      .as_array()[0]
      .as_object()["filters"]
      .as_array()[0]
      .as_object()["requestRedirect"]
      .as_object()["hostname"] = "zz.example";
  api.upsert("httproutes", changed);
  EXPECT_TRUE(eventually([&] { return redirects_to(answer_at("127.0.0.10", port), "zz"); }, 20s))
      << answer_at("127.0.0.10", port) << second.output();
  EXPECT_TRUE(serves("127.0.0.11", port, "zz")) << second.output();

  const auto after = api.requests();
  // The class did not change: it is not written, and keeps its time although it cannot be read.
  EXPECT_EQ(requests_to(after, "PATCH", class_path + "/status"), 0u);
  EXPECT_EQ(class_time(), written_class_time);
  EXPECT_EQ(requests_to(after, "GET", demo_path), 0u);
  EXPECT_EQ(accepted_time(), demo_accepted_time);
}

// Whether the Gateway and every one of its `listeners` listeners are reported Programmed. A
// Gateway is Programmed once one listener is served, and the others follow in later writes as
// they bind: only this says that the first start has written all it will.
bool fully_programmed(const ApiServer& api, std::string_view ns, std::string_view name,
                      std::size_t listeners) {
  const Reported r = reported(api, ns, name);
  return r.programmed.starts_with("True") && r.listeners.size() == listeners &&
         std::ranges::all_of(r.listeners, [](const json::key_value_pair& l) {
           return process_test::condition_of(l.value(), "Programmed").starts_with("True");
         });
}

// A restart with nothing changed writes no Gateway status: its listeners bind again without
// being reported False on the way, and every transition time stays.
TEST(GatewayOperable, ARestartLeavesServedGatewaysAlone) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t tls_port = morv_testing::reserved_port();
  const morv_testing::pki::Pki pki;
  const auto cert =
      pki.issue("a", {.common_name = "h0.test", .issuer = morv_testing::pki::Issuer::Self});
  const std::vector<std::string> kept = {"a", "b"};
  for (std::string_view ns : {"a", "b", "late"}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
    api.upsert("httproutes", redirect_to_namespace(ns));
    api.upsert("secrets", process_test::tls_secret(ns, "ok", cert));
  }
  for (const std::string& ns : kept) {
    api.upsert("gateways", gateway_asking(ns, "gw", port, {}, "morv", {"ok"}, tls_port));
  }
  const std::string pool = "127.0.0.10,127.0.0.11,127.0.0.12";
  Child first = start_gateway(dir, api, pool, dir.path() / "certs");
  std::map<std::string, std::string> before;
  for (const std::string& ns : kept) {
    // The HTTPS listener may bind after the Gateway is Programmed: the status compared with is
    // the one that has it.
    ASSERT_TRUE(eventually([&] { return fully_programmed(api, ns, "gw", 2); }))
        << reported(api, ns, "gw").text << first.output();
    ASSERT_TRUE(serves(reported(api, ns, "gw").address, port, ns)) << first.output();
    before[ns] = json::serialize(api.get("gateways", ns, "gw")->at("status"));
  }
  stop_gateway(first);

  api.clear_requests();
  Child second = start_gateway(dir, api, pool, dir.path() / "certs");
  for (const std::string& ns : kept) {
    ASSERT_TRUE(serves(reported(api, ns, "gw").address, port, ns)) << second.output();
  }
  // A Gateway made now is written after every pass of the restart has been.
  api.upsert("gateways", gateway_asking("late", "gw", port));
  ASSERT_TRUE(programmed_as(api, "late", "gw", "True")) << second.output();
  const std::string group = "/apis/gateway.networking.k8s.io/v1/namespaces/";
  for (const std::string& ns : kept) {
    EXPECT_EQ(requests_to(api.requests(), "PATCH", group + ns + "/gateways/gw/status"), 0u)
        << ns << second.output();
    EXPECT_EQ(json::serialize(api.get("gateways", ns, "gw")->at("status")), before[ns]) << ns;
  }
}

}  // namespace morv_gateway::operable
