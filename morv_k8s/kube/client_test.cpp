/*
 * Drives Client and Api end to end against a double of the Kubernetes API server, so that
 * configuration, transport, status handling and decoding are checked together. A test puts objects
 * into the double, builds a client either from a made-up environment through infer or from a
 * hand-filled Config through client_for, makes typed calls, and then looks at both the returned
 * Result and the double's request log. Faults have to be registered before the call that should
 * meet them. The log grows for as long as a server lives, so a test that counts requests uses a
 * fresh server or clears the log first.
 */
#include "morv_k8s/kube/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <map>
#include <string>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"

namespace morv_k8s::kube {
namespace {

namespace json = boost::json;
using morv_testing::TempDir;
using morv_testing::kube_api::ApiServer;
using morv_testing::kube_api::base64;
using morv_testing::kube_api::Fault;
using morv_testing::kube_api::Options;

// The Environment sees nothing but the given variables, so a KUBECONFIG, HOME or proxy variable of
// the machine running the tests cannot change a result. The lookup owns its map and may outlive
// this call.
Environment env_of(std::map<std::string, std::string> vars,
                   std::filesystem::path sa_dir = "/nonexistent/serviceaccount") {
  Environment env;
  env.var = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // A std::map with the default comparison cannot be searched by string_view, so the name is
    // copied into a string first.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.service_account_dir = std::move(sa_dir);
  return env;
}

// The namespace key is left out, not set to an empty text, when the object is cluster-scoped.
json::object named(std::string_view name, std::string_view ns = {}) {
  json::object meta{{"name", name}};
  if (!ns.empty()) meta["namespace"] = ns;
  return json::object{{"metadata", std::move(meta)}};
}

json::object gateway_class(std::string_view name, std::string_view controller) {
  auto obj = named(name);
  obj["spec"] = json::object{{"controllerName", controller}};
  return obj;
}

// Fills the Config by hand and goes straight to Client::create, so the search for a kubeconfig or
// a service account plays no part in the tests that use it.
Client client_for(const ApiServer& server, std::string token = "t0k3n",
                  ClientOptions options = {}) {
  Config cfg;
  cfg.server = server.url();
  cfg.token = Sensitive(std::move(token));
  auto client = Client::create(std::move(cfg), options);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// Gives the kind of credential the double noted for its latest request, such as "token", "basic"
// or "cert". With an empty log it gives a readable text, so that a failed comparison says what
// happened and back() is not called on an empty list.
std::string last_credential(const ApiServer& server) {
  auto log = server.requests();
  return log.empty() ? std::string("no request") : log.back().credential;
}

// Every way a kubeconfig can name credentials and trust, each against a double
// that accepts only that credential.
TEST(KubeClient, KubeconfigCredentialsAgainstTheDouble) {
  const auto& pki = ApiServer::pki();
  TempDir dir;
  dir.write("pki/ca.pem", pki.ca_cert_pem);
  dir.write("pki/client.pem", pki.client_cert_pem);
  dir.write("pki/client.key", pki.client_key_pem);
  // The newline at the end is deliberate: the double expects the token without it, so the "token
  // file" case passes only if the client strips it before sending.
  dir.write("token-file", "t0k3n\n");

  struct Case {
    std::string name;
    Options server;
    std::string cluster;         // cluster lines besides the server
    std::string user;            // user lines
    std::string credential;      // as the double saw it; empty: the call fails
    std::string error_fragment;  // of the failure
  };
  // Each Options value makes the double demand one kind of credential. The https variants add TLS,
  // which brings the question of trust into the same case.
  Options token_http;
  token_http.token = "t0k3n";
  Options token_https = token_http;
  token_https.tls = true;
  Options basic_http;
  basic_http.basic = std::make_pair("admin", "s3cret-pass");
  Options certs_https;
  certs_https.tls = true;
  certs_https.client_certs = true;

  // These lines are pasted below "cluster:" or "user:" in the text built further down, so they
  // carry the four spaces of indentation that YAML needs to put them inside that map.
  const std::string ca_data = "    certificate-authority-data: " + base64(pki.ca_cert_pem) + "\n";
  const std::string cert_data = "    client-certificate-data: " + base64(pki.client_cert_pem) +
                                "\n    client-key-data: " + base64(pki.client_key_pem) + "\n";
  // Relative paths start with "../" because each kubeconfig is written into the configs folder
  // while the key material lies one level up. They resolve only if the folder of the kubeconfig is
  // the base, not the working directory of the test.
  const Case cases[] = {
      {"token", token_http, "", "    token: t0k3n\n", "token", ""},
      {"token file", token_http, "", "    tokenFile: ../token-file\n", "token", ""},
      {"basic", basic_http, "", "    username: admin\n    password: s3cret-pass\n", "basic", ""},
      {"client certificate data", certs_https, ca_data, cert_data, "cert", ""},
      {"client certificate files", certs_https, "    certificate-authority: ../pki/ca.pem\n",
       "    client-certificate: ../pki/client.pem\n    client-key: ../pki/client.key\n", "cert",
       ""},
      {"CA data", token_https, ca_data, "    token: t0k3n\n", "token", ""},
      {"insecure skip", token_https, "    insecure-skip-tls-verify: true\n", "    token: t0k3n\n",
       "token", ""},
      {"wrong token", token_http, "", "    token: s3cret-wrong\n", "",
       "Unauthorized: Unauthorized (401)"},
      {"no client certificate", certs_https, ca_data, "    token: s3cret-unused\n", "", ""},
      {"untrusted server", token_https,
       "    certificate-authority-data: " + base64(pki.other_ca_cert_pem) + "\n",
       "    token: t0k3n\n", "", "certificate"},
      {"no trust given", token_https, "", "    token: t0k3n\n", "", "certificate"},
  };
  for (const auto& c : cases) {
    // A new double for each case keeps the request log and the accepted credential of one case out
    // of the next.
    ApiServer server(c.server);
    server.upsert("namespaces", named("default"));
    // The user list is written after the contexts that refer to it, which is fine because names
    // are looked up only once the whole file is merged. Doubled braces are fmt's way of writing a
    // single brace.
    auto text = fmt::format(
        "current-context: ctx\nclusters:\n- name: c\n  cluster:\n    server: {}\n{}"
        "contexts:\n- name: ctx\n  context: {{cluster: c, user: u}}\n"
        "users:\n- name: u\n  user:\n{}",
        server.url(), c.cluster, c.user);
    // c refers into the array, so the pointer difference is the index of the case: the first
    // writes configs/0, the second configs/1.
    auto file = dir.write("configs/" + std::to_string(&c - cases), text);
    auto client = Client::infer(env_of({{"KUBECONFIG", file.string()}}));
    // Building the client sends nothing, so even the cases that must fail get past this point. A
    // wrong token or an untrusted certificate shows only in the get below.
    ASSERT_TRUE(client) << c.name << ": " << client.error();
    auto ns = Api<Namespace>::all(*client).get("default");
    if (!c.credential.empty()) {
      ASSERT_TRUE(ns) << c.name << ": " << ns.error();
      EXPECT_EQ(ns->metadata.name, "default") << c.name;
      EXPECT_EQ(last_credential(server), c.credential) << c.name;
      continue;
    }
    ASSERT_FALSE(ns) << c.name;
    EXPECT_NE(ns.error().message().find(c.error_fragment), std::string::npos)
        << c.name << ": " << ns.error();
    // The credentials in the cases the server turns down share a recognisable prefix, so this
    // search notices if any part of the error text quotes one of them.
    EXPECT_EQ(ns.error().message().find("s3cret"), std::string::npos) << c.name;
  }
}

// One client lives through a token rotation. The double switches to the new token and the file is
// replaced, and the next call has to succeed without building the client again.
TEST(KubeClient, InClusterTokenIsReadAgainWhenTheFileChanges) {
  Options options;
  options.tls = true;
  options.token = "first";
  ApiServer server(options);
  server.upsert("namespaces", named("default"));
  TempDir sa;
  sa.write("token", "first\n");
  sa.write("ca.crt", ApiServer::pki().ca_cert_pem);
  // With neither KUBECONFIG nor HOME given, the kubeconfig step finds no files and infer moves on
  // to the service account. The folder has no namespace file, which in_cluster_config tolerates.
  auto client = Client::infer(env_of({{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                                      {"KUBERNETES_SERVICE_PORT", std::to_string(server.port())}},
                                     sa.path()));
  ASSERT_TRUE(client) << client.error();
  auto api = Api<Namespace>::all(*client);
  ASSERT_TRUE(api.get("default"));

  // Rotated the way the kubelet does it: a new file moved into place.
  server.set_token("second");
  sa.write("token.new", "second\n");
  // Renaming within one folder replaces the old file in a single step, so a reader finds either
  // the whole old token or the whole new one.
  std::filesystem::rename(sa.path() / "token.new", sa.path() / "token");
  // The same Api object is used as before the rotation. A client that had kept the first token in
  // memory would be refused here.
  auto ns = api.get("default");
  ASSERT_TRUE(ns) << ns.error();
  EXPECT_EQ(last_credential(server), "token");
}

TEST(KubeClient, TypedCallsAndTheirErrors) {
  Options options;
  options.token = "t0k3n";
  ApiServer server(options);
  server.upsert("gatewayclasses", gateway_class("mine", "example.com/gw"));
  // upsert_raw stores an object whose spec has the wrong type. Reading it gives a successful HTTP
  // answer that cannot be decoded as a GatewayClass.
  server.upsert_raw("gatewayclasses", json::object{{"metadata", json::object{{"name", "odd"}}},
                                                   {"spec", "not an object"}});
  auto client = client_for(server);
  auto classes = Api<api::GatewayClass>::all(client);

  auto gc = classes.get("mine");
  ASSERT_TRUE(gc) << gc.error();
  EXPECT_EQ(gc->spec.controllerName, "example.com/gw");
  EXPECT_EQ(gc->metadata.generation, 1);

  auto missing = classes.get("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(),
            "gatewayclasses.gateway.networking.k8s.io \"nope\" not found: NotFound (404)");

  auto odd = classes.get("odd");
  ASSERT_FALSE(odd);
  // The status was a success, so decode_answer got as far as deserialize and failed there. That
  // must be told apart from an error the API server reported.
  EXPECT_EQ(odd.error().kind(), Error::Kind::Decode);
  EXPECT_FALSE(odd.error().is_not_found());

  // The object is stored, so the refusal can come only from the fault. It shows that a 403 keeps
  // its own code and reason and is not taken for a missing object.
  server.add_fault(Fault{"GET", "/apis/gateway.networking.k8s.io/v1/gatewayclasses/mine",
                         std::nullopt, Fault::Action::Status, 403, 1});
  auto forbidden = classes.get("mine");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().code(), 403);
  EXPECT_FALSE(forbidden.error().is_not_found());
  EXPECT_EQ(forbidden.error().status()->reason, "Forbidden");

  // A connection closed without an answer is no API error. (libcurl tries once
  // more on a fresh connection when a reused one closes, so the fault stays.)
  server.add_fault(Fault{"GET", "/apis/gateway.networking.k8s.io/v1/gatewayclasses/mine",
                         std::nullopt, Fault::Action::Drop});
  auto dropped = classes.get("mine");
  server.clear_faults();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), Error::Kind::Transport) << dropped.error();
  // No HTTP status ever arrived, so the code stays 0 and cannot be confused with an answer from
  // the server.
  EXPECT_EQ(dropped.error().code(), 0);

