#pragma once
#include <string_view>

namespace morv_ir {

// The release this build is of, as the VERSION file at the root names it ("0.2.0"): what
// --version prints, the Server header publishes and the build metric carries.
std::string_view version() noexcept;

}  // namespace morv_ir
