/*
 * Renders a location's configured header operations and body filters into concrete values for one
 * request. The two header functions walk the same operations: headers_of yields a plain list of
 * fields to add, header_changes_of yields changes with a mode for a response that already has
 * headers. Both take the cache headers from expand_expires and evaluate templates against the
 * caller's variable context.
 */
#include "morv_engine/location_ops.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "morv_engine/httpdate.hpp"
#include "morv_ir/arith.hpp"

namespace morv_engine::phases {
namespace {

using morv_ir::phase::ExpiresKind;
using morv_ir::phase::HeaderOp;

std::string render(const morv_ir::var::Template& tpl, vars::VarContext& vars) {
  // A literal template needs no variables and is copied without going through the context.
  if (auto literal = tpl.as_literal()) return std::string(*literal);
  return vars.render(tpl);
}

// Integer division rounds toward zero, so a negative remainder takes one more off: -1500 ms gives
// -1 - 1 = -2, while 1500 ms gives 1.
std::int64_t floor_seconds(std::int64_t ms) noexcept {
  return ms / 1000 - ((ms % 1000 < 0) ? 1 : 0);
}

using morv_ir::saturating_add;

void push_rendered(response::HeaderList& out, const std::string& name,
                   const morv_ir::var::Template& value, vars::VarContext& vars) {
  // Kept as rendered, also when it holds a line break: the response builder refuses the whole
  // answer then, where leaving the line out would send the rest as if nothing were wrong.
  out.emplace_back(name, render(value, vars));
}

}  // namespace

void expand_expires(const ExpiresKind& kind, std::int64_t now_ms, response::HeaderList& out) {
  if (kind.get_if<ExpiresKind::Epoch>() != nullptr) {
    out.emplace_back("cache-control", "no-cache");
    out.emplace_back("expires", httpdate::format(1));
  } else if (kind.get_if<ExpiresKind::Max>() != nullptr) {
    out.emplace_back("cache-control", "max-age=315360000");
    out.emplace_back("expires", httpdate::format(2145916555));
  } else if (const auto* after = kind.get_if<ExpiresKind::After>()) {
    out.emplace_back("cache-control", fmt::format("max-age={}", after->secs));
    // With now_ms 1500 and secs 60 the headers say max-age=60 and the date of second 61. The sum
    // saturates, so a huge secs cannot overflow.
    out.emplace_back("expires",
                     httpdate::format(saturating_add(floor_seconds(now_ms), after->secs)));
  }
}

response::HeaderList headers_of(const std::vector<HeaderOp>& ops, vars::VarContext& vars,
                                std::int64_t now_ms) {
  response::HeaderList out;
  for (const auto& op : ops) {
    // The list has no mode, so Set, Add and SetIfStatus all come out as plain entries in
    // configured order. Remove matches no branch and adds nothing.
    if (const auto* set = op.get_if<HeaderOp::Set>()) {
      push_rendered(out, set->name, set->value, vars);
    } else if (const auto* add = op.get_if<HeaderOp::Add>()) {
      push_rendered(out, add->name, add->value, vars);
    } else if (const auto* sis = op.get_if<HeaderOp::SetIfStatus>()) {
      push_rendered(out, sis->name, sis->value, vars);
    } else if (const auto* exp = op.get_if<HeaderOp::Expires>()) {
      expand_expires(exp->kind, now_ms, out);
    }
  }
  return out;
}

response::HeaderChanges header_changes_of(const std::vector<HeaderOp>& ops, vars::VarContext& vars,
                                          std::int64_t now_ms, bool always) {
  using Mode = response::HeaderChange::Mode;
  response::HeaderChanges out;
  const auto push = [&](Mode mode, const std::string& name, const morv_ir::var::Template& value) {
    std::string rendered = render(value, vars);
    // A value with a line break drops this one change and the rest go on, unlike in headers_of,
    // which keeps such a value.
    if (response::has_header_break(rendered)) return;
    out.push_back({mode, name, std::move(rendered), always});
  };
  for (const auto& op : ops) {
    if (const auto* set = op.get_if<HeaderOp::Set>()) {
      push(Mode::Set, set->name, set->value);
    } else if (const auto* add = op.get_if<HeaderOp::Add>()) {
      push(Mode::Add, add->name, add->value);
    } else if (const auto* remove = op.get_if<HeaderOp::Remove>()) {
      out.push_back({Mode::Remove, remove->name, {}});
    } else if (const auto* sis = op.get_if<HeaderOp::SetIfStatus>()) {
      push(Mode::Set, sis->name, sis->value);
    } else if (const auto* exp = op.get_if<HeaderOp::Expires>()) {
      response::HeaderList pairs;
      expand_expires(exp->kind, now_ms, pairs);
      // Both cache headers use Set, so they replace what the response brought along instead of
      // standing beside it.
      for (auto& [name, value] : pairs) out.push_back({Mode::Set, name, std::move(value), always});
    }
  }
  return out;
}

response::BodyFilters filters_of(const std::vector<morv_ir::phase::BodyFilter>& filters,
                                 vars::VarContext& vars) {
  using morv_ir::phase::BodyFilter;
  const bool renders = std::any_of(filters.begin(), filters.end(), [](const BodyFilter& f) {
    return f.get_if<BodyFilter::Sub>() != nullptr;
  });
  // No copy is made on this path, so the location's list must outlive the result.
  if (!renders) return response::BodyFilters::of_config(filters);
  std::vector<BodyFilter> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    if (const auto* sub = f.get_if<BodyFilter::Sub>()) {
      BodyFilter::Sub rendered;
      // Rendered now and stored as literals, so applying the filter later no longer depends on
      // this request's variables.
      rendered.pattern = morv_ir::var::Template::literal(render(sub->pattern, vars));
      rendered.replacement = morv_ir::var::Template::literal(render(sub->replacement, vars));
      rendered.once = sub->once;
      rendered.types = sub->types;
      out.emplace_back(std::move(rendered));
    } else {
      // Patterns share their compiled form: the copy compiles nothing.
      out.push_back(f);
    }
  }
  return response::BodyFilters(std::move(out));
}

}  // namespace morv_engine::phases
