#include "morv_proxy/fileio.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <limits>
#include <list>
#include <ostream>

#include "morv_core/duration.hpp"

namespace morv_proxy::fileio {

namespace asio = boost::asio;

std::string_view debug_name(FileIoError e) noexcept {
  switch (e) {
    case FileIoError::TimedOut:
      return "TimedOut";
    case FileIoError::Overloaded:
      return "Overloaded";
  }
  return "TimedOut";
}

std::ostream& operator<<(std::ostream& os, FileIoError e) { return os << debug_name(e); }

namespace detail {

// A counting semaphore whose waiters sit on an executor and whose releases come
// from any thread. A release hands its permit straight to the oldest waiter, so
// a waiter that wakes late still finds the permit it was given.
class Semaphore {
 public:
  struct Waiter {
    boost::asio::any_io_executor executor;
    Timer* waker = nullptr;
    bool granted = false;
  };

  explicit Semaphore(std::uint64_t permits) : available_(permits) {}

  std::uint64_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

  // Takes a permit at once when one is free and nobody queues before us;
  // otherwise queues `waiter` (when given) and says no.
  bool take_or_queue(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      return true;
    }
    if (waiter) waiters_.push_back(waiter);
    return false;
  }

  // Called by the waiter on its own executor; true once it holds the permit.
  bool claim(Waiter& waiter) {
    std::lock_guard lock(mu_);
    if (!waiter.granted) return false;
    waiter.waker = nullptr;
    return true;
  }

  // The waiter leaves without a permit it could keep: unqueue it, or give back
  // the permit it was handed after it stopped caring.
  static void leave(const std::shared_ptr<Semaphore>& self, const std::shared_ptr<Waiter>& waiter,
                    bool kept) {
    bool give_back = false;
    {
      std::lock_guard lock(self->mu_);
      waiter->waker = nullptr;
      if (kept) return;
      if (waiter->granted) {
        give_back = true;
      } else {
        std::erase(self->waiters_, waiter);
      }
    }
    if (give_back) release(self);
  }

  static void release(const std::shared_ptr<Semaphore>& self) {
    std::lock_guard lock(self->mu_);
    if (self->waiters_.empty()) {
      ++self->available_;
      return;
    }
    std::shared_ptr<Waiter> next = std::move(self->waiters_.front());
    self->waiters_.pop_front();
    next->granted = true;
    if (next->waker != nullptr) {
      // The timer may only be touched on its own executor, and only while its
      // waiter is still there; the handler checks that under the lock.
      asio::post(next->executor, [self, next] {
        std::lock_guard inner(self->mu_);
        if (next->waker != nullptr) next->waker->cancel();
      });
    }
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t available_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permit::release() noexcept {
  if (auto owner = std::move(owner_)) Semaphore::release(owner);
}

void RendezvousBase::finish(const std::shared_ptr<RendezvousBase>& self) {
  std::lock_guard lock(self->mu);
  self->done = true;
  if (self->waker == nullptr) return;
  asio::post(self->executor, [self] {
    std::lock_guard inner(self->mu);
    if (self->waker != nullptr) self->waker->cancel();
  });
}

namespace {

// A wait that ended with operation_aborted either was woken on purpose or was
// cancelled from outside; the latter ends the call as every Asio operation does.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

asio::awaitable<std::optional<Permit>> acquire(std::shared_ptr<Semaphore> sem,
                                               Clock::time_point deadline) {
  if (sem->take_or_queue(nullptr)) co_return Permit(sem);

  auto waiter = std::make_shared<Semaphore::Waiter>();
  waiter->executor = co_await asio::this_coro::executor;
  Timer timer(waiter->executor, deadline);
  waiter->waker = &timer;
  if (sem->take_or_queue(waiter)) co_return Permit(sem);

  // Leaves the queue however this frame ends, also when it is destroyed while
  // suspended because its io_context went away.
  struct Leave {
    const std::shared_ptr<Semaphore>& sem;
    const std::shared_ptr<Semaphore::Waiter>& waiter;
    bool kept = false;
    ~Leave() { Semaphore::leave(sem, waiter, kept); }
  } leave{sem, waiter};

  for (;;) {
    if (sem->claim(*waiter)) {
      leave.kept = true;
      co_return Permit(sem);
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (sem->claim(*waiter)) {
      leave.kept = true;
      co_return Permit(sem);
    }
    if (!ec) co_return std::nullopt;
    co_await throw_if_cancelled();
  }
}

asio::awaitable<bool> wait_done(std::shared_ptr<RendezvousBase> rv, Clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  Timer timer(executor, deadline);
  {
    std::lock_guard lock(rv->mu);
    if (rv->done) co_return !rv->failed;
    rv->waker = &timer;
  }
  struct Forget {
    RendezvousBase& rv;
    ~Forget() {
      std::lock_guard lock(rv.mu);
      rv.waker = nullptr;
    }
  } forget{*rv};

  for (;;) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(rv->mu);
      if (rv->done) co_return !rv->failed;
    }
    if (!ec) co_return false;
    co_await throw_if_cancelled();
  }
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // Dropped calls give back what they hold (permits, waiters' rendezvous) outside the lock.
  dropped.clear();
  for (std::thread& t : threads_) t.join();
}

void BlockingPool::post(std::move_only_function<void()> call) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(call));
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::move_only_function<void()> call = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    call();
    // The call's captures go before the lock is taken again: their release may post elsewhere.
    call = nullptr;
    lock.lock();
  }
}

