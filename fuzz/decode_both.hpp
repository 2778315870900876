#pragma once
// Shared by the decoder fuzz targets: decodes one input through both input forms and aborts
// on any disagreement (acceptance, record, message, or a copy that differs from its source).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morv_k8s/decode.hpp"
#include "morv_k8s/jsonvalue.hpp"

namespace fuzz {

[[noreturn]] inline void mismatch(std::string_view what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%.*s\n  a: %.*s\n  b: %.*s\n", int(what.size()), what.data(), int(a.size()),
               a.data(), int(b.size()), b.data());
  std::abort();
}

template <class T>
void check_both_forms(std::string_view text, const morv_k8s::api::JsonValue* value) {
  using namespace morv_k8s::api;
  auto from_text = deserialize<T>(text);
  if (!value) {
    if (from_text) mismatch("text form accepted an unparsable document", "ok", "");
    return;
  }
  auto from_value = deserialize<T>(*value);
  if (from_text.has_value() != from_value.has_value()) {
    mismatch("forms disagree", from_text ? "ok" : from_text.error().message,
             from_value ? "ok" : from_value.error().message);
  }
  if (from_text) {
    if (!(*from_text == *from_value)) mismatch("records differ", "", "");
    if constexpr (requires(const T& t) { clone(t); }) {
      if (!(clone(*from_text) == *from_text)) mismatch("copy differs", "", "");
    }
    return;
  }
  std::string_view a = from_text.error().without_position();
  const std::string& b = from_value.error().message;
  if (a != b && !is_surplus_difference(a, b)) mismatch("messages differ", a, b);
}

}  // namespace fuzz
