#include "morv_core/pooled_frame.hpp"

#include <array>
#include <new>

namespace morv_core::frame_pool {
namespace {

// Blocks are kept by size class of 256 bytes up to 8 KiB; larger frames go to the heap. A class
// keeps at most kKeep blocks: as many as the frames of that size a thread had in flight at once
// (one per request of a loaded thread), within a bound.
constexpr std::size_t kGrain = 256;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kKeep = 128;

struct FreeBlock {
  FreeBlock* next;
};

struct FreeList {
  FreeBlock* head = nullptr;
  std::size_t count = 0;
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* block = lists_[c].head) {
        lists_[c].head = block->next;
        ::operator delete(block, (c + 1) * kGrain);
      }
    }
  }

  // Pops a block of class `c`, or null.
  void* take(std::size_t c) noexcept {
    FreeList& list = lists_[c];
    FreeBlock* block = list.head;
    if (block == nullptr) return nullptr;
    list.head = block->next;
    --list.count;
    return block;
  }

  // Keeps a block of class `c`; false when the class is full.
  bool keep(std::size_t c, void* block) noexcept {
    FreeList& list = lists_[c];
    if (list.count == kKeep) return false;
    list.head = new (block) FreeBlock{list.head};
    ++list.count;
    return true;
  }

 private:
  std::array<FreeList, kClasses> lists_{};
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

// The class of a frame of `size` bytes; kClasses for one too large to keep.
constexpr std::size_t class_of(std::size_t size) noexcept {
  const std::size_t c = (size + kGrain - 1) / kGrain;
  return c == 0 || c > kClasses ? kClasses : c - 1;
}

}  // namespace

// Under AddressSanitizer every frame goes back to the heap, where a use after its end is caught.
// g++ says so with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define MORV_FRAME_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORV_FRAME_POOL_OFF 1
#endif
#endif
#ifdef MORV_FRAME_POOL_OFF
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

void* allocate(std::size_t size) {
  const std::size_t c = kPooled ? class_of(size) : kClasses;
  if (c == kClasses) return ::operator new(size);
  if (void* block = pool().take(c)) return block;
  return ::operator new((c + 1) * kGrain);
}

void deallocate(void* block, std::size_t size) noexcept {
  const std::size_t c = kPooled ? class_of(size) : kClasses;
  if (c == kClasses) {
    ::operator delete(block, size);
    return;
  }
  if (!pool().keep(c, block)) ::operator delete(block, (c + 1) * kGrain);
}

}  // namespace morv_core::frame_pool
