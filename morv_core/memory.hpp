#pragma once
// Handing memory the process no longer uses back to the system. The allocator linked in
// (tcmalloc) keeps freed memory for reuse, in per-thread caches and in its page heap, and gives
// it back only when asked; the C library's allocator keeps it in its arenas until trimmed.
namespace morv_core::memory {

// Gives back the free memory of the whole process.
void release_free_memory() noexcept;
// Returns the calling thread's cached free blocks to the shared pool (tcmalloc's thread cache),
// so that the next release_free_memory() can give them back; nothing with the C library's
// allocator, whose per-thread cache is small.
void release_thread_cache() noexcept;

}  // namespace morv_core::memory
