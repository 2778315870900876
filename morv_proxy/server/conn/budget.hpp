#pragma once
// How many client connections the process holds at once, and which go first when that number
// is near. The budget is process-wide, since descriptors are: it comes from the descriptor limit
// (raised to its hard value at start) less a reserve for listening sockets, files, the DNS
// resolver and the Kubernetes API, halved, since every client connection with a request in flight
// may need a backend connection too. Near it, each accepted connection closes the connections of
// its event loop that wait without progress (a kept-alive connection between requests, a request
// head or TLS handshake not completed) and have done so for a short time (kSlowAfter), oldest
// first; at it, the oldest waiting connection goes whatever its age, and only when none waits is
// the new connection refused. Oldest is process-wide: the waiting connections of every event loop
// are looked at, and a loop other than the accepting one is asked, by a post to its own thread,
// to close its oldest, whose place the new connection takes at once. A connection that is sending a
// request, or being answered, is never closed to make room, so idle and slow clients cannot lock
// out one that sends its request.
#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "morv_proxy/http/descriptors.hpp"
#include "morv_proxy/refusals.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

// How long a connection may wait without progress before it is closed when the budget is near:
// a client sends its request head, or its part of a TLS handshake, within a round trip or two.
inline constexpr std::chrono::seconds kSlowAfter{1};
// Descriptors kept out of the budget: a quarter of the limit, and at least this many.
inline constexpr std::size_t kMinReserve = 256;

// Raises the soft RLIMIT_NOFILE to the hard one; the soft limit in force afterwards.
std::size_t raise_descriptor_limit() noexcept;
// The budget that a descriptor limit of `descriptors` leaves.
std::size_t budget_for(std::size_t descriptors) noexcept;
// The descriptors that client and backend connections may hold together (http::descriptors::share):
// the budget's two sides and half the reserve, for backend connections beyond one per client
// (idle ones kept for reuse, the streams of an HTTP/2 connection); the other half of the reserve
// is never theirs.
std::size_t descriptor_share_for(std::size_t descriptors) noexcept;
// The client's address for a log line; empty when the socket no longer has one.
std::string peer_of(const boost::asio::ip::tcp::socket& socket);

class ConnectionBudget {
 public:
  // The process's budget; until set, the one the descriptor limit in force leaves.
  static ConnectionBudget& process();

  std::size_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  void set_limit(std::size_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  // How long a connection waits without progress before the budget being near closes it;
  // kSlowAfter unless set.
  std::chrono::steady_clock::duration slow_after() const noexcept {
    return std::chrono::steady_clock::duration(slow_after_.load(std::memory_order_relaxed));
  }
  void set_slow_after(std::chrono::steady_clock::duration d) noexcept {
    slow_after_.store(d.count(), std::memory_order_relaxed);
  }
  // Connections that hold a place: open ones, less those already told to close.
  std::size_t in_use() const noexcept;
  // Within an eighth of the limit.
  bool near() const noexcept;
  bool full() const noexcept { return in_use() >= limit(); }

  // One connection's place, held while it lives.
  class Place {
   public:
    explicit Place(ConnectionBudget& budget) noexcept;
    Place(Place&& other) noexcept
        : budget_(other.budget_), descriptor_(std::move(other.descriptor_)) {
      other.budget_ = nullptr;
    }
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    ConnectionBudget* budget_;
    http::descriptors::Held descriptor_;
  };

 private:
  friend class WaitingConnections;
  friend class Waiter;
  friend class Reservation;
  explicit ConnectionBudget(std::size_t limit) noexcept : limit_(limit) {}
  std::atomic<std::size_t> limit_;
  std::atomic<std::chrono::steady_clock::rep> slow_after_{
      std::chrono::steady_clock::duration(kSlowAfter).count()};
  std::atomic<std::size_t> open_{0};
  // Told to close and not gone yet: their places count as free.
  std::atomic<std::size_t> leaving_{0};
};

// A connection that waits without progress while it is linked: it may be told to close.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();

  // Joins the waiting connections of the event loop of `socket` (again: as the newest); not
  // once told to close.
  void start_waiting(boost::asio::ip::tcp::socket& socket);
  // Made progress: leaves them. One told to close stays told: its place went to another
  // connection, so it ends instead of going on (`evicted()`), and gives the place back as it goes.
  void stop_waiting() noexcept;
  // Told to close to make room, and not gone on since.
  bool evicted() const noexcept { return leaving_ != nullptr; }

 protected:
  // Ends the connection soon (its timer cut short); the reason it is closed for.
  virtual refusals::Reason close_for_room() = 0;

 private:
  friend class WaitingConnections;
  // The waiting connections of its loop, and those it is linked into now.
  class WaitingConnections* home_ = nullptr;
  class WaitingConnections* set_ = nullptr;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  ConnectionBudget* leaving_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  std::chrono::steady_clock::time_point since_{};
};

// The waiting connections of one event loop, oldest first. Only the loop's own thread changes
// them; other threads read how many there are and how old the oldest is.
class WaitingConnections final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit WaitingConnections(boost::asio::execution_context& context);
  ~WaitingConnections() override;

  // Makes room for one more connection of `budget`: closes the waiting connections of any loop
  // that have waited kSlowAfter when the budget is near, the oldest one when it is full. Whether
  // the new connection has a place.
  bool make_room(ConnectionBudget& budget);
  // Enrols the loop, whose executor this is, with the loops whose waiting connections make room
  // (the accept loops do, before they make room); once is enough.
  void enrol(const boost::asio::any_io_executor& executor);
  std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }

 private:
  // Connections closed near the budget by one accept, at most: the work of an accept stays
  // small, and the next accepts go on.
  static constexpr std::size_t kShedPerAccept = 4;
  friend class Waiter;
  friend struct LoopBoard;
  void shutdown() override;
  void link(Waiter& w) noexcept;
  void unlink(Waiter& w) noexcept;
  // Publishes the size and the age of the head for the other loops.
  void published() noexcept;
  // `reserved`: the place was already counted as leaving by the loop that asked.
  void evict(Waiter& w, ConnectionBudget& budget, bool reserved = false);
  // Another loop's thread: posts the closing of this loop's oldest waiting connection (only if it
  // has waited since `stale` or before, when given), whose place is counted as free from now.
  bool ask_to_evict(ConnectionBudget& budget,
                    std::optional<std::chrono::steady_clock::time_point> stale);
  // Waiting connections that no request posted by another loop is about to close.
  std::size_t unclaimed() const noexcept {
    const std::size_t n = size();
    const std::size_t asked = asked_.load(std::memory_order_relaxed);
    return n > asked ? n - asked : 0;
  }
  // The waiting start of the oldest connection; max when none waits.
  std::chrono::steady_clock::rep oldest() const noexcept {
    return oldest_.load(std::memory_order_relaxed);
  }

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::chrono::steady_clock::rep> oldest_;
  // Evictions posted to this loop and not run yet.
  std::atomic<std::size_t> asked_{0};
  // Set while enrolled.
  std::optional<boost::asio::any_io_executor> executor_;
};

// Connections waiting without progress, on every event loop of the process.
std::size_t waiting_connections() noexcept;

}  // namespace morv_proxy::server::conn
