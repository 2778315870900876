#include "morv_engine/rewrite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_engine::rewrite {
namespace {

using morv_ir::pattern::Dialect;
using morv_ir::pattern::Pattern;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;
using morv_ir::var::TemplatePart;
using morv_ir::var::VarKind;
using morv_ir::var::VarRef;
using morv_ir::var::VarTable;
using Outcome = RewriteOutcome;

Outcome respond(std::uint16_t status, std::optional<std::string> body,
                std::optional<std::string> location) {
  return {Outcome::Respond{status, std::move(body), std::move(location)}};
}
Outcome last(std::string uri) { return {Outcome::Last{std::move(uri)}}; }

Pattern pcre(std::string_view src) { return Pattern::create(src, false, Dialect::Pcre).value(); }
Template tpl(std::vector<TemplatePart> parts) { return Template(std::move(parts)); }

// A variable table with the slots the programs below use.
struct Fixture {
  VarTable table;
  VarRef uri, args, cap1, cap2, flag, name;

  Fixture() {
    uri = table.intern("uri", Intrinsic::Uri).value();
    args = table.intern("args", Intrinsic::Args).value();
    cap1 = table.intern("1", VarKind::Capture{1}).value();
    cap2 = table.intern("2", VarKind::Capture{2}).value();
    flag = table.intern("flag", VarKind::Unknown{}).value();
    name = table.intern("arg_name", VarKind::Arg{"name"}).value();
  }

  vars::VarContext context(std::string_view path, std::string_view query = "") {
    vars::RequestState st;
    st.uri = std::string(path);
    st.args = std::string(query);
    return vars::VarContext::with_maps(table, {}, std::move(st));
  }

