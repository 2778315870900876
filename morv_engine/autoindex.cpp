/*
 * Builds the listing page as one string: the entries are sorted, the escaped title goes into the
 * head and the heading, and each entry adds one line of link, date and size. Columns line up
 * inside a pre element by padding with spaces, so widths are counted in characters as displayed,
 * not in bytes or in the length of the escaped text. Names are escaped in two ways, as a URI in
 * the link and as HTML in the visible text.
 */
#include "morv_engine/autoindex.hpp"

#include <algorithm>

#include "morv_engine/httpdate.hpp"
#include "morv_engine/uri.hpp"

namespace morv_engine::autoindex {
namespace {

constexpr std::size_t kNameColumn = 51;
constexpr std::size_t kMaxShown = 50;
// 47 characters plus the three of the "..>" mark make up the 50 of kMaxShown.
constexpr std::size_t kCutShown = 47;
constexpr std::size_t kSizeField = 20;

// UTF-8 continuation bytes have 10 as their top two bits.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters (code points) of UTF-8 text; stray bytes count one each.
std::size_t char_count(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// Byte length of the first `n` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      // Stops at the first byte of the character after the wanted ones, so a cut never splits a
      // multibyte character.
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

void append_html(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("&quot;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
}

void append_line(std::string& out, const Entry& entry) {
  std::string shown = entry.name;
  // The slash counts towards the width, so a directory name of 50 characters is already cut.
  if (entry.is_dir) shown.push_back('/');
  out.append("<a href=\"");
  // The link keeps the full name even when the shown text is cut.
  uri::escape_into(entry.name, uri::Escape::ListingName, out);
  if (entry.is_dir) out.push_back('/');
  out.append("\">");
  std::size_t counted = char_count(shown);
  if (counted > kMaxShown) {
    append_html(out, std::string_view(shown).substr(0, prefix_bytes(shown, kCutShown)));
    out.append("..&gt;");
    counted = kMaxShown;
  } else {
    append_html(out, shown);
  }
  out.append("</a>");
  // "b.txt" takes 5 characters and gets 46 spaces; a name of 50 or a cut one gets 1.
  out.append(kNameColumn > counted ? kNameColumn - counted : 1, ' ');
  out.append(httpdate::format_autoindex(entry.mtime));
  std::string size = entry.is_dir ? std::string("-") : std::to_string(entry.size);
  // The largest 64-bit size has 20 digits and fills the field, leaving no space after the date.
  if (size.size() < kSizeField) out.append(kSizeField - size.size(), ' ');
  out.append(size);
  out.append("\r\n");
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html(out, text);
  return out;
}

std::string render(std::string_view uri, std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  const std::string title = escape_html(uri);
  std::string out;
  out.reserve(256 + entries.size() * 120);
  out.append("<html>\r\n<head><title>Index of ");
  out.append(title);
  out.append("</title></head>\r\n<body>\r\n<h1>Index of ");
  out.append(title);
  out.append("</h1><hr><pre><a href=\"../\">../</a>\r\n");
  for (const Entry& entry : entries) append_line(out, entry);
  out.append("</pre><hr></body>\r\n</html>\r\n");
  return out;
}

}  // namespace morv_engine::autoindex
