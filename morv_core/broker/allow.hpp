#pragma once
// The path prefixes that the broker was started with. The client keeps a copy
// only to explain a refusal: the broker enforces the list itself.
#include <string>
#include <vector>

namespace morv_core::broker::allow {

struct AllowList {
  std::vector<std::string> read{};
  std::vector<std::string> append{};

  // One line per prefix, each after a newline and two spaces: "read PREFIX"
  // for every read prefix, then "append PREFIX" for every append prefix.
  std::string describe() const;

  friend bool operator==(const AllowList&, const AllowList&) = default;
};

}  // namespace morv_core::broker::allow
