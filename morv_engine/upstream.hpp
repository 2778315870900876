#pragma once
// The attempt state of one proxied request: picks endpoints one after another
// and keeps the in-flight and failure accounting of each attempt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "morv_engine/attempt_outcome.hpp"
#include "morv_engine/health.hpp"
#include "morv_engine/lb.hpp"
#include "morv_engine/retry.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"

namespace morv_engine::upstream {

lb::Policy policy_of(const morv_ir::LbPolicy& policy);

// Endpoint indexes already picked in one request. The first 256 live inline;
// larger upstreams spill into the heap so that no endpoint is ever tried twice.
class TriedSet {
 public:
  void mark(std::size_t index);
  bool contains(std::size_t index) const;

 private:
  static constexpr std::size_t kInlineWords = 4;
  std::array<std::uint64_t, kInlineWords> words{};
  std::vector<std::uint64_t> spill;
};

// Balancing state of one upstream on the data-plane thread; never shared between threads.
struct Selector {
  lb::LbState first;  // first attempts
  lb::LbState retry;  // later attempts
  std::vector<lb::Target> targets;
  std::vector<std::uint32_t> in_flight;
  std::uint64_t retries = 0;
};

// The endpoint handed out for one attempt.
struct Pick {
  morv_ir::SocketAddr addr;
  std::size_t index = 0;
  health::EndpointId id;
};

class Attempts {
 public:
  Attempts(const morv_ir::LbPolicy& policy, const health::UpstreamHealth& upstream,
           const morv_ir::NextUpstream& next_upstream, std::uint64_t next_upstream_timeout_ms,
           std::uint32_t next_upstream_tries, std::string_view method, std::uint64_t now_ms,
           bool repeat_tried = false);
  ~Attempts();
  Attempts(Attempts&& other) noexcept;
  Attempts& operator=(Attempts&& other) noexcept;
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;

  // The next endpoint to try, or nothing when the budget is spent or no endpoint is left. An
  // endpoint already tried is handed out again only when no other is available, and only when
  // made with `repeat_tried` and a limit of tries.
  std::optional<Pick> next(Selector& selector, std::uint64_t now_ms,
                           std::optional<std::string_view> hash_key,
                           std::optional<morv_ir::IpAddr> client);
  // Accounts the attempt on `index`; true when the request may go on to the next endpoint.
  bool record(std::size_t index, const AttemptOutcome& outcome, std::uint64_t now_ms,
              bool replay_safe);
  void release_outstanding();

  std::optional<std::size_t> outstanding() const { return pending; }
  const health::EndpointSet& set() const { return *endpoints; }
  const retry::RetryBudget& budget() const { return spent; }
  const TriedSet& tried() const { return picked; }
  std::uint32_t picks() const { return handed_out; }
  bool idempotent() const { return idempotent_method; }
  lb::Policy policy() const { return balancing; }

 private:
  std::optional<std::size_t> pending;
  std::shared_ptr<const health::EndpointSet> endpoints;
  retry::RetryBudget spent;
  TriedSet picked;
  morv_ir::NextUpstream flags;
  std::uint32_t handed_out = 0;
  bool idempotent_method = true;
  bool repeat = false;
  lb::Policy balancing = lb::Policy::RoundRobin;
};

}  // namespace morv_engine::upstream
