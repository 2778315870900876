#pragma once
// Discovery as kubectl and the client libraries read it: the versions and groups served and,
// per group version, its resources and their OpenAPI v3 entry points, built from what is served
// now.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "testing/kube_api/resources.hpp"

namespace morv_testing::kube_api {

// The versions of a resource, each with whether it is served now.
using ServedVersions = std::map<std::string, bool, std::less<>>;
// The versions of the resource named by its plural.
using ServedOf = std::function<const ServedVersions&(std::string_view plural)>;

// The document at `path` of a server on 127.0.0.1:`port`; nullopt: not a discovery path.
std::optional<std::string> discovery(std::string_view path, std::uint16_t port,
                                     const ServedOf& served_of);

struct TypedDocument {
  std::string content_type;
  std::string body;
};

// The OpenAPI v2 document, which kubectl before 1.27 reads before `apply` (for validation and
// patches): a valid one that defines no schema, so that it validates nothing and patches each
// kind as it would without a schema. As protobuf when `accept` asks for it, as client-go does,
// else as JSON.
TypedDocument openapi_v2(std::string_view accept);

}  // namespace morv_testing::kube_api
