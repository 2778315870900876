#pragma once
// Shared by the decoder fuzz targets: decodes one input through both input forms and aborts
// on any disagreement (acceptance, record, message, or a copy that differs from its source).

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "testing/support/both_forms.hpp"

namespace fuzz {

[[noreturn]] inline void mismatch(std::string_view what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%.*s\n  a: %.*s\n  b: %.*s\n", int(what.size()), what.data(), int(a.size()),
               a.data(), int(b.size()), b.data());
  std::abort();
}

template <class T>
void check_both_forms(
    std::string_view text,
    const std::expected<morv_k8s::api::JsonValue, morv_k8s::api::JsonSyntaxError>& parsed) {
  using namespace morv_k8s::api;
  auto both = decode_both_forms<T>(text, parsed);
  if (both.disagreement) mismatch(*both.disagreement, text, "");
  if (both.result) {
    if constexpr (requires(const T& t) { clone(t); }) {
      if (!(clone(*both.result) == *both.result)) mismatch("copy differs", "", "");
    }
  }
}

}  // namespace fuzz
