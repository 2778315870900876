#include "morv_ir/version.hpp"

#ifndef MORV_VERSION
#error "MORV_VERSION comes from the VERSION file (morv_ir/CMakeLists.txt)"
#endif

namespace morv_ir {

std::string_view version() noexcept { return MORV_VERSION; }

std::string_view build() noexcept {
#if __has_include("morv_build_id.inc")
  return
#include "morv_build_id.inc"
      ;
#else
  // A tree that compiles this file without the build's generator (a check of single files).
  return MORV_VERSION;
#endif
}

}  // namespace morv_ir