  // Create: the stored object comes back; a second create is a conflict.
  const std::string body =
      R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"GatewayClass",)"
      R"("metadata":{"name":"new"},"spec":{"controllerName":"example.com/gw"}})";
  auto created = classes.create(body);
  ASSERT_TRUE(created) << created.error();
  // Neither the uid nor the status is in the body that was sent. Finding them in the result shows
  // that create returns the server's stored object and not an echo of the request.
  EXPECT_TRUE(created->metadata.uid);
  ASSERT_TRUE(created->status);
  EXPECT_EQ(created->status->conditions.at(0).message, "Waiting for controller");
  auto again = classes.create(body);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), 409);
  EXPECT_EQ(again.error().status()->reason, "AlreadyExists");

  // Merge patch of the status, with nothing in the query.
  server.clear_requests();
  auto patched = classes.patch_status(
      "mine", R"({"status":{"conditions":[{"type":"Accepted","status":"True","reason":"Accepted",)"
              R"("message":"","lastTransitionTime":"2024-05-01T12:00:07Z"}]}})");
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->status->conditions.at(0).status, "True");
  auto log = server.requests();
  // The log was cleared just before the patch, so one entry means that the client sent the patch
  // alone, without reading the object first.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(log[0].path, "/apis/gateway.networking.k8s.io/v1/gatewayclasses/mine/status");
  EXPECT_EQ(log[0].query, "");
  EXPECT_EQ(log[0].content_type, "application/merge-patch+json");
  EXPECT_TRUE(classes.patch_status("gone", R"({"status":{}})").error().is_not_found());

  // Namespaced objects are addressed in their namespace; names are escaped.
  auto routes = Api<api::HttpRoute>::namespaced(client, "prod");
  // The slash and the question mark are part of the name. Left as they are, they would start a new
  // path segment and a query, and the request would address something else.
  EXPECT_EQ(routes.path("a/b?c"),
            "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/a%2Fb%3Fc");
  EXPECT_TRUE(routes.get("a/b?c").error().is_not_found());
}

