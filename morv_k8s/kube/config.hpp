#pragma once
// Where the Kubernetes API server is and how to talk to it, found as the usual
// clients find it: the kubeconfig files that KUBECONFIG lists (merged, the first
// definition of a name winning) or ~/.kube/config, with their current context;
// otherwise the in-cluster service account. Nothing here opens a connection.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "morv_k8s/kube/error.hpp"

namespace morv_k8s::kube {

// A text that is never shown: tokens, passwords, private keys. It has no stream
// or fmt form, and test output prints it as "<redacted>".
class Sensitive {
 public:
  Sensitive() = default;
  explicit Sensitive(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const noexcept { return value_; }
  bool operator==(const Sensitive&) const = default;

 private:
  std::string value_;
};
void PrintTo(const Sensitive& v, std::ostream* os);

inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";

// The process environment as configuration reads it; tests bring their own.
struct Environment {
  std::function<std::optional<std::string>(std::string_view name)> var;
  std::filesystem::path service_account_dir{kServiceAccountDir};

  // getenv and the real service-account folder.
  static Environment process();
};

struct Config {
  // Scheme, host, port and any path prefix, without a final slash
  // ("https://10.0.0.1:6443").
  std::string server;
  // Trusted roots as PEM; none means the system's store.
  std::optional<std::string> ca_pem;
  bool insecure_skip_tls_verify = false;
  std::optional<std::string> client_cert_pem;
  std::optional<Sensitive> client_key_pem;
  // A bearer token given inline; it wins over token_file.
  std::optional<Sensitive> token;
  // A file holding the bearer token, read again whenever it changes on disk.
  std::optional<std::filesystem::path> token_file;
  std::optional<std::string> username;
  std::optional<Sensitive> password;
  // The proxy for every request ("http://proxy:3128"); none goes direct. May
  // hold credentials, so it is never shown either.
  std::optional<Sensitive> proxy_url;
  // Hosts that skip a proxy taken from the environment (NO_PROXY).
  std::optional<std::string> no_proxy;
  // The namespace of the context or of the service account.
  std::string default_namespace = "default";
};

// The kubeconfig named by KUBECONFIG (":"-separated; files that do not exist are
// skipped), else $HOME/.kube/config.
Result<Config> kubeconfig_config(const Environment& env);
// Merges the given kubeconfig files in order; relative paths inside each file
// resolve from that file's folder. Files that do not exist are skipped.
Result<Config> load_kubeconfig(std::span<const std::filesystem::path> files,
                               const Environment& env);
// KUBERNETES_SERVICE_HOST/_PORT with the token, CA and namespace of the
// service-account folder.
Result<Config> in_cluster_config(const Environment& env);
// How infer_config's error starts when a kubeconfig file exists but cannot be used; the
// cause follows.
inline constexpr std::string_view kBrokenKubeconfig = "broken kubeconfig: ";
// A kubeconfig when one loads; a kubeconfig file that exists but does not load is an error of
// its own (kBrokenKubeconfig); with none, in-cluster; when both fail, one error that names both
// causes.
Result<Config> infer_config(const Environment& env = Environment::process());

}  // namespace morv_k8s::kube
