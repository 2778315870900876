#pragma once
// What the tests of the morv-gateway process share: the executable, a loopback file server as
// backend, a kubeconfig for the API server double, the objects the tests store in it and the
// waits on the statuses the process writes back.

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_support.hpp"

namespace morv_gateway {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::kube_api::ApiServer;
using namespace std::chrono_literals;

inline constexpr std::string_view kBin = MORV_GATEWAY_BIN;

// A static file server for `root` on a free loopback port; `port` is that port once it serves,
// and stays 0 when it never starts.
inline Child serve_files(const std::filesystem::path& root, int& port) {
  Child backend = Child::spawn({std::string(morv_testing::kPython), "-u", "-m", "http.server", "0",
                                "--bind", "127.0.0.1", "--directory", root.string()});
  if (const auto serving = backend.wait_line("Serving HTTP on 127.0.0.1 port ")) {
    port = std::stoi(*serving);
  }
  return backend;
}

// A kubeconfig for a plain-HTTP API server at `url`.
inline std::string kubeconfig(const TempDir& dir, const std::string& url) {
  return morv_testing::gateway_process::write_kubeconfig(dir, url);
}

inline json::object meta(std::string_view ns, std::string_view name) {
  return morv_testing::gateway_process::object_meta(ns, name);
}

// A Gateway of class "morv" with one listener per (name, port, protocol, Secret or "").
struct ListenerSpec {
  std::string name;
  std::uint16_t port;
  std::string protocol;
  std::string secret;
};
inline json::object gateway_object(std::string_view ns, std::string_view name,
                                   const std::vector<ListenerSpec>& listeners) {
  json::array out;
  for (const auto& l : listeners) {
    json::object listener{{"name", l.name}, {"port", l.port}, {"protocol", l.protocol}};
    if (!l.secret.empty()) {
      listener["tls"] =
          json::object{{"certificateRefs", json::array{json::object{{"name", l.secret}}}}};
    }
    out.push_back(std::move(listener));
  }
  return json::object{{"metadata", meta(ns, name)},
                      {"spec", {{"gatewayClassName", "morv"}, {"listeners", std::move(out)}}}};
}

// The namespace default and the Gateway `gateway` in it.
inline void add_gateway(ApiServer& api, json::object gateway) {
  api.upsert("namespaces", json::object{{"metadata", meta("", "default")}});
  api.upsert("gateways", std::move(gateway));
}

// The Service default/web on port 80 and its one EndpointSlice: the backend on 127.0.0.1.
inline void add_web_service(ApiServer& api, int backend_port) {
  morv_testing::gateway_process::add_web_backend(api, backend_port);
}

// The kubernetes.io/tls Secret `ns`/`name` holding a PEM certificate and its key.
inline void add_tls_secret(ApiServer& api, std::string_view ns, std::string_view name,
                           const std::string& cert_pem, const std::string& key_pem) {
  using morv_testing::kube_api::base64;
  api.upsert("secrets",
             json::object{{"metadata", meta(ns, name)},
                          {"type", "kubernetes.io/tls"},
                          {"data", {{"tls.crt", base64(cert_pem)}, {"tls.key", base64(key_pem)}}}});
}

// The Service default/`name` whose port 80 (named "http", declaring `app_protocol` when it is not
// empty) leads to 127.0.0.1 on each of `ports`, one EndpointSlice each.
inline void add_service(ApiServer& api, std::string_view name, const std::vector<int>& ports,
                        std::string_view app_protocol = "") {
  json::object port{{"name", "http"}, {"port", 80}};
  if (!app_protocol.empty()) port["appProtocol"] = app_protocol;
  api.upsert("services", json::object{{"metadata", meta("default", name)},
                                      {"spec", {{"ports", json::array{std::move(port)}}}}});
  for (std::size_t i = 0; i < ports.size(); ++i) {
    api.upsert(
        "endpointslices",
        json::object{{"metadata",
                      {{"name", std::string(name) + "-" + std::to_string(i)},
                       {"namespace", "default"},
                       {"labels", {{"kubernetes.io/service-name", name}}}}},
                     {"addressType", "IPv4"},
                     {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                                            {"conditions", {{"ready", true}}}}}},
                     {"ports", json::array{json::object{{"name", "http"}, {"port", ports[i]}}}}});
  }
}

// The kubernetes.io/tls Secret default/`name` holding `cert`.
inline void add_tls_secret(ApiServer& api, std::string_view name,
                           const morv_testing::pki::Material& cert) {
  add_tls_secret(api, "default", name, cert.cert_pem, cert.key_pem);
}

// The HTTPRoute default/web on the Gateway default/gw, sending everything to the Service web.
inline json::object web_route() {
  return json::object{
      {"metadata", meta("default", "web")},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
        {"rules",
         json::array{json::object{
             {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}}}}};
}

// The gateway with the single pool address 127.0.0.1, claiming the class "morv", against `api`,
// its probe and metrics endpoints on free ports. `extra` options follow those.
inline Child spawn_gateway(const TempDir& dir, const ApiServer& api,
                           const std::filesystem::path& certs,
                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = morv_testing::gateway_process::with_free_endpoints(
      {std::string(kBin), "--address-pool", "127.0.0.1", "--ensure-class", "morv", "--cert-dir",
       certs.string()});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Child::spawn(
      std::move(argv),
      SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});
}

inline std::string gateway_status_path(std::string_view ns, std::string_view name) {
  return "/apis/gateway.networking.k8s.io/v1/namespaces/" + std::string(ns) + "/gateways/" +
         std::string(name) + "/status";
}

// Waits until a status patch of the object at `path` holds `text`.
inline bool wait_patch(const ApiServer& api, const std::string& path, std::string_view text) {
  return api.wait_requests(
      [&](const std::vector<morv_testing::kube_api::Request>& log) {
        return std::any_of(log.begin(), log.end(), [&](const auto& r) {
          return r.method == "PATCH" && r.path == path && r.body.find(text) != std::string::npos;
        });
      },
      90s);
}

// Waits until a status patch of the Gateway holds `text`.
inline bool wait_gateway_patch(const ApiServer& api, std::string_view ns, std::string_view name,
                               std::string_view text) {
  return wait_patch(api, gateway_status_path(ns, name), text);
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

inline constexpr std::string_view kProgrammedTrue = R"("reason":"Programmed","status":"True")";

}  // namespace morv_gateway
