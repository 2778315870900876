/*
 * Pins how a client configuration is put together from kubeconfig files, proxy variables and a
 * service-account folder, without a cluster or the real process environment. Cases write small
 * files into a temporary folder, hand a map-backed Environment to kubeconfig_config,
 * in_cluster_config or infer_config, and check the Config or the error that comes back. Many start
 * from one generated document with a single cluster, context and user; a case that needs one more
 * cluster field splices it in before the server line. Error texts are compared in whole or in
 * part, so rewording a message means changing it here too.
 */
#include "morv_k8s/kube/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/process.hpp"

namespace morv_k8s::kube {
namespace {

using morv_testing::TempDir;

// A name missing from the map reads as unset, so a case sees just the variables it lists. The
// default folder does not exist, which keeps a case that passes none from picking up a real
// service account when the tests run inside a cluster.
Environment environment_of(std::map<std::string, std::string> vars,
                           std::filesystem::path sa_dir = "/nonexistent/serviceaccount") {
  Environment env;
  // The closure owns the map, so the Environment stays usable after the argument is gone. The map
  // compares std::string keys only, hence the string made from the name for the lookup.
  env.var = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.service_account_dir = std::move(sa_dir);
  return env;
}

// A kubeconfig with one cluster, context and user each, named by `tag`.
std::string kubeconfig(std::string_view tag, std::string_view current, std::string_view server,
                       std::string_view user_body) {
  // The user body goes in as it is, so callers indent it by four spaces and end it with a newline.
  // The server is not quoted either: passing two quote characters yields an empty YAML string. An
  // empty `current` leaves the current-context line out altogether.
  return fmt::format(
      "apiVersion: v1\nkind: Config\n{}clusters:\n- name: c-{}\n  cluster:\n    server: {}\n"
      "contexts:\n- name: ctx-{}\n  context:\n    cluster: c-{}\n    user: u-{}\n"
      "    namespace: ns-{}\nusers:\n- name: u-{}\n  user:\n{}",
      current.empty() ? std::string() : fmt::format("current-context: {}\n", current), tag, server,
      tag, tag, tag, tag, tag, user_body);
}

TEST(KubeConfig, MergesFilesFirstDefinitionWins) {
  TempDir dir;
  // Both files define a cluster, context and user named "shared" plus one of
  // their own; the first file's definitions win.
  auto a = dir.write("a", R"(current-context: shared
clusters:
- name: shared
  cluster: {server: "https://a.example:6443/"}
contexts:
- name: shared
  context: {cluster: shared, user: shared, namespace: from-a}
users:
- name: shared
  user: {token: token-a}
)");
  auto b = dir.write("b", R"(current-context: only-b
clusters:
- name: shared
  cluster: {server: "https://b.example:6443"}
- name: cb
  cluster: {server: "https://cb.example"}
contexts:
- name: shared
  context: {cluster: cb, user: shared}
- name: only-b
  context: {cluster: shared, user: ub}
users:
- name: shared
  user: {token: token-b}
- name: ub
  user: {token: token-ub}
)");
  // A file that exists but sets no current context; the search has to go on to the file after it.
  auto nocurrent = dir.write("nocurrent", R"(clusters: []
)");
  struct Case {
    std::string kubeconfig;
    std::string server;
    std::string token;
    std::string ns;
  };
  // In the second case only-b leads to cluster "shared" and user "ub", hence b's own server with
  // token-ub. The third list splits into two empty entries, a missing file, nocurrent and a, and
  // only the last of them has a context to offer.
  const Case cases[] = {
      {a.string() + ":" + b.string(), "https://a.example:6443", "token-a", "from-a"},
      // b's current context names the cluster and user "shared", which b
      // defines too: still only the first definition counts.
      {b.string() + ":" + a.string(), "https://b.example:6443", "token-ub", "default"},
      // Missing files and empty entries are skipped; the current context comes
      // from the first file that has one.
      {"::/nonexistent/x:" + nocurrent.string() + ":" + a.string(), "https://a.example:6443",
       "token-a", "from-a"},
  };
  for (const auto& c : cases) {
    auto cfg = kubeconfig_config(environment_of({{"KUBECONFIG", c.kubeconfig}}));
    ASSERT_TRUE(cfg) << c.kubeconfig << ": " << cfg.error();
    EXPECT_EQ(cfg->server, c.server) << c.kubeconfig;
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(cfg->token) << c.kubeconfig;
    EXPECT_EQ(cfg->token->reveal(), c.token) << c.kubeconfig;
    EXPECT_EQ(cfg->default_namespace, c.ns) << c.kubeconfig;
  }
}

TEST(KubeConfig, HomeConfigAndRelativePathsFromTheFilesFolder) {
  TempDir home;
  home.write(".kube/ca.pem", "CA PEM");
  home.write(".kube/certs/client.pem", "CLIENT CERT");
  home.write(".kube/certs/client.key", "CLIENT KEY");
  home.write(".kube/token", "  file-token\n");
  auto text = kubeconfig("x", "ctx-x", "https://k.example",
                         "    client-certificate: certs/client.pem\n"
                         "    client-key: certs/client.key\n"
                         "    tokenFile: token\n");
  // Goes in ahead of the server line with the same four-space indent, so it becomes a field of the
  // cluster. The searched text must match the helper's layout, since replace throws when find
  // returns npos.
  text.replace(text.find("    server:"), 0, "    certificate-authority: ca.pem\n");
  home.write(".kube/config", text);
  // KUBECONFIG is unset, so the file is found through HOME. The path certs/client.pem must then
  // lead to .kube/certs/client.pem below that folder, not to one below the working directory of
  // the test.
  auto cfg = kubeconfig_config(environment_of({{"HOME", home.path().string()}}));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->ca_pem, "CA PEM");
  EXPECT_EQ(cfg->client_cert_pem, "CLIENT CERT");
  ASSERT_TRUE(cfg->client_key_pem);
  EXPECT_EQ(cfg->client_key_pem->reveal(), "CLIENT KEY");
  // The token file is kept as a resolved path and its content is not copied into `token`, which
  // stays empty.
  EXPECT_EQ(cfg->token_file, home.path() / ".kube" / "token");
  EXPECT_FALSE(cfg->token);
}

// The -data fields carry Base64 and the Config must hold the decoded text, while username and
// password arrive as written.
TEST(KubeConfig, DataFormsAndBasicAuth) {
  TempDir dir;
  auto text = kubeconfig("d", "ctx-d", "https://k.example",
                         "    client-certificate-data: Q0VSVA==\n"  // CERT
                         "    client-key-data: S0VZ\n"              // KEY
                         "    username: admin\n"
                         "    password: s3cret\n");
  text.replace(text.find("    server:"), 0, "    certificate-authority-data: Q0E=\n");
  auto file = dir.write("config", text);
  auto cfg = kubeconfig_config(environment_of({{"KUBECONFIG", file.string()}}));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->ca_pem, "CA");
  EXPECT_EQ(cfg->client_cert_pem, "CERT");
  EXPECT_EQ(cfg->client_key_pem->reveal(), "KEY");
  EXPECT_EQ(cfg->username, "admin");
  EXPECT_EQ(cfg->password->reveal(), "s3cret");
}

