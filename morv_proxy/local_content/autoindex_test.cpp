/*
 * Runs `serve_autoindex` on real temporary directories and checks the status, headers and page
 * text that come back. A fixture owns the directory and the request facts, and its `serve` builds
 * the verdict, so a test states only what differs from a plain request. Two helpers turn the
 * response into text: one takes the body, the other picks the link names out of the page. The
 * cases run from the page itself through refusals, conditional requests and status overrides to
 * compression.
 */
#include "morv_proxy/local_content/autoindex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/broker_test_support.hpp"

namespace morv_proxy::local_content {
namespace {

namespace fs = std::filesystem;
using morv_engine::headers::HeaderMap;
using morv_engine::phases::Autoindex;
using morv_engine::response::Presentation;
using morv_ir::phase::BodyFilter;
using http::Body;
using http::Response;

// Polls a single frame, so it returns the whole body only when that arrives in one piece. A frame
// of another kind gives "", which is how the 304 case sees its empty body.
std::string body_of(Response& r) {
  const Body::Frame f = r.body.poll_frame();
  if (f.kind != Body::Frame::Kind::Data) return {};
  return std::string(static_cast<const char*>(f.data.data()), f.data.size());
}

// The names of the entries the page links to, in page order.
std::vector<std::string> listed(const std::string& page) {
  std::vector<std::string> names;
  std::size_t pos = page.find("<a href=\"../\">");
  // Starting one past the parent link leaves "../" out of the result. Without a parent link `pos`
  // is npos, and npos + 1 wraps to 0, so the whole page is searched.
  while ((pos = page.find("<a href=\"", pos + 1)) != std::string::npos) {
    const std::size_t start = page.find('>', pos) + 1;
    names.push_back(page.substr(start, page.find("</a>", start) - start));
  }
  return names;
}

struct AutoindexFixture {
  morv_testing::TempDir root;
  HeaderMap headers;
  morv_engine::gzip::GzipRequestFacts gzip{};
  Presentation presentation{};

  // The URI is fixed at "/list/" whatever `dir` is, so the expected titles do not depend on the
  // temporary path. The request holds references to the fixture's members, so a test changes those
  // before it calls this.
  Response serve(std::string dir, morv_ir::TextPairs added = {},
                 std::vector<BodyFilter> filters = {},
                 std::optional<std::uint16_t> status_override = std::nullopt) {
    Autoindex verdict{std::move(dir), "/list/", std::move(added), std::move(filters)};
    return serve_autoindex(std::move(verdict), {headers, gzip, presentation, status_override});
  }
};

TEST(Autoindex, EmptyDirectoryListsOnlyTheParent) {
  AutoindexFixture f;
  Response r = f.serve(f.root.path().string());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html");
  EXPECT_EQ(body_of(r),
            "<html>\r\n<head><title>Index of /list/</title></head>\r\n<body>\r\n"
            "<h1>Index of /list/</h1><hr><pre><a href=\"../\">../</a>\r\n"
            "</pre><hr></body>\r\n</html>\r\n");
}

TEST(Autoindex, ListsDotfilesDirectoriesFirstAndLinksAsThemselves) {
  AutoindexFixture f;
  f.root.write(".hidden", "h");
  f.root.write("a.txt", "abc");
  fs::create_directory(f.root.path() / "b");
  // The link points to a directory on purpose: if links were followed, it would be listed as
  // "link/" next to "b/" instead of after the files.
  fs::create_directory_symlink(f.root.path() / "b", f.root.path() / "link");
  // A name that is not UTF-8 is shown with the replacement character.
  f.root.write("bad\xff", "x");

  Response r = f.serve(f.root.path().string());
  ASSERT_EQ(r.status, 200);
  const std::string page = body_of(r);
  EXPECT_EQ(listed(page),
            (std::vector<std::string>{"b/", ".hidden", "a.txt", "bad\xEF\xBF\xBD", "link"}));
  // The symbolic link shows its own size, not "-" as a directory would.
  const auto link_size = std::to_string(fs::read_symlink(f.root.path() / "link").string().size());
  // The search for the size starts at the link's own row, so an earlier row cannot satisfy it. The
  // space before and the line end after pin the whole number: a size of 1 does not match 11.
  const std::size_t at = page.find(">link</a>");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(page.find(" " + link_size + "\r\n", at), std::string::npos) << page;
}

TEST(Autoindex, UnreadableOrMissingDirectoryIs403) {
  AutoindexFixture f;
  Response missing = f.serve((f.root.path() / "nope").string());
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.header("content-type"), "text/html");

