/*
 * Keeps the objects in memory and turns changes into watch events. store and erase change a
 * resource's map, raise the shared counter rv, stamp it into the object and then call emit, which
 * records the event and queues a line for each open watcher that admits the object. expire
 * discards the recorded events and ends the open watches. Objects are kept without apiVersion and
 * kind, which render puts back for the version asked for. There are no locks, so calls must not
 * overlap.
 */
#include "testing/kube_api/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace morv_testing::kube_api {

namespace {

std::string now_rfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

json::object status_body(unsigned code, std::string_view reason, std::string message) {
  return json::object{{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
                      {"status", "Failure"}, {"message", message}, {"reason", reason},
                      {"code", code}};
}

// Each Resource keeps a pointer into resource_defs(), so those definitions must outlive the store.
// Each version starts out as served.
Store::Store() {
  for (const auto& def : resource_defs()) {
    Resource r;
    r.def = &def;
    for (auto v : def.versions) r.served.emplace(std::string(v), true);
    resources.emplace(std::string(def.plural), std::move(r));
  }
}

Resource& Store::resource(std::string_view plural) {
  auto it = resources.find(plural);
  if (it == resources.end()) throw std::invalid_argument(fmt::format("no resource {}", plural));
  return it->second;
}

std::string Store::render(const Resource& r, const json::object& obj,
                          std::string_view version) const {
  std::string out = fmt::format(R"({{"apiVersion":{},"kind":{})",
                                json::serialize(json::string(api_version(*r.def, version))),
                                json::serialize(json::string(r.def->kind)));
  std::string rest = json::serialize(obj);
  // Joins two JSON texts without copying the object: {"a":1} is added from its second character
  // on, after a comma. An empty object serializes to two characters and needs just the closing
  // brace.
  if (rest.size() > 2) {
    out += ',';
    out.append(rest, 1);
  } else {
    out += '}';
  }
  return out;
}

std::string Store::ns_of(const json::object& obj) {
  auto it = obj.find("metadata");
  if (it == obj.end() || !it->value().is_object()) return {};
  return text_of(it->value().as_object(), "namespace");
}

std::string Store::name_of(const json::object& obj) {
  auto it = obj.find("metadata");
  if (it == obj.end() || !it->value().is_object()) return {};
  return text_of(it->value().as_object(), "name");
}

std::string Store::event_line(const Resource& r, std::string_view type, const json::object& obj,
                              std::string_view version) const {
  return fmt::format(R"({{"type":{},"object":{}}})", json::serialize(json::string(type)),
                     render(r, obj, version));
}

// Callers raise rv first, because the history entry takes its current value.
void Store::emit(Resource& r, std::string type, const json::object& obj) {
  r.history.push_back(HistEvent{rv, type, obj});
  const auto ns = ns_of(obj);
  const auto name = name_of(obj);
  for (auto& w : r.watchers) {
    // A watcher that has ended gets no more lines, so its error line stays the last.
    if (w->end || !w->admits(ns, name)) continue;
    // Rendered for each watcher, as two of them may watch different versions. poke() then cancels
    // the timer to wake whoever waits on it.
    w->lines.push_back(event_line(r, type, obj, w->version));
    w->poke();
  }
}

json::object Store::store(Resource& r, json::object obj, bool raw, bool carry_status) {
  auto& meta = child_object(obj, "metadata");
  const std::string name = text_of(meta, "name");
  if (name.empty()) throw std::invalid_argument("an object needs metadata.name");
  std::string ns;
  if (r.def->namespaced) {
    ns = text_of(meta, "namespace");
    if (ns.empty()) throw std::invalid_argument("a namespaced object needs metadata.namespace");
  } else {
    // Cluster-scoped objects are filed under an empty namespace, and erase builds its key the same
    // way.
    meta.erase("namespace");
  }
  const auto key = std::make_pair(ns, name);
  auto it = r.objects.find(key);
  const bool creating = it == r.objects.end();
  // Defaults come before the comparisons below; otherwise sending the same manifest again would
  // differ from the stored, completed object.
  if (!raw) apply_defaults(*r.def, obj, creating);
  if (!raw && r.def->plural == "services") {
    allocate_service(obj, creating ? nullptr : &it->second, next_allocation);
  }
  obj.erase("apiVersion");
  obj.erase("kind");
  auto& m = obj["metadata"].as_object();
  const bool generational = r.def->group == kGatewayGroup;
  if (!creating) {
    const auto& old = it->second;
    const auto& old_meta = old.at("metadata").as_object();
    if (carry_status && !obj.contains("status") && old.contains("status")) {
      obj["status"] = old.at("status");
    }
    // The stored identity wins over whatever the writer sent.
    for (auto k : {"uid", "creationTimestamp"}) {
      if (old_meta.contains(k)) m[k] = old_meta.at(k);
    }
    if (generational) {
      std::int64_t generation =
          old_meta.contains("generation") ? old_meta.at("generation").to_number<std::int64_t>() : 1;
      const json::value* old_spec = old.if_contains("spec");
      const json::value* new_spec = obj.if_contains("spec");
      const bool same = (old_spec == nullptr && new_spec == nullptr) ||
                        (old_spec != nullptr && new_spec != nullptr && *old_spec == *new_spec);
      // Only a changed spec raises the generation; a write of status or labels keeps it.
      m["generation"] = same ? generation : generation + 1;
    }
    // Takes the stored version for the moment, so that a differing resourceVersion alone doesn't
    // make the objects unequal. An equal write then returns without a new version or an event.
    m["resourceVersion"] =
        old_meta.contains("resourceVersion") ? old_meta.at("resourceVersion") : json::value("");
    if (obj == old) return old;  // a write that changes nothing
  } else {
    if (!m.contains("uid")) m["uid"] = fmt::format("00000000-0000-4000-8000-{:012}", next_uid++);
    if (!m.contains("creationTimestamp")) m["creationTimestamp"] = now_rfc3339();
    if (generational) m["generation"] = 1;
  }
  // The version is raised and stamped before storing and emitting, so the map, the history and the
  // watchers agree on it.
  ++rv;
  m["resourceVersion"] = std::to_string(rv);
  r.objects[key] = obj;
  emit(r, creating ? "ADDED" : "MODIFIED", obj);
  return obj;
}

bool Store::erase(Resource& r, const std::string& ns, const std::string& name) {
  auto it = r.objects.find({r.def->namespaced ? ns : std::string(), name});
  if (it == r.objects.end()) return false;
  // The object is moved out before its entry goes, as the DELETED event carries its last state
  // under a new version.
  json::object obj = std::move(it->second);
  r.objects.erase(it);
  ++rv;
  obj["metadata"].as_object()["resourceVersion"] = std::to_string(rv);
  emit(r, "DELETED", obj);
  return true;
}

void Store::expire(Resource& r) {
  r.compacted = rv;
  // No event is newer than rv, so this empties the history; `compacted` remembers up to where.
  std::erase_if(r.history, [&](const HistEvent& e) { return e.rv <= r.compacted; });
  for (auto& w : r.watchers) {
    if (w->end) continue;
    // Each open watch gets a 410 as its last line and is then marked as ended.
    w->lines.push_back(expired_line(0));
    w->end = true;
    w->poke();
  }
}

// 0 stands for no particular start. With `from` 3 and rv 9 the message ends in "3 (9)".
std::string Store::expired_line(std::uint64_t from) const {
  auto msg = from == 0 ? std::string("too old resource version")
                       : fmt::format("too old resource version: {} ({})", from, rv);
  json::object ev{{"type", "ERROR"}, {"object", status_body(410, "Expired", msg)}};
  return json::serialize(ev);
}

// Carries no more of an object than the current version, from which a client can resume its watch.
std::string Store::bookmark_line(const Resource& r, const Watcher& w) const {
  json::object ev{
      {"type", "BOOKMARK"},
      {"object",
       json::object{{"kind", r.def->kind},
                    {"apiVersion", api_version(*r.def, w.version)},
                    {"metadata", json::object{{"resourceVersion", std::to_string(rv)}}}}}};
  return json::serialize(ev);
}

}  // namespace morv_testing::kube_api
