/*
 * Compares rendered listing pages with their expected bytes. The first test checks a whole page
 * whose entries are chosen for sorting, escaping and column edges; the second covers an empty
 * directory and names whose byte and character counts differ. The last one checks the HTML
 * escaping by itself.
 */
#include "morv_engine/autoindex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_engine::autoindex {
namespace {

constexpr std::int64_t kNov1994 = 784111777;  // 06-Nov-1994 08:49:37

TEST(Autoindex, PageBytes) {
  const std::string long_name(60, 'n');
  // Given out of order, so the page also shows the sorting: both directories come first, "Adir"
  // before "sub dir". The size of 4096 must not appear, as directories show "-". The name of 50
  // characters is the longest shown whole, while the one of 60 is cut to 47 and a mark.
  const std::vector<Entry> entries = {
      {"b.txt", 1234, kNov1994, false},
      {"sub dir", 4096, 0, true},
      {"a&<\">.html", 0, kNov1994, false},
      {long_name, 18446744073709551615ull, kNov1994, false},
      {std::string(50, 'f'), 7, kNov1994, false},
      {"Adir", 0, kNov1994, true},
  };
  const std::string want =
      "<html>\r\n<head><title>Index of /d&amp;&lt;x&gt;/</title></head>\r\n<body>\r\n"
      "<h1>Index of /d&amp;&lt;x&gt;/</h1><hr><pre><a href=\"../\">../</a>\r\n"
      "<a href=\"Adir/\">Adir/</a>" +
      std::string(46, ' ') + "06-Nov-1994 08:49" + std::string(19, ' ') + "-\r\n" +
      "<a href=\"sub%20dir/\">sub dir/</a>" + std::string(43, ' ') + "01-Jan-1970 00:00" +
      std::string(19, ' ') + "-\r\n" +
      "<a href=\"a%26%3C%22%3E.html\">a&amp;&lt;&quot;&gt;.html</a>" + std::string(41, ' ') +
      "06-Nov-1994 08:49" + std::string(19, ' ') + "0\r\n" + "<a href=\"b.txt\">b.txt</a>" +
      std::string(46, ' ') + "06-Nov-1994 08:49" + std::string(16, ' ') + "1234\r\n" +
      "<a href=\"" + std::string(50, 'f') + "\">" + std::string(50, 'f') + "</a> " +
      "06-Nov-1994 08:49" + std::string(19, ' ') + "7\r\n" + "<a href=\"" + long_name + "\">" +
      std::string(47, 'n') + "..&gt;</a> " + "06-Nov-1994 08:49" + "18446744073709551615\r\n" +
      "</pre><hr></body>\r\n</html>\r\n";
  EXPECT_EQ(render("/d&<x>/", entries), want);
}

TEST(Autoindex, EmptyListingAndMultibyteNames) {
  EXPECT_EQ(render("/", {}),
            "<html>\r\n<head><title>Index of /</title></head>\r\n<body>\r\n"
            "<h1>Index of /</h1><hr><pre><a href=\"../\">../</a>\r\n"
            "</pre><hr></body>\r\n</html>\r\n");
  // Characters, not bytes, decide the width and the cut.
  std::string accented;
  // Ten characters in 20 bytes: the padding must be 51 - 10 = 41 spaces, where counting bytes
  // would give 31.
  for (int i = 0; i < 10; ++i) accented += "\xC3\xA9";  // é
  const std::string short_page = render("/", {{accented, 1, 0, false}});
  EXPECT_NE(short_page.find(">" + accented + "</a>" + std::string(41, ' ') + "01-Jan"),
            std::string::npos);
  std::string long_accented;
  for (int i = 0; i < 60; ++i) long_accented += "\xC3\xA9";
  const std::string long_page = render("/", {{long_accented, 1, 0, false}});
  // The cut keeps 47 characters of two bytes each, hence 94 bytes.
  EXPECT_NE(long_page.find(">" + long_accented.substr(0, 94) + "..&gt;</a> 01-Jan"),
            std::string::npos);
}

// The apostrophe passes through unchanged.
TEST(Autoindex, Escapes) { EXPECT_EQ(escape_html("\"a&b<c>'"), "&quot;a&amp;b&lt;c&gt;'"); }

}  // namespace
}  // namespace morv_engine::autoindex
