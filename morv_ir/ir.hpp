#pragma once
#include <cstdint>

namespace morv_ir {
inline constexpr std::uint32_t kSchemaVersion = 1;
}
