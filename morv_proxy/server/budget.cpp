#include "morv_proxy/server/budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "morv_ir/net.hpp"

namespace morv_proxy::server {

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

std::size_t budget_for(std::size_t descriptors) noexcept {
  const std::size_t reserve = std::max(kMinReserve, descriptors / 4);
  // A limit below the reserve still admits a few connections: the reserve is a guess, and a
  // server that admits none serves nobody.
  return descriptors > reserve + 16 ? descriptors - reserve : 16;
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

ConnectionBudget::Place::Place(ConnectionBudget& budget) noexcept : budget_(&budget) {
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
  if (leaving_ != nullptr) {
    leaving_->leaving_.fetch_sub(1, std::memory_order_relaxed);
    leaving_ = nullptr;
  }
}

boost::asio::execution_context::id WaitingConnections::id;

WaitingConnections::~WaitingConnections() {
  while (head_ != nullptr) unlink(*head_);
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
  ++size_;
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
  w.prev_ = w.next_ = nullptr;
  w.set_ = nullptr;
  --size_;
}

void WaitingConnections::evict(Waiter& w, ConnectionBudget& budget) {
  unlink(w);
  w.leaving_ = &budget;
  budget.leaving_.fetch_add(1, std::memory_order_relaxed);
  const refusals::Reason reason = w.close_for_room();
  refusals::refused(reason, peer_of(*w.socket_));
}

bool WaitingConnections::make_room(ConnectionBudget& budget) {
  if (budget.near()) {
    const auto stale = std::chrono::steady_clock::now() - budget.slow_after();
    for (std::size_t n = 0;
         n < kShedPerAccept && head_ != nullptr && head_->since_ <= stale && budget.near(); ++n) {
      evict(*head_, budget);
    }
  }
  if (!budget.full()) return true;
  if (head_ == nullptr) return false;
  evict(*head_, budget);
  return true;
}

}  // namespace morv_proxy::server