FileIo::FileIo(std::uint64_t concurrency, std::uint64_t timeout_secs,
               std::shared_ptr<BlockingPool> pool) {
  const std::uint64_t permits =
      (concurrency == 0 || concurrency > kMaxPermits) ? kMaxPermits : concurrency;
  permits_ = std::make_shared<detail::Semaphore>(permits);
  if (timeout_secs != 0) {
    timeout_ = morv_core::seconds_capped(timeout_secs);
    pool_ = pool ? std::move(pool)
                 : std::make_shared<BlockingPool>(
                       static_cast<std::size_t>(std::min<std::uint64_t>(permits, kMaxPoolThreads)));
  }
}

std::uint64_t FileIo::available_permits() const { return permits_->available(); }

namespace {

// One read into `buffer`, retried only when interrupted; the byte count.
morv_core::IoResult<std::size_t> read_once(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(morv_core::IoError::from_errno(errno));
  }
}

}  // namespace

Chunks::Chunks(morv_core::OwnedFd file, FileIo gate)
    : file_(std::move(file)), gate_(std::move(gate)) {}

morv_core::IoError Chunks::lost_handle() {
  return morv_core::IoError(morv_core::ErrorKind::Other, std::string(kLostHandle));
}

morv_core::IoError Chunks::from_gate(FileIoError e) {
  return morv_core::IoError(morv_core::ErrorKind::Other, std::string(debug_name(e)));
}

asio::awaitable<morv_core::IoResult<void>> Chunks::seek(std::uint64_t offset) {
  const auto seek_to = [offset](morv_core::OwnedFd& file) -> morv_core::IoResult<void> {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(morv_core::IoError::from_errno(EINVAL));
    }
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return std::unexpected(morv_core::IoError::from_errno(errno));
    }
    return {};
  };
  co_return co_await with_file(seek_to);
}

asio::awaitable<morv_core::IoResult<std::string>> Chunks::next(std::size_t size) {
  if (gate_.is_inline()) {
    if (!file_) co_return std::unexpected(lost_handle());
    buffer_.resize(size);
    auto n = read_once(file_.get(), buffer_.data(), size);
    if (!n) co_return std::unexpected(n.error());
    co_return std::string(buffer_.data(), *n);
  }
  const auto read_chunk = [size](morv_core::OwnedFd& file) -> morv_core::IoResult<std::string> {
    std::string chunk(size, '\0');
    auto n = read_once(file.get(), chunk.data(), size);
    if (!n) return std::unexpected(n.error());
    chunk.resize(*n);
    return chunk;
  };
  co_return co_await with_file(read_chunk);
}

}  // namespace morv_proxy::fileio
