#pragma once
// ListenerSet records: listeners that join a Gateway from another object (and often another
// namespace), as the Gateway's spec.allowedListeners admits them, with the status the controller
// writes for them.

#include <optional>
#include <string>
#include <vector>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

// The Gateway a ListenerSet joins; the set's own namespace when `namespace` is left out.
struct ParentGatewayReference {
  std::optional<std::string> group;
  std::optional<std::string> kind;
  std::string name;
  std::optional<std::string> namespace_;  // JSON key `namespace`
  bool operator==(const ParentGatewayReference&) const = default;
};

struct ListenerSetSpec {
  ParentGatewayReference parentRef;
  std::vector<Listener> listeners;
  bool operator==(const ListenerSetSpec&) const = default;
};

// A set's status: its conditions and one entry per listener, of the form a Gateway's listeners
// have.
struct ListenerSetStatus {
  std::vector<Condition> conditions;
  std::vector<ListenerStatus> listeners;
  bool operator==(const ListenerSetStatus&) const = default;
};

// One ListenerSet object (kind "ListenerSet" of gateway.networking.k8s.io/v1).
struct ListenerSet {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "ListenerSet",
                                             "listenersets", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  ListenerSetSpec spec;
  std::optional<ListenerSetStatus> status;
  bool operator==(const ListenerSet&) const = default;
};

void decode(Source& s, ParentGatewayReference& v);
void decode(Source& s, ListenerSetSpec& v);
void decode(Source& s, ListenerSetStatus& v);
void decode(Source& s, ListenerSet& v);

// The status as compact JSON, keys in ascending byte order, lists always written.
void serialize(const ListenerSetStatus& v, std::string& out);

}  // namespace morv_k8s::api
