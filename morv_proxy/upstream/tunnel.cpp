#include "morv_proxy/upstream/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "morv_proxy/upstream/relay.hpp"

namespace morv_proxy::upstream::tunnel {
namespace {

namespace asio = boost::asio;
using morv_core::IoResult;

constexpr std::size_t kBuffer = 65536;
// Tunnel reads and writes wait as long as the idle watcher lets them.
constexpr Duration kUnbounded = std::chrono::hours(24 * 365 * 10);

// Each direction ends at the end of its stream, which it passes on as a half close of the other
// connection's sending side, so that the other direction goes on until its own end.
asio::awaitable<IoResult<void>> client_to_upstream(http::UpgradedIo& client,
                                                   http::UpStream& upstream, Activity& activity) {
  // Not zero-filled: every byte sent is read first, and zeroing 64 KiB costs a short tunnel
  // (a relayed TLS connection) more than its own bytes.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  while (true) {
    auto n = co_await client.read_some(asio::buffer(buffer.get(), kBuffer));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      upstream.shutdown_send();
      co_return IoResult<void>{};
    }
    activity.touch();
    auto sent = co_await upstream.write(asio::buffer(buffer.get(), *n), kUnbounded);
    if (!sent) co_return sent;
    activity.touch();
  }
}

asio::awaitable<IoResult<void>> upstream_to_client(http::UpStream& upstream,
                                                   http::UpgradedIo& client, Activity& activity) {
  http::ReadBuffer& buffer = upstream.buffer();
  while (true) {
    if (!buffer.empty()) {
      const asio::const_buffer data = asio::buffer(buffer.data());
      auto sent = co_await client.write_all(std::span(&data, 1));
      if (!sent) co_return sent;
      buffer.consume(buffer.size());
      activity.touch();
    }
    auto n = co_await upstream.read_more(kBuffer, kUnbounded);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      client.shutdown_send();
      co_return IoResult<void>{};
    }
    activity.touch();
  }
}

// When the directions and the idle watcher stop each other: a failed direction or the idle limit
// ends the tunnel at once; the end of one direction's stream leaves the other running, and the
// end of both stops the watcher.
class EndOfTunnel {
 public:
  explicit EndOfTunnel(TunnelEnd& end) : end_(&end) {}

  asio::cancellation_type operator()(const std::exception_ptr& failure,
                                     const IoResult<void>& direction) {
    if (failure || !direction) {
      // A direction cancelled after the end was decided does not change it.
      if (!decided_) *end_ = TunnelEnd::Failed;
      decided_ = true;
      return asio::cancellation_type::terminal;
    }
    if (++closed_ < 2) return asio::cancellation_type::none;
    decided_ = true;
    return asio::cancellation_type::terminal;
  }
  // The watcher ends before the end is decided only when nothing moved for the idle limit.
  asio::cancellation_type operator()(const std::exception_ptr&) {
    if (!decided_) *end_ = TunnelEnd::IdleTimeout;
    decided_ = true;
    return asio::cancellation_type::terminal;
  }

 private:
  TunnelEnd* end_;
  int closed_ = 0;
  bool decided_ = false;
};

}  // namespace

asio::awaitable<void> watch_idle(Duration idle, const Activity& activity) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    const auto now = Activity::clock::now();
    const auto deadline = idle == Duration::zero() ? now + kUnbounded : activity.last() + idle;
    if (deadline <= now) co_return;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<TunnelEnd> tunnel(http::UpgradedIo& client, http::UpStream& upstream,
                                  Duration idle) {
  const auto executor = co_await asio::this_coro::executor;
  Activity activity;
  TunnelEnd end = TunnelEnd::Closed;
  // Named before the group: g++ 12 may destroy a temporary coroutine argument twice.
  auto up = client_to_upstream(client, upstream, activity);
  auto down = upstream_to_client(upstream, client, activity);
  auto watch = watch_idle(idle, activity);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(up), asio::deferred),
      asio::co_spawn(executor, std::move(down), asio::deferred),
      asio::co_spawn(executor, std::move(watch), asio::deferred));
  EndOfTunnel condition(end);
  auto ended = co_await group.async_wait(condition, asio::deferred);
  static_cast<void>(ended);
  // A tunnel whose directions both reached their ends has passed each on as a half close: both
  // sending sides are shut already, and shutting them again only costs two system calls.
  if (end != TunnelEnd::Closed) {
    client.shutdown_send();
    co_await upstream.shutdown(upstream::kShutdownTimeout);
  }
  co_return end;
}

}  // namespace morv_proxy::upstream::tunnel
