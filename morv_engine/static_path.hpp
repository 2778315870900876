#pragma once
// Mapping of a request URI to a file path under a root or an alias, for the static files and
// try_files: engine features that no Kubernetes field turns on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morv_engine::static_path {

enum class ResolveError : std::uint8_t {
  // The URI is empty, does not begin with "/", or climbs above its start; or the base is unsafe.
  Invalid,
  // Alias resolution and the URI does not begin with the location's text.
  AliasMismatch,
};

// The file path for `uri` under `base` (a root, or with `alias` an alias replacing `prefix`).
// With `base_from_variables` a base holding NUL or a ".." segment is refused (Invalid): request
// data can reach such a base and must not steer the path out of its tree.
std::expected<std::string, ResolveError> resolve(std::string_view base, bool alias,
                                                 std::string_view prefix, std::string_view uri,
                                                 bool base_from_variables = false);

// Whether a rendered root or alias holds NUL or a ".." segment.
bool is_unsafe_base(std::string_view base) noexcept;

// The relative path without empty, "." and ".." segments, by the rule of
// `uri::remove_dot_segments` (a path that ends in a directory keeps a final "/"); the root is
// "/". None when a ".." climbs above the start.
std::optional<std::string> normalize(std::string_view path);

// base and rest with exactly one "/" between them.
std::string join(std::string_view base, std::string_view rest);

}  // namespace morv_engine::static_path
