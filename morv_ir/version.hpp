#pragma once
#include <string_view>

namespace morv_ir {

// The release this build is of, as the VERSION file at the root names it ("0.2.0"): what the
// Server header publishes.
std::string_view version() noexcept;

// Which sources this build is of: the release, the commits since it, the commit and a hash of
// any uncommitted change ("0.2.0-150-g3359bd0c6032", "0.2.0" at a release). What --version
// prints, the build metric carries and the image is tagged with.
std::string_view build() noexcept;

}  // namespace morv_ir
