#include "testing/kube_api/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace morv_testing::kube_api {

namespace {

class Discovery {
 public:
  Discovery(std::uint16_t api_port, const ServedOf& served) : port(api_port), served_of(served) {}

  // Discovery: the versions and groups served and, per group version, its resources and their
  // OpenAPI v3 entry points, built from what is served now. Nullopt: not a discovery path.
  std::optional<std::string> discovery(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path == "/version") {
      return json::serialize(json::object{
          {"major", "1"}, {"minor", "30"}, {"gitVersion", "v1.30.0"}, {"platform", "linux/amd64"}});
    }
    if (path == "/api") {
      return json::serialize(json::object{
          {"kind", "APIVersions"},
          {"versions", json::array{"v1"}},
          {"serverAddressByClientCIDRs",
           json::array{json::object{{"clientCIDR", "0.0.0.0/0"},
                                    {"serverAddress", fmt::format("127.0.0.1:{}", port)}}}}});
    }
    if (path == "/api/v1") return resource_list("", "v1");
    if (path == "/openapi/v3") return openapi_paths();
    if (path.starts_with("/openapi/v3/")) return openapi_document(path.substr(12));
    if (path == "/apis") {
      json::array groups;
      for (const auto& name : group_names()) groups.push_back(group_document(name));
      return json::serialize(
          json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
    }
    if (!path.starts_with("/apis/")) return std::nullopt;
    auto rest = path.substr(6);
    const auto slash = rest.find('/');
    const auto group = rest.substr(0, slash);
    if (group.empty()) return std::nullopt;
    const auto names = group_names();
    if (std::find(names.begin(), names.end(), group) == names.end()) return std::nullopt;
    if (slash == std::string_view::npos) return json::serialize(group_document(group));
    const auto version = rest.substr(slash + 1);
    if (version.find('/') != std::string_view::npos) return std::nullopt;
    return resource_list(group, version);
  }

  // The served group versions as OpenAPI v3 names them: "api/v1", "apis/<group>/<version>".
  std::vector<std::pair<std::string, const ResourceDef*>> openapi_entries() const {
    std::vector<std::pair<std::string, const ResourceDef*>> out;
    for (const auto& def : resource_defs()) {
      for (const auto& [version, on] : served_of(def.plural)) {
        if (!on) continue;
        out.emplace_back(def.group.empty() ? fmt::format("api/{}", version)
                                           : fmt::format("apis/{}/{}", def.group, version),
                         &def);
      }
    }
    return out;
  }

  std::string openapi_paths() const {
    json::object paths;
    for (const auto& [name, def] : openapi_entries()) {
      paths[name] = json::object{{"serverRelativeURL", fmt::format("/openapi/v3/{}?hash=0", name)}};
    }
    return json::serialize(json::object{{"paths", std::move(paths)}});
  }

  // Only what kubectl reads before it sends a write: which kinds' PATCH takes the
  // fieldValidation parameter, so that it leaves validation to the server instead of
  // downloading schemas. The double validates nothing.
  std::optional<std::string> openapi_document(std::string_view name) const {
    json::object paths;
    for (const auto& [entry, def] : openapi_entries()) {
      if (entry != name) continue;
      const auto version = entry.substr(entry.rfind('/') + 1);
      const auto item = fmt::format("/{}/{}{}/{{name}}", entry,
                                    def->namespaced ? "namespaces/{namespace}/" : "", def->plural);
      json::array parameters;
      for (auto p : {"dryRun", "fieldManager", "fieldValidation", "force"}) {
        parameters.push_back(json::object{{"name", p}, {"in", "query"}});
      }
      paths[item] = json::object{
          {"patch",
           json::object{
               {"parameters", std::move(parameters)},
               {"x-kubernetes-group-version-kind",
                json::object{{"group", def->group}, {"version", version}, {"kind", def->kind}}}}}};
    }
    if (paths.empty()) return std::nullopt;
    return json::serialize(
        json::object{{"openapi", "3.0.0"},
                     {"info", json::object{{"title", "Kubernetes"}, {"version", "v1.30.0"}}},
                     {"paths", std::move(paths)}});
  }

