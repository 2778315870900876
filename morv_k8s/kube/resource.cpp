/*
 * Builds request paths from a resource identity, the object path extending the collection path.
 * Only the namespace and the name are percent-encoded; version and plural go in as they stand.
 */
#include "morv_k8s/kube/resource.hpp"

#include "morv_ir/text.hpp"

namespace morv_k8s::kube {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so a byte above 0x7f shifts to an index of 8 to 15, not a negative one.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved =
        morv_ir::is_ascii_alnum(c) || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

std::string collection_path(const ResourceIdentity& id, std::string_view ns) {
  // The slash marks a named group: "v1" gives /api/v1, "discovery.k8s.io/v1" gives
  // /apis/discovery.k8s.io/v1.
  std::string out = id.api_version.find('/') == std::string_view::npos ? "/api/" : "/apis/";
  out += id.api_version;
  if (!ns.empty() && id.scope == Scope::Namespaced) {
    out += "/namespaces/";
    out += percent_encode(ns);
  }
  out += '/';
  out += id.plural;
  return out;
}

std::string object_path(const ResourceIdentity& id, std::string_view ns, std::string_view name) {
  auto out = collection_path(id, ns);
  out += '/';
  out += percent_encode(name);
  return out;
}

}  // namespace morv_k8s::kube
