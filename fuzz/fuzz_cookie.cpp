// Reads arbitrary bytes as a cookie name, a newline, and a Cookie header value. Besides crashes it
// stops when the guard matcher's reader and the request variables' reader of cookies disagree on a
// cookie the matcher finds, when a cookie put before the header does not win, and when a cookie
// put after it changes a value the header already gave.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/matcher.hpp"

namespace {

// The value that the variables' `Cookie` kind gives for `name` under one Cookie header.
std::string cookie_variable(const std::string& header, std::string_view name) {
  morv_engine::vars::VarTable table;
  const auto slot = table.intern("cookie", morv_ir::var::VarKind::Cookie{std::string(name)});
  if (!slot) fuzz::fail("a cookie variable could not be interned", name);
  morv_engine::headers::HeaderMap headers;
  headers.append("cookie", header);
  morv_engine::vars::RequestState state;
  state.headers = &headers;
  auto ctx = morv_engine::vars::VarContext::with_maps(table, {}, std::move(state));
  return std::string(ctx.get(*slot));
}

std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  return fuzz::owned(morv_ir::matcher::find_cookie(header, name));
}

// A name that can be written as a cookie's key: no separator, no padding.
bool plain_name(std::string_view name) {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || ch == ';' || ch == '=') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto named = fuzz::named_text(data, size);
  if (!named) return 0;
  const std::string_view name = named->name;
  const std::string& header = named->text;

  const auto found = cookie(header, name);
  if (found && morv_engine::headers::visible_ascii(header)) {
    // The variable trims the item's end; the matcher keeps the value as written.
    std::string_view want = *found;
    while (!want.empty() && (want.back() == ' ' || want.back() == '\t')) want.remove_suffix(1);
    if (cookie_variable(header, name) != want)
      fuzz::fail("the guard and the variable read the cookie differently", input);
  }

  if (!plain_name(name)) return 0;
  const std::string item = std::string(name) + "=probe";
  if (cookie(item + "; " + header, name) != "probe")
    fuzz::fail("a cookie before the header did not win", input);
  if (found && cookie(header + "; " + item, name) != found)
    fuzz::fail("a cookie after the header changed the answer", input);
  if (morv_engine::headers::visible_ascii(header) &&
      cookie_variable(item + "; " + header, name) != "probe")
    fuzz::fail("a cookie before the header did not win for the variable", input);
  return 0;
}
