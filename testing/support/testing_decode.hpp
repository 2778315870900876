#pragma once

// Test helper: decodes one document through both input forms (both_forms.hpp) and reports a
// test failure unless they agree.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "testing/support/both_forms.hpp"

namespace morv_k8s::api::testing {

// The record, or the text form's message without its position.
template <class T>
std::expected<T, std::string> decode_both(std::string_view text) {
  auto both = decode_both_forms<T>(text, parse_json_value(text));
  if (both.disagreement) ADD_FAILURE() << *both.disagreement << "\n  document: " << text;
  return std::move(both.result);
}

// The message of a document that must fail, or "decoded" when it did not fail.
template <class T>
std::string error_of(std::string_view text) {
  auto r = decode_both<T>(text);
  return r ? std::string("decoded") : r.error();
}

}  // namespace morv_k8s::api::testing