TEST(KubeConfig, ProxyFromTheKubeconfigElseTheEnvironment) {
  TempDir dir;
  // The "{}" body makes the user an empty mapping, so it has no credentials at all.
  auto plain = dir.write("plain", kubeconfig("p", "ctx-p", "https://k.example", "    {}\n"));
  auto text = kubeconfig("q", "ctx-q", "https://k.example", "    {}\n");
  text.replace(text.find("    server:"), 0, "    proxy-url: http://kube-proxy:3128\n");
  auto with_proxy = dir.write("with-proxy", text);

  // With both spellings set the upper-case name wins, and NO_PROXY is taken over beside it.
  auto cfg = kubeconfig_config(environment_of({{"KUBECONFIG", plain.string()},
                                               {"https_proxy", "http://lower:1"},
                                               {"HTTPS_PROXY", "http://upper:1"},
                                               {"NO_PROXY", "internal.example"}}));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->proxy_url->reveal(), "http://upper:1");
  EXPECT_EQ(cfg->no_proxy, "internal.example");

  cfg = kubeconfig_config(
      environment_of({{"KUBECONFIG", plain.string()}, {"https_proxy", "http://lower:1"}}));
  EXPECT_EQ(cfg->proxy_url->reveal(), "http://lower:1");

  // A proxy-url in the cluster entry beats the environment.
  cfg = kubeconfig_config(
      environment_of({{"KUBECONFIG", with_proxy.string()}, {"HTTPS_PROXY", "http://upper:1"}}));
  EXPECT_EQ(cfg->proxy_url->reveal(), "http://kube-proxy:3128");
  EXPECT_FALSE(cfg->no_proxy);

  cfg = kubeconfig_config(environment_of({{"KUBECONFIG", plain.string()}}));
  EXPECT_FALSE(cfg->proxy_url);
}

