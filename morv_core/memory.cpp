#include "morv_core/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

namespace morv_core::memory {
namespace {

using AllocatorCall = void (*)();

// The allocator's own entry point of this name, when the allocator linked in offers it.
AllocatorCall allocator_call(const char* name) noexcept {
  return reinterpret_cast<AllocatorCall>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void release_free_memory() noexcept {
  // tcmalloc in the shipped binary; the sanitizers' allocators in the test builds, which keep
  // freed blocks apart to catch late uses and give them back only when purged, so that the same
  // quiet-time release is what their tests see.
  static const AllocatorCall release = [] {
    if (const AllocatorCall tcmalloc = allocator_call("MallocExtension_ReleaseFreeMemory"))
      return tcmalloc;
    return allocator_call("__sanitizer_purge_allocator");
  }();
  if (release != nullptr) {
    release();
  } else {
    ::malloc_trim(0);
  }
}

void release_thread_cache() noexcept {
  static const AllocatorCall idle = allocator_call("MallocExtension_MarkThreadIdle");
  if (idle != nullptr) idle();
}

}  // namespace morv_core::memory
