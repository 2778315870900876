#pragma once
// The gate through which request handling makes its blocking file calls. Without
// a timeout a call runs at once on the calling thread; with one, calls run on a
// blocking thread pool, at most `concurrency` at a time per gate, and a call that
// takes too long is abandoned by its waiter while it runs on to its end.
//
// Calls are awaited from coroutines on a single-threaded executor (the
// generation's io_context): the completion of a pooled call reaches its waiter
// by a handler posted there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_core/fd.hpp"

namespace morv_proxy::fileio {

enum class FileIoError : std::uint8_t {
  // Handed to the pool, but no result came in time (or the call threw).
  TimedOut,
  // No permit within the timeout.
  Overloaded,
};

// "TimedOut", "Overloaded".
std::string_view debug_name(FileIoError e) noexcept;
std::ostream& operator<<(std::ostream& os, FileIoError e);

// The largest permit count; a concurrency of 0, or above it, means this many.
inline constexpr std::uint64_t kMaxPermits = 2305843009213693951ULL;

// The blocking threads behind the gates of one generation. A thread is started only when a call
// comes in and every thread there is busy, up to `max_threads`; calls beyond that wait in order.
// Dropping the pool lets the calls already running finish and drops the queued ones; a call must
// not own the pool, which its own thread could not join.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> call);
  // Threads started so far.
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {

using Timer = boost::asio::steady_timer;
using Clock = std::chrono::steady_clock;

class Semaphore;

// One permit of a gate; given back when destroyed.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release() noexcept;

 private:
  std::shared_ptr<Semaphore> owner_;
};

// Where a pooled call meets its waiter. The pool task and the waiter each hold
// it, so whichever finishes last frees it; `waker` points into the waiter's
// frame only while the waiter is there to be woken.
struct RendezvousBase {
  std::mutex mu;
  bool done = false;
  bool failed = false;
  Timer* waker = nullptr;
  boost::asio::any_io_executor executor;

  // Called by the pool task once the result is stored.
  static void finish(const std::shared_ptr<RendezvousBase>& self);
};

template <class T>
struct Rendezvous : RendezvousBase {
  std::optional<T> value;
};

// Waits until a permit is free, at most until `deadline`; nothing when none was.
boost::asio::awaitable<std::optional<Permit>> acquire(std::shared_ptr<Semaphore> sem,
                                                      Clock::time_point deadline);
// Waits until the pooled call of `rv` is done, at most until `deadline`; true
// when it finished without throwing.
boost::asio::awaitable<bool> wait_done(std::shared_ptr<RendezvousBase> rv,
                                       Clock::time_point deadline);

}  // namespace detail

class FileIo {
 public:
  // `concurrency` 0 means no limit; `timeout_secs` 0 means no timeout and no pool. With a
  // timeout, calls run on `pool` (shared by the gates of a generation), or on a pool of the
  // gate's own when none is given.
  FileIo(std::uint64_t concurrency, std::uint64_t timeout_secs,
         std::shared_ptr<BlockingPool> pool = {});

  // The gate has no timeout: calls run on the calling thread.
  bool is_inline() const noexcept { return !timeout_; }
  std::optional<std::chrono::seconds> timeout() const noexcept { return timeout_; }
  // Permits not held by a call now (calls abandoned by their waiters included).
  std::uint64_t available_permits() const;

  template <class F>
  using Result = std::expected<std::invoke_result_t<F&>, FileIoError>;

  // Runs `f` through the gate and yields its value or why there is none.
  template <class F>
  boost::asio::awaitable<Result<F>> run_sync(F f) const;

  // The largest thread count of a blocking pool.
  static constexpr std::size_t kMaxPoolThreads = 64;

 private:
  std::optional<std::chrono::seconds> timeout_;
  std::shared_ptr<detail::Semaphore> permits_;
  // The blocking pool; present only with a timeout. The last owner joins it: calls already
  // running finish, queued ones are dropped.
  std::shared_ptr<BlockingPool> pool_;
};

template <class F>
boost::asio::awaitable<FileIo::Result<F>> FileIo::run_sync(F f) const {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "a file call yields a value");
  if (!timeout_) co_return f();

  // The frame keeps the pool and the permits alive, whatever becomes of *this.
  const auto timeout = *timeout_;
  const auto pool = pool_;
  const auto permit_deadline = detail::Clock::now() + timeout;
  std::optional<detail::Permit> permit = co_await detail::acquire(permits_, permit_deadline);
  if (!permit) co_return std::unexpected(FileIoError::Overloaded);

  auto rv = std::make_shared<detail::Rendezvous<T>>();
  rv->executor = co_await boost::asio::this_coro::executor;
  // The result deadline starts once the call is handed over.
  const auto result_deadline = detail::Clock::now() + timeout;
  pool->post([rv, f = std::move(f), held = std::move(*permit)]() mutable {
    std::optional<T> value;
    try {
      value.emplace(f());
    } catch (...) {
    }
    // The permit goes back before the waiter hears of the result, so that a
    // waiter that goes on to its next call finds it free.
    held.release();
    {
      std::lock_guard lock(rv->mu);
      rv->value = std::move(value);
      rv->failed = !rv->value;
    }
    detail::RendezvousBase::finish(rv);
  });
  const bool done = co_await detail::wait_done(rv, result_deadline);
  if (!done) co_return std::unexpected(FileIoError::TimedOut);
  std::lock_guard lock(rv->mu);
  co_return std::move(*rv->value);
}

// The error of a reader whose file stayed with a call that timed out.
inline constexpr std::string_view kLostHandle =
    "file handle was lost to a timed-out filesystem operation";

// Reads one held file through a gate. Each operation moves the file into its
// call and back; a call that times out or finds no permit keeps the file, and
// every later operation fails with kLostHandle. Used by one task at a time.
class Chunks {
 public:
  Chunks(morv_core::OwnedFd file, FileIo gate);

  // Positions the file at `offset` from its start.
  boost::asio::awaitable<morv_core::IoResult<void>> seek(std::uint64_t offset);
  // One read of at most `size` bytes: fewer on a short read, none at the end.
  boost::asio::awaitable<morv_core::IoResult<std::string>> next(std::size_t size);

  // Runs `g` (OwnedFd& -> IoResult<T>) on the file through the gate.
  template <class G>
  boost::asio::awaitable<std::invoke_result_t<G&, morv_core::OwnedFd&>> with_file(G g);

  bool has_file() const noexcept { return static_cast<bool>(file_); }

 private:
  morv_core::OwnedFd file_;
  FileIo gate_;
  // Reused by inline reads.
  std::string buffer_;

  static morv_core::IoError lost_handle();
  static morv_core::IoError from_gate(FileIoError e);
};

template <class G>
boost::asio::awaitable<std::invoke_result_t<G&, morv_core::OwnedFd&>> Chunks::with_file(G g) {
  using R = std::invoke_result_t<G&, morv_core::OwnedFd&>;
  if (!file_) co_return R(std::unexpected(lost_handle()));
  // A named call, not a temporary inside the co_await: g++ 12 may destroy such
  // a temporary twice, which would close the file under the call.
  auto call = [file = std::move(file_), g = std::move(g)]() mutable {
    R r = g(file);
    return std::pair<morv_core::OwnedFd, R>(std::move(file), std::move(r));
  };
  auto outcome = co_await gate_.run_sync(std::move(call));
  if (!outcome) co_return R(std::unexpected(from_gate(outcome.error())));
  file_ = std::move(outcome->first);
  co_return std::move(outcome->second);
}

}  // namespace morv_proxy::fileio
