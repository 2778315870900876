#include "morv_proxy/upstream/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "morv_proxy/upstream/relay.hpp"

namespace morv_proxy::tunnel {
namespace {

namespace asio = boost::asio;
using morv_core::IoResult;

constexpr std::size_t kBuffer = 65536;
// Tunnel reads and writes wait as long as the idle watcher lets them.
constexpr Duration kUnbounded = std::chrono::hours(24 * 365 * 10);

asio::awaitable<IoResult<void>> client_to_upstream(server::UpgradedIo& client,
                                                   server::UpStream& upstream, Activity& activity) {
  const auto buffer = std::make_unique<char[]>(kBuffer);
  while (true) {
    auto n = co_await client.read_some(asio::buffer(buffer.get(), kBuffer));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return IoResult<void>{};
    activity.touch();
    auto sent = co_await upstream.write(asio::buffer(buffer.get(), *n), kUnbounded);
    if (!sent) co_return sent;
    activity.touch();
  }
}

asio::awaitable<IoResult<void>> upstream_to_client(server::UpStream& upstream,
                                                   server::UpgradedIo& client, Activity& activity) {
  server::ReadBuffer& buffer = upstream.buffer();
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
    if (*n == 0) co_return IoResult<void>{};
    activity.touch();
  }
}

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

asio::awaitable<TunnelEnd> tunnel(server::UpgradedIo& client, server::UpStream& upstream,
                                  Duration idle) {
  using namespace asio::experimental::awaitable_operators;
  Activity activity;
  auto first =
      co_await (client_to_upstream(client, upstream, activity) ||
                upstream_to_client(upstream, client, activity) || watch_idle(idle, activity));
  TunnelEnd end = TunnelEnd::IdleTimeout;
  if (first.index() == 0) end = std::get<0>(first) ? TunnelEnd::Closed : TunnelEnd::Failed;
  if (first.index() == 1) end = std::get<1>(first) ? TunnelEnd::Closed : TunnelEnd::Failed;
  client.shutdown_send();
  co_await upstream.shutdown(server::kShutdownTimeout);
  co_return end;
}

}  // namespace morv_proxy::tunnel
