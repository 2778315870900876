// Decodes arbitrary bytes as a Gateway and a GatewayClass through both input forms.
// Besides crashes it stops on any disagreement between the forms, and on a Gateway
// status whose encoding does not decode back to the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morv_k8s/api_gateway.hpp"

namespace {

using namespace morv_k8s::api;

bool surplus_pair(std::string_view text_msg, std::string_view value_msg) {
  // value_msg must read "invalid length <n>, expected <m> element(s) in sequence".
  auto take = [&](std::string_view prefix) {
    if (!value_msg.starts_with(prefix)) return false;
    value_msg.remove_prefix(prefix.size());
    return true;
  };
  auto number = [&] {
    std::size_t n = 0;
    while (n < value_msg.size() && value_msg[n] >= '0' && value_msg[n] <= '9') ++n;
    value_msg.remove_prefix(n);
    return n > 0;
  };
  return text_msg == "trailing characters" && take("invalid length ") && number() &&
         take(", expected ") && number() &&
         (value_msg == " element in sequence" || value_msg == " elements in sequence");
}

[[noreturn]] void mismatch(std::string_view what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%.*s\n  text:     %.*s\n  buffered: %.*s\n", int(what.size()), what.data(),
               int(a.size()), a.data(), int(b.size()), b.data());
  std::abort();
}

template <class T>
void check(std::string_view text, const JsonValue* value) {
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
    return;
  }
  std::string_view a = from_text.error().without_position();
  const std::string& b = from_value.error().message;
  if (a != b && !surplus_pair(a, b)) mismatch("messages differ", a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_value(text);
  const JsonValue* value = parsed ? &*parsed : nullptr;
  check<Gateway>(text, value);
  check<GatewayClass>(text, value);

  if (auto gw = deserialize<Gateway>(text); gw && gw->status) {
    std::string once = serialize(*gw->status);
    auto back = deserialize<GatewayStatus>(once);
    if (!back) mismatch("encoded status does not decode", once, back.error().message);
    if (serialize(*back) != once) mismatch("status encoding is not stable", once, serialize(*back));
  }
  return 0;
}
