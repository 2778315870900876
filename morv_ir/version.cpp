#include "morv_ir/version.hpp"

#ifndef MORV_VERSION
#error "MORV_VERSION comes from the VERSION file (morv_ir/CMakeLists.txt)"
#endif

namespace morv_ir {

std::string_view version() noexcept { return MORV_VERSION; }

}  // namespace morv_ir
