#pragma once
// How a generation winds down once a newer one serves its addresses, and how one listener does
// when a change removes or replaces it while the rest of the generation serves on: its listeners
// stop accepting (the listening sockets of addresses still served stay open, so nothing queued is
// lost), idle connections close, requests in flight finish and close their connections after the
// answer, and whatever is still open when the drain limit passes is cut. One per worker thread of
// a generation and one per listener of it, touched only by that thread; the worker's outlives the
// event loop, since tasks dropped with the loop still leave it, and a listener's lives as long as
// the listener's task or one of its connections.
#include <chrono>
#include <cstddef>
#include <functional>

namespace morv_proxy::server {

// Long downloads and upgraded tunnels of a draining generation end at this point.
inline constexpr std::chrono::seconds kDrainLimit{30};
// How long a client may take between reading a response and sending its next request on the
// same connection. An idle connection whose last exchange is older closes at once when the
// drain begins; a younger one waits out the rest of this for a request already on its way
// (answered with "connection: close"), since closing under it would fail that request. HTTP/2
// connections are first told that GOAWAY is coming and get this long before the final one.
inline constexpr std::chrono::seconds kDrainGrace{1};

class Drain {
 public:
  // A listener or connection that is told, once, that the drain began. Registers itself on
  // construction and leaves on destruction; a null drain (code run outside a generation) never
  // tells.
  class Member {
   public:
    explicit Member(Drain* drain) noexcept;
    virtual ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Must not destroy this member or any other: it runs while the drain walks its members.
    virtual void on_drain() = 0;
    // The drain limit passed with this member still there: it ends its connection now. Under the
    // same rule as on_drain.
    virtual void on_cut() {}

    // Leaves the drain before the member goes, for one that others may keep alive longer than
    // the drain lives: once its own work is over it must not be told, nor touch the drain as it
    // goes. Later calls do nothing.
    void leave() noexcept;

   protected:
    // Whether the drain has begun. Asked as a member starts, it tells one that joined too late to
    // be told (a connection whose TLS handshake spanned the change), which must start drained.
    bool drain_begun() const noexcept { return drain_ != nullptr && drain_->draining(); }

   private:
    friend class Drain;
    Drain* drain_;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
  };

  // A connection in flight: the drain ends when the last one is gone.
  class Connection {
   public:
    explicit Connection(Drain* drain) noexcept;
    ~Connection();
    Connection(Connection&& other) noexcept : drain_(other.drain_) { other.drain_ = nullptr; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection& operator=(Connection&&) = delete;

   private:
    Drain* drain_;
  };

  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  bool draining() const noexcept { return draining_; }
  std::size_t connections() const noexcept { return connections_; }

  // Tells every member; `done` runs once no connection is left (at once when there is none).
  // Later calls do nothing.
  void begin(std::function<void()> done);
  // The loop has stopped: `done` is not run any more.
  void close() noexcept { done_ = nullptr; }
  // Tells every member that is still there that the drain limit passed.
  void cut();

 private:
  void link(Member& m) noexcept;
  void unlink(Member& m) noexcept;
  void connection_ended();
  template <class F>
  void tell_all(F&& tell);

  bool draining_ = false;
  std::size_t connections_ = 0;
  Member* head_ = nullptr;
  // The member the walk of `begin` tells next, moved on when that member leaves.
  Member* walk_next_ = nullptr;
  std::function<void()> done_;
};

// Makes `drain` the one `current_drain` finds on this thread while it lives.
class DrainScope {
 public:
  explicit DrainScope(Drain& drain) noexcept;
  ~DrainScope();
  DrainScope(const DrainScope&) = delete;
  DrainScope& operator=(const DrainScope&) = delete;

 private:
  Drain* previous_;
};

// The calling generation thread's drain; null outside a generation.
Drain* current_drain() noexcept;

}  // namespace morv_proxy::server
