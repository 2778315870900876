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

// The Gateway a Service was made for, from its annotation.
std::optional<ObjectKey> gateway_of(const kube::Service& service) {
  const auto& annotations = service.metadata.annotations;
  if (!annotations) return std::nullopt;
  const auto it = annotations->find(std::string(kGatewayAnnotation));
  if (it == annotations->end()) return std::nullopt;
  const auto slash = it->second.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return ObjectKey{it->second.substr(0, slash), it->second.substr(slash + 1)};
}

// The controller name a Service carries; none when it carries none.
const std::string* controller_of(const kube::Service& service) {
  const auto& annotations = service.metadata.annotations;
  if (!annotations) return nullptr;
  const auto it = annotations->find(std::string(world::kControllerAnnotation));
  return it == annotations->end() ? nullptr : &it->second;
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

// Gateway key -> its Service, of the Services of `ns` that are this controller's: those that
// carry its name and name a Gateway of its classes. A Service made before Services carried the
// controller's name is taken too when it is labelled as made by a gateway controller and has
// the very name this controller gives that Gateway's Service; its next update adds the name.
std::map<ObjectKey, const kube::Service*> owned_services(const world::World& world,
                                                         std::string_view ns,
                                                         std::string_view controller_name) {
  std::set<ObjectKey> claimed;
  for (const auto* entry : claimed_gateways(world, controller_name)) claimed.insert(entry->first);
  std::map<ObjectKey, const kube::Service*> out;
  for (const auto& [key, service] : world.gateway_services) {
    if (key.namespace_ != ns) continue;
    auto gateway = gateway_of(service);
    if (!gateway || !claimed.contains(*gateway)) continue;
    const std::string* controller = controller_of(service);
    const bool labelled = service.metadata.labels &&
                          service.metadata.labels->contains(std::string(world::kManagedByLabel));
    const bool ours = controller != nullptr ? *controller == controller_name
                                            : labelled && key.name == service_name(*gateway);
    if (ours) out.emplace(std::move(*gateway), &service);
  }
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

// Calls `visit` with each listener of a Gateway: its own, then those of the ListenerSets (`sets`,
// those naming it) its spec.allowedListeners admits.
template <class Visit>
void for_each_listener(const world::World& world, const ObjectKey& key,
                       const api::Gateway& gateway, const lower::ListenerSetIndex& sets,
                       Visit visit) {
  for (const api::Listener& l : gateway.spec.listeners) visit(l);
  const auto naming = sets.find(key);
  if (naming == sets.end()) return;
  for (const lower::ListenerSetEntry* set : naming->second) {
    if (!lower::listeners_allowed(world, key, gateway, set->first.namespace_)) continue;
    for (const api::Listener& l : set->second.spec.listeners) visit(l);
  }
}

// The distinct listener ports of a Gateway, ascending.
std::set<std::uint16_t> listener_ports(const world::World& world, const ObjectKey& key,
                                       const api::Gateway& gateway,
                                       const lower::ListenerSetIndex& sets) {
  std::set<std::uint16_t> ports;
  for_each_listener(world, key, gateway, sets,
                    [&](const api::Listener& l) { ports.insert(l.port); });
  return ports;
}

using Metadata = std::map<std::string, std::string>;

// The labels and annotations the controller sets on its Services itself: the Gateway's
// infrastructure does not override them, since they say whose the Service is.
bool own_label(std::string_view key) {
  return key == world::kManagedByLabel || key == kGatewayNamespaceLabel ||
         key == kGatewayNameLabel || key == kGatewayApiNameLabel;
}
bool own_annotation(std::string_view key) {
  return key == kGatewayAnnotation || key == world::kControllerAnnotation ||
         key == kCarriedLabelsAnnotation || key == kCarriedAnnotationsAnnotation;
}

// The entries of the Gateway's infrastructure labels (or annotations) its Service carries.
Metadata carried(const api::GatewayInfrastructure* infrastructure, bool labels) {
  Metadata out;
  if (infrastructure == nullptr) return out;
  const auto& from = labels ? infrastructure->labels : infrastructure->annotations;
  if (!from) return out;
  for (const auto& [key, value] : *from) {
    if (!(labels ? own_label(key) : own_annotation(key))) out.emplace(key, value);
  }
  return out;
}

// The transport protocols of each listener port of a Gateway.
std::map<std::uint16_t, PortTransports> listener_transports(const world::World& world,
                                                            const ObjectKey& key,
                                                            const api::Gateway& gateway,
                                                            const lower::ListenerSetIndex& sets) {
  std::map<std::uint16_t, PortTransports> out;
  for_each_listener(world, key, gateway, sets, [&](const api::Listener& l) {
    PortTransports& t = out[l.port];
    (l.protocol == "UDP" ? t.udp : t.tcp) = true;
  });
  return out;
}

// "a,b" of the keys, as the record annotations hold them: keys never contain commas.
std::string key_list(const Metadata& entries) {
  std::string out;
  for (const auto& [key, value] : entries) {
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

// The keys a record annotation of the Service lists.
std::set<std::string> recorded_keys(const kube::Service& service, std::string_view record) {
  std::set<std::string> out;
  const auto& annotations = service.metadata.annotations;
  if (!annotations) return out;
  const auto it = annotations->find(std::string(record));
  if (it == annotations->end()) return out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (comma != 0) out.emplace(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

json::object desired_labels(const ObjectKey& gateway, const Metadata& infrastructure) {
  json::object out;
  for (const auto& [key, value] : infrastructure) out[key] = value;
  out[world::kManagedByLabel] = world::kManagedByValue;
  out[kGatewayNamespaceLabel] = label_value(gateway.namespace_);
  out[kGatewayNameLabel] = label_value(gateway.name);
  out[kGatewayApiNameLabel] = label_value(gateway.name);
  return out;
}

// The annotations the controller sets, the records of what it carried only while there is any.
json::object desired_annotations(const ObjectKey& gateway, std::string_view controller_name,
                                 const Metadata& labels, const Metadata& annotations) {
  json::object out;
  for (const auto& [key, value] : annotations) out[key] = value;
  out[kGatewayAnnotation] = gateway.namespace_ + "/" + gateway.name;
  out[world::kControllerAnnotation] = controller_name;
  if (!labels.empty()) out[kCarriedLabelsAnnotation] = key_list(labels);
  if (!annotations.empty()) out[kCarriedAnnotationsAnnotation] = key_list(annotations);
  return out;
}

// What a merge patch of the Service's labels (or annotations) must hold: what is wanted, and
// null for each key the Service carried for the Gateway that the Gateway no longer has (a record
// that is no longer wanted included).
json::object metadata_patch(json::object wanted, const kube::Service* existing, bool labels) {
  if (existing == nullptr) return wanted;
  const std::string_view record = labels ? kCarriedLabelsAnnotation : kCarriedAnnotationsAnnotation;
  for (const std::string& key : recorded_keys(*existing, record)) {
    if (!wanted.contains(key)) wanted[key] = nullptr;
  }
  if (!labels) {
    const auto& have = existing->metadata.annotations;
    for (const std::string_view own : {kCarriedLabelsAnnotation, kCarriedAnnotationsAnnotation}) {
      if (have && have->contains(std::string(own)) && !wanted.contains(own)) {
        wanted[own] = nullptr;
      }
    }
  }
  return wanted;
}

// The Service ports of one listener port, in the order they are written: TCP, then UDP. Each
// protocol's port has a name of its own, since a Service's port names are unique.
std::vector<std::pair<std::string_view, std::string>> service_port_names(std::uint16_t port,
                                                                         PortTransports t) {
  std::vector<std::pair<std::string_view, std::string>> out;
  if (t.tcp || !t.udp) out.emplace_back("TCP", fmt::format("port-{}", port));
  if (t.udp) out.emplace_back("UDP", fmt::format("udp-{}", port));
  return out;
}

PortTransports transports_of(const std::map<std::uint16_t, PortTransports>* transports,
                             std::uint16_t port) {
  if (transports == nullptr) return {};
  const auto found = transports->find(port);
  return found == transports->end() ? PortTransports{} : found->second;
}

json::array desired_ports(const PortMap& ports,
                          const std::map<std::uint16_t, PortTransports>* transports,
                          const kube::Service* existing, std::string_view type) {
  json::array out;
  for (const auto& [port, internal] : ports) {
    for (const auto& [protocol, name] : service_port_names(port, transports_of(transports, port))) {
      json::object p{
          {"name", name}, {"protocol", protocol}, {"port", port}, {"targetPort", internal}};
      // The node port a Service already has for the port is kept.
      if (type != "ClusterIP" && existing && existing->spec && existing->spec->ports) {
        for (const kube::ServicePort& had : *existing->spec->ports) {
          if (had.port == port && had.protocol.value_or("TCP") == protocol && had.node_port) {
            p["nodePort"] = *had.node_port;
          }
        }
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// "k=v,k=v" of a selector, for the messages.
std::string selector_text(const std::map<std::string, std::string>& selector) {
  std::string out;
  for (const auto& [key, value] : selector) {
    if (!out.empty()) out += ',';
    out += key + "=" + value;
  }
  return out.empty() ? "empty" : out;
}

// What the plan wants of one Gateway's Service.
struct Wanted {
  const ObjectKey& gateway;
  const PortMap& ports;
  const ServiceMode& mode;
  std::string_view controller_name;
  const std::string* requested;
  const std::map<std::uint16_t, PortTransports>* transports = nullptr;
  // The Gateway's infrastructure labels and annotations the Service carries.
  Metadata labels;
  Metadata annotations;
};

// The listener ports of the Gateway's listeners of each transport, from the plan.
const std::map<std::uint16_t, PortTransports>* plan_transports(const ServicePlan& plan,
                                                               const ObjectKey& gateway) {
  const auto found = plan.transports.find(gateway);
  return found == plan.transports.end() ? nullptr : &found->second;
}

Wanted wanted_of(const ObjectKey& gateway, const PortMap& ports, const ServiceMode& mode,
                 std::string_view controller_name, const ServicePlan& plan) {
  const auto asked = plan.requested.find(gateway);
  const auto infrastructure = plan.infrastructure.find(gateway);
  const api::GatewayInfrastructure* carried_from =
      infrastructure == plan.infrastructure.end() ? nullptr : &infrastructure->second;
  return Wanted{gateway,
                ports,
                mode,
                controller_name,
                asked == plan.requested.end() ? nullptr : &asked->second,
                plan_transports(plan, gateway),
                carried(carried_from, true),
                carried(carried_from, false)};
}

// How the labels (or annotations) of the Service differ from `wanted` and from what it carried
// for the Gateway before, in words; empty when they do not.
std::string metadata_difference(const kube::Service& service, const json::object& wanted,
                                bool labels) {
  const Metadata none;
  const auto& have = labels ? service.metadata.labels : service.metadata.annotations;
  const Metadata& entries = have ? *have : none;
  const std::string_view what = labels ? "label" : "annotation";
  for (const auto& [key, value] : wanted) {
    const auto it = entries.find(std::string(key));
    if (it == entries.end() || it->second != value.as_string()) {
      return fmt::format("its {} {} is not {}", what, std::string_view(key),
                         morv_ir::quoted(value.as_string()));
    }
  }
  for (const auto& [key, value] : metadata_patch(wanted, &service, labels)) {
    if (value.is_null() && entries.contains(std::string(key))) {
      return fmt::format("it still has the {} {}, which the Gateway no longer gives", what,
                         std::string_view(key));
    }
  }
  return {};
}

// How the Service differs from what the plan wants of it, in words; empty when it does not.
std::string service_difference(const kube::Service& service, const Wanted& want) {
  if (std::string labels =
          metadata_difference(service, desired_labels(want.gateway, want.labels), true);
      !labels.empty()) {
    return labels;
  }
  const std::string* controller = controller_of(service);
  if (!controller || *controller != want.controller_name) {
    return fmt::format("its annotation {} is not {}", world::kControllerAnnotation,
                       morv_ir::quoted(want.controller_name));
  }
  if (gateway_of(service) != want.gateway) {
    return fmt::format("its annotation {} is not {}", kGatewayAnnotation,
                       morv_ir::quoted(world::to_string(want.gateway)));
  }
  if (std::string annotations = metadata_difference(
          service,
          desired_annotations(want.gateway, want.controller_name, want.labels, want.annotations),
          false);
      !annotations.empty()) {
    return annotations;
  }
  if (!service.spec) return "it has no spec";
  const kube::ServiceSpec& spec = *service.spec;
  if (const std::string type = spec.type.value_or("ClusterIP"); type != want.mode.type) {
    return fmt::format("its type is {}, not {}", type, want.mode.type);
  }
  if (const auto selector = spec.selector.value_or(std::map<std::string, std::string>{});
      selector != want.mode.selector) {
    return fmt::format("its selector is {}, not {}", selector_text(selector),
                       selector_text(want.mode.selector));
  }
  const std::string asked = want.requested ? *want.requested : std::string();
  if (spec.load_balancer_ip.value_or("") != asked) {
    return asked.empty() ? std::string("it asks for a load balancer address")
                         : "it does not ask the load balancer for " + morv_ir::quoted(asked);
  }
  const auto& have = spec.ports ? *spec.ports : std::vector<kube::ServicePort>{};
  bool same = true;
  std::size_t i = 0;
  for (const auto& [port, internal] : want.ports) {
    for (const auto& [protocol, name] :
         service_port_names(port, transports_of(want.transports, port))) {
      if (!same || i == have.size()) {
        same = false;
        break;
      }
      const kube::ServicePort& p = have[i++];
      same = p.port == port && integer_target(p) == internal && p.name.value_or("") == name &&
             p.protocol.value_or("TCP") == protocol;
    }
  }
  same = same && i == have.size();
  if (!same) return "its ports do not lead to the internal ports of the Gateway's listeners";
  return {};
}

// The selector of a merge patch that leaves exactly `wanted`: a merge patch merges maps, so each
// key the Service has beyond them is removed by name.
json::object selector_patch(const std::map<std::string, std::string>& wanted,
                            const kube::Service* existing) {
  json::object out;
  if (existing && existing->spec && existing->spec->selector) {
    for (const auto& [key, value] : *existing->spec->selector) {
      if (!wanted.contains(key)) out[key] = nullptr;
    }
  }
  for (const auto& [key, value] : wanted) out[key] = value;
  return out;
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
                          const std::map<ObjectKey, PortMap>& previous, bool leading,
                          const ServiceFaults& faults) {
  ServicePlan plan;
  const auto gateways = claimed_gateways(world, controller_name);
  const auto services = owned_services(world, mode.ns, controller_name);
  const auto in_range = [&](std::uint16_t p) {
    return p >= mode.first_port && p <= mode.last_port && !mode.own_ports.contains(p);
  };

  const lower::ListenerSetIndex sets = lower::listener_sets_by_gateway(world);
  std::set<std::uint16_t> used;
  // The Services' record first, so that every instance binds what the Services lead to.
  for (const auto* entry : gateways) {
    const ObjectKey& key = entry->first;
    read_ask(key, entry->second, mode, plan);
    if (const auto& infrastructure = entry->second.spec.infrastructure) {
      plan.infrastructure[key] = *infrastructure;
    }
    const auto service = services.find(key);
    if (service == services.end()) {
      if (world.services.contains(ObjectKey{mode.ns, service_name(key)})) {
        plan.name_taken.insert(key);
      }
      continue;
    }
    if (!service->second->spec || !service->second->spec->ports) continue;
    const auto wanted = listener_ports(world, key, entry->second, sets);
    for (const kube::ServicePort& p : *service->second->spec->ports) {
      const auto target = integer_target(p);
      const auto port = static_cast<std::uint16_t>(p.port);
      if (!target || used.contains(*target) || !wanted.contains(port)) continue;
      // The leader moves what lies outside its range into it; the others follow the Services.
      if (leading && !in_range(*target)) continue;
      if (plan.ports[key].emplace(port, *target).second) {
        used.insert(*target);
        plan.recorded[key].insert(*target);
      }
    }
  }
  // The process's own endpoints hold their ports. (One that a Service leads to on another
  // instance's word is still taken above: the instance cannot serve it, and so is not ready.)
  used.insert(mode.own_ports.begin(), mode.own_ports.end());
  // Then what this instance bound before, then the lowest free ports.
  std::uint16_t next = mode.first_port;
  bool exhausted = false;
  for (const auto* entry : gateways) {
    const ObjectKey& key = entry->first;
    const auto refused = plan.refusals.find(key);
    if (refused != plan.refusals.end() && refused->second.reason == lower::kUnsupportedAddress) {
      plan.ports.erase(key);
      plan.recorded.erase(key);
      continue;
    }
    const auto before = previous.find(key);
    PortMap& ports = plan.ports[key];
    plan.transports[key] = listener_transports(world, key, entry->second, sets);
    std::vector<std::uint16_t> left;
    for (const std::uint16_t port : listener_ports(world, key, entry->second, sets)) {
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
        left.push_back(port);
        continue;
      }
      ports.emplace(port, next);
      used.insert(next);
    }
    if (!left.empty()) {
      plan.ports.erase(key);
      plan.transports.erase(key);
      plan.recorded.erase(key);
      std::string listed;
      for (const std::uint16_t port : left) {
        listed += (listed.empty() ? "" : ", ") + std::to_string(port);
      }
      const auto own = std::ranges::count_if(mode.own_ports, [&](std::uint16_t p) {
        return p >= mode.first_port && p <= mode.last_port;
      });
      refuse(plan.refusals, key,
             {"NoResources",
              fmt::format("no internal port left in --gateway-service-ports ({}-{}{}) for "
                          "listener {} {}: the Gateway is not served",
                          mode.first_port, mode.last_port,
                          own == 0 ? std::string(", all taken")
                                   : fmt::format(", all taken; {} of them by the probes or the "
                                                 "metrics of this process",
                                                 own),
                          left.size() == 1 ? "port" : "ports", listed)});
      continue;
    }
    plan.binds[key] = lower::AddressList(mode.bind_address);
    const auto service = services.find(key);
    const std::string where =
        "Service " + mode.ns + "/" +
        (service == services.end() ? service_name(key)
                                   : service->second->metadata.name.value_or(service_name(key)));
    if (plan.name_taken.contains(key)) {
      refuse(plan.refusals, key,
             {"AddressNotAssigned",
              where + " exists and is not this controller's (it does not carry the annotation " +
                  std::string(world::kControllerAnnotation) + ": " + std::string(controller_name) +
                  "); it is left alone: delete it, and the Gateway gets a Service of its own"});
      plan.addresses[key] = {};
      continue;
    }
    if (const auto fault = faults.find(key); fault != faults.end()) {
      if (service == services.end()) {
        refuse(plan.refusals, key,
               {"AddressNotAssigned", where + " could not be created: " + fault->second.message});
      } else {
        refuse(plan.refusals, key,
               {"AddressNotUsable", where + " cannot be put right: " + fault->second.message});
      }
    }
    std::vector<api::GatewayAddress> addresses;
    if (service != services.end()) addresses = service_addresses(*service->second, mode.type);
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
                                         std::string_view controller_name, const ServicePlan& plan,
                                         ServiceFaults& faults) {
  std::vector<ServiceWrite> writes;
  const auto services = owned_services(world, mode.ns, controller_name);
  std::erase_if(faults, [&](const auto& entry) { return !plan.ports.contains(entry.first); });
  for (const auto& [gateway, ports] : plan.ports) {
    // The name is another's: creating the Service would only be refused.
    if (plan.name_taken.contains(gateway)) continue;
    const std::string name = service_name(gateway);
    const auto found = services.find(gateway);
    const kube::Service* existing = found == services.end() ? nullptr : found->second;
    const Wanted want = wanted_of(gateway, ports, mode, controller_name, plan);
    const std::string* requested = want.requested;
    if (existing && service_difference(*existing, want).empty()) {
      faults.erase(gateway);
      continue;
    }
    json::object spec{{"type", mode.type},
                      {"selector", selector_patch(mode.selector, existing)},
                      {"ports", desired_ports(ports, plan_transports(plan, gateway), existing,
                                              mode.type)}};
    if (requested) {
      spec["loadBalancerIP"] = *requested;
    } else if (existing) {
      spec["loadBalancerIP"] = nullptr;
    }
    json::object meta{
        {"labels", metadata_patch(desired_labels(gateway, want.labels), existing, true)},
        {"annotations",
         metadata_patch(
             desired_annotations(gateway, controller_name, want.labels, want.annotations),
             existing, false)}};
    if (existing) {
      ServiceWrite w{
          ServiceWrite::Kind::Patch, existing->metadata.name.value_or(name),
          json::serialize(json::object{{"metadata", std::move(meta)}, {"spec", std::move(spec)}}),
          gateway, existing->metadata.resourceVersion.value_or("")};
      // The same write to the Service as it was when that write did not help would not help.
      const auto fault = faults.find(gateway);
      if (fault != faults.end() && !fault->second.again && fault->second.body == w.body &&
          fault->second.resource_version == w.resource_version) {
        continue;
      }
      writes.push_back(std::move(w));
      continue;
    }
    meta["name"] = name;
    meta["namespace"] = mode.ns;
    writes.push_back({ServiceWrite::Kind::Create,
                      name,
                      json::serialize(json::object{{"apiVersion", "v1"},
                                                   {"kind", "Service"},
                                                   {"metadata", std::move(meta)},
                                                   {"spec", std::move(spec)}}),
                      gateway,
                      {}});
  }
  const auto claimed = claimed_gateways(world, controller_name);
  for (const auto& [key, service] : world.gateway_services) {
    if (key.namespace_ != mode.ns) continue;
    // Only what this controller made: its name on it, and a Gateway named.
    const std::string* controller = controller_of(service);
    const auto gateway = gateway_of(service);
    if (!controller || *controller != controller_name || !gateway) continue;
    if (plan.ports.contains(*gateway)) continue;
    // A Gateway of its own without internal ports for now (the range is used up) keeps its
    // Service, and with it the load balancer's address.
    const bool kept = std::ranges::any_of(claimed, [&](const auto* entry) {
      if (entry->first != *gateway) return false;
      const auto refused = plan.refusals.find(entry->first);
      return refused == plan.refusals.end() || refused->second.reason != lower::kUnsupportedAddress;
    });
    if (kept) continue;
    writes.push_back({ServiceWrite::Kind::Delete, key.name, {}, *gateway, {}});
  }
  return writes;
}

std::vector<ServiceAnswer> send_service_writes(kube::Transport& transport, std::string_view ns,
                                               const std::vector<ServiceWrite>& writes) {
  const kube::ResourceIdentity& id = kube::resource_of<kube::Service>();
  std::vector<ServiceAnswer> answers;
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
    ServiceAnswer& out = answers.emplace_back();
    auto answer = transport.send(request);
    if (!answer) {
      out.failure = fmt::format("{} {}: {}", what, w.name, answer.error().message());
      continue;
    }
    const std::uint16_t status = answer->status;
    const bool done =
        (status >= 200 && status <= 299) || (status == 404 && w.kind == ServiceWrite::Kind::Delete);
    if (!done) {
      out.failure = fmt::format("{} {}: {}", what, w.name, kube::api_error(*answer).message());
      // The server found the request itself wrong: sent again unchanged, it would be again.
      out.again = status != 400 && status != 422;
      continue;
    }
    if (w.kind != ServiceWrite::Kind::Delete) {
      if (auto service = api::deserialize<kube::Service>(answer->body)) {
        out.service = std::move(*service);
      }
    }
  }
  return answers;
}

bool note_service_answers(const ServiceMode& mode, std::string_view controller_name,
                          const ServicePlan& plan, const std::vector<ServiceWrite>& writes,
                          const std::vector<ServiceAnswer>& answers, ServiceFaults& faults) {
  bool again = false;
  for (std::size_t i = 0; i < writes.size() && i < answers.size(); ++i) {
    const ServiceWrite& w = writes[i];
    const ServiceAnswer& answer = answers[i];
    if (w.kind == ServiceWrite::Kind::Delete) {
      again = again || answer.failure.has_value();
      continue;
    }
    if (answer.failure) {
      // "what name: error": the Gateway's condition names the Service already.
      const std::size_t colon = answer.failure->find(": ");
      faults[w.gateway] = {
          w.body, w.resource_version,
          colon == std::string::npos ? *answer.failure : answer.failure->substr(colon + 2),
          answer.again};
      again = again || answer.again;
      continue;
    }
    const auto ports = plan.ports.find(w.gateway);
    if (!answer.service || ports == plan.ports.end()) {
      faults.erase(w.gateway);
      continue;
    }
    const Wanted want = wanted_of(w.gateway, ports->second, mode, controller_name, plan);
    std::string difference = service_difference(*answer.service, want);
    if (difference.empty()) {
      faults.erase(w.gateway);
      continue;
    }
    // Something the controller does not see (an admission webhook, another writer) keeps it
    // so: the same write would meet the same end.
    faults[w.gateway] = {w.body, answer.service->metadata.resourceVersion.value_or(""),
                         "the API server took the update, yet " + difference, false};
  }
  return again;
}

}  // namespace morv_k8s::controller
