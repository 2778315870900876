// Reads arbitrary bytes as a request path. Besides crashes it stops when a normalised path is not
// absolute, keeps a "." or ".." segment, or holds NUL or invalid UTF-8 that decoding made, and when
// the file path made from it leaves the document root or the alias directory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "morv_engine/static_path.hpp"
#include "morv_engine/uri.hpp"

namespace {

using namespace morv_engine;

void check_file_path(std::string_view uri) {
  constexpr std::string_view kRoot = "/srv/www";
  if (auto root = static_path::resolve(kRoot, false, "", uri)) {
    if (!root->starts_with("/srv/www/") || fuzz::has_dot_segment(*root))
      fuzz::fail("a file path left the root", uri);
    // Already normal paths skip normalising; the result must be the same.
    const auto normalized = static_path::normalize(uri);
    if (!normalized || *root != static_path::join(kRoot, *normalized))
      fuzz::fail("a file path differs from the normalised and joined one", uri);
  }
  if (auto alias = static_path::resolve("/srv/files/", true, "/f/", uri)) {
    if (!alias->starts_with("/srv/files/") || fuzz::has_dot_segment(*alias))
      fuzz::fail("a file path left the alias directory", uri);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = uri::normalize_request_path(text)) {
    if (path->empty() || path->front() != '/')
      fuzz::fail("a normalised path is not absolute", text);
    if (fuzz::has_dot_segment(*path)) fuzz::fail("a normalised path keeps a dot segment", text);
    // Raw bytes pass through unchecked (the connection layers refuse control bytes in a target);
    // what decoding makes must be NUL-free UTF-8.
    const bool clean_input = text.find('\0') == std::string_view::npos &&
                             (text.find('%') != std::string_view::npos || uri::is_valid_utf8(text));
    if (clean_input && (path->find('\0') != std::string::npos || !uri::is_valid_utf8(*path)))
      fuzz::fail("decoding made a path with NUL or invalid UTF-8", text);
    check_file_path(*path);
  }
  if (auto relative = static_path::normalize(text)) {
    if (fuzz::has_dot_segment(*relative)) fuzz::fail("a relative path keeps a dot segment", text);
  }
  if (auto decoded = uri::percent_decode(text)) {
    if (decoded->size() > text.size()) fuzz::fail("decoding made the text longer", text);
  }
  const std::string lossy = uri::utf8_lossy(text);
  if (!uri::is_valid_utf8(lossy)) fuzz::fail("the lossy form is not valid UTF-8", text);
  if (uri::is_valid_utf8(text) && lossy != text) fuzz::fail("valid UTF-8 was altered", text);
  return 0;
}
