#pragma once
// ReferenceGrant: lets objects of other namespaces refer to objects in the
// grant's own namespace. Read only; never compared, encoded or written back.

#include <optional>
#include <string>
#include <vector>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

// One referring kind and namespace. The empty group is the core group.
struct ReferenceGrantFrom {
  std::string group;
  std::string kind;
  std::string namespace_;  // JSON key `namespace`
  bool operator==(const ReferenceGrantFrom&) const = default;
};

// One kind that may be referred to; without `name`, every object of that kind.
struct ReferenceGrantTo {
  std::string group;
  std::string kind;
  std::optional<std::string> name;
  bool operator==(const ReferenceGrantTo&) const = default;
};

struct ReferenceGrantSpec {
  std::vector<ReferenceGrantFrom> from;
  std::vector<ReferenceGrantTo> to;
  bool operator==(const ReferenceGrantSpec&) const = default;
};

// One ReferenceGrant object (kind "ReferenceGrant" of
// gateway.networking.k8s.io/v1beta1). It has no status: a top-level `status`
// key is skipped like any other unknown key.
struct ReferenceGrant {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1beta1", "ReferenceGrant",
                                             "referencegrants", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  ReferenceGrantSpec spec;
  bool operator==(const ReferenceGrant&) const = default;
};

void decode(Source& s, ReferenceGrantFrom& v);
void decode(Source& s, ReferenceGrantTo& v);
void decode(Source& s, ReferenceGrantSpec& v);
void decode(Source& s, ReferenceGrant& v);

}  // namespace morv_k8s::api