// A write whose answer is lost may have been carried out: the client never sends it again by
// itself, even when the connection it went on was a kept-alive one that died under it.
TEST(KubeClient, SendsAWriteOnlyOnce) {
  ApiServer server;
  server.upsert("gatewayclasses", gateway_class("mine", "example.com/gw"));
  auto client = client_for(server);
  auto classes = Api<api::GatewayClass>::all(client);
  const std::string collection = "/apis/gateway.networking.k8s.io/v1/gatewayclasses";
  struct Case {
    std::string method;
    std::string path;
    std::function<bool()> call;  // true when it succeeded
  };
  const Case cases[] = {
      {"POST", collection,
       [&] {
         return classes
             .create(R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"GatewayClass",)"
                     R"("metadata":{"name":"new"},"spec":{"controllerName":"example.com/gw"}})")
             .has_value();
       }},
      {"PATCH", collection + "/mine/status",
       [&] { return classes.patch_status("mine", R"({"status":{"conditions":[]}})").has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    server.clear_requests();
    // A connection kept alive for the write to go on.
    ASSERT_TRUE(classes.get("mine"));
    // DropAnswer differs from Drop in that the request reaches the double and only its answer is
    // lost. This is the case in which the client cannot know whether the write took effect.
    server.add_fault(Fault{c.method, c.path, std::nullopt, Fault::Action::DropAnswer, 0, 1});
    EXPECT_FALSE(c.call());
    const auto log = server.requests();
    // The log also holds the GET that opened the connection, so only entries with the method of
    // the write are counted. A silent second attempt would make this 2.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.method == c.method; }),
        1);
  }
  // Reads still share their connections, and so do writes that may be repeated.
  server.clear_requests();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(classes.get("mine"));
  // The last argument marks the patch as repeatable, which lets it use a kept-alive connection. It
  // sets the whole list of conditions, so sending it twice would leave the same list.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(classes.patch_status("mine", R"({"status":{"conditions":[]}})", true));
  }
  const auto log = server.requests();
  // Entries 0 and 1 are the two reads and entries 2 and 3 the two patches. Comparing 1 with 3
  // therefore checks that a write went out on the connection the reads had used.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[1].connection, log[3].connection);
}

