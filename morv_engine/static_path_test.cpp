/*
 * Checks how request paths become file paths. Tables pin down `normalize`, `join` and `resolve`
 * one by one, then a comparison holds `resolve` to the result of normalising and joining by hand,
 * for a root and for an alias. The last test covers bases built from request data, where `resolve`
 * must refuse what `is_unsafe_base` reports.
 */
#include "morv_engine/static_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_engine::static_path {
namespace {

TEST(StaticPath, NormalizeAndJoin) {
  // In "/a//./b/../c/" the empty and "." segments drop out and ".." takes "b" away, leaving
  // "a/c/". In "/a/../../b" the second ".." has nothing left to remove, so there is no result.
  // "..." is an ordinary name.
  const std::pair<std::string_view, std::optional<std::string>> normalized[] = {
      {"/", "/"},
      {"/a//./b/../c/", "a/c/"},
      {"/..", std::nullopt},
      {"a/b", "a/b"},
      {"/a/../../b", std::nullopt},
      {"", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "a/"},
      {"a/./", "a/"},
      {"/.../x", ".../x"},
  };
  for (const auto& [in, want] : normalized) EXPECT_EQ(normalize(in), want) << in;

  // When both sides bring a slash one is dropped; when neither does one is added, even if a side
  // is empty.
  const std::tuple<std::string_view, std::string_view, std::string_view> joined[] = {
      {"/srv/www", "a/b", "/srv/www/a/b"},
      {"/srv/www/", "/", "/srv/www/"},
      {"/srv/www/", "a", "/srv/www/a"},
      {"/srv/www", "/a", "/srv/www/a"},
      {"", "a", "/a"},
      {"/srv", "", "/srv/"},
  };
  for (const auto& [base, rest, want] : joined) EXPECT_EQ(join(base, rest), want);
}

TEST(StaticPath, Resolve) {
  using E = ResolveError;
  struct Case {
    std::string_view base;
    bool alias;
    std::string_view prefix;
    std::string_view uri;
    std::expected<std::string, E> want;
  };
  // An alias cuts the prefix before normalising: "/img/../../etc/passwd" leaves
  // "../../etc/passwd", which climbs too far. "/exact" leaves nothing, which normalises to "/" and
  // so gives "/data/file/". Without an alias the prefix is ignored.
  const Case cases[] = {
      {"/srv/www", false, "/", "/a/b.html", "/srv/www/a/b.html"},
      {"/srv/www/", false, "/", "/", "/srv/www/"},
      {"/srv/www", false, "/x/", "/x/../y", "/srv/www/y"},
      {"/data/pics/", true, "/img/", "/img/a/b.png", "/data/pics/a/b.png"},
      {"/data/pics/", true, "/img/", "/img/", "/data/pics/"},
      {"/data/pics", true, "/img", "/img/a", "/data/pics/a"},
      {"/data/file", true, "/exact", "/exact", "/data/file/"},
      {"/data/pics/", true, "/img/", "/imgx", std::unexpected(E::AliasMismatch)},
      {"/data/pics/", true, "/img/", "/img/../../etc/passwd", std::unexpected(E::Invalid)},
      {"/srv/www", false, "/", "/../etc/passwd", std::unexpected(E::Invalid)},
      {"/srv/www", false, "/", "", std::unexpected(E::Invalid)},
      {"/srv/www", false, "/", "a", std::unexpected(E::Invalid)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.base, c.alias, c.prefix, c.uri), c.want) << c.base << " " << c.uri;
  }
}

// Paths that need no normalising take a shorter road; it must end where the long one does.
TEST(StaticPath, ResolveEqualsNormalizeThenJoin) {
  const std::string_view uris[] = {
      "/a",    "/a/b.html", "/a/b/",  "/a//b",     "/a/./b", "/./a",    "/a/.",
      "/a/..", "/a/b/..",   "/.a",    "/a.",       "/...",   "/a/",     "//",
      "/",     "///a",      "/a//",   "/a/../b/",  "/img/",  "/img/a/", "/img/a.",
      "/imgx", "/img//",    "/img/.", "/img/a//b",
  };
  // One base with a final slash and one without, so that `join` takes different branches.
  for (const std::string_view base : {"/srv/www", "/srv/www/"}) {
    for (const std::string_view uri : uris) {
      const auto normalized = normalize(uri);
      EXPECT_EQ(resolve(base, false, "/", uri).has_value(), normalized.has_value()) << uri;
      if (normalized) {
        EXPECT_EQ(*resolve(base, false, "/", uri), join(base, *normalized)) << uri;
      }
      if (!uri.starts_with("/img/")) continue;
      // Drops the five characters of "/img/", the part the alias replaces; "/img//" leaves "/" and
      // "/img/" leaves an empty rest.
      const std::string_view rest = uri.substr(5);
      const auto alias = resolve(base, true, "/img/", uri);
      const auto normalized_rest = normalize(rest);
      EXPECT_EQ(alias.has_value(), normalized_rest.has_value()) << uri;
      if (normalized_rest) {
        EXPECT_EQ(*alias, join(base, *normalized_rest)) << uri;
      }
    }
  }
}

TEST(StaticPath, BaseRenderedFromRequestData) {
  // Only a whole ".." segment counts, so "..data" and "a.." pass. The last base needs its explicit
  // length of 8, since a view made from the bare literal would end at the NUL.
  const std::pair<std::string_view, bool> bases[] = {
      {"/srv/www", false}, {"/srv/..data", false},
      {"/srv/a..", false}, {"/srv/../etc", true},
      {"..", true},        {"/srv/..", true},
      {"../x", true},      {std::string_view("/srv/a\0b", 8), true},
  };
  for (const auto& [base, unsafe] : bases) {
    EXPECT_EQ(is_unsafe_base(base), unsafe) << base;
    const auto from_vars = resolve(base, false, "/", "/f", true);
    EXPECT_EQ(from_vars.has_value(), !unsafe) << base;
    if (unsafe) {
      EXPECT_EQ(from_vars.error(), ResolveError::Invalid);
    }
    // A configured literal base is used as written.
    EXPECT_TRUE(resolve(base, false, "/", "/f").has_value()) << base;
  }
}

}  // namespace
}  // namespace morv_engine::static_path
