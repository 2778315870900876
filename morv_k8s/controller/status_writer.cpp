#include "morv_k8s/controller/status_writer.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/controller/events.hpp"
#include "morv_k8s/lower/status.hpp"

namespace morv_k8s::controller {

namespace {

using morv_core::event::kv;

enum class Written : std::uint8_t { Ok, Gone, Failed };

// The patch documents: compact JSON, keys of every object in ascending byte order, so that
// equal documents give equal texts.
std::string class_document(std::span<const kube::Condition> conditions) {
  std::string out = R"({"status":{"conditions":)";
  kube::serialize(conditions, out);
  out += "}}";
  return out;
}

std::string gateway_document(const api::GatewayStatus& status) {
  std::string out = R"({"status":)";
  api::serialize(status, out);
  out += '}';
  return out;
}

std::string route_document(const std::vector<api::RouteParentStatus>& parents) {
  std::string out = R"({"status":{"parents":[)";
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (i > 0) out += ',';
    api::serialize(parents[i], out);
  }
  out += "]}}";
  return out;
}

// Sends one status merge patch and reports its outcome; the caller updates the cache.
template <class T>
boost::asio::awaitable<Written> patch(const kube::Api<T>& api, const std::string& name,
                                      const std::string& document, std::string_view kind,
                                      const std::string& key_text) {
  auto answer = co_await api.async_patch_status(name, document);
  if (answer) co_return Written::Ok;
  if (answer.error().is_not_found()) {
    events().debug("object went away before its status could be written", kv("kind", kind),
                   kv("key", key_text));
    co_return Written::Gone;
  }
  events().error("could not write status", kv("kind", kind), kv("key", key_text),
                 kv("err", answer.error()));
  co_return Written::Failed;
}

// Patches a Gateway or HTTPRoute unless its cache entry (`prefix` and the key text) already
// holds this very document; a written document becomes the entry. True when the write failed.
template <class T>
boost::asio::awaitable<bool> patch_unless_cached(const kube::Api<T>& api, const std::string& name,
                                                 StatusCache& cache, std::string_view prefix,
                                                 std::string key_text, std::string document,
                                                 std::string_view kind) {
  std::string cache_key = std::string(prefix) + key_text;
  if (auto it = cache.find(cache_key); it != cache.end() && it->second == document) {
    co_return false;
  }
  const Written w = co_await patch(api, name, document, kind, key_text);
  if (w == Written::Ok) cache.insert_or_assign(std::move(cache_key), std::move(document));
  co_return w == Written::Failed;
}

template <class T>
kube::Api<T> api_for(const kube::Client& client, const world::ObjectKey& key) {
  if (key.namespace_.empty()) return kube::Api<T>::all(client);
  return kube::Api<T>::namespaced(client, key.namespace_);
}

// The first stored listener of that name, or none.
const api::ListenerStatus* stored_listener(const api::GatewayStatus& stored,
                                           const std::string& name) {
  for (const auto& l : stored.listeners) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// The first stored entry of this controller for the same parent, or none.
const api::RouteParentStatus* stored_entry(const api::RouteStatus& stored,
                                           const api::RouteParentStatus& desired,
                                           const std::string& controller_name) {
  for (const auto& p : stored.parents) {
    if (p.parentRef == desired.parentRef && p.controllerName == controller_name) return &p;
  }
  return nullptr;
}

boost::asio::awaitable<bool> write_classes(const kube::Client& client,
                                           const lower::Lowered& lowered) {
  bool failed = false;
  const auto api = kube::Api<api::GatewayClass>::all(client);
  for (const auto& [key, desired] : lowered.class_statuses) {
    std::vector<kube::Condition> stored;
    auto current = co_await api.async_get(key.name);
    if (current && current->status) stored = std::move(current->status->conditions);
    std::vector<kube::Condition> merged = status::merge(stored, desired);
    // Classes have no cache entry: they are compared with their live conditions every pass.
    if (status::conditions_equal(stored, merged)) continue;
    const std::string document = class_document(merged);
    const std::string key_text = world::to_string(key);
    const Written w = co_await patch(api, key.name, document, "gatewayclass", key_text);
    if (w == Written::Failed) failed = true;
  }
  co_return failed;
}

boost::asio::awaitable<bool> write_gateways(const kube::Client& client, StatusCache& cache,
                                            const lower::Lowered& lowered) {
  bool failed = false;
  for (const auto& [key, desired] : lowered.gateway_statuses) {
    const auto api = api_for<api::Gateway>(client, key);
    auto current = co_await api.async_get(key.name);
    api::GatewayStatus next = desired;
    if (current && current->status) {
      const api::GatewayStatus& stored = *current->status;
      next.conditions = status::merge(stored.conditions, std::move(next.conditions));
      for (auto& listener : next.listeners) {
        if (const auto* old = stored_listener(stored, listener.name)) {
          listener.conditions = status::merge(old->conditions, std::move(listener.conditions));
        }
      }
    }
    if (co_await patch_unless_cached(api, key.name, cache, "gw:", world::to_string(key),
                                     gateway_document(next), "gateway")) {
      failed = true;
    }
  }
  co_return failed;
}

boost::asio::awaitable<bool> write_routes(const kube::Client& client, const lower::Options& options,
                                          StatusCache& cache, const lower::Lowered& lowered) {
  bool failed = false;
  for (const auto& [key, desired] : lowered.route_statuses) {
    const auto api = api_for<api::HttpRoute>(client, key);
    const std::string key_text = world::to_string(key);
    auto current = co_await api.async_get(key.name);
    if (!current && !current.error().is_not_found()) {
      // Without the stored status the other controllers' entries are unknown, and a merge
      // patch replaces the whole list: writing now would erase them. Leave the route for the
      // next pass, which this failure asks for.
      events().error("could not write status", kv("kind", std::string_view("httproute")),
                     kv("key", key_text), kv("err", current.error()));
      failed = true;
      continue;
    }
    std::optional<api::RouteStatus> stored;
    if (current && current->status) stored = std::move(current->status);

    std::vector<api::RouteParentStatus> parents;
    if (stored) {
      for (const auto& p : stored->parents) {
        if (p.controllerName != options.controller_name) parents.push_back(p);
      }
    }
    for (const auto& entry : desired.parents) {
      api::RouteParentStatus next = entry;
      if (stored) {
        if (const auto* old = stored_entry(*stored, entry, options.controller_name)) {
          next.conditions = status::merge(old->conditions, std::move(next.conditions));
        }
      }
      parents.push_back(std::move(next));
    }

    if (co_await patch_unless_cached(api, key.name, cache, "rt:", key_text, route_document(parents),
                                     "httproute")) {
      failed = true;
    }
  }
  co_return failed;
}

}  // namespace

boost::asio::awaitable<bool> write_status(const kube::Client& client, const lower::Options& options,
                                          StatusCache& cache, const lower::Lowered& lowered) {
  const bool classes_failed = co_await write_classes(client, lowered);
  const bool gateways_failed = co_await write_gateways(client, cache, lowered);
  const bool routes_failed = co_await write_routes(client, options, cache, lowered);
  co_return classes_failed || gateways_failed || routes_failed;
}

}  // namespace morv_k8s::controller
