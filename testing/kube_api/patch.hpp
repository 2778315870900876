#pragma once
// The patches that PATCH takes: JSON merge patches of every kind, strategic merge patches of
// the built-in kinds.

#include <boost/json.hpp>
#include <optional>

namespace morv_testing::kube_api {

namespace json = boost::json;

// RFC 7386 JSON merge patch.
json::value merge_patch(json::value target, const json::value& patch);

// A strategic merge patch as kubectl apply sends it for built-in kinds: a merge patch whose
// lists replace the stored ones, except where the patch names an element order
// ("$setElementOrder/<field>"): those lists merge element by element, by the one key the
// order's objects carry, or as sets of scalars. "$patch", "$retainKeys" and
// "$deleteFromPrimitiveList/<field>" directives are honoured. Nullopt: the value is deleted.
std::optional<json::value> strategic_merge(json::value target, const json::value& patch);

}  // namespace morv_testing::kube_api