  // The named groups, in the order of the resource table.
  std::vector<std::string_view> group_names() const {
    std::vector<std::string_view> out;
    for (const auto& def : resource_defs()) {
      if (def.group.empty() || std::find(out.begin(), out.end(), def.group) != out.end()) continue;
      if (!served_versions(def.group).empty()) out.push_back(def.group);
    }
    return out;
  }

  // The versions of a group that serve at least one resource, the preferred one first.
  std::vector<std::string_view> served_versions(std::string_view group) const {
    std::vector<std::string_view> out;
    for (const auto& def : resource_defs()) {
      if (def.group != group) continue;
      const auto& served = served_of(def.plural);
      for (auto v : def.versions) {
        auto on = served.find(v);
        if (on != served.end() && on->second && std::find(out.begin(), out.end(), v) == out.end())
          out.push_back(v);
      }
    }
    std::stable_partition(out.begin(), out.end(), [](std::string_view v) { return v == "v1"; });
    return out;
  }

  json::object group_document(std::string_view group) const {
    json::array versions;
    for (auto v : served_versions(group)) {
      versions.push_back(
          json::object{{"groupVersion", fmt::format("{}/{}", group, v)}, {"version", v}});
    }
    json::object doc{{"kind", "APIGroup"}, {"apiVersion", "v1"}, {"name", group}};
    if (!versions.empty()) doc["preferredVersion"] = versions.front();
    doc["versions"] = std::move(versions);
    return doc;
  }

  std::optional<std::string> resource_list(std::string_view group, std::string_view version) {
    json::array list;
    for (const auto& def : resource_defs()) {
      if (def.group != group) continue;
      const auto& served = served_of(def.plural);
      auto on = served.find(version);
      if (on == served.end() || !on->second) continue;
      std::string singular(def.kind);
      for (auto& c : singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      json::object entry{
          {"name", def.plural},
          {"singularName", singular},
          {"namespaced", def.namespaced},
          {"kind", def.kind},
          {"verbs", json::array{"create", "delete", "get", "list", "patch", "update", "watch"}}};
      if (!def.short_names.empty()) {
        json::array shorts;
        for (auto n : def.short_names) shorts.push_back(json::string(n));
        entry["shortNames"] = std::move(shorts);
      }
      list.push_back(std::move(entry));
      if (def.has_status) {
        list.push_back(json::object{{"name", fmt::format("{}/status", def.plural)},
                                    {"singularName", ""},
                                    {"namespaced", def.namespaced},
                                    {"kind", def.kind},
                                    {"verbs", json::array{"get", "patch", "update"}}});
      }
    }
    if (list.empty()) return std::nullopt;
    const auto group_version =
        group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
    return json::serialize(json::object{{"kind", "APIResourceList"},
                                        {"apiVersion", "v1"},
                                        {"groupVersion", group_version},
                                        {"resources", std::move(list)}});
  }

 private:
  std::uint16_t port;
  const ServedOf& served_of;
};

// One length-delimited protobuf field (wire type 2) of a field number below 16.
std::string proto_field(unsigned number, std::string_view bytes) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  for (auto n = bytes.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    if (n <= 0x7f) break;
  }
  return out.append(bytes);
}

}  // namespace

TypedDocument openapi_v2(std::string_view accept) {
  constexpr std::string_view kProtobuf =
      "application/com.github.proto-openapi.spec.v2@v1.0+protobuf";
  constexpr std::string_view kTitle = "Kubernetes", kVersion = "v1.30.0";
  if (accept.find(kProtobuf) != std::string_view::npos) {
    // The Document message: swagger (1), info (2: title 1, version 2), paths (8).
    const auto info = proto_field(1, kTitle) + proto_field(2, kVersion);
    // Sent as the API server sends it: the media type asked for is not one that clients parse.
    return {"application/octet-stream",
            proto_field(1, "2.0") + proto_field(2, info) + proto_field(8, "")};
  }
  return {"application/json", json::serialize(json::object{
                                  {"swagger", "2.0"},
                                  {"info", json::object{{"title", kTitle}, {"version", kVersion}}},
                                  {"paths", json::object{}}})};
}

std::optional<std::string> discovery(std::string_view path, std::uint16_t port,
                                     const ServedOf& served_of) {
  return Discovery(port, served_of).discovery(path);
}

}  // namespace morv_testing::kube_api
