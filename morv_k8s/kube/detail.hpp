#pragma once
// Internals shared by the client's source files.

#include <filesystem>
#include <string>

#include "morv_k8s/kube/error.hpp"

namespace morv_k8s::kube::detail {

// The whole content of a small file (configuration, keys, tokens); the error
// names the path, never the content.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace morv_k8s::kube::detail