TEST(KubeClient, KeepsConnectionsAlive) {
  Options options;
  options.token = "t0k3n";
  ApiServer server(options);
  server.upsert("namespaces", named("default"));
  auto client = client_for(server);
  auto api = Api<Namespace>::all(client);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api.get("default"));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection, log[2].connection);
}

TEST(KubeClient, EveryCallHasATimeLimit) {
  Options options;
  options.token = "t0k3n";
  ApiServer server(options);
  // The fault holds the request without answering, so only the client's own limit can end the
  // call.
  server.add_fault(Fault{"GET", "/api/v1/namespaces/default", std::nullopt, Fault::Action::Stall});
  ClientOptions short_limit;
  // Short enough to keep the test quick.
  short_limit.request_timeout = std::chrono::milliseconds(300);
  auto client = client_for(server, "t0k3n", short_limit);
  auto ns = Api<Namespace>::all(client).get("default");
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().kind(), Error::Kind::TimedOut) << ns.error();
}

TEST(KubeClient, GoesThroughTheConfiguredProxy) {
  Options options;
  options.token = "t0k3n";
  // An ordinary double plays the proxy and answers from its own store. The configured server
  // address has no listener, so the get can succeed only if the request went to the proxy.
  ApiServer proxy(options);
  proxy.upsert("namespaces", named("default"));
  Config cfg;
  cfg.server = "http://127.0.0.1:1";  // nothing listens there
  cfg.token = Sensitive("t0k3n");
  cfg.proxy_url = Sensitive(proxy.url());
  auto client = Client::create(std::move(cfg));
  ASSERT_TRUE(client);
  auto ns = Api<Namespace>::all(*client).get("default");
  ASSERT_TRUE(ns) << ns.error();
  auto log = proxy.requests();
  ASSERT_EQ(log.size(), 1u);
  // The double marks requests that reached it as a proxy, while the path it logs is still the
  // plain API path without the target's scheme and host.
  EXPECT_TRUE(log[0].proxied);
  EXPECT_EQ(log[0].path, "/api/v1/namespaces/default");
}

TEST(KubeClient, AwaitableCallsResumeOnTheCaller) {
  Options options;
  options.token = "t0k3n";
  ApiServer server(options);
  server.upsert("gatewayclasses", gateway_class("mine", "example.com/gw"));
  auto client = client_for(server);
  boost::asio::io_context io;
  // The coroutine borrows the client by reference. That is sound because io.run() and done.get()
  // both finish before the client leaves scope.
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<
                std::pair<Result<api::GatewayClass>, Result<api::GatewayClass>>> {
        auto classes = Api<api::GatewayClass>::all(client);
        auto found = co_await classes.async_get("mine");
        // Runs after the first call has resumed the coroutine on io, so the pair shows that one
        // coroutine can wait for several calls in turn, with an API error arriving as a value and
        // not as an exception.
        auto missing = co_await classes.async_get("nope");
        co_return std::make_pair(std::move(found), std::move(missing));
      },
      boost::asio::use_future);
  // While a call blocks on a pool thread, the work guard made in offload counts as pending work on
  // io, so run() keeps waiting for the result to be posted back.
  io.run();
  auto [found, missing] = done.get();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->spec.controllerName, "example.com/gw");
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace morv_k8s::kube
