/*
 * Pins down how variables behave: a table that turns names into numbered slots, the kinds a slot
 * can have, templates built from text and slot references, and maps from an input string to a
 * value. The slot number links the first three, since the VarRef that intern() returns is what
 * kind() and name() read back and what a template part holds. Each test builds its own objects, so
 * they can run in any order.
 */
#include "morv_ir/var.hpp"

#include <gtest/gtest.h>

namespace morv_ir::var {
namespace {

TEST(VarTable, InternKeepsFirstKindAndHandsOutDenseSlots) {
  VarTable t;
  EXPECT_EQ(t.len(), 0u);
  const VarRef x = t.intern("x", VarKind::Header{"x"}).value();
  // A name keeps the kind it was first interned with; passing Unknown here only finds the slot,
  // and Header must survive it.
  EXPECT_EQ(t.intern("x", VarKind::Unknown{}).value(), x);
  ASSERT_NE(t.kind(x), nullptr);
  EXPECT_EQ(*t.kind(x), VarKind(VarKind::Header{"x"}));

  EXPECT_EQ(x.value, 0);
  EXPECT_EQ(t.intern("uri", Intrinsic::Uri)->value, 1);
  EXPECT_EQ(t.intern("http_host", VarKind::Header{"host"})->value, 2);
  // Interning a known name uses up no slot: uri stays at 1 although another kind is passed, and
  // the table still holds 3 names.
  EXPECT_EQ(t.intern("uri", Intrinsic::Host)->value, 1);
  EXPECT_EQ(t.len(), 3u);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"x", "uri", "http_host"}));
  EXPECT_EQ(t.find("http_host"), VarRef{2});
  EXPECT_EQ(t.find("nope"), std::nullopt);
  EXPECT_EQ(*t.name(VarRef{1}), "uri");
  EXPECT_EQ(t.index().size(), 3u);
  EXPECT_EQ(t.index().at("uri"), VarRef{1});

  VarTable copy = t;
  EXPECT_EQ(copy, t);
  EXPECT_EQ(copy.find("x"), x);
}

TEST(VarTable, SlotsOutsideTheTableAreReportedNotRead) {
  VarTable t;
  ASSERT_TRUE(t.intern("a", VarKind::Assigned{}).has_value());
  // With one name interned only slot 0 is valid, so 1 is the first slot past the end and 65535 the
  // far end of the range.
  EXPECT_EQ(t.kind(VarRef{1}), nullptr);
  EXPECT_EQ(t.name(VarRef{65535}), nullptr);
  EXPECT_TRUE(t.checked_kind(VarRef{0}).has_value());
  auto bad = t.checked_kind(VarRef{7});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "variable slot 7 lies outside the variable table (size 1)");
}

TEST(VarTable, RefusesNamesPastTheSlotRange) {
  VarTable t;
  for (std::size_t i = 0; i < VarTable::kMaxSlots; ++i) {
    auto r = t.intern("v" + std::to_string(i), VarKind::Unknown{});
    // ASSERT leaves the loop at the first failure, which could otherwise repeat for thousands of
    // names.
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_EQ(r->value, i);
  }
  auto full = t.intern("one_more", VarKind::Unknown{});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message,
            "variable table is full: cannot add \"one_more\" past 65536 names");
  EXPECT_EQ(t.len(), VarTable::kMaxSlots);
  EXPECT_EQ(t.find("one_more"), std::nullopt);
  // Names already present still resolve.
  EXPECT_EQ(t.intern("v65535", VarKind::Unknown{})->value, 65535);
  EXPECT_EQ(t.intern("v0", VarKind::Unknown{})->value, 0);
}

TEST(VarKind, NamesFollowTagOrder) {
  EXPECT_EQ(all_intrinsics().size(), 38u);
  // The canonical form writes variant names; tags must line up with them.
  const std::pair<Intrinsic, std::string_view> intrinsics[] = {
      {Intrinsic::Uri, "Uri"},
      {Intrinsic::UpstreamCacheStatus, "UpstreamCacheStatus"},
      {Intrinsic::TimeIso8601, "TimeIso8601"},
      {Intrinsic::ProxyAddXForwardedFor, "ProxyAddXForwardedFor"},
      {Intrinsic::FastCgiPathInfo, "FastCgiPathInfo"},
      {Intrinsic::MorvVersion, "MorvVersion"},
  };
  for (const auto& [i, n] : intrinsics) EXPECT_EQ(name(i), n);
  // Fixed numbers catch a variant inserted in the middle, which would shift the tags after it.
  EXPECT_EQ(static_cast<int>(Intrinsic::ProxyAddXForwardedFor), 31);
  EXPECT_EQ(static_cast<int>(Intrinsic::MorvVersion), 37);
  EXPECT_EQ(name(all_intrinsics()[18]), "UpstreamCacheStatus");

  const std::pair<VarKind, std::string_view> kinds[] = {
      {Intrinsic::Args, "Intrinsic"},           {VarKind::Header{"h"}, "Header"},
      {VarKind::SentHeader{"h"}, "SentHeader"}, {VarKind::Arg{"a"}, "Arg"},
      {VarKind::Cookie{"c"}, "Cookie"},         {VarKind::Capture{1}, "Capture"},
      {VarKind::Mapped{MapRef{2}}, "Mapped"},   {VarKind::Assigned{}, "Assigned"},
      {VarKind::Unknown{}, "Unknown"},
  };
  // The position in the list is the expected tag: Intrinsic is 0, Header 1, and so on to Unknown
  // at 8.
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(kinds[i].first.tag(), i);
    EXPECT_EQ(kinds[i].first.name(), kinds[i].second);
  }
}

