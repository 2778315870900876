#include "morv_proxy/metrics.hpp"

#include <vector>

#include "morv_proxy/http/locals.hpp"

namespace morv_proxy::metrics {
namespace {

// The tables of every generation, and what the ended ones had counted.
struct Board {
  std::mutex mu;
  std::vector<std::shared_ptr<GenerationCounts>> live;
  Totals ended;
};

Board& board() {
  static Board* const instance = new Board();
  return *instance;
}

// A generation's table, enrolled with the board when its thread first counts.
struct Slot {
  std::shared_ptr<GenerationCounts> counts = std::make_shared<GenerationCounts>();
  Slot() {
    Board& b = board();
    std::lock_guard lock(b.mu);
    b.live.push_back(counts);
  }
};

}  // namespace

ListenerCounts& GenerationCounts::listener(const morv_ir::SocketAddr& addr) {
  const std::string key = addr.to_string();
  if (auto it = listeners_.find(key); it != listeners_.end()) return *it->second;
  std::lock_guard lock(mu_);
  return *listeners_.emplace(key, std::make_unique<ListenerCounts>()).first->second;
}

UpstreamCounts& GenerationCounts::upstream(std::string_view name) {
  if (auto it = upstreams_.find(name); it != upstreams_.end()) return *it->second;
  std::lock_guard lock(mu_);
  return *upstreams_.emplace(std::string(name), std::make_unique<UpstreamCounts>()).first->second;
}

void GenerationCounts::add_to(Totals& into, bool live) const {
  std::lock_guard lock(mu_);
  for (const auto& [addr, counts] : listeners_) {
    auto& sums = into.responses[addr];
    auto& took = into.durations[addr];
    for (std::size_t i = 0; i < kStatusClasses; ++i) {
      sums[i] += counts->responses[i].value();
      const Durations& d = counts->durations[i];
      for (std::size_t b = 0; b < kDurationBuckets; ++b) took[i].buckets[b] += d.buckets[b].value();
      took[i].sum_us += d.sum_us.value();
    }
  }
  for (const auto& [name, counts] : upstreams_) {
    auto& sums = into.upstreams[name];
    sums[0] += counts->attempts.value();
    sums[1] += counts->failures.value();
  }
  for (std::size_t i = 0; i < kMirrorSkips; ++i) into.mirror_skips[i] += mirror_skips_[i].value();
  for (std::size_t i = 0; i < kRelayed; ++i) into.relayed[i] += relayed_[i].value();
  into.accepted[worker_.load(std::memory_order_relaxed)] += accepted_.value();
  if (live) {
    for (std::size_t i = 0; i < kProtocols; ++i) into.active[i] += active_[i].value();
  }
}

std::uint64_t GenerationCounts::activity() const noexcept {
  // Accepted twice less those open: accepted and closed ones.
  std::uint64_t n = 2 * accepted_.value();
  for (const Count& live : active_) n -= live.value();
  // Only this thread adds entries, so it reads the maps without the lock.
  for (const auto& [addr, counts] : listeners_) {
    for (const Count& c : counts->responses) n += c.value();
  }
  return n;
}

GenerationCounts* current() noexcept {
  http::GenerationLocals* locals = http::generation_locals_if_any();
  if (locals == nullptr) return nullptr;
  return locals->get<Slot>().counts.get();
}

Totals collect() {
  Board& b = board();
  std::lock_guard lock(b.mu);
  // A table only the board still holds belongs to a generation that has ended: its counts are
  // final, and move to the totals of ended generations.
  std::erase_if(b.live, [&](const std::shared_ptr<GenerationCounts>& counts) {
    if (counts.use_count() > 1) return false;
    counts->add_to(b.ended, false);
    return true;
  });
  Totals out = b.ended;
  for (const auto& counts : b.live) counts->add_to(out, true);
  return out;
}

void relayed(Protocol protocol, bool to_client, std::uint64_t bytes) noexcept {
  if (GenerationCounts* counts = current()) counts->relayed(protocol, to_client).add(bytes);
}

OpenConnection::OpenConnection(Protocol protocol) noexcept {
  if (GenerationCounts* counts = current()) {
    count_ = &counts->active(protocol);
    count_->add();
  }
}

OpenConnection::~OpenConnection() {
  if (count_ != nullptr) count_->sub();
}

}  // namespace morv_proxy::metrics
