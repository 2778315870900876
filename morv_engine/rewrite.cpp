/*
 * Walks a list of rewrite ops in order until one of them stops it, and reports what the request
 * should do next. One changed flag, owned by run, passes through run_inner and its recursion into
 * if bodies down to apply_rewrite, which sets it; run reads it once the program is over.
 * Conditions go through eval, which can store captures as a side effect. Order matters throughout,
 * because each op sees the URI, variables and captures left by the ones before it.
 */
#include "morv_engine/rewrite.hpp"

#include <utility>

namespace morv_engine::rewrite {

namespace {

using morv_ir::matcher::Condition;

// The match comes first because the replacement may read its captures: "^/old/(.*)$" on "/old/x"
// captures "x", so "/new/" plus capture 1 gives "/new/x". The redirect flags answer with that
// target and leave the current URI alone.
RewriteOutcome apply_rewrite(const RewriteOp::Rewrite& op, vars::VarContext& ctx,
                             bool& uri_changed) {
  // A failed rewrite leaves no captures behind for later ops to read.
  if (!ctx.capture_uri(op.pattern)) return {RewriteOutcome::Continue{}};
  const bool redirect = op.flag == RewriteFlag::Redirect || op.flag == RewriteFlag::Permanent;
  std::string target = redirect ? ctx.render_location(op.replacement) : vars::take_buffer();
  // The target is complete before set_uri runs, so a replacement that names the URI still sees the
  // old one.
  if (!redirect) ctx.render_into(op.replacement, target);
  switch (op.flag) {
    case RewriteFlag::None:
      set_uri(ctx, std::move(target));
      // Set for this flag alone: the program goes on, and run needs to know later that the URI was
      // replaced.
      uri_changed = true;
      return {RewriteOutcome::Continue{}};
    case RewriteFlag::Break:
      set_uri(ctx, std::move(target));
      return {RewriteOutcome::Break{}};
    case RewriteFlag::Last:
      // Passed as a copy, since the same string is moved into the outcome on the next line.
      set_uri(ctx, target);
      return {RewriteOutcome::Last{std::move(target)}};
    case RewriteFlag::Redirect:
      return {RewriteOutcome::Respond{302, std::nullopt, std::move(target)}};
    case RewriteFlag::Permanent:
      return {RewriteOutcome::Respond{301, std::nullopt, std::move(target)}};
  }
  return {RewriteOutcome::Continue{}};
}

std::optional<std::string> render_opt(const std::optional<morv_ir::var::Template>& tpl,
                                      vars::VarContext& ctx) {
  // An absent template stays absent, which is distinct from one that renders to an empty string.
  if (!tpl) return std::nullopt;
  return ctx.render(*tpl);
}

}  // namespace

void set_uri(vars::VarContext& ctx, std::string uri) { ctx.replace_uri(std::move(uri)); }

bool match_and_capture(const morv_ir::pattern::Pattern& pattern, morv_ir::var::VarRef var,
                       vars::VarContext& ctx) {
  // Copied because it is stored along with the ranges that index into it, and the variable may
  // change afterwards.
  std::string subject(ctx.get(var));
  morv_ir::pattern::Captures ranges;
  // Returns before touching the context, so earlier captures survive a failed match here, unlike
  // after a failed rewrite.
  if (!pattern.capture_ranges(subject, ranges)) return false;
  ctx.set_captures(std::move(subject), std::move(ranges));
  return true;
}

bool eval(const Condition& cond, vars::VarContext& ctx) {
  return std::visit(
      [&ctx](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Condition::Truthy>) {
          const std::string_view v = ctx.get(c.var);
          // Only the empty string and exactly "0" are false; "00" is true.
          return !v.empty() && v != "0";
        } else if constexpr (std::is_same_v<C, Condition::StrEq>) {
          // Rendered before the variable is read, so no rendering happens while the result of get
          // is in use.
          const std::string expected = ctx.render(c.value);
          return ctx.get(c.var) == expected;
        } else if constexpr (std::is_same_v<C, Condition::StrNe>) {
          const std::string expected = ctx.render(c.value);
          return ctx.get(c.var) != expected;
        } else if constexpr (std::is_same_v<C, Condition::RegexMatch>) {
          return match_and_capture(c.pattern, c.var, ctx);
        } else if constexpr (std::is_same_v<C, Condition::RegexNoMatch>) {
          // A match makes this false but still stores its captures.
          return !match_and_capture(c.pattern, c.var, ctx);
        } else if constexpr (std::is_same_v<C, Condition::Not>) {
          return !eval(c.inner(), ctx);
        } else if constexpr (std::is_same_v<C, Condition::All>) {
          // Stops at the first false item, so later matches store no captures; an empty list is
          // true.
          for (const Condition& item : c.items) {
            if (!eval(item, ctx)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<C, Condition::Any>) {
          // Stops at the first true item; an empty list is false.
          for (const Condition& item : c.items) {
            if (eval(item, ctx)) return true;
          }
          return false;
        } else {
          // FileExists, DirExists, PathExists, Executable: no file-system access here.
          return false;
        }
      },
      cond.value);
}

RewriteOutcome run_inner(std::span<const RewriteOp> program, vars::VarContext& ctx,
                         bool& uri_changed) {
  for (const RewriteOp& op : program) {
    if (const auto* set = op.get_if<RewriteOp::Set>()) {
      // Rendered in full before the assignment, so a value that refers to its own target reads the
      // old content.
      std::string value = ctx.render(set->value);
      ctx.set(set->target, value);
    } else if (const auto* rw = op.get_if<RewriteOp::Rewrite>()) {
      RewriteOutcome out = apply_rewrite(*rw, ctx, uri_changed);
      if (!out.get_if<RewriteOutcome::Continue>()) return out;
    } else if (const auto* ret = op.get_if<RewriteOp::Return>()) {
      std::optional<std::string> body = render_opt(ret->body, ctx);
      std::optional<std::string> location;
      if (ret->location) location = ctx.render_location(*ret->location);
      return {RewriteOutcome::Respond{ret->status, std::move(body), std::move(location)}};
    } else if (const auto* branch = op.get_if<RewriteOp::If>()) {
      if (!eval(branch->condition, ctx)) continue;
      // Captures stored by the condition are visible to the body, and a stopping op in the body
      // ends the outer program as well.
      RewriteOutcome out = run_inner(branch->body, ctx, uri_changed);
      if (!out.get_if<RewriteOutcome::Continue>()) return out;
    } else if (op.get_if<RewriteOp::Break>()) {
      return {RewriteOutcome::Break{}};
    }
  }
  return {RewriteOutcome::Continue{}};
}

RewriteOutcome run(std::span<const RewriteOp> program, vars::VarContext& ctx) {
  bool uri_changed = false;
  RewriteOutcome out = run_inner(program, ctx, uri_changed);
  // Only a program that ran to its end is turned into Last. Two unflagged rewrites taking "/a/z"
  // to "/b/z" and then "/c/z" give one Last with "/c/z", while an unflagged rewrite followed by a
  // break op stays Break.
  if (uri_changed && out.get_if<RewriteOutcome::Continue>()) {
    return {RewriteOutcome::Last{ctx.state.uri}};
  }
  return out;
}

}  // namespace morv_engine::rewrite
