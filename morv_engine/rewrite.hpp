#pragma once
// The interpreter of rewrite programs (set, rewrite, return, if, break) and of conditions.
// Synchronous; everything it changes lives in the request's VarContext.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "morv_engine/vars.hpp"
#include "morv_ir/matcher.hpp"
#include "morv_ir/phase.hpp"

namespace morv_engine::rewrite {

using morv_ir::matcher::Condition;
using morv_ir::phase::RewriteFlag;
using morv_ir::phase::RewriteOp;

// What a program came to, for the phase runner.
struct RewriteOutcome {
  // Ran to its end without a stopping op.
  struct Continue {
    friend bool operator==(const Continue&, const Continue&) = default;
  };
  // Rewriting stops; the runner goes on in the same location.
  struct Break {
    friend bool operator==(const Break&, const Break&) = default;
  };
  // The URI was replaced; the location must be searched again.
  struct Last {
    std::string uri;
    friend bool operator==(const Last&, const Last&) = default;
  };
  // Answer at once.
  struct Respond {
    std::uint16_t status = 0;
    std::optional<std::string> body;
    std::optional<std::string> location;
    friend bool operator==(const Respond&, const Respond&) = default;
  };
  using Variant = std::variant<Continue, Break, Last, Respond>;
  Variant value;

  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&value);
  }
  friend bool operator==(const RewriteOutcome&, const RewriteOutcome&) = default;
};

// Runs a program; a URI replaced without a stopping op makes the result `Last`.
RewriteOutcome run(std::span<const RewriteOp> program, vars::VarContext& ctx);

// Runs a program; `uri_changed` is shared with the nested `if` bodies.
RewriteOutcome run_inner(std::span<const RewriteOp> program, vars::VarContext& ctx,
                         bool& uri_changed);

// Whether the condition holds; regular-expression conditions store their captures on a match.
// The file tests have no file-system access here and are always false.
bool eval(const Condition& cond, vars::VarContext& ctx);

// Matches the variable's value; on a match stores the value and its capture ranges.
bool match_and_capture(const morv_ir::pattern::Pattern& pattern, morv_ir::var::VarRef var,
                       vars::VarContext& ctx);

// Makes `uri` the current URI and drops the values derived from the old one; the query string
// stays as it is.
void set_uri(vars::VarContext& ctx, std::string uri);

}  // namespace morv_engine::rewrite
