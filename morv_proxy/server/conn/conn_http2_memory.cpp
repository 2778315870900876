/*
 * Serves one connection's allocations: a small request is rounded up to a size class, and its
 * block, once freed, goes onto that class's list for the next request of the class. The first
 * bytes of a block hold its class while in use and the link to the next free block while kept. The
 * static functions at the end pass nghttp2's calls on to the object whose address the table
 * carries. Nothing here locks, so calls must not overlap.
 */
#include "morv_proxy/server/conn/conn_http2_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morv_proxy/server/conn/conn_http2_memory_poison.hpp"

namespace morv_proxy::server::conn::http2::detail {

SessionMemory::~SessionMemory() { release_kept(); }

void SessionMemory::release_kept() noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    char*& head = free_[c];
    while (head != nullptr) {
      unpoison(head + kHead, room(c));
      char* next = link(head);
      std::free(head);
      head = next;
    }
    kept_[c] = 0;
  }
}

void* SessionMemory::allocate(std::size_t size) noexcept {
  if (size > SIZE_MAX - kHead) return nullptr;
  const std::size_t c = class_of(size);
  char* block = nullptr;
  if (c != kLarge && free_[c] != nullptr) {
    block = free_[c];
    free_[c] = link(block);
    --kept_[c];
    unpoison(block + kHead, room(c));
  } else {
    // With a 16-byte head the smallest block has room for 48: a size of 48 gets class 0 and 64
    // bytes, 49 gets class 1 and 128.
    block = static_cast<char*>(std::malloc(c == kLarge ? size + kHead : kMinBlock << c));
    if (block == nullptr) return nullptr;
  }
  class_in(block) = c;
  return block + kHead;
}

void SessionMemory::release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = block_of(p);
  // Read before the link below is written over the same bytes.
  const std::size_t c = class_in(block);
  if (c == kLarge || kept_[c] == kMaxFree) {
    std::free(block);
    return;
  }
  link(block) = free_[c];
  free_[c] = block;
  ++kept_[c];
  poison(block + kHead, room(c));
}

void* SessionMemory::resize(void* p, std::size_t size) noexcept {
  if (p == nullptr) return allocate(size);
  char* block = block_of(p);
  const std::size_t c = class_in(block);
  if (c == kLarge) {
    if (size > SIZE_MAX - kHead) return nullptr;
    char* grown = static_cast<char*>(std::realloc(block, size + kHead));
    return grown == nullptr ? nullptr : grown + kHead;
  }
  if (size <= room(c)) return p;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  // The size first asked for is not recorded, so the whole room is copied; it fits because the new
  // size is larger.
  std::memcpy(moved, p, room(c));
  release(p);
  return moved;
}

void* SessionMemory::on_malloc(std::size_t size, void* self) {
  return static_cast<SessionMemory*>(self)->allocate(size);
}
void SessionMemory::on_free(void* p, void* self) { static_cast<SessionMemory*>(self)->release(p); }
void* SessionMemory::on_calloc(std::size_t n, std::size_t size, void* self) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = static_cast<SessionMemory*>(self)->allocate(n * size);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}
void* SessionMemory::on_realloc(void* p, std::size_t size, void* self) {
  return static_cast<SessionMemory*>(self)->resize(p, size);
}

}  // namespace morv_proxy::server::conn::http2::detail
