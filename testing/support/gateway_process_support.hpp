#pragma once
// Test helpers for the morv-gateway executable against the Kubernetes API double: a kubeconfig
// pointing at it, object metadata, and a backend Service with its EndpointSlice.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"

namespace morv_testing::gateway_process {

// A kubeconfig, written into `dir`, for a plain-HTTP API server at `url`; its path.
inline std::string write_kubeconfig(const TempDir& dir, const std::string& url) {
  return dir
      .write("kubeconfig",
             "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n- name: t\n  cluster:\n"
             "    server: " +
                 url +
                 "\ncontexts:\n- name: t\n  context:\n    cluster: t\n    user: u\n"
                 "users:\n- name: u\n  user: {}\n")
      .string();
}

// {"name": name, "namespace": ns}, without the namespace when `ns` is empty.
inline boost::json::object object_meta(std::string_view ns, std::string_view name) {
  boost::json::object m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

// The Service default/web on port 80 and its one EndpointSlice: the backend on 127.0.0.1.
inline void add_web_backend(kube_api::ApiServer& api, int backend_port) {
  namespace json = boost::json;
  api.upsert(
      "services",
      json::object{
          {"metadata", object_meta("default", "web")},
          {"spec",
           {{"ports", json::array{json::object{
                          {"name", "http"}, {"port", 80}, {"targetPort", backend_port}}}}}}});
  api.upsert(
      "endpointslices",
      json::object{{"metadata",
                    {{"name", "web-1"},
                     {"namespace", "default"},
                     {"labels", {{"kubernetes.io/service-name", "web"}}}}},
                   {"addressType", "IPv4"},
                   {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                                          {"conditions", {{"ready", true}}}}}},
                   {"ports", json::array{json::object{{"name", "http"}, {"port", backend_port}}}}});
}

}  // namespace morv_testing::gateway_process
