/*
 * Turns the path of a request into a decoded, dot-free one, and percent-encodes text on its way
 * back into a URI. Decoding runs once over the whole path before it is split at slashes, so "%2F"
 * separates segments and "%2e%2e" climbs just as the plain characters do. Encoding looks each byte
 * up in a 256-entry table built at compile time, where true means the byte must be encoded.
 */
#include "morv_engine/uri.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "morv_ir/text.hpp"
#include "morv_ir/utf8.hpp"

namespace morv_engine::uri {
namespace {

using Table = std::array<bool, 256>;

constexpr bool ascii_alnum(std::size_t c) { return morv_ir::is_ascii_alnum(static_cast<char>(c)); }

// "%" is in the set, so a decoded name holding the text "%41" goes out as "%2541" and decodes to
// "%41" again, not to "A".
constexpr Table kPath = [] {
  Table table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = c < 0x20 || c >= 0x7F;
  for (const char c : std::string_view(" \"#%<>?\\^`{|}")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

constexpr Table kListingName = [] {
  Table table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = !ascii_alnum(c);
  for (const char c : std::string_view("-./_~")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

// Everything but pchar (unreserved, sub-delims, ":" and "@"), "/" and "?". "%" is in the set and
// the encoder lets a well-formed escape through.
constexpr Table kRequestTarget = [] {
  Table table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = !ascii_alnum(c);
  for (const char c : std::string_view("-._~!$&'()*+,;=:@/?")) {
    table[static_cast<unsigned char>(c)] = false;
  }
  return table;
}();

const Table& table_of(Escape set) {
  switch (set) {
    case Escape::Path:
      return kPath;
    case Escape::ListingName:
      return kListingName;
    case Escape::RequestTarget:
      return kRequestTarget;
  }
  // Reached only by a value outside the enumerators. This table encodes every byte the other two
  // encode, and more.
  return kListingName;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept { return morv_ir::utf8::is_valid(bytes); }

std::string utf8_lossy(std::string_view bytes) { return morv_ir::utf8::lossy(bytes); }

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // "i" is below the size here, so the subtraction cannot wrap. In "/a%2" the "%" is at 2 of 4,
    // which leaves two characters where three are needed.
    if (text.size() - i < 3) return std::nullopt;
    const int h = morv_ir::hex_digit_value(text[i + 1]);
    const int l = morv_ir::hex_digit_value(text[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    const int byte = h * 16 + l;
    if (byte == 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    // Together with the loop's own step this passes the whole escape, so a decoded "%" never
    // starts another one: "%2541" gives "%41".
    i += 2;
  }
  // Checked on the whole result, as one character may be spread over several escapes: "%C3" alone
  // fails, "%C3%A9" passes.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<std::string> decoded;
  if (path.find('%') != std::string_view::npos) {
    decoded = percent_decode(path);
    if (!decoded) return std::nullopt;
    // "path" now views "decoded", which is declared outside this block so that it outlives the
    // call below.
    path = *decoded;
  }
  return remove_dot_segments(path);
}

std::optional<std::string> remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Overwritten for each segment, so the last one decides: "/a/b/.." leaves "a" kept and ends as
    // "/a/".
    trailing_slash = seg.empty() || seg == "." || seg == "..";
    if (seg == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (kept.empty()) return std::string("/");
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (trailing_slash) out.push_back('/');
  return out;
}

void escape_into(std::string_view text, Escape set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const Table& table = table_of(set);
  const bool keep_escapes = set == Escape::RequestTarget;
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast a byte from 0x80 up could become a negative value and index
    // outside the table.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!table[c]) continue;
    if (keep_escapes && c == '%' && text.size() - i >= 3 &&
        morv_ir::hex_digit_value(text[i + 1]) >= 0 && morv_ir::hex_digit_value(text[i + 2]) >= 0) {
      continue;
    }
    // Bytes that need no encoding are copied as one run, from "plain" up to the byte being
    // encoded.
    out.append(text.substr(plain, i - plain));
    const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(encoded, sizeof encoded);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string escaped(std::string_view text, Escape set) {
  std::string out;
  out.reserve(text.size());
  escape_into(text, set, out);
  return out;
}

}  // namespace morv_engine::uri
