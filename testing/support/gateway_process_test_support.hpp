#pragma once
// What the tests of the morv-gateway process share: a kubeconfig for the API server double and
// the gateway started against it. For test binaries that define MORV_GATEWAY_BIN.
#include <filesystem>
#include <string>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"

namespace morv_gateway::test_support {

// A kubeconfig for a plain-HTTP API server at `url`, written into `dir`; its path.
inline std::string kubeconfig(const morv_testing::TempDir& dir, const std::string& url) {
  return dir
      .write("kubeconfig",
             "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n- name: t\n  cluster:\n"
             "    server: " +
                 url +
                 "\ncontexts:\n- name: t\n  context:\n    cluster: t\n    user: u\n"
                 "users:\n- name: u\n  user: {}\n")
      .string();
}

// The gateway with the single pool address 127.0.0.1, claiming the class "morv", against `api`.
inline morv_testing::Child spawn_gateway(const morv_testing::TempDir& dir,
                                         const morv_testing::kube_api::ApiServer& api,
                                         const std::filesystem::path& certs) {
  return morv_testing::Child::spawn(
      {std::string(MORV_GATEWAY_BIN), "--address-pool", "127.0.0.1", "--ensure-class", "morv",
       "--cert-dir", certs.string()},
      morv_testing::SpawnOptions{
          .env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});
}

}  // namespace morv_gateway::test_support
