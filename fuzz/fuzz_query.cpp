// Reads arbitrary bytes as an argument name, a newline, and a query string. Besides crashes it
// stops when the guard matcher's reader and the request variables' reader of arguments disagree,
// when an item put before the query does not win, and when an item put after it changes a value
// the query already gave.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/matcher.hpp"

namespace {

// The value that the variables' `Arg` kind gives for `name` in `query`.
std::string arg_variable(std::string_view query, std::string_view name) {
  morv_engine::vars::VarTable table;
  const auto slot = table.intern("arg", morv_ir::var::VarKind::Arg{std::string(name)});
  if (!slot) fuzz::fail("an argument variable could not be interned", name);
  morv_engine::vars::RequestState state;
  state.args = std::string(query);
  auto ctx = morv_engine::vars::VarContext::with_maps(table, {}, std::move(state));
  return std::string(ctx.get(*slot));
}

std::optional<std::string> param(std::string_view query, std::string_view name) {
  return fuzz::owned(morv_ir::matcher::find_query_param(query, name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto named = fuzz::named_text(data, size);
  if (!named) return 0;
  const std::string_view name = named->name;
  const std::string& query = named->text;

  const auto found = param(query, name);
  if (arg_variable(query, name) != found.value_or(std::string()))
    fuzz::fail("the guard and the variable read the argument differently", input);

  // A name with '&' or '=' cannot be spelled as a key.
  if (name.find_first_of("&=") != std::string_view::npos) return 0;
  const std::string item = std::string(name) + "=probe";
  if (param(item + "&" + query, name) != "probe")
    fuzz::fail("an item before the query did not win", input);
  const auto appended = param(query + "&" + item, name);
  if (found ? appended != found : appended != "probe")
    fuzz::fail("an item after the query changed the answer", input);
  return 0;
}
