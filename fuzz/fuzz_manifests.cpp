// Manifests as a user hands them to `morv-gateway translate`: YAML or JSON, several documents,
// `kind: List` wrappers, read into objects and decoded into a snapshot. Besides crashes and leaks
// it stops when reading the same text twice gives two answers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common.hpp"
#include "morv_k8s/manifests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = morv_k8s::manifests::documents(text, "default");
  const auto again = morv_k8s::manifests::documents(text, "default");
  if (first.has_value() != again.has_value()) fuzz::fail("two readings disagree", text);
  if (!first) return 0;
  if (first->size() != again->size()) fuzz::fail("two readings disagree", text);
  morv_k8s::manifests::Objects objects;
  for (std::size_t i = 0; i < first->size(); ++i) {
    const auto& d = (*first)[i];
    if (d.json != (*again)[i].json || d.kind != (*again)[i].kind) {
      fuzz::fail("two readings disagree", text);
    }
    (void)objects.add(d.kind, d.json);
  }
  (void)objects.world();
  return 0;
}
