/*
 * Checks by example how a request becomes FastCGI parameters. Root trimming, URI splitting and
 * header conversion are tested apart, with no server or socket involved. The split table varies
 * pattern and index together because the index is applied to the script name left after the
 * pattern has run.
 */
#include "morv_engine/fastcgi.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_engine::fastcgi {
namespace {

using morv_ir::pattern::Dialect;
using morv_ir::pattern::Pattern;

TEST(FastCgi, DocumentRoot) {
  EXPECT_EQ(document_root("/srv/php/"), "/srv/php");
  // One slash is taken off, not the whole run, so a doubled slash leaves one behind.
  EXPECT_EQ(document_root("/srv/php//"), "/srv/php/");
  EXPECT_EQ(document_root("/srv/php"), "/srv/php");
  EXPECT_EQ(document_root("/"), "");
}

TEST(FastCgi, Split) {
  // Group 2 needs at least one character after its slash, so "/a.php" does not match and stays
  // whole.
  const auto php = Pattern::create("^(.+\\.php)(/.+)$", false, Dialect::Pcre).value();
  // Matches "/a.php/x" but has a single group, so the match is ignored and path info stays empty.
  const auto one_group = Pattern::create("^(.+\\.php)", false, Dialect::Pcre).value();
  // Here the match succeeds with group 2 unset, which must read as empty path info.
  const auto optional_group = Pattern::create("^(.+\\.php)(/.+)?$", false, Dialect::Pcre).value();
  struct Case {
    std::string_view uri;
    std::optional<Pattern> pattern;
    std::optional<std::string_view> index;
    ScriptPath want;
  };
  const Case cases[] = {
      {"/a.php/x/y", php, std::nullopt, {"/a.php", "/x/y"}},
      {"/a.php", php, std::nullopt, {"/a.php", ""}},
      {"/a.php/x", one_group, std::nullopt, {"/a.php/x", ""}},
      {"/a.php", optional_group, std::nullopt, {"/a.php", ""}},
      {"/dir/", std::nullopt, "index.php", {"/dir/index.php", ""}},
      {"/dir", std::nullopt, "index.php", {"/dir", ""}},
      {"/a.php/x/", php, "index.php", {"/a.php", "/x/"}},
      {"/x/", std::nullopt, std::nullopt, {"/x/", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.uri, c.pattern, c.index), c.want) << c.uri;
}

TEST(FastCgi, HttpParams) {
  headers::HeaderMap h;
  h.append("X-A", "1");
  h.append("User-Agent", "curl");
  h.append("x-a", "2");
  h.append("my_header", "dropped");
  h.append("Host", "client.test");
  // A value with a control byte is dropped, yet its parameter is still sent, empty.
  h.append("X-Bin", "a\x01");
  h.append("X-Tab", "a\tb");
  h.append("x-a", "bad\x7f");
  Params params = {{"HTTP_HOST", "configured"}, {"SCRIPT_NAME", "/a.php"}};
  append_http_params(params, h);
  const Params want = {
      {"HTTP_HOST", "configured"}, {"SCRIPT_NAME", "/a.php"}, {"HTTP_X_A", "1, 2"},
      {"HTTP_USER_AGENT", "curl"}, {"HTTP_X_BIN", ""},        {"HTTP_X_TAB", "a\tb"},
  };
  EXPECT_EQ(params, want);
}

}  // namespace
}  // namespace morv_engine::fastcgi
