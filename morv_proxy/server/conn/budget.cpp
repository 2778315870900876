#include "morv_proxy/server/conn/budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "morv_ir/net.hpp"

namespace morv_proxy::server::conn {

std::size_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

std::size_t descriptor_reserve(std::size_t descriptors) noexcept {
  return std::max(kMinReserve, descriptors / 4);
}

}  // namespace

std::size_t budget_for(std::size_t descriptors) noexcept {
  const std::size_t reserve = descriptor_reserve(descriptors);
  // A limit below the reserve still admits a few connections: the reserve is a guess, and a
  // server that admits none serves nobody.
  return descriptors > reserve + 32 ? (descriptors - reserve) / 2 : 16;
}

std::size_t descriptor_share_for(std::size_t descriptors) noexcept {
  const std::size_t kept = descriptor_reserve(descriptors) / 2;
  return descriptors > kept + 32 ? descriptors - kept : 32;
}

std::string peer_of(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto addr = morv_ir::SocketAddr::from_sockaddr(endpoint.data());
  return addr ? addr->to_string() : std::string();
}

ConnectionBudget& ConnectionBudget::process() {
  static ConnectionBudget* const instance = [] {
    rlimit limit{};
    const std::size_t descriptors =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? static_cast<std::size_t>(limit.rlim_cur)
            : 1024;
    return new ConnectionBudget(budget_for(descriptors));
  }();
  return *instance;
}

std::size_t ConnectionBudget::in_use() const noexcept {
  const std::size_t open = open_.load(std::memory_order_relaxed);
  const std::size_t leaving = leaving_.load(std::memory_order_relaxed);
  return open > leaving ? open - leaving : 0;
}

bool ConnectionBudget::near() const noexcept {
  const std::size_t l = limit();
  return in_use() + std::max<std::size_t>(1, l / 8) >= l;
}

ConnectionBudget::Place::Place(ConnectionBudget& budget) noexcept
    : budget_(&budget), descriptor_(http::descriptors::Held::counted()) {
  budget_->open_.fetch_add(1, std::memory_order_relaxed);
}

ConnectionBudget::Place::~Place() {
  if (budget_ != nullptr) budget_->open_.fetch_sub(1, std::memory_order_relaxed);
}

Waiter::~Waiter() {
  stop_waiting();
  if (leaving_ != nullptr) leaving_->leaving_.fetch_sub(1, std::memory_order_relaxed);
}

void Waiter::start_waiting(boost::asio::ip::tcp::socket& socket) {
  if (leaving_ != nullptr) return;
  if (set_ != nullptr) set_->unlink(*this);
  socket_ = &socket;
  since_ = std::chrono::steady_clock::now();
  // Found once: finding a service of the loop takes a lock, and a connection waits before each
  // of its requests.
  if (home_ == nullptr) {
    home_ = &boost::asio::use_service<WaitingConnections>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
  }
  home_->link(*this);
}

void Waiter::stop_waiting() noexcept {
  if (set_ != nullptr) set_->unlink(*this);
}

namespace {

constexpr auto kNoneWaits = std::numeric_limits<std::chrono::steady_clock::rep>::max();

}  // namespace

// The waiting connections of every event loop. A loop leaves as its context shuts down, so that
// nothing is posted to a loop that no longer runs.
struct LoopBoard {
  std::mutex mu;
  std::vector<WaitingConnections*> loops;

  static LoopBoard& process() {
    static LoopBoard* const instance = new LoopBoard();
    return *instance;
  }

  // The loop whose oldest waiting connection is the oldest of all, among those with waiting
  // connections that no posted request is about to close; null when there is none. Under `mu`.
  WaitingConnections* oldest() const noexcept {
    WaitingConnections* found = nullptr;
    for (WaitingConnections* loop : loops) {
      if (loop->oldest() == kNoneWaits || loop->unclaimed() == 0) continue;
      if (found == nullptr || loop->oldest() < found->oldest()) found = loop;
    }
    return found;
  }
};

