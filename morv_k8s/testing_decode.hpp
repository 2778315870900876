#pragma once

// Test helper: decodes one document through both input forms (JSON text read in place
// and the buffered JsonValue) and reports a test failure unless they agree: equal
// records, or equal messages once the text form's position suffix is removed. The one
// accepted difference is surplus array elements, which the text form reports as
// "trailing characters" and the buffered form as "invalid length N, expected M elements
// in sequence". A document the buffered parser refuses must fail in text form too.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "morv_k8s/decode.hpp"
#include "morv_k8s/jsonvalue.hpp"

namespace morv_k8s::api::testing {

// The record, or the text form's message without its position.
template <class T>
std::expected<T, std::string> decode_both(std::string_view text) {
  auto from_text = deserialize<T>(text);
  auto parsed = parse_json_value(text);
  if (!parsed) {
    if (from_text) {
      ADD_FAILURE() << "text form accepted what the buffered parser refused ("
                    << parsed.error().message << "): " << text;
      return std::unexpected("buffered parse failed: " + parsed.error().message);
    }
    return std::unexpected(std::string(from_text.error().without_position()));
  }
  auto from_value = deserialize<T>(*parsed);
  if (from_text && from_value) {
    if (!(*from_text == *from_value)) ADD_FAILURE() << "forms decode different records: " << text;
    return std::move(*from_text);
  }
  if (from_text) {
    ADD_FAILURE() << "only the text form decodes: " << text
                  << "\n  buffered: " << from_value.error().message;
    return std::unexpected(from_value.error().message);
  }
  std::string text_msg(from_text.error().without_position());
  if (!from_value) {
    const std::string& value_msg = from_value.error().message;
    if (text_msg != value_msg && !is_surplus_difference(text_msg, value_msg)) {
      ADD_FAILURE() << "forms disagree on " << text << "\n  text:     " << text_msg
                    << "\n  buffered: " << value_msg;
    }
  } else {
    ADD_FAILURE() << "only the buffered form decodes: " << text << "\n  text: " << text_msg;
  }
  return std::unexpected(std::move(text_msg));
}

// The message of a document that must fail, or "decoded" when it did not fail.
template <class T>
std::string error_of(std::string_view text) {
  auto r = decode_both<T>(text);
  return r ? std::string("decoded") : r.error();
}

}  // namespace morv_k8s::api::testing
