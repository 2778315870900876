#include "morv_k8s/controller/gateway_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "morv_ir/text.hpp"
#include "morv_k8s/controller/address_refusal.hpp"
#include "morv_k8s/kube/resource.hpp"

namespace morv_k8s::controller {
namespace {

namespace json = boost::json;
using world::ObjectKey;
using PortMap = std::map<std::uint16_t, std::uint16_t>;

// A label value: at most 63 characters, beginning and ending with a letter or digit.
std::string label_value(std::string_view text) {
  std::string out(text.substr(0, 63));
  while (!out.empty() && std::isalnum(static_cast<unsigned char>(out.back())) == 0) {
    out.pop_back();
  }
  return out;
}

// The Gateway an owned Service of `ns` stands for, from its annotation.
std::optional<ObjectKey> gateway_of(const kube::Service& service) {
  const auto& annotations = service.metadata.annotations;
  if (!annotations) return std::nullopt;
  const auto it = annotations->find(std::string(kGatewayAnnotation));
  if (it == annotations->end()) return std::nullopt;
  const auto slash = it->second.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return ObjectKey{it->second.substr(0, slash), it->second.substr(slash + 1)};
}

// Gateway key -> its Service, of the Services this controller owns in `ns`.
std::map<ObjectKey, const kube::Service*> owned_services(const world::World& world,
                                                         std::string_view ns) {
  std::map<ObjectKey, const kube::Service*> out;
  for (const auto& [key, service] : world.gateway_services) {
    if (key.namespace_ != ns) continue;
    if (auto gateway = gateway_of(service)) out.emplace(std::move(*gateway), &service);
  }
  return out;
}

// The Gateways of the classes `controller_name` claims, in key order.
std::vector<const std::pair<ObjectKey, api::Gateway>*> claimed_gateways(
    const world::World& world, std::string_view controller_name) {
  std::set<std::string_view> claimed;
  for (const api::GatewayClass& c : world.gateway_classes) {
    if (c.spec.controllerName == controller_name && c.metadata.name) {
      claimed.insert(*c.metadata.name);
    }
  }
  std::vector<const std::pair<ObjectKey, api::Gateway>*> out;
  for (const auto& entry : world.gateways) {
    if (claimed.contains(entry.second.spec.gatewayClassName)) out.push_back(&entry);
  }
  std::ranges::sort(out, {}, [](const auto* e) -> const ObjectKey& { return e->first; });
  return out;
}

std::optional<std::uint16_t> integer_target(const kube::ServicePort& port) {
  if (!port.target_port || !port.target_port->is_number()) return std::nullopt;
  const std::string& text = port.target_port->as_number().text;
  if (!api::JsonValue::Number::is_integer_text(text) || text.size() > 5 || text.starts_with('-')) {
    return std::nullopt;
  }
  const int value = std::stoi(text);
  if (value <= 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The addresses the Service has for clients, as a Gateway's status lists them.
std::vector<api::GatewayAddress> service_addresses(const kube::Service& service,
                                                   std::string_view type) {
  std::vector<api::GatewayAddress> out;
  const std::string actual =
      service.spec && service.spec->type ? *service.spec->type : std::string("ClusterIP");
  // An address of the Service as it was before a change of type is not the one it will have.
  if (actual != type) return out;
  if (type == "LoadBalancer") {
    if (service.status && service.status->load_balancer && service.status->load_balancer->ingress) {
      for (const kube::LoadBalancerIngress& in : *service.status->load_balancer->ingress) {
        if (in.ip && !in.ip->empty()) {
          out.push_back({"IPAddress", *in.ip});
        } else if (in.hostname && !in.hostname->empty()) {
          out.push_back({"Hostname", *in.hostname});
        }
      }
    }
    return out;
  }
  if (service.spec && service.spec->cluster_ip && !service.spec->cluster_ip->empty() &&
      *service.spec->cluster_ip != "None") {
    out.push_back({"IPAddress", *service.spec->cluster_ip});
  }
  return out;
}

// What spec.addresses asks of the Service: the address the load balancer is asked for, or why
// it cannot be asked (an unsupported type refuses the whole Gateway).
void read_ask(const ObjectKey& key, const api::Gateway& gateway, const ServiceMode& mode,
              ServicePlan& plan) {
  std::vector<std::string> values;
  for (const api::GatewaySpecAddress& entry : gateway.spec.addresses) {
    if (entry.type && *entry.type != "IPAddress") {
      plan.refusals[key] = unsupported_address_type(*entry.type);
      return;
    }
    if (!entry.value.empty()) values.push_back(entry.value);
  }
  if (values.empty()) return;
  if (mode.type != "LoadBalancer") {
    refuse(plan.refusals, key,
           {"AddressNotUsable", "spec.addresses asks for " + quoted_list(values) +
                                    ": a Service of type " + mode.type +
                                    " cannot be given an address; only the load balancer of a "
                                    "Service of type LoadBalancer is asked for one"});
    return;
  }
  plan.requested[key] = values.front();
  if (values.size() > 1) {
    refuse(plan.refusals, key,
           {"AddressNotUsable",
            "spec.addresses asks for " + quoted_list(values) +
                ": the load balancer is asked for one address (spec.loadBalancerIP), " +
                morv_ir::quoted(values.front())});
  }
}

// The distinct listener ports of a Gateway, ascending.
std::set<std::uint16_t> listener_ports(const api::Gateway& gateway) {
  std::set<std::uint16_t> ports;
  for (const api::Listener& l : gateway.spec.listeners) ports.insert(l.port);
  return ports;
}

json::object desired_labels(const ObjectKey& gateway) {
  return json::object{{world::kManagedByLabel, world::kManagedByValue},
                      {kGatewayNamespaceLabel, label_value(gateway.namespace_)},
                      {kGatewayNameLabel, label_value(gateway.name)}};
}

json::array desired_ports(const PortMap& ports, const kube::Service* existing,
                          std::string_view type) {
  json::array out;
  for (const auto& [port, internal] : ports) {
    json::object p{{"name", fmt::format("port-{}", port)},
                   {"protocol", "TCP"},
                   {"port", port},
                   {"targetPort", internal}};
    // The node port a Service already has for the port is kept.
    if (type != "ClusterIP" && existing && existing->spec && existing->spec->ports) {
      for (const kube::ServicePort& had : *existing->spec->ports) {
        if (had.port == port && had.node_port) p["nodePort"] = *had.node_port;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Whether the Service is already what the plan wants of it.
bool is_as_wanted(const kube::Service& service, const ObjectKey& gateway, const PortMap& ports,
                  const ServiceMode& mode, const std::string* requested) {
  const auto& meta = service.metadata;
  if (!meta.labels) return false;
  for (const auto& [label, value] : desired_labels(gateway)) {
    const auto it = meta.labels->find(std::string(label));
    if (it == meta.labels->end() || it->second != value.as_string()) return false;
  }
  if (!service.spec) return false;
  const kube::ServiceSpec& spec = *service.spec;
  if (spec.type.value_or("ClusterIP") != mode.type) return false;
  if (spec.selector.value_or(std::map<std::string, std::string>{}) != mode.selector) return false;
  const std::string asked = requested ? *requested : std::string();
  if (spec.load_balancer_ip.value_or("") != asked) return false;
  const auto& have = spec.ports ? *spec.ports : std::vector<kube::ServicePort>{};
  if (have.size() != ports.size()) return false;
  std::size_t i = 0;
  for (const auto& [port, internal] : ports) {
    const kube::ServicePort& p = have[i++];
    if (p.port != port || integer_target(p) != internal ||
        p.name.value_or("") != fmt::format("port-{}", port)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string service_name(const world::ObjectKey& gateway) {
  const std::string whole = gateway.namespace_ + "/" + gateway.name;
  // FNV-1a, 32 bits: stable across builds and platforms.
  std::uint32_t hash = 2166136261u;
  for (const char c : whole) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  std::string readable;
  for (const char c : gateway.namespace_ + "-" + gateway.name) {
    readable += std::isalnum(static_cast<unsigned char>(c)) != 0
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '-';
  }
  readable.resize(std::min<std::size_t>(readable.size(), 49));
  while (!readable.empty() && readable.back() == '-') readable.pop_back();
  return fmt::format("morv-{}-{:08x}", readable, hash);
}

ServicePlan plan_services(const world::World& world, const ServiceMode& mode,
                          std::string_view controller_name,
                          const std::map<ObjectKey, PortMap>& previous) {
  ServicePlan plan;
  const auto gateways = claimed_gateways(world, controller_name);
  const auto services = owned_services(world, mode.ns);
  const auto in_range = [&](std::uint16_t p) {
    return p >= mode.first_port && p <= mode.last_port;
  };

  std::set<std::uint16_t> used;
  // The Services' record first, so that every instance binds what the Services lead to.
  for (const auto* entry : gateways) {
    const ObjectKey& key = entry->first;
    read_ask(key, entry->second, mode, plan);
    const auto service = services.find(key);
    if (service == services.end() || !service->second->spec || !service->second->spec->ports) {
      continue;
    }
    const auto wanted = listener_ports(entry->second);
    for (const kube::ServicePort& p : *service->second->spec->ports) {
      const auto target = integer_target(p);
      const auto port = static_cast<std::uint16_t>(p.port);
      if (!target || !in_range(*target) || used.contains(*target) || !wanted.contains(port)) {
        continue;
      }
      if (plan.ports[key].emplace(port, *target).second) used.insert(*target);
    }
  }
  // Then what this instance bound before, then the lowest free ports.
  std::uint16_t next = mode.first_port;
  bool exhausted = false;
  for (const auto* entry : gateways) {
    const ObjectKey& key = entry->first;
    const auto refused = plan.refusals.find(key);
    if (refused != plan.refusals.end() && refused->second.reason == lower::kUnsupportedAddress) {
      plan.ports.erase(key);
      continue;
    }
    const auto before = previous.find(key);
    PortMap& ports = plan.ports[key];
    bool complete = true;
    for (const std::uint16_t port : listener_ports(entry->second)) {
      if (ports.contains(port)) continue;
      if (before != previous.end()) {
        const auto had = before->second.find(port);
        if (had != before->second.end() && in_range(had->second) && !used.contains(had->second)) {
          ports.emplace(port, had->second);
          used.insert(had->second);
          continue;
        }
      }
      while (!exhausted && used.contains(next)) {
        if (next == mode.last_port) {
          exhausted = true;
        } else {
          ++next;
        }
      }
      if (exhausted) {
        complete = false;
        break;
      }
      ports.emplace(port, next);
      used.insert(next);
    }
    if (!complete) {
      plan.ports.erase(key);
      refuse(plan.refusals, key,
             {"AddressNotAssigned",
              fmt::format("no internal port left in --gateway-service-ports ({}-{}, all taken)",
                          mode.first_port, mode.last_port)});
      continue;
    }
    plan.binds[key] = lower::AddressList(mode.bind_address);
    const auto service = services.find(key);
    std::vector<api::GatewayAddress> addresses;
    if (service != services.end()) addresses = service_addresses(*service->second, mode.type);
    const std::string where = "Service " + mode.ns + "/" + service_name(key);
    if (addresses.empty()) {
      refuse(plan.refusals, key,
             {"AddressNotAssigned",
              mode.type == "LoadBalancer"
                  ? "waiting for the load balancer to give " + where + " an address"
                  : "waiting for " + where + " to be given its cluster IP"});
    } else if (const auto asked = plan.requested.find(key); asked != plan.requested.end()) {
      const bool given = std::ranges::any_of(
          addresses, [&](const api::GatewayAddress& a) { return a.value == asked->second; });
      if (!given) {
        refuse(plan.refusals, key,
               {"AddressNotUsable",
                "the load balancer gave " + where + " " + morv_ir::quoted(addresses.front().value) +
                    ", not " + morv_ir::quoted(asked->second) + " as spec.addresses asks"});
      }
    }
    plan.addresses[key] = std::move(addresses);
  }
  return plan;
}

std::vector<ServiceWrite> service_writes(const world::World& world, const ServiceMode& mode,
                                         const ServicePlan& plan) {
  std::vector<ServiceWrite> writes;
  const auto services = owned_services(world, mode.ns);
  for (const auto& [gateway, ports] : plan.ports) {
    const std::string name = service_name(gateway);
    const auto found = services.find(gateway);
    const kube::Service* existing = found == services.end() ? nullptr : found->second;
    const auto asked = plan.requested.find(gateway);
    const std::string* requested = asked == plan.requested.end() ? nullptr : &asked->second;
    if (existing && is_as_wanted(*existing, gateway, ports, mode, requested)) continue;
    json::object selector;
    for (const auto& [label, value] : mode.selector) selector[label] = value;
    json::object spec{{"type", mode.type},
                      {"selector", std::move(selector)},
                      {"ports", desired_ports(ports, existing, mode.type)}};
    if (requested) {
      spec["loadBalancerIP"] = *requested;
    } else if (existing) {
      spec["loadBalancerIP"] = nullptr;
    }
    json::object meta{{"labels", desired_labels(gateway)},
                      {"annotations", json::object{{kGatewayAnnotation,
                                                    gateway.namespace_ + "/" + gateway.name}}}};
    if (existing) {
      const std::string current = existing->metadata.name.value_or(name);
      writes.push_back({ServiceWrite::Kind::Patch, current,
                        json::serialize(json::object{{"metadata", std::move(meta)},
                                                     {"spec", std::move(spec)}})});
      continue;
    }
    meta["name"] = name;
    meta["namespace"] = mode.ns;
    writes.push_back({ServiceWrite::Kind::Create, name,
                      json::serialize(json::object{{"apiVersion", "v1"},
                                                   {"kind", "Service"},
                                                   {"metadata", std::move(meta)},
                                                   {"spec", std::move(spec)}})});
  }
  for (const auto& [key, service] : world.gateway_services) {
    if (key.namespace_ != mode.ns) continue;
    const auto gateway = gateway_of(service);
    if (gateway && plan.ports.contains(*gateway)) continue;
    writes.push_back({ServiceWrite::Kind::Delete, key.name, {}});
  }
  return writes;
}

std::vector<std::string> send_service_writes(kube::Transport& transport, std::string_view ns,
                                             const std::vector<ServiceWrite>& writes) {
  const kube::ResourceIdentity& id = kube::resource_of<kube::Service>();
  std::vector<std::string> failures;
  for (const ServiceWrite& w : writes) {
    kube::HttpRequest request;
    std::string_view what;
    switch (w.kind) {
      case ServiceWrite::Kind::Create:
        request = {"POST", kube::collection_path(id, ns), w.body, "application/json"};
        what = "create";
        break;
      case ServiceWrite::Kind::Patch:
        request = {"PATCH", kube::object_path(id, ns, w.name), w.body,
                   "application/merge-patch+json", true};
        what = "update";
        break;
      case ServiceWrite::Kind::Delete:
        request = {"DELETE", kube::object_path(id, ns, w.name)};
        what = "delete";
        break;
    }
    auto answer = transport.send(request);
    if (!answer) {
      failures.push_back(fmt::format("{} {}: {}", what, w.name, answer.error().message()));
      continue;
    }
    const std::uint16_t status = answer->status;
    const bool done =
        (status >= 200 && status <= 299) || (status == 404 && w.kind == ServiceWrite::Kind::Delete);
    if (!done) {
      failures.push_back(
          fmt::format("{} {}: {}", what, w.name, kube::api_error(*answer).message()));
    }
  }
  return failures;
}

}  // namespace morv_k8s::controller