// A place counted as leaving before the connection that holds it is told: given back when the
// loop asked to close one finds none waiting any more, or never runs the request.
class Reservation {
 public:
  explicit Reservation(ConnectionBudget& budget) noexcept : budget_(&budget) {
    budget_->leaving_.fetch_add(1, std::memory_order_relaxed);
  }
  Reservation(Reservation&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() {
    if (budget_ != nullptr) budget_->leaving_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Handed to the connection told to close, which gives it back when it goes.
  ConnectionBudget& take() noexcept { return *std::exchange(budget_, nullptr); }

 private:
  ConnectionBudget* budget_;
};

std::size_t waiting_connections() noexcept {
  LoopBoard& board = LoopBoard::process();
  std::lock_guard lock(board.mu);
  std::size_t n = 0;
  for (const WaitingConnections* loop : board.loops) n += loop->size();
  return n;
}

boost::asio::execution_context::id WaitingConnections::id;

WaitingConnections::WaitingConnections(boost::asio::execution_context& context)
    : service(context), oldest_(kNoneWaits) {}

void WaitingConnections::enrol(const boost::asio::any_io_executor& executor) {
  LoopBoard& board = LoopBoard::process();
  std::lock_guard lock(board.mu);
  if (executor_) return;
  executor_.emplace(executor);
  board.loops.push_back(this);
}

void WaitingConnections::shutdown() {
  LoopBoard& board = LoopBoard::process();
  std::lock_guard lock(board.mu);
  if (!executor_) return;
  std::erase(board.loops, this);
  executor_.reset();
}

WaitingConnections::~WaitingConnections() {
  shutdown();
  while (head_ != nullptr) unlink(*head_);
}

void WaitingConnections::published() noexcept {
  oldest_.store(head_ != nullptr ? head_->since_.time_since_epoch().count() : kNoneWaits,
                std::memory_order_relaxed);
}

void WaitingConnections::link(Waiter& w) noexcept {
  w.set_ = this;
  w.prev_ = tail_;
  w.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
  size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (head_ == &w) published();
}

void WaitingConnections::unlink(Waiter& w) noexcept {
  if (w.set_ != this) return;
  if (w.prev_ != nullptr) {
    w.prev_->next_ = w.next_;
  } else {
    head_ = w.next_;
  }
  if (w.next_ != nullptr) {
    w.next_->prev_ = w.prev_;
  } else {
    tail_ = w.prev_;
  }
  const bool was_head = w.prev_ == nullptr;
  w.prev_ = w.next_ = nullptr;
  w.set_ = nullptr;
  size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  if (was_head) published();
}

void WaitingConnections::evict(Waiter& w, ConnectionBudget& budget, bool reserved) {
  unlink(w);
  w.leaving_ = &budget;
  if (!reserved) budget.leaving_.fetch_add(1, std::memory_order_relaxed);
  const refusals::Reason reason = w.close_for_room();
  refusals::refused(reason, peer_of(*w.socket_));
}

bool WaitingConnections::ask_to_evict(ConnectionBudget& budget,
                                      std::optional<std::chrono::steady_clock::time_point> stale) {
  if (!executor_) return false;
  asked_.fetch_add(1, std::memory_order_relaxed);
  Reservation place(budget);
  try {
    boost::asio::post(*executor_, [this, stale, place = std::move(place)]() mutable {
      asked_.fetch_sub(1, std::memory_order_relaxed);
      if (head_ != nullptr && (!stale || head_->since_ <= *stale)) {
        evict(*head_, place.take(), true);
      }
    });
  } catch (...) {
    asked_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool WaitingConnections::make_room(ConnectionBudget& budget) {
  // The common case looks at nothing shared but the budget's counts.
  if (!budget.near()) return true;
  LoopBoard& board = LoopBoard::process();
  std::lock_guard lock(board.mu);
  const auto stale = std::chrono::steady_clock::now() - budget.slow_after();
  for (std::size_t n = 0; n < kShedPerAccept && budget.near(); ++n) {
    WaitingConnections* loop = board.oldest();
    if (loop == nullptr || loop->oldest() > stale.time_since_epoch().count()) break;
    if (loop == this) {
      evict(*head_, budget);
    } else if (!loop->ask_to_evict(budget, stale)) {
      break;
    }
  }
  if (!budget.full()) return true;
  WaitingConnections* loop = board.oldest();
  if (loop == nullptr) return false;
  if (loop == this) {
    evict(*head_, budget);
    return true;
  }
  return loop->ask_to_evict(budget, std::nullopt);
}

}  // namespace morv_proxy::server::conn
