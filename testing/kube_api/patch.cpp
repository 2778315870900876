#include "testing/kube_api/patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace morv_testing::kube_api {

namespace {

bool strategic_list_merge(json::array& target, const json::array& patch, const json::array* order);

}  // namespace

json::value merge_patch(json::value target, const json::value& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = json::object();
  auto& t = target.as_object();
  for (const auto& kv : patch.as_object()) {
    if (kv.value().is_null()) {
      t.erase(kv.key());
      continue;
    }
    json::value current = t.contains(kv.key()) ? t.at(kv.key()) : json::value(nullptr);
    t[kv.key()] = merge_patch(std::move(current), kv.value());
  }
  return target;
}

std::optional<json::value> strategic_merge(json::value target, const json::value& patch) {
  if (!patch.is_object()) return patch;
  const auto& p = patch.as_object();
  if (auto* directive = p.if_contains("$patch"); directive && directive->is_string()) {
    if (directive->as_string() == "delete") return std::nullopt;
    if (directive->as_string() == "replace") {
      json::object replaced = p;
      replaced.erase("$patch");
      return replaced;
    }
  }
  if (!target.is_object()) target = json::object();
  auto& t = target.as_object();
  constexpr std::string_view kOrder = "$setElementOrder/";
  constexpr std::string_view kDelete = "$deleteFromPrimitiveList/";
  for (const auto& kv : p) {
    const std::string_view key = kv.key();
    if (key.starts_with('$')) continue;
    if (kv.value().is_null()) {
      t.erase(key);
      continue;
    }
    const json::value* order = p.if_contains(fmt::format("{}{}", kOrder, key));
    if (kv.value().is_array() && order != nullptr && order->is_array()) {
      auto* current = t.if_contains(key);
      json::array merged =
          current != nullptr && current->is_array() ? current->as_array() : json::array();
      if (strategic_list_merge(merged, kv.value().as_array(), &order->as_array())) {
        t[key] = std::move(merged);
        continue;
      }
    }
    json::value current = t.contains(key) ? t.at(key) : json::value(nullptr);
    auto next = strategic_merge(std::move(current), kv.value());
    if (next) {
      t[key] = std::move(*next);
    } else {
      t.erase(key);
    }
  }
  for (const auto& kv : p) {
    const std::string_view key = kv.key();
    if (key.starts_with(kDelete) && kv.value().is_array()) {
      auto* list = t.if_contains(key.substr(kDelete.size()));
      if (list == nullptr || !list->is_array()) continue;
      const auto& gone = kv.value().as_array();
      auto& items = list->as_array();
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&](const json::value& v) {
                                   return std::find(gone.begin(), gone.end(), v) != gone.end();
                                 }),
                  items.end());
    } else if (key.starts_with(kOrder) && kv.value().is_array() &&
               !p.contains(key.substr(kOrder.size()))) {
      // Only the order of the list changed.
      auto* list = t.if_contains(key.substr(kOrder.size()));
      if (list != nullptr && list->is_array()) {
        strategic_list_merge(list->as_array(), json::array(), &kv.value().as_array());
      }
    }
  }
  if (auto* retain = p.if_contains("$retainKeys"); retain && retain->is_array()) {
    const auto& keep = retain->as_array();
    std::vector<std::string> drop;
    for (const auto& kv : t) {
      if (std::find(keep.begin(), keep.end(), json::value(kv.key())) == keep.end()) {
        drop.emplace_back(kv.key());
      }
    }
    for (const auto& k : drop) t.erase(k);
  }
  return target;
}

std::expected<json::object, PatchRefusal> apply_patch(const json::object& stored,
                                                      std::string_view content_type,
                                                      std::string_view body,
                                                      bool strategic_allowed) {
  const auto media = content_type.substr(0, content_type.find(';'));
  const bool strategic = strategic_allowed && media == "application/strategic-merge-patch+json";
  if (media != "application/merge-patch+json" && !strategic) {
    return std::unexpected(PatchRefusal{
        415, "UnsupportedMediaType",
        fmt::format("the body of the request was in an unknown format - accepted "
                    "media types include: application/merge-patch+json{}",
                    strategic_allowed ? ", application/strategic-merge-patch+json" : "")});
  }
  json::error_code ec;
  auto patch = json::parse(body, ec);
  if (ec || !patch.is_object()) {
    return std::unexpected(PatchRefusal{400, "BadRequest", "the patch is not a JSON object"});
  }
  if (!strategic) return std::move(merge_patch(json::value(stored), patch).as_object());
  auto applied = strategic_merge(json::value(stored), patch);
  if (!applied || !applied->is_object()) {
    return std::unexpected(PatchRefusal{400, "BadRequest", "the patch deletes the whole object"});
  }
  return std::move(applied->as_object());
}

namespace {

// Merges `patch` into `target` as a list with a merge strategy and puts it in `order`'s order,
// elements missing from `order` last. False when the elements cannot be matched.
bool strategic_list_merge(json::array& target, const json::array& patch, const json::array* order) {
  std::string merge_key;
  for (const auto& item : *order) {
    if (item.is_object() && item.as_object().size() == 1) {
      merge_key = item.as_object().begin()->key();
      break;
    }
  }
  const auto same = [&](const json::value& a, const json::value& b) {
    if (merge_key.empty()) return a == b;
    if (!a.is_object() || !b.is_object()) return false;
    const auto* x = a.as_object().if_contains(merge_key);
    const auto* y = b.as_object().if_contains(merge_key);
    return x != nullptr && y != nullptr && *x == *y;
  };
  for (const auto& item : patch) {
    if (item.is_object() && merge_key.empty()) return false;
    auto found = std::find_if(target.begin(), target.end(),
                              [&](const json::value& v) { return same(v, item); });
    const auto* directive = item.is_object() ? item.as_object().if_contains("$patch") : nullptr;
    if (directive != nullptr && *directive == "delete") {
      if (found != target.end()) target.erase(found);
      continue;
    }
    if (found == target.end()) {
      auto fresh = strategic_merge(json::object(), item);
      if (fresh) target.push_back(std::move(*fresh));
    } else if (item.is_object()) {
      auto next = strategic_merge(*found, item);
      if (next) *found = std::move(*next);
    }
  }
  json::array sorted;
  for (const auto& wanted : *order) {
    auto found = std::find_if(target.begin(), target.end(), [&](const json::value& v) {
      return merge_key.empty() ? v == wanted : same(v, wanted);
    });
    if (found != target.end()) {
      sorted.push_back(std::move(*found));
      target.erase(found);
    }
  }
  for (auto& rest : target) sorted.push_back(std::move(rest));
  target = std::move(sorted);
  return true;
}

}  // namespace

}  // namespace morv_testing::kube_api