TEST(KubeConfig, RefusesBrokenFilesWithoutShowingSecrets) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Without an extra cluster line the replace inserts nothing and the generated text stays as it
  // was.
  auto with = [](std::string_view user_body, std::string_view cluster_extra = {}) {
    auto text = kubeconfig("e", "ctx-e", "https://k.example", user_body);
    text.replace(text.find("    server:"), 0, cluster_extra);
    return text;
  };
  // Each case spoils one thing in an otherwise usable file. The bad key comes with a decodable
  // certificate, so the error can only be about the key, and the missing CA file shows that the
  // error names the path after it was resolved against the kubeconfig's folder.
  const Case cases[] = {
      {"no current context", kubeconfig("e", "", "https://k.example", "    {}\n"),
       "kubeconfig has no current context"},
      {"unknown context", kubeconfig("e", "ctx-other", "https://k.example", "    {}\n"),
       "context \"ctx-other\" is not defined in the kubeconfig"},
      {"no server", kubeconfig("e", "ctx-e", "\"\"", "    {}\n"), "cluster \"c-e\" has no server"},
      {"exec plugin", with("    exec: {command: get-token}\n"),
       "user \"u-e\": credential plugins (exec, auth-provider) are not supported"},
      {"bad key data",
       with("    client-certificate-data: Q0VSVA==\n"
            "    client-key-data: s3cret-not-base64!\n"),
       "client-key-data is not Base64 text"},
      {"key without certificate", with("    client-key-data: S0VZ\n"),
       "user \"u-e\": a client certificate needs its key and a key its certificate"},
      {"missing CA file", with("    {}\n", "    certificate-authority: missing-ca.pem\n"),
       "certificate authority: could not read " + (dir.path() / "missing-ca.pem").string() +
           ": No such file or directory"},
      {"CA and insecure",
       with("    {}\n",
            "    certificate-authority-data: Q0E=\n    insecure-skip-tls-verify: true\n"),
       "cluster \"c-e\": a certificate authority and insecure-skip-tls-verify exclude each other"},
  };
  for (const auto& c : cases) {
    // The pointer difference is the case's index, so the first case writes config-0, the next
    // config-1.
    auto file = dir.write("config-" + std::to_string(&c - cases), c.text);
    auto cfg = kubeconfig_config(environment_of({{"KUBECONFIG", file.string()}}));
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().message(), c.error) << c.name;
    // The equality above already rules this out for the present texts; this check still holds if
    // an expected text is later changed to one that quotes the value.
    EXPECT_EQ(cfg.error().message().find("s3cret"), std::string::npos) << c.name;
  }
}

TEST(KubeConfig, InClusterFromTheServiceAccountFolder) {
  TempDir sa;
  sa.write("token", "sa-token\n");
  sa.write("ca.crt", "SA CA");
  // The final newline has to be trimmed, or it would end up in the namespace name.
  sa.write("namespace", "gateway-system\n");
  auto cfg = in_cluster_config(environment_of(
      {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}, sa.path()));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->server, "https://10.0.0.1:443");
  EXPECT_EQ(cfg->token_file, sa.path() / "token");
  EXPECT_EQ(cfg->ca_pem, "SA CA");
  EXPECT_EQ(cfg->default_namespace, "gateway-system");

  cfg = in_cluster_config(environment_of(
      {{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "6443"}}, sa.path()));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->server, "https://[fd00::1]:6443");

  // infer_config falls back to it when no kubeconfig exists.
  TempDir home;
  // HOME names an empty folder, so the kubeconfig counts as absent rather than broken, and only
  // that allows the fallback.
  cfg = infer_config(environment_of({{"HOME", home.path().string()},
                                     {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                     {"KUBERNETES_SERVICE_PORT", "443"}},
                                    sa.path()));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->server, "https://10.0.0.1:443");
}

TEST(KubeConfig, OneErrorNamesBothCauses) {
  TempDir home;
  auto cfg = infer_config(environment_of({{"HOME", home.path().string()}}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().kind(), Error::Kind::Config);
  EXPECT_EQ(cfg.error().message(),
            "no Kubernetes client configuration: kubeconfig: " +
                (home.path() / ".kube" / "config").string() +
                " does not exist; in-cluster: not in a cluster: KUBERNETES_SERVICE_HOST and "
                "KUBERNETES_SERVICE_PORT must be set");

  // A service host without its token folder names the missing token.
  cfg = infer_config(environment_of({{"KUBECONFIG", "/nonexistent/config"},
                                     {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                     {"KUBERNETES_SERVICE_PORT", "443"}}));
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("no file named by KUBECONFIG exists (/nonexistent/config)"),
            std::string::npos)
      << cfg.error();
  // The whole folder is missing here, and the token is what the error reports.
  EXPECT_NE(cfg.error().message().find("in-cluster: service-account token: could not read "
                                       "/nonexistent/serviceaccount/token"),
            std::string::npos)
      << cfg.error();
}

// A kubeconfig that is there but does not load is named as broken, even where the service
// account would serve: it was meant to be used.
TEST(KubeConfig, AKubeconfigThatExistsButDoesNotLoadIsBroken) {
  TempDir dir;
  // The bracket is never closed, so the text is not valid YAML.
  const auto garbled = dir.write("garbled", "clusters: [unclosed\n");
  // A folder exists as a path but cannot be read as a file, so it must count as broken and not as
  // missing.
  std::filesystem::create_directories(dir.path() / "folder");
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {garbled.string(), garbled.string() + ": "},
      {(dir.path() / "folder").string(), "could not read " + (dir.path() / "folder").string()},
  };
  for (const auto& c : cases) {
    // The service variables are set so that a wrong fallback would get as far as the in-cluster
    // attempt and name it in the error.
    auto cfg = infer_config(environment_of({{"KUBECONFIG", c.path},
                                            {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                            {"KUBERNETES_SERVICE_PORT", "443"}}));
    ASSERT_FALSE(cfg) << c.path;
    EXPECT_TRUE(cfg.error().message().starts_with(std::string(kBrokenKubeconfig) + c.cause))
        << cfg.error();
    EXPECT_EQ(cfg.error().message().find("in-cluster"), std::string::npos) << cfg.error();
  }
}

}  // namespace
}  // namespace morv_k8s::kube
