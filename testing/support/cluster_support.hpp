#pragma once
// Tests of the morv-gateway process against a real API server: the cluster that `scripts/cluster
// up` started (etcd, kube-apiserver, kube-controller-manager and the pod runner), found through
// MORV_CLUSTER_DIR. One cluster serves the whole run; each test keeps to namespaces, a
// GatewayClass and a controller name of its own. Objects go in and out through the kubectl of
// the same release.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"

namespace morv_testing::cluster {

namespace json = boost::json;
using namespace std::chrono_literals;

class Cluster {
 public:
  // The running cluster; a test fails, never skips, when there is none.
  static Cluster from_env() {
    const char* dir = std::getenv("MORV_CLUSTER_DIR");
    Cluster c;
    if (dir == nullptr || *dir == '\0') {
      ADD_FAILURE() << "MORV_CLUSTER_DIR is not set: these tests need `scripts/cluster up` (the "
                       "ctest fixture cluster_up starts it)";
      return c;
    }
    c.dir_ = dir;
    c.bin_ = trimmed(slurp(c.dir_ / "bin-dir"));
    c.port_ = trimmed(slurp(c.dir_ / "api-port"));
    if (c.bin_.empty() || c.port_.empty()) {
      ADD_FAILURE() << "no cluster is up in " << c.dir_ << " (scripts/cluster up)";
    }
    return c;
  }

  std::string kubeconfig() const { return (dir_ / "kubeconfig").string(); }
  std::string server() const { return "https://127.0.0.1:" + port_; }
  std::string ca_file() const { return (dir_ / "pki" / "ca.crt").string(); }
  std::string bin(std::string_view name) const { return bin_ + "/" + std::string(name); }
  const std::filesystem::path& dir() const { return dir_; }

  // kubectl with the admin's credentials.
  RunResult kubectl(std::vector<std::string> args, std::chrono::milliseconds timeout = 120s) const {
    std::vector<std::string> argv = {bin("kubectl"), "--kubeconfig", kubeconfig(), "--cache-dir",
                                     (dir_ / "kubectl-cache").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv), {}, timeout);
  }

  // Server-side apply of `objects`, as the field manager "test"; true when the server took them
  // all (else the test fails with kubectl's words).
  bool apply(const json::array& objects) const {
    TempDir tmp;
    const auto file = tmp.write(
        "objects.json",
        json::serialize(json::object{{"apiVersion", "v1"}, {"kind", "List"}, {"items", objects}}));
    const auto r = kubectl({"apply", "--server-side", "--force-conflicts", "--field-manager=test",
                            "-f", file.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0;
  }
  bool apply(const json::object& object) const { return apply(json::array{object}); }

  // The object, or nullopt when the server has none.
  std::optional<json::object> get(std::string_view resource, std::string_view ns,
                                  std::string_view name) const {
    std::vector<std::string> args = {"get",  std::string(resource), std::string(name), "-o",
                                     "json", "--ignore-not-found"};
    if (!ns.empty()) args.insert(args.end(), {"-n", std::string(ns)});
    const auto r = kubectl(args);
    if (r.status != 0 || r.output.find('{') == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto v = json::parse(r.output.substr(r.output.find('{')), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  }

  // The items of a list, `extra` giving its selectors.
  json::array list(std::string_view resource, std::string_view ns,
                   std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"get", std::string(resource), "-o", "json"};
    if (!ns.empty()) args.insert(args.end(), {"-n", std::string(ns)});
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = kubectl(args);
    boost::system::error_code ec;
    if (r.status != 0 || r.output.find('{') == std::string::npos) return {};
    auto v = json::parse(r.output.substr(r.output.find('{')), ec);
    if (ec || !v.is_object()) return {};
    return v.at("items").as_array();
  }

  // A token of the ServiceAccount `ns`/`name`, from the TokenRequest API.
  std::string token(std::string_view ns, std::string_view name) const {
    const auto r =
        kubectl({"create", "token", std::string(name), "-n", std::string(ns), "--duration", "2h"});
    EXPECT_EQ(r.status, 0) << r.output;
    return trimmed(r.output);
  }

  // A kubeconfig, written into `dir`, that authenticates with `token`; "" for the admin's
  // client certificate.
  std::string write_kubeconfig(const TempDir& dir, const std::string& token = "") const {
    if (token.empty()) return kubeconfig();
    return dir
        .write("kubeconfig",
               "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n- name: t\n"
               "  cluster:\n    server: " +
                   server() + "\n    certificate-authority: " + ca_file() +
                   "\ncontexts:\n- name: t\n  context:\n    cluster: t\n    user: u\n"
                   "users:\n- name: u\n  user:\n    token: " +
                   token + "\n")
        .string();
  }

  // The Gateway API CRDs and the gateway's own of deploy/crds, installed and established; every
  // test calls it, the applies of the same content by the same manager change nothing.
  bool install_crds(const std::string& source_dir) const {
    auto r = kubectl({"apply", "--server-side", "-f", source_dir + "/deploy/crds/"});
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) return false;
    r = kubectl({"wait", "--for", "condition=Established", "--timeout=120s", "crd", "--all"});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0;
  }

  // A namespace of the test's own, named from `stem` and the process; it goes with the test.
  std::string namespace_of(std::string_view stem) const {
    const std::string name = std::string(stem) + "-" + std::to_string(::getpid());
    const auto r = kubectl({"create", "namespace", name});
    EXPECT_EQ(r.status, 0) << r.output;
    return name;
  }
  void drop_namespace(const std::string& name) const {
    (void)kubectl({"delete", "namespace", name, "--wait=false", "--ignore-not-found"});
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  std::filesystem::path dir_;
  std::string bin_;
  std::string port_;
};

// Held by the tests that install the gateway as deploy/ does: they share its namespace
// morv-system, the quick start's namespace and GatewayClass, and the default controller name, so
// they run one after another. It waits until the one that holds it is done.
class InstallLock {
 public:
  explicit InstallLock(const Cluster& cluster)
      : fd_(::open((cluster.dir() / "install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << "opening the install lock";
    if (fd_ >= 0) {
      EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << "taking the install lock";
    }
  }
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  int fd_;
};

// The status of condition `type` in a list of conditions; "" when absent.
inline std::string condition(const json::value& conditions, std::string_view type) {
  if (!conditions.is_array()) return "";
  for (const auto& c : conditions.as_array()) {
    if (c.at("type").as_string() == type) return std::string(c.at("status").as_string());
  }
  return "";
}

// The status of condition `type` of an object's status; "" when absent.
inline std::string status_condition(const std::optional<json::object>& object,
                                    std::string_view type) {
  if (!object) return "";
  const auto* status = object->if_contains("status");
  if (status == nullptr || !status->is_object()) return "";
  const auto* conditions = status->as_object().if_contains("conditions");
  return conditions == nullptr ? "" : condition(*conditions, type);
}

}  // namespace morv_testing::cluster
