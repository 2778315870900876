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
  static const AllocatorCall release = allocator_call("MallocExtension_ReleaseFreeMemory");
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
