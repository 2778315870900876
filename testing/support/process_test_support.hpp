#pragma once
// What the tests of the morv-gateway process share: the kubeconfig that points it at the
// Kubernetes API double, the objects they store there, and how they read conditions back.

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "testing/kube_api/certs.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_support.hpp"

namespace morv_gateway::process_test {

namespace json = boost::json;

// A kubeconfig in `dir` for a plain-HTTP API server at `url`; its path.
inline std::string kubeconfig(const morv_testing::TempDir& dir, const std::string& url) {
  return morv_testing::gateway_process::write_kubeconfig(dir, url);
}

inline json::object meta(std::string_view ns, std::string_view name) {
  return morv_testing::gateway_process::object_meta(ns, name);
}

// A route of `ns`/r on the Gateway `ns`/gw that answers every request with a redirect to `host`.
inline json::object redirect_route(std::string_view ns, std::string_view host) {
  json::object redirect{{"hostname", host}, {"statusCode", 301}};
  return json::object{
      {"metadata", meta(ns, "r")},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
        {"rules", json::array{json::object{
                      {"filters", json::array{json::object{{"type", "RequestRedirect"},
                                                           {"requestRedirect", redirect}}}}}}}}}};
}

// A kubernetes.io/tls Secret holding the certificate and key PEM texts.
inline json::object tls_secret(std::string_view ns, std::string_view name,
                               const std::string& cert_pem, const std::string& key_pem) {
  using morv_testing::kube_api::base64;
  return json::object{{"metadata", meta(ns, name)},
                      {"type", "kubernetes.io/tls"},
                      {"data", {{"tls.crt", base64(cert_pem)}, {"tls.key", base64(key_pem)}}}};
}
inline json::object tls_secret(std::string_view ns, std::string_view name,
                               const morv_testing::pki::Material& m) {
  return tls_secret(ns, name, m.cert_pem, m.key_pem);
}

// The condition `type` of a condition list: "status reason: message", or "" when absent.
inline std::string condition_of(const json::value& conditions, std::string_view type) {
  for (const auto& c : conditions.as_array()) {
    if (c.at("type").as_string() == type) {
      return std::string(c.at("status").as_string()) + " " +
             std::string(c.at("reason").as_string()) + ": " +
             std::string(c.at("message").as_string());
    }
  }
  return "";
}

}  // namespace morv_gateway::process_test