  // A regular file exists but fails the open because of O_DIRECTORY, a different cause from the
  // missing path above with the same answer.
  Response file = f.serve(f.root.write("plain", "x").string());
  EXPECT_EQ(file.status, 403);

  const fs::path locked = f.root.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(f.root.path(), fs::perms::all);
  // Root passes permission checks, so under root the directory stays root's own with mode 0700,
  // which shuts out other users. Otherwise the test's own user is the one to refuse, and that
  // takes no permissions at all.
  fs::permissions(locked, ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::none);
  const std::string status = morv_core::testsupport::as_unprivileged([&] {
    AutoindexFixture child;
    // The open parent shows that only the lock refuses the listing.
    return std::to_string(child.serve(f.root.path().string()).status) + " " +
           std::to_string(child.serve(locked.string()).status);
  });
  // Gives the owner access again, since removing the tree recursively has to open this directory.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(status, "200 403");
}

TEST(Autoindex, ConditionalOnlyForAStarWithoutDate) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> request;
    std::uint16_t status;
  };
  // Only the star without a date gives 304, and the spaces around it do not matter. A date beside
  // it turns the answer back to 200, and a tag has nothing to match because a listing carries no
  // entity tag.
  const std::vector<Case> cases = {
      {"star", {{"if-none-match", " * "}}, 304},
      {"star and a date", {{"if-none-match", "*"}, {"if-modified-since", "x"}}, 200},
      {"a tag", {{"if-none-match", "\"abc\""}}, 200},
  };
  for (const auto& c : cases) {
    AutoindexFixture f;
    for (const auto& [n, v] : c.request) f.headers.append(std::string(n), std::string(v));
    Response r = f.serve(f.root.path().string(), {{"x-added", "1"}});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("x-added"), "1") << c.name;
    if (c.status == 304) {
      EXPECT_EQ(r.header("content-type"), std::nullopt) << c.name;
      EXPECT_EQ(body_of(r), "") << c.name;
    }
  }
}

TEST(Autoindex, AddedTypeKeptBesideHtmlAndStatusOverride) {
  AutoindexFixture f;
  Response r = f.serve(f.root.path().string(), {{"content-type", "text/x-mine"}});
  std::vector<std::string> types;
  // Walks the whole list because the name occurs twice, the location's value first and the page's
  // own after it.
  for (const auto& [n, v] : r.headers) {
    if (n == "content-type") types.push_back(v);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"text/x-mine", "text/html"}));

  // The override runs after the 200 page is built and replaces it with a generated 404, so the
  // header added to the listing is gone.
  Response over = f.serve(f.root.path().string(), {{"x-added", "1"}}, {}, 404);
  EXPECT_EQ(over.status, 404);
  EXPECT_EQ(over.header("x-added"), std::nullopt);
  EXPECT_EQ(over.header("content-type"), "text/html");
}

TEST(Autoindex, GzipFilterCompressesThePage) {
  AutoindexFixture f;
  BodyFilter::Gzip g{};
  g.level = 1;
  g.types = {"text/html"};
  f.gzip.accept_encoding = "gzip";
  f.gzip.http11 = true;
  Response r = f.serve(f.root.path().string(), {}, {BodyFilter(g)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-encoding"), "gzip");

  // The filter stays the same and only the client's accepted encoding goes away, which shows that
  // the filter alone does not compress.
  f.gzip.accept_encoding.reset();
  Response plain = f.serve(f.root.path().string(), {}, {BodyFilter(g)});
  EXPECT_EQ(plain.header("content-encoding"), std::nullopt);
}

}  // namespace
}  // namespace morv_proxy::local_content
