#pragma once
// The patches that PATCH takes: JSON merge patches of every kind, strategic merge patches of
// the built-in kinds.

#include <boost/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// Why a PATCH is refused: the answer's code, reason and message.
struct PatchRefusal {
  unsigned code;
  std::string reason;
  std::string message;
};

// `stored` with the body of a PATCH of `content_type` applied; `strategic_allowed` for the
// built-in kinds, which take strategic merge patches besides JSON merge patches.
std::expected<json::object, PatchRefusal> apply_patch(const json::object& stored,
                                                      std::string_view content_type,
                                                      std::string_view body,
                                                      bool strategic_allowed);

}  // namespace morv_testing::kube_api
