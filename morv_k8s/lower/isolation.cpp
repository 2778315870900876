// Listeners that share a port keep their routes apart: a request is served only by the routes
// of the listener whose hostname matches it most specifically. Each route of a listener is
// kept from the host names that a more specific listener of the same port claims.
#include <algorithm>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// Whether every name `inner` admits is also admitted by the listener hostname `outer`, and
// `inner` is the more specific of the two. No hostname admits every name.
bool claims_within(const std::optional<std::string>& outer, const std::string& inner) {
  if (!outer) return true;
  if (!outer->starts_with("*.")) return false;
  const std::string_view outer_suffix = std::string_view(*outer).substr(2);
  std::string_view rest = inner;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  return suffix_matches(morv_ir::to_lower(rest), morv_ir::to_lower(outer_suffix));
}

}  // namespace

void isolate_listener(const api::Listener& listener, std::span<const api::Listener* const> port,
                      std::span<Candidate> candidates) {
  std::string expression;
  for (const api::Listener* other : port) {
    if (other == &listener || !other->hostname) continue;
    if (!claims_within(listener.hostname, *other->hostname)) continue;
    const auto guard = Hostname::classify(*other->hostname).guard();
    const auto* header = guard ? guard->get_if<ir::matcher::Guard::Header>() : nullptr;
    const auto* regex =
        header ? std::get_if<ir::matcher::ValueTest::Regex>(&header->value.test.value) : nullptr;
    if (!regex) continue;
    expression += (expression.empty() ? "(?:" : ")|(?:") + regex->pattern.source();
  }
  if (expression.empty() || candidates.empty()) return;
  expression += ")";
  auto pattern = ir::pattern::Pattern::create(expression, true, ir::pattern::Dialect::Native);
  if (!pattern) return;
  const ir::matcher::Guard elsewhere = ir::matcher::Guard::Header{
      "host",
      ir::matcher::ValueMatch{ir::matcher::ValueTest::Regex{std::move(*pattern)}, false, true}};
  for (Candidate& c : candidates) c.guards.push_back(elsewhere);
}

}  // namespace morv_k8s::lower
