/*
 * Stores idle upstream connections for reuse, grouped first by slot and then by address and TLS
 * identity. `put` appends to the matching queue and arms one timer for the earliest expiry; `take`
 * pops that queue from the front until it meets a clean connection. Connections also leave by
 * eviction, by expiry and by pruning of departed endpoints. A slot's `idle` counts the connections
 * in all its queues, so code that adds or removes one must adjust it too, or the limit check in
 * `put` goes wrong.
 */
#include "morv_proxy/upstream/pool.hpp"

#include <algorithm>
#include <limits>

#include "morv_core/duration.hpp"
#include "morv_engine/health.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
namespace {

// The shifts make the result depend on order, and equal values do not cancel out as they would
// under a plain XOR.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

UpstreamTimeouts UpstreamTimeouts::from_secs(std::uint64_t connect, std::uint64_t send,
                                             std::uint64_t read, std::uint64_t client_body) {
  using morv_core::seconds_capped;
  return {seconds_capped(connect), seconds_capped(send), seconds_capped(read),
          seconds_capped(client_body)};
}

// Caps the period at 4294967295 ms, about 49.7 days, so that a huge 64-bit setting cannot turn
// negative as a signed count or overflow when `put` adds it to the clock.
KeepIdle KeepIdle::of(const morv_ir::Upstream& upstream) {
  return {upstream.keepalive_idle,
          std::chrono::milliseconds(std::min<std::uint64_t>(
              upstream.keepalive_timeout_ms, std::numeric_limits<std::uint32_t>::max()))};
}

TlsIdentity TlsIdentity::of(const morv_ir::UpstreamTls& settings, std::string_view host) {
  TlsIdentity id{settings, settings.name ? *settings.name : std::string(host)};
  // The derived `name` hides the base's, hence the qualifier. Clearing the base's makes a
  // configured "api" equal to a host "api" when the other settings match.
  id.UpstreamTls::name.reset();
  return id;
}

ConnPool::Queue* ConnPool::find(Slot& slot, const PoolKey& key) {
  for (Queue& q : slot.queues) {
    if (q.addr == key.addr && q.tls == key.tls) return &q;
  }
  return nullptr;
}

std::optional<UpStream> ConnPool::take(const PoolKey& key) {
  const auto it = slots_.find(key.slot);
  if (it == slots_.end()) return std::nullopt;
  Slot& slot = it->second;
  Queue* q = find(slot, key);
  if (!q) return std::nullopt;
  while (!q->conns.empty()) {
    UpStream conn = std::move(q->conns.front().conn);
    q->conns.pop_front();
    if (slot.idle > 0) --slot.idle;
    // A connection the upstream closed, or one with bytes no request asked for,
    // is closed here rather than handed out.
    if (conn.idle_clean()) return conn;
  }
  return std::nullopt;
}

// Numbers rise from front to back in a queue and `next_seq_` is shared by the whole pool, so
// comparing the fronts finds the oldest: of fronts 4 and 2, 2 goes.
bool ConnPool::evict_oldest(Slot& slot) {
  Queue* oldest = nullptr;
  for (Queue& q : slot.queues) {
    if (!q.conns.empty() && (!oldest || q.conns.front().seq < oldest->conns.front().seq)) {
      oldest = &q;
    }
  }
  if (!oldest) return false;
  oldest->conns.pop_front();
  --slot.idle;
  return true;
}

void ConnPool::put(PoolKey key, UpStream conn, KeepIdle keep) {
  // `conn` closes as it goes out of scope.
  if (keep.limit == 0 || keep.timeout <= Duration::zero()) return;
  conn.keep_watched();
  // Taken now, since `conn` is moved into the queue before `arm` needs it.
  const auto executor = conn.socket().get_executor();
  const auto expires = std::chrono::steady_clock::now() + keep.timeout;
  Slot& slot = slots_[key.slot];
  // Loops because the limit may have shrunk: with 5 idle and a limit of 2, four go, and the new
  // connection makes two.
  while (slot.idle >= keep.limit && evict_oldest(slot)) {
  }
  Queue* q = find(slot, key);
  if (!q) {
    slot.queues.emplace_back(key.addr, std::move(key.tls));
    q = &slot.queues.back();
  }
  q->conns.push_back(Idle{std::move(conn), next_seq_++, expires});
  ++slot.idle;
  arm(executor, expires);
}

void ConnPool::arm(const boost::asio::any_io_executor& executor,
                   std::chrono::steady_clock::time_point expires) {
  if (armed_ && *armed_ <= expires) return;
  if (!timer_) timer_.emplace(executor);
  armed_ = expires;
  // Moving the expiry ends the earlier wait, whose handler then sees the abort and leaves.
  timer_->expires_at(expires);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    // Aborted: a new wait replaced this one, or the pool is going away with its thread.
    if (ec) return;
    expire();
  });
}

void ConnPool::expire() {
  // Cleared first: the old time is not later than any remaining expiry, so `arm` would otherwise
  // return early and leave the timer unset.
  armed_.reset();
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& [id, slot] : slots_) {
    for (Queue& q : slot.queues) {
      slot.idle -= static_cast<std::size_t>(
          std::erase_if(q.conns, [&](const Idle& idle) { return idle.expires <= now; }));
      // Looks at every entry because queues are in order of arrival, not of expiry; timeouts can
      // differ between connections.
      for (const Idle& idle : q.conns) {
        if (!next || idle.expires < *next) next = idle.expires;
      }
    }
  }
  if (next) arm(timer_->get_executor(), *next);
}

void ConnPool::prune(std::uint64_t slot_id, const morv_engine::health::EndpointSet& endpoints) {
  const auto it = slots_.find(slot_id);
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  const std::uint64_t generation = endpoints.generation();
  if (slot.generation == generation) return;
  slot.generation = generation;
  std::erase_if(slot.queues, [&](const Queue& q) {
    const bool member =
        std::ranges::any_of(endpoints.members, [&](const auto& m) { return m.addr == q.addr; });
    // Counted before the queue is destroyed together with its connections.
    if (!member) slot.idle -= q.conns.size();
    return !member;
  });
}

std::size_t ConnPool::idle(std::uint64_t slot) const {
  const auto it = slots_.find(slot);
  return it == slots_.end() ? 0 : it->second.idle;
}

}  // namespace morv_proxy::upstream

std::size_t std::hash<morv_proxy::upstream::TlsIdentity>::operator()(
    const morv_proxy::upstream::TlsIdentity& id) const noexcept {
  using morv_proxy::upstream::combine;
  const std::size_t h = std::hash<std::string>{}(id.name);
  return combine(h, std::hash<morv_ir::UpstreamTls>{}(id));
}

std::size_t std::hash<morv_proxy::upstream::PoolKey>::operator()(
    const morv_proxy::upstream::PoolKey& key) const noexcept {
  using morv_proxy::upstream::combine;
  std::size_t h = std::hash<std::uint64_t>{}(key.slot);
  h = combine(h, std::hash<morv_ir::SocketAddr>{}(key.addr));
  h = combine(h, key.tls.has_value());
  if (key.tls) h = combine(h, std::hash<morv_proxy::upstream::TlsIdentity>{}(*key.tls));
  return h;
}
