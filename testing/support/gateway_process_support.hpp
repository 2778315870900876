#pragma once
// Test helpers for the morv-gateway executable against the Kubernetes API double: a kubeconfig
// pointing at it, object metadata, and a backend Service with its EndpointSlice.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// How many times `needle` stands in `text`.
inline std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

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

// The namespace default, the class "morv" and the Gateway default/gw with one HTTP listener on
// `port`.
inline void add_http_gateway(kube_api::ApiServer& api, std::uint16_t port) {
  namespace json = boost::json;
  api.upsert("namespaces", json::object{{"metadata", object_meta("", "default")}});
  api.upsert("gatewayclasses",
             json::object{{"metadata", object_meta("", "morv")},
                          {"spec", {{"controllerName", "morv.dev/gateway-controller"}}}});
  api.upsert("gateways",
             json::object{
                 {"metadata", object_meta("default", "gw")},
                 {"spec",
                  {{"gatewayClassName", "morv"},
                   {"listeners", json::array{json::object{
                                     {"name", "http"}, {"port", port}, {"protocol", "HTTP"}}}}}}});
}

// The class "morv", the Gateway default/gw with one HTTP listener on `port`, and the HTTPRoute
// default/web to the Service default/web, whose one endpoint is 127.0.0.1:`backend_port`.
inline void add_web_gateway(kube_api::ApiServer& api, std::uint16_t port, int backend_port) {
  namespace json = boost::json;
  add_http_gateway(api, port);
  api.upsert(
      "httproutes",
      json::object{
          {"metadata", object_meta("default", "web")},
          {"spec",
           {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
            {"rules",
             json::array{json::object{
                 {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}}}}});
  add_web_backend(api, backend_port);
}

// `argv` of the gateway with its probe and metrics endpoints on free loopback ports: on their
// default ports, gateways of tests running side by side would take each other's.
inline std::vector<std::string> with_free_endpoints(std::vector<std::string> argv) {
  argv.insert(argv.end(), {"--health-probe-bind-address", "127.0.0.1:0", "--metrics-bind-address",
                           "127.0.0.1:0"});
  return argv;
}

// Polls `done` until it holds; false when `limit` passes first.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The port that the process's endpoint `what` ("probes", "metrics") serves on, read from the line
// that says so, for an endpoint given port 0 ("--metrics-bind-address 127.0.0.1:0"); 0 when no
// such line comes in time.
inline std::uint16_t endpoint_port(const Child& gateway, std::string_view what,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const std::string needle =
      "serving the endpoint endpoint=" + std::string(what) + " bind=127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!gateway.wait_output(needle, timeout)) return 0;
  // The port is read once its line is whole.
  for (;;) {
    const std::string out = gateway.output();
    const std::size_t at = out.find(needle) + needle.size();
    if (out.find('\n', at) != std::string::npos) {
      return static_cast<std::uint16_t>(std::stoi(out.substr(at)));
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace morv_testing::gateway_process