  RewriteOp rewrite(std::string_view pattern, Template replacement, RewriteFlag outcome) const {
    return RewriteOp::Rewrite{pcre(pattern), std::move(replacement), outcome};
  }
};

TEST(Rewrite, FlagOutcomes) {
  Fixture f;
  struct Case {
    RewriteFlag flag;
    bool then_break;  // a Break op follows the rewrite
    Outcome expected;
    std::string uri_after;
  };
  const Case cases[] = {
      {RewriteFlag::None, false, last("/new/x"), "/new/x"},
      {RewriteFlag::None, true, {Outcome::Break{}}, "/new/x"},
      {RewriteFlag::Break, false, {Outcome::Break{}}, "/new/x"},
      {RewriteFlag::Last, false, last("/new/x"), "/new/x"},
      {RewriteFlag::Redirect, false, respond(302, std::nullopt, "/new/x"), "/old/x"},
      {RewriteFlag::Permanent, false, respond(301, std::nullopt, "/new/x"), "/old/x"},
  };
  for (const Case& c : cases) {
    std::vector<RewriteOp> program;
    program.push_back(f.rewrite("^/old/(.*)$", tpl({"/new/", f.cap1}), c.flag));
    if (c.then_break) program.push_back(RewriteOp::Break{});
    // Stopping flags never reach this op.
    if (c.flag != RewriteFlag::None) {
      program.push_back(RewriteOp::Return{418, std::nullopt, std::nullopt});
    }
    vars::VarContext ctx = f.context("/old/x", "q=1");
    EXPECT_EQ(run(program, ctx), c.expected) << static_cast<int>(c.flag);
    EXPECT_EQ(ctx.state.uri, c.uri_after);
    EXPECT_EQ(ctx.state.args, "q=1");
    EXPECT_EQ(ctx.uri_changed, c.uri_after != "/old/x");
  }
}

TEST(Rewrite, SequenceCapturesAndLiteralTargets) {
  Fixture f;
  // The second rewrite sees the URI the first produced.
  std::vector<RewriteOp> program;
  program.push_back(f.rewrite("^/a/(.*)", tpl({"/b/", f.cap1}), RewriteFlag::None));
  program.push_back(f.rewrite("^/b/(.*)", tpl({"/c/", f.cap1}), RewriteFlag::None));
  vars::VarContext ctx = f.context("/a/z");
  EXPECT_EQ(run(program, ctx), last("/c/z"));

  // A rewrite that does not match clears the captures of an earlier match.
  program.clear();
  program.push_back(f.rewrite("^/(a)/", tpl({"/a/"}), RewriteFlag::None));
  program.push_back(f.rewrite("^/nomatch", tpl({"/x"}), RewriteFlag::None));
  program.push_back(RewriteOp::Return{200, tpl({"[", f.cap1, "]"}), std::nullopt});
  ctx = f.context("/a/z");
  EXPECT_EQ(run(program, ctx), respond(200, "[]", std::nullopt));
  EXPECT_TRUE(ctx.captures.empty());

  // A "?" in the result is not split off, and a relative redirect stays relative.
  program.clear();
  program.push_back(f.rewrite("^/s$", tpl({"/t?u=1"}), RewriteFlag::Break));
  ctx = f.context("/s", "orig");
  EXPECT_EQ(run(program, ctx), Outcome{Outcome::Break{}});
  EXPECT_EQ(ctx.state.uri, "/t?u=1");
  EXPECT_EQ(ctx.get(f.args), "orig");
  EXPECT_EQ(ctx.get(f.uri), "/t?u=1");

  program.clear();
  program.push_back(f.rewrite("^/r$", tpl({"next"}), RewriteFlag::Redirect));
  ctx = f.context("/r");
  EXPECT_EQ(run(program, ctx), respond(302, std::nullopt, "next"));
}

TEST(Rewrite, SetReturnAndIf) {
  Fixture f;
  // A Set on the URI slot changes what templates see, not the URI that rewrites match.
  std::vector<RewriteOp> program;
  program.push_back(RewriteOp::Set{f.uri, tpl({"/shown"})});
  program.push_back(f.rewrite("^/real$", tpl({"/moved:", f.uri}), RewriteFlag::Last));
  vars::VarContext ctx = f.context("/real");
  EXPECT_EQ(run(program, ctx), last("/moved:/shown"));

  // Return carries its status unchanged with the rendered body and location.
  program.clear();
  program.push_back(RewriteOp::Return{301, std::nullopt, tpl({"https://x", f.uri})});
  ctx = f.context("/p");
  EXPECT_EQ(run(program, ctx), respond(301, std::nullopt, "https://x/p"));
  program.clear();
  program.push_back(RewriteOp::Return{999, Template::literal("body"), std::nullopt});
  EXPECT_EQ(run(program, ctx), respond(999, "body", std::nullopt));

  // An If body that runs to its end continues after the If; a stopping body ends the program.
  auto if_flag = [&f](std::vector<RewriteOp> body) {
    return RewriteOp::If{Condition{Condition::Truthy{f.flag}}, std::move(body)};
  };
  std::vector<RewriteOp> body;
  body.push_back(RewriteOp::Set{f.flag, Template::literal("seen")});
  program.clear();
  program.push_back(RewriteOp::Set{f.flag, Template::literal("1")});
  program.push_back(if_flag(std::move(body)));
  program.push_back(RewriteOp::Return{200, tpl({f.flag}), std::nullopt});
  ctx = f.context("/");
  EXPECT_EQ(run(program, ctx), respond(200, "seen", std::nullopt));

  body.clear();
  body.push_back(f.rewrite("^/in$", tpl({"/out"}), RewriteFlag::Last));
  program.clear();
  program.push_back(RewriteOp::Set{f.flag, Template::literal("yes")});
  program.push_back(if_flag(std::move(body)));
  program.push_back(RewriteOp::Return{500, std::nullopt, std::nullopt});
  ctx = f.context("/in");
  EXPECT_EQ(run(program, ctx), last("/out"));

  // A rewrite without flag inside an If still makes the whole program end with Last.
  body.clear();
  body.push_back(f.rewrite("^/in$", tpl({"/out2"}), RewriteFlag::None));
  program.clear();
  program.push_back(RewriteOp::Set{f.flag, Template::literal("yes")});
  program.push_back(if_flag(std::move(body)));
  ctx = f.context("/in");
  EXPECT_EQ(run(program, ctx), last("/out2"));

  // run_inner alone reports the change through the flag only.
  bool changed = false;
  ctx = f.context("/in");
  EXPECT_EQ(run_inner(program, ctx, changed), Outcome{Outcome::Continue{}});
  EXPECT_TRUE(changed);

  ctx = f.context("/");
  EXPECT_EQ(run({}, ctx), Outcome{Outcome::Continue{}});
}

Condition truthy(VarRef v) { return Condition::Truthy{v}; }

TEST(Eval, ConditionOperators) {
  Fixture f;
  vars::VarContext ctx = f.context("/img/a.png", "name=bob");
  struct Case {
    std::string flag;
    bool expected;
  };
  for (const Case& c : {Case{"0", false}, Case{"00", true}, Case{"", false}, Case{"x", true}}) {
    ctx.set(f.flag, c.flag);
    EXPECT_EQ(eval(truthy(f.flag), ctx), c.expected) << "'" << c.flag << "'";
  }

  EXPECT_TRUE(eval(Condition::StrEq{f.name, tpl({"b", "ob"})}, ctx));
  EXPECT_FALSE(eval(Condition::StrEq{f.name, Template::literal("Bob")}, ctx));
  EXPECT_TRUE(eval(Condition::StrNe{f.name, Template::literal("Bob")}, ctx));
  EXPECT_FALSE(eval(Condition::StrNe{f.name, Template::literal("bob")}, ctx));

  EXPECT_TRUE(eval(Condition::RegexMatch{f.uri, pcre("/(\\w+)\\.(png)$")}, ctx));
  EXPECT_EQ(ctx.get(f.cap1), "a");
  EXPECT_EQ(ctx.get(f.cap2), "png");
  // A failed match leaves the earlier captures alone.
  EXPECT_FALSE(eval(Condition::RegexMatch{f.uri, pcre("\\.gif$")}, ctx));
  EXPECT_EQ(ctx.get(f.cap1), "a");
  EXPECT_TRUE(eval(Condition::RegexNoMatch{f.uri, pcre("\\.gif$")}, ctx));
  // RegexNoMatch still stores the captures of a match.
  EXPECT_FALSE(eval(Condition::RegexNoMatch{f.name, pcre("^(b)(o)")}, ctx));
  EXPECT_EQ(ctx.get(f.cap2), "o");

  // The file tests have no file-system access and are false.
  const Condition file = Condition::FileExists{Template::literal("/")};
  EXPECT_FALSE(eval(file, ctx));
  EXPECT_FALSE(eval(Condition::DirExists{Template::literal("/")}, ctx));
  EXPECT_FALSE(eval(Condition::PathExists{Template::literal("/")}, ctx));
  EXPECT_FALSE(eval(Condition::Executable{Template::literal("/bin/sh")}, ctx));
  EXPECT_TRUE(eval(Condition::Not{file}, ctx));

  EXPECT_TRUE(eval(Condition::All{}, ctx));
  EXPECT_FALSE(eval(Condition::Any{}, ctx));
  ctx.set(f.flag, "1");
  const Condition yes = truthy(f.flag);
  const Condition no = Condition::Not{truthy(f.flag)};
  EXPECT_TRUE(eval(Condition::All{{yes, yes}}, ctx));
  EXPECT_FALSE(eval(Condition::All{{yes, no}}, ctx));
  EXPECT_TRUE(eval(Condition::Any{{no, yes}}, ctx));
  EXPECT_FALSE(eval(Condition::Any{{no, no}}, ctx));

  // All stops at the first false element, Any at the first true one: the match after it never
  // runs, so its captures are not stored.
  ctx.set_captures("", {});
  const Condition capture = Condition::RegexMatch{f.uri, pcre("(img)")};
  EXPECT_FALSE(eval(Condition::All{{no, capture}}, ctx));
  EXPECT_TRUE(eval(Condition::Any{{yes, capture}}, ctx));
  EXPECT_EQ(ctx.get(f.cap1), "");
  EXPECT_TRUE(eval(Condition::All{{yes, capture}}, ctx));
  EXPECT_EQ(ctx.get(f.cap1), "img");
}

TEST(SetUri, DropsUriValuesOnly) {
  Fixture f;
  vars::VarContext ctx = f.context("/a", "q");
  EXPECT_EQ(ctx.get(f.uri), "/a");
  EXPECT_EQ(ctx.get(f.args), "q");
  set_uri(ctx, "/b");
  EXPECT_TRUE(ctx.uri_changed);
  EXPECT_EQ(ctx.get(f.uri), "/b");
  EXPECT_EQ(ctx.state.args, "q");
}

}  // namespace
}  // namespace morv_engine::rewrite