TEST(Template, LiteralViewsAndReferencedVars) {
  const Template empty_literal = Template::literal("");
  EXPECT_EQ(empty_literal.parts().size(), 1u);
  EXPECT_EQ(empty_literal.as_literal(), "");
  EXPECT_EQ(Template{}.as_literal(), "");
  EXPECT_EQ(Template::literal("abc").as_literal(), "abc");
  EXPECT_EQ(Template({VarRef{3}}).as_literal(), std::nullopt);
  // Adjacent literals are not joined, so as_literal() gives nothing for two text parts even though
  // no variable is involved.
  EXPECT_EQ(Template({std::string("a"), std::string("b")}).as_literal(), std::nullopt);

  const Template t({std::string("a"), VarRef{3}, VarRef{3}});
  EXPECT_EQ(t.referenced_vars(), (std::vector<VarRef>{VarRef{3}, VarRef{3}}));
  EXPECT_EQ(name(t.parts()[0]), "Literal");
  EXPECT_EQ(name(t.parts()[1]), "Var");

  Template built;
  built.push_literal("a");
  built.push_var(VarRef{3});
  built.push_var(VarRef{3});
  EXPECT_EQ(built, t);
  EXPECT_NE(built, Template({std::string("a"), VarRef{3}}));
  // A literal and a slot are never equal, even when the text looks like a number.
  EXPECT_NE(Template({std::string("3")}), Template({VarRef{3}}));
}

pattern::Pattern native(std::string_view src) { return pattern::Pattern::native(src).value(); }

TEST(MapTable, LookupOrder) {
  MapTable m;
  // A leading dot matches the bare domain and names below it, but only at a label boundary:
  // shop.a.test ends in .a.test, while bada.test has a d before a.test and falls to the default.
  m.suffix = {{".a.test", "A"}};
  m.default_value = "none";

  struct Case {
    std::string_view input;
    std::string_view result;
  };
  const Case leading_dot[] = {
      {"a.test", "A"}, {"shop.a.test", "A"}, {"bada.test", "none"}, {"a.test.x", "none"}};
  for (const auto& c : leading_dot) EXPECT_EQ(m.lookup(c.input), c.result) << c.input;

  // Without the dot the entry is a plain text ending, so bada.test now matches. shop.a.test fits
  // both entries and gets A from the earlier one.
  m.suffix.emplace_back("a.test", "B");
  EXPECT_EQ(m.lookup("bada.test"), "B");
  EXPECT_EQ(m.lookup("shop.a.test"), "A");

  // Among suffix entries list order wins over length.
  MapTable order;
  order.suffix = {{"test", "short"}, {".a.test", "long"}};
  EXPECT_EQ(order.lookup("x.a.test"), "short");

  // Exact beats suffix and pattern; suffix beats pattern; patterns in list order.
  MapTable all;
  all.exact.emplace("x.a.test", "exact");
  all.suffix = {{".a.test", "suffix"}};
  all.regex.emplace_back(native("^x"), "first");
  all.regex.emplace_back(native("."), "second");
  // The inputs overlap on purpose: y.a.test also matches the second pattern, xyz matches both
  // patterns, and yz only the second.
  const Case layered[] = {
      {"x.a.test", "exact"}, {"y.a.test", "suffix"}, {"xyz", "first"}, {"yz", "second"}, {"", ""}};
  for (const auto& c : layered) EXPECT_EQ(all.lookup(c.input), c.result) << c.input;

  MapTable copy = all;
  EXPECT_EQ(copy, all);
  EXPECT_EQ(copy.lookup("xyz"), "first");
}

TEST(MapTable, HostnamesAreLowerCasedBeforeLookup) {
  MapTable m;
  m.exact.emplace("shop.a.test", "hit");
  m.suffix = {{".b.test", "suffix"}};
  EXPECT_EQ(m.lookup("Shop.A.TEST"), "");
  // The flag takes effect at lookup, on entries already stored. It folds the input, so the keys
  // here are written in lower case.
  m.hostnames = true;
  EXPECT_EQ(m.lookup("Shop.A.TEST"), "hit");
  EXPECT_EQ(m.lookup("WWW.B.Test"), "suffix");
}

TEST(MapTable, FindMapChecksTheIndex) {
  std::vector<MapTable> maps(2);
  maps[1].default_value = "second";
  EXPECT_EQ(find_map(maps, MapRef{1})->lookup("x"), "second");
  // Two maps give indexes 0 and 1, so 2 is the first out of range.
  EXPECT_EQ(find_map(maps, MapRef{2}), nullptr);
  EXPECT_EQ(find_map({}, MapRef{0}), nullptr);
}

}  // namespace
}  // namespace morv_ir::var
