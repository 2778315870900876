#pragma once
// The memory an HTTP/2 connection reuses for its session and its streams: nghttp2's own objects
// come from free lists of the connection, and the records of ended streams are kept for the next.
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "morv_proxy/server/conn/conn_http2_memory_poison.hpp"

namespace morv_proxy::server::conn::http2::detail {

// Per-stream objects a connection keeps from ended streams for the next ones, so that what is
// kept stays small next to what the streams themselves hold.
inline constexpr std::size_t kMaxSpares = 64;

// Memory for the session's own objects (stream records, queued frames, header buffers). Every
// stream takes and gives back a few small blocks; kept on the connection's free lists, they do
// not go back and forth through the general allocator, whose per-size caches a hundred open
// streams overflow. What is kept is bounded per size, and all of it goes with the connection.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  ~SessionMemory();

  nghttp2_mem table() noexcept {
    return nghttp2_mem{this, on_malloc, on_free, on_calloc, on_realloc};
  }
  // Gives back the blocks kept for reuse, as a connection with no stream open does.
  void release_kept() noexcept;

 private:
  // A block starts with its size class; the caller's part stays aligned as malloc's is.
  static constexpr std::size_t kHead = alignof(std::max_align_t);
  static constexpr std::size_t kMinBlock = 64;
  static constexpr std::size_t kClasses = 5;
  static constexpr std::size_t kLarge = kClasses;
  static constexpr std::size_t kMaxFree = 128;

  static std::size_t class_of(std::size_t size) noexcept {
    std::size_t c = 0;
    for (std::size_t block = kMinBlock; block - kHead < size; block <<= 1) {
      if (++c == kClasses) return kLarge;
    }
    return c;
  }
  static std::size_t room(std::size_t c) noexcept { return (kMinBlock << c) - kHead; }
  static char*& link(char* block) noexcept { return *reinterpret_cast<char**>(block); }
  static char* block_of(void* p) noexcept { return static_cast<char*>(p) - kHead; }
  static std::size_t& class_in(char* block) noexcept {
    return *reinterpret_cast<std::size_t*>(block);
  }

  void* allocate(std::size_t size) noexcept;
  void release(void* p) noexcept;
  void* resize(void* p, std::size_t size) noexcept;

  static void* on_malloc(std::size_t size, void* self);
  static void on_free(void* p, void* self);
  static void* on_calloc(std::size_t n, std::size_t size, void* self);
  static void* on_realloc(void* p, std::size_t size, void* self);

  std::array<char*, kClasses> free_{};
  std::array<std::size_t, kClasses> kept_{};
};

// Memory of ended streams' records, kept for the connection's next streams: a record is too
// large for the general allocator's small per-size caches, which a hundred open streams would
// overflow anyway. Shared by every record taken from it, so that it stays until the last one
// has gone, whichever of the connection and its streams goes last.
struct StreamStore {
  StreamStore() { spare.reserve(kMaxSpares); }
  StreamStore(const StreamStore&) = delete;
  StreamStore& operator=(const StreamStore&) = delete;
  ~StreamStore() { release_kept(); }
  void release_kept() noexcept {
    for (void* p : spare) {
      unpoison(p, bytes);
      ::operator delete(p);
    }
    spare.clear();
  }
  std::vector<void*> spare;
  std::size_t bytes = 0;
};

template <class T>
struct StoreAllocator {
  using value_type = T;

  explicit StoreAllocator(std::shared_ptr<StreamStore> s) noexcept : store(std::move(s)) {}
  template <class U>
  StoreAllocator(const StoreAllocator<U>& other) noexcept : store(other.store) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (store->bytes == bytes && !store->spare.empty()) {
      void* p = store->spare.back();
      store->spare.pop_back();
      unpoison(p, bytes);
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (store->spare.size() < kMaxSpares && (store->bytes == 0 || store->bytes == bytes)) {
      store->bytes = bytes;
      store->spare.push_back(p);
      poison(p, bytes);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const StoreAllocator<U>& other) const noexcept {
    return store == other.store;
  }

  std::shared_ptr<StreamStore> store;
};

}  // namespace morv_proxy::server::conn::http2::detail
