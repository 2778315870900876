#pragma once

// Decodes one document through both input forms (JSON text read in place and the buffered
// JsonValue) and says whether they agree: equal records, or equal messages once the text form's
// position suffix is removed. The one accepted difference is surplus array elements, which the
// text form reports as "trailing characters" and the buffered form as "invalid length N,
// expected M elements in sequence". A document the buffered parser refuses must fail in text
// form too. The tests report a disagreement as a failure, the fuzz targets as a finding.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/jsonvalue.hpp"

namespace morv_k8s::api {

template <class T>
struct BothForms {
  // The record, or the text form's message without its position.
  std::expected<T, std::string> result;
  // How the forms disagree; none when they agree.
  std::optional<std::string> disagreement;
};

// `parsed` is parse_json_value(text), passed in so that one parse serves several record types.
template <class T>
BothForms<T> decode_both_forms(std::string_view text,
                               const std::expected<JsonValue, JsonSyntaxError>& parsed) {
  auto from_text = deserialize<T>(text);
  if (!parsed) {
    if (from_text) {
      return {
          std::unexpected("buffered parse failed: " + parsed.error().message),
          "text form accepted what the buffered parser refused (" + parsed.error().message + ")"};
    }
    return {std::unexpected(std::string(from_text.error().without_position())), std::nullopt};
  }
  auto from_value = deserialize<T>(*parsed);
  if (from_text && from_value) {
    std::optional<std::string> differ;
    if (!(*from_text == *from_value)) differ = "forms decode different records";
    return {std::move(*from_text), std::move(differ)};
  }
  if (from_text) {
    return {std::unexpected(from_value.error().message),
            "only the text form decodes\n  buffered: " + from_value.error().message};
  }
  std::string text_msg(from_text.error().without_position());
  std::optional<std::string> differ;
  if (!from_value) {
    const std::string& value_msg = from_value.error().message;
    if (text_msg != value_msg && !is_surplus_difference(text_msg, value_msg)) {
      differ = "forms disagree\n  text:     " + text_msg + "\n  buffered: " + value_msg;
    }
  } else {
    differ = "only the buffered form decodes\n  text: " + text_msg;
  }
  return {std::unexpected(std::move(text_msg)), std::move(differ)};
}

}  // namespace morv_k8s::api
