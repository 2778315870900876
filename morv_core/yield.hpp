#pragma once
// `co_await morv_core::yield_turn();` lets the rest of the event loop's ready work go first and
// then resumes the coroutine, as `co_await post(use_awaitable)` does, at about half the cost.
// A proxied request yields twice (before reading the upstream's answer, and before reading the
// client's next request), so the cost of a yield is paid on every request:
// `post(use_awaitable)` allocates a coroutine frame of its own for the initiation, and posts
// through the polymorphic executor, which asks it for blocking and relationship properties by
// indirect calls. Here the awaiting coroutine is parked as it stands and posted straight to the
// event loop's own executor.
//
// This leans on two pieces of Asio's coroutine support that are not in its documented interface:
// an awaited function that receives the awaiting frame, and the handler that resumes the frame it
// was taken from. Both are what Asio itself uses for its awaitable operations.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace morv_core {

namespace yield_detail {

using Executor = boost::asio::any_io_executor;
using Frame = boost::asio::detail::awaitable_frame_base<Executor>;
using Thread = boost::asio::detail::awaitable_thread<Executor>;
using Resume = boost::asio::detail::awaitable_async_op_handler<void(), Executor>;

// Takes the coroutine's thread of execution from the frame that awaits and posts its resumption.
// The handler is wrapped so that it names no executor of its own: posted with one, Asio would
// track work on the polymorphic executor and dispatch through it.
inline Thread* park(Frame* frame) {
  Thread* thread = frame->detach_thread();
  Resume::result_type unused;
  Resume resume(thread, unused);
  const Executor executor = resume.get_executor();
  auto run = [resume = std::move(resume)]() mutable { resume(); };
  if (const auto* loop = executor.target<boost::asio::io_context::executor_type>()) {
    boost::asio::post(*loop, std::move(run));
  } else {
    boost::asio::post(executor, std::move(run));
  }
  return nullptr;
}

}  // namespace yield_detail

// Awaitable only inside a `boost::asio::awaitable<T>` coroutine on the default executor type.
inline auto yield_turn() noexcept {
  return [](yield_detail::Frame* frame) -> yield_detail::Thread* {
    return yield_detail::park(frame);
  };
}

}  // namespace morv_core
