#include "morv_core/yield.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace morv_core {
namespace yield_detail {
namespace {

namespace asio = boost::asio;

using Resume = asio::detail::awaitable_async_op_handler<void(), Executor>;

// The coroutines that yielded on one executor while the handler that resumes them was pending.
// The handler owns the batch: destroyed unrun along with its event loop, it destroys the parked
// coroutines, as Asio does with those waiting in its own handlers.
struct Batch {
  explicit Batch(Executor e) : executor(std::move(e)) {}
  Executor executor;
  std::vector<Resume> waiting;
};

// The batch that yields on this thread join. A weak reference: once its handler has run or been
// destroyed, yields open a new one.
thread_local std::weak_ptr<Batch> open_batch;

void post_batch(std::shared_ptr<Batch> batch);

void resume_all(const std::shared_ptr<Batch>& batch) {
  // Coroutines that yield again from here go to the next batch, after what they post.
  if (open_batch.lock() == batch) open_batch.reset();
  std::vector<Resume>& waiting = batch->waiting;
  std::size_t next = 0;
  try {
    while (next < waiting.size()) waiting[next++]();
  } catch (...) {
    // The handler of a spawned coroutine threw out of the loop: the others still resume later,
    // as each would have from a post of its own.
    if (next < waiting.size()) {
      auto rest = std::make_shared<Batch>(batch->executor);
      for (std::size_t i = next; i < waiting.size(); ++i) {
        rest->waiting.push_back(std::move(waiting[i]));
      }
      post_batch(std::move(rest));
    }
    throw;
  }
}

// Posted straight to the event loop when the executor is its own, which skips the property
// queries of the polymorphic executor. The handler names no executor of its own: with one, Asio
// would track work on it and dispatch through it.
void post_batch(std::shared_ptr<Batch> batch) {
  const Executor& executor = batch->executor;
  auto run = [batch]() { resume_all(batch); };
  if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
    asio::post(*loop, std::move(run));
  } else {
    asio::post(executor, std::move(run));
  }
}

}  // namespace

Thread* park(Frame* frame) {
  Thread* thread = frame->detach_thread();
  Resume::result_type unused;
  Resume resume(thread, unused);
  Executor executor = resume.get_executor();
  std::shared_ptr<Batch> batch = open_batch.lock();
  if (batch && batch->executor == executor) {
    batch->waiting.push_back(std::move(resume));
    return nullptr;
  }
  batch = std::make_shared<Batch>(std::move(executor));
  batch->waiting.push_back(std::move(resume));
  open_batch = batch;
  post_batch(std::move(batch));
  return nullptr;
}

}  // namespace yield_detail

void close_turn() noexcept { yield_detail::open_batch.reset(); }

}  // namespace morv_core
