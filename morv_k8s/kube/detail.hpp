#pragma once
// Internals shared by the client's source files.

#include <filesystem>
#include <string>
#include <string_view>

#include "morv_k8s/kube/error.hpp"

namespace morv_k8s::kube::detail {

// The whole content of a small file (configuration, keys, tokens); the error
// names the path, never the content.
Result<std::string> read_file(const std::filesystem::path& path);

// `s` without the blanks (space, tab, CR, LF) at either end.
std::string trim(std::string_view s);

}  // namespace morv_k8s::kube::detail
