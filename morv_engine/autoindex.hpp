#pragma once
// The HTML page listing a directory. An engine feature that no Kubernetes field turns on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morv_engine::autoindex {

struct Entry {
  // The file name only.
  std::string name;
  std::uint64_t size = 0;
  // Unix seconds of the last modification.
  std::int64_t mtime = 0;
  bool is_dir = false;
};

// The listing page of `uri`: directories first, then by name in byte order.
std::string render(std::string_view uri, std::vector<Entry> entries);

// Replaces the double quote, "&", "<" and ">" by character references.
std::string escape_html(std::string_view text);

}  // namespace morv_engine::autoindex
