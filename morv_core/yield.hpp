#pragma once
// `co_await morv_core::yield_turn();` lets the rest of the event loop's ready work go first and
// then resumes the coroutine, as `co_await post(use_awaitable)` does, at a fraction of the cost.
// A proxied request yields twice (before reading the upstream's answer, and before reading the
// client's next request), so the cost of a yield is paid on every request:
// `post(use_awaitable)` allocates a coroutine frame of its own for the initiation, posts through
// the polymorphic executor, which asks it for blocking and relationship properties by indirect
// calls, and takes one pass of the event loop per coroutine. Here the awaiting coroutine is parked
// as it stands, and the coroutines that yield while one handler is pending on their loop are
// resumed together by it, in the order they yielded.
//
// `close_turn()` ends the joining: whoever posts work that the coroutines yielding after it must
// find done when they resume (the grouped upstream sends) calls it after posting.
//
// This leans on two pieces of Asio's coroutine support that are not in its documented interface:
// an awaited function that receives the awaiting frame, and the handler that resumes the frame it
// was taken from. Both are what Asio itself uses for its awaitable operations.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morv_core {

namespace yield_detail {

using Executor = boost::asio::any_io_executor;
using Frame = boost::asio::detail::awaitable_frame_base<Executor>;
using Thread = boost::asio::detail::awaitable_thread<Executor>;

// Takes the coroutine's thread of execution from the awaiting frame and queues its resumption.
Thread* park(Frame* frame);

}  // namespace yield_detail

// Awaitable only inside a `boost::asio::awaitable<T>` coroutine on the default executor type.
inline auto yield_turn() noexcept {
  return [](yield_detail::Frame* frame) -> yield_detail::Thread* {
    return yield_detail::park(frame);
  };
}

// Coroutines that yield on this thread from now on are resumed after what was posted until now.
void close_turn() noexcept;

}  // namespace morv_core
