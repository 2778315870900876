#pragma once
// Blocks a connection keeps for reuse are marked unusable for AddressSanitizer while they wait, so
// that a stale pointer into one is reported as a use after free rather than corrupting the next
// user's data; without the sanitizer these cost nothing.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MORV_POISON_KEPT_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORV_POISON_KEPT_BLOCKS 1
#endif
#endif

#ifdef MORV_POISON_KEPT_BLOCKS
#include <sanitizer/asan_interface.h>
#endif

namespace morv_proxy::server::conn::http2::detail {

inline void poison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef MORV_POISON_KEPT_BLOCKS
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

inline void unpoison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef MORV_POISON_KEPT_BLOCKS
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

}  // namespace morv_proxy::server::conn::http2::detail
