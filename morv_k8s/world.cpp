/*
 * Builds one World value from the object caches. fill_world lists each cache it is given in turn
 * and reduces what it finds: some kinds are kept whole under their key_of key, while Services,
 * EndpointSlices, Secrets, Namespaces and ConfigMaps are cut down to the facts the snapshot needs.
 * The helpers that do this cutting read only their argument and report absent data as an empty or
 * missing result, not as an error. Each cache is listed by a separate call, so objects of
 * different kinds may come from slightly different moments.
 */
#include "morv_k8s/world.hpp"

namespace morv_k8s::world {

std::string to_string(const ObjectKey& key) {
  if (key.namespace_.empty()) return key.name;
  std::string out;
  out.reserve(key.namespace_.size() + 1 + key.name.size());
  out.append(key.namespace_).append(1, '/').append(key.name);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ObjectKey& key) { return os << to_string(key); }

// GoogleTest finds this overload by argument-dependent lookup when an assertion prints a CertPem,
// so a failed comparison shows sizes and not key bytes.
void PrintTo(const CertPem& v, std::ostream* os) {
  *os << "CertPem{cert " << v.cert.size() << " bytes, key " << v.key.size() << " bytes (redacted)}";
}

ObjectKey key_of(const api::ObjectMeta& meta) {
  return ObjectKey{meta.namespace_.value_or(std::string()), meta.name.value_or(std::string())};
}

ServiceInfo service_info(const api::Service& service) {
  ServiceInfo info;
  // A Service without a spec keeps the defaults: type ClusterIP and no ports.
  if (!service.spec) return info;
  if (service.spec->type) info.service_type = *service.spec->type;
  // This runs after the type is copied, because an externalName counts only on a Service whose
  // type is ExternalName.
  if (info.service_type == "ExternalName" && service.spec->external_name) {
    info.external_name = *service.spec->external_name;
  }
  if (service.spec->ports) {
    for (const auto& p : *service.spec->ports) {
      ServicePort& kept = info.ports.emplace_back(p);
      // Only the copy just placed in the list is cut; the cached object is shared and stays as it
      // was. Port 70000 becomes 4464 (70000 - 65536).
      kept.port &= 0xffff;
    }
  }
  return info;
}

std::vector<EndpointAddr> slice_endpoints(const api::EndpointSlice& slice) {
  std::vector<EndpointAddr> out;
  if (!slice.ports || !slice.endpoints) return out;
  for (const auto& port : *slice.ports) {
    if (!port.port) continue;
    for (const auto& ep : *slice.endpoints) {
      // Only an explicit false drops the endpoint: missing conditions, or conditions without
      // ready, count as ready.
      if (ep.conditions && ep.conditions->ready == false) continue;
      if (!ep.addresses) continue;
      for (const auto& text : *ep.addresses) {
        // The address parser stops at a NUL byte; a text carrying one is no address.
        if (text.find('\0') != std::string::npos) continue;
        auto ip = morv_ir::IpAddr::parse(text);
        if (!ip) continue;
        // The cast keeps the low 16 bits, the same cut service_info makes, so an oversized number
        // comes out equal on both sides.
        out.push_back(EndpointAddr{port.name, static_cast<std::uint16_t>(*port.port), *ip});
      }
    }
  }
  return out;
}

std::optional<CertPem> cert_of(const api::Secret& secret) {
  if (!secret.data) return std::nullopt;
  auto crt = secret.data->find("tls.crt");
  auto key = secret.data->find("tls.key");
  // Presence alone decides; the contents are not parsed here, so a malformed certificate still
  // yields a pair.
  if (crt == secret.data->end() || key == secret.data->end()) return std::nullopt;
  return CertPem{crt->second, key->second};
}

std::optional<std::string> htpasswd_of(const api::Secret& secret) {
  if (!secret.data) return std::nullopt;
  auto entry = secret.data->find("htpasswd");
  if (entry == secret.data->end()) return std::nullopt;
  return std::string(entry->second.begin(), entry->second.end());
}

namespace {

constexpr std::string_view kServiceNameLabel = "kubernetes.io/service-name";

// Copies each object into the snapshot. T is deduced from both the cache and the list, so a list
// of Shared<T> matches only the overload below.
template <class T>
void append_keyed(const CacheReader<T>& cache, std::vector<std::pair<ObjectKey, T>>& out) {
  auto items = cache.list();
  out.reserve(out.size() + items.size());
  for (const auto& item : items) out.emplace_back(key_of(item->metadata), *item);
}

template <class T>
void append_keyed(const CacheReader<T>& cache, std::vector<std::pair<ObjectKey, Shared<T>>>& out) {
  auto items = cache.list();
  out.reserve(out.size() + items.size());
  for (auto& item : items) {
    // The key is taken before the pointer is moved from; inside one call the move could happen
    // first and leave item null.
    ObjectKey key = key_of(item->metadata);
    out.emplace_back(std::move(key), Shared<T>(std::move(item)));
  }
}

}  // namespace

std::map<ObjectKey, std::vector<EndpointAddr>> endpoints_of(
    const CacheReader<api::EndpointSlice>& slices) {
  std::map<ObjectKey, std::vector<EndpointAddr>> out;
  for (const auto& slice : slices.list()) {
    const auto& labels = slice->metadata.labels;
    if (!labels) continue;
    auto label = labels->find(std::string(kServiceNameLabel));
    if (label == labels->end()) continue;
    // Indexing creates the entry before any address is known, so a Service whose slices yield
    // nothing has an empty list, not a missing one. The label gives only a name; the namespace is
    // the slice's own.
    auto& list = out[ObjectKey{slice->metadata.namespace_.value_or(std::string()), label->second}];
    auto found = slice_endpoints(*slice);
    list.insert(list.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  }
  return out;
}

World fill_world(const Caches& caches) {
  World w;
  for (const auto& gc : caches.gateway_classes.list()) w.gateway_classes.push_back(*gc);
  append_keyed(caches.gateways, w.gateways);
  append_keyed(caches.http_routes, w.http_routes);
  append_keyed(caches.reference_grants, w.reference_grants);
  for (const auto& svc : caches.services.list()) {
    w.services.insert_or_assign(key_of(svc->metadata), service_info(*svc));
    const auto& labels = svc->metadata.labels;
    const auto& annotations = svc->metadata.annotations;
    // The default iterator only fills the other branch; the check of labels below keeps it from
    // being compared.
    const auto owner = labels ? labels->find(std::string(kManagedByLabel))
                              : std::map<std::string, std::string>::const_iterator();
    const bool labelled = labels && owner != labels->end() && owner->second == kManagedByValue;
    // The label must carry the expected value, but the annotation counts with any value.
    const bool annotated = annotations && annotations->contains(std::string(kControllerAnnotation));
    if (labelled || annotated) w.gateway_services.insert_or_assign(key_of(svc->metadata), *svc);
  }
  w.endpoints = endpoints_of(caches.endpoint_slices);
  for (const auto& secret : caches.secrets.list()) {
    // The three Secret checks are independent, so one Secret can appear in secrets, htpasswd and
    // secret_cas at once.
    if (auto pem = cert_of(*secret)) {
      w.secrets.insert_or_assign(key_of(secret->metadata), std::move(*pem));
    }
    if (auto users = htpasswd_of(*secret)) {
      w.htpasswd.insert_or_assign(key_of(secret->metadata), std::move(*users));
    }
    if (!secret->data) continue;
    if (auto ca = secret->data->find("ca.crt"); ca != secret->data->end()) {
      w.secret_cas.insert_or_assign(key_of(secret->metadata),
                                    std::string(ca->second.begin(), ca->second.end()));
    }
  }
  for (const auto& ns : caches.namespaces.list()) {
    const auto& meta = ns->metadata;
    // Falls back to generateName, then to an empty name; namespaces that end up with the same name
    // overwrite each other, the last one winning.
    std::string name = meta.name ? *meta.name : meta.generateName.value_or(std::string());
    w.namespace_labels.insert_or_assign(std::move(name),
                                        meta.labels.value_or(std::map<std::string, std::string>()));
  }
  if (caches.tls_routes != nullptr) append_keyed(*caches.tls_routes, w.tls_routes);
  if (caches.grpc_routes) append_keyed(*caches.grpc_routes, w.grpc_routes);
  if (caches.traffic_policies) append_keyed(*caches.traffic_policies, w.traffic_policies);
  if (caches.auth_policies) append_keyed(*caches.auth_policies, w.auth_policies);
  if (caches.backend_tls_policies != nullptr) {
    append_keyed(*caches.backend_tls_policies, w.backend_tls_policies);
  }
  if (caches.listener_sets != nullptr) append_keyed(*caches.listener_sets, w.listener_sets);
  if (caches.config_maps != nullptr) {
    for (const auto& cm : caches.config_maps->list()) {
      // Stays empty when there is no "ca.crt", and is stored even so: a reader can tell a
      // ConfigMap without the entry from one that does not exist.
      std::optional<std::string> ca;
      if (cm->data) {
        if (auto it = cm->data->find("ca.crt"); it != cm->data->end()) ca = it->second;
      }
      w.config_map_cas.insert_or_assign(key_of(cm->metadata), std::move(ca));
    }
  }
  if (caches.tcp_routes != nullptr) append_keyed(*caches.tcp_routes, w.tcp_routes);
  if (caches.udp_routes != nullptr) append_keyed(*caches.udp_routes, w.udp_routes);
  return w;
}

}  // namespace morv_k8s::world
