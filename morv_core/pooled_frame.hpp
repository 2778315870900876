#pragma once
// Coroutine frames from a per-thread free list, for the few coroutines that start once per
// proxied request and whose frames are larger than Asio recycles. Asio keeps freed frames of up
// to about 1 KiB in a per-thread cache; a larger one goes to malloc and free, after a scan of the
// whole cache twice, on every call (about 280 instructions each, three times per request).
//
// A coroutine opts in by naming its promise type for its exact signature, before its definition,
// in the one file that defines it:
//
//   template <>
//   struct std::coroutine_traits<boost::asio::awaitable<R>, Args...> {
//     using promise_type = morv_core::PooledFrame<R>;
//   };
//
// The promise is Asio's own, with only the frame's memory taken elsewhere. A signature that
// drifts from the specialisation still compiles and works, with Asio's allocation. Like
// yield.hpp, this leans on a piece of Asio that is not in its documented interface: its promise
// type, derived from here, and the awaiting frame it expects to be handed. Under
// AddressSanitizer every frame goes back to the heap, where a use after its end is caught.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <coroutine>
#include <cstddef>
#include <utility>

namespace morv_core {

namespace frame_pool {

// A block of at least `size` bytes, from the calling thread's free list when it has one.
void* allocate(std::size_t size);
// Returns a block of `size` bytes from allocate() to the calling thread's free list, or to the
// heap when that list is full.
void deallocate(void* block, std::size_t size) noexcept;

}  // namespace frame_pool

template <typename T, typename Executor = boost::asio::any_io_executor>
class PooledFrame : public boost::asio::detail::awaitable_frame<T, Executor> {
  using Base = boost::asio::detail::awaitable_frame<T, Executor>;

 public:
  static void* operator new(std::size_t size) { return frame_pool::allocate(size); }
  static void operator delete(void* block, std::size_t size) noexcept {
    frame_pool::deallocate(block, size);
  }

  using Base::await_transform;

  // An awaited coroutine is handed the awaiting frame as Asio's own promise type, which is all
  // it asks of it.
  template <typename U>
  auto await_transform(boost::asio::awaitable<U, Executor> a) const {
    struct Awaiter {
      boost::asio::awaitable<U, Executor> inner;
      bool await_ready() const noexcept { return inner.await_ready(); }
      void await_suspend(std::coroutine_handle<PooledFrame> h) {
        Base& frame = h.promise();
        inner.await_suspend(std::coroutine_handle<Base>::from_promise(frame));
      }
      U await_resume() { return inner.await_resume(); }
    };
    return Awaiter{Base::await_transform(std::move(a))};
  }
};

}  // namespace morv_core
