#pragma once
// The failover loop: endpoints chosen by the upstream's balancing and passive
// health state, one attempt at a time, until an outcome is final, the budget of
// tries or time is spent, or no endpoint is left; every attempt is recorded for
// the access log.
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "morv_engine/health.hpp"
#include "morv_engine/upstream.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/upstream/attempt.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

// One attempt as the access log shows it.
struct UpstreamAttempt {
  morv_ir::SocketAddr addr;
  std::uint16_t status = 0;
  // From the start of the pass that made the attempt to its end.
  std::uint64_t response_ms = 0;
  std::optional<std::uint64_t> connect_ms;
  std::optional<std::uint64_t> header_ms;

  friend bool operator==(const UpstreamAttempt&, const UpstreamAttempt&) = default;
};

// The attempts of one failover run. Almost every run makes one attempt, which lives
// inline so that recording it costs no allocation of its own.
using UpstreamAttempts = boost::container::small_vector<UpstreamAttempt, 1>;

// The attempts behind a response: one group per failover run, in order. The first
// group lives inline, so a proxied response's record is one allocation.
struct LoggedUpstreams {
  boost::container::small_vector<UpstreamAttempts, 1> groups;
};

// Appends `attempts` as a new group to the response's record (creating it); an
// empty list leaves the response as it is.
Forwarded with_attempts(Forwarded forwarded, UpstreamAttempts attempts);
// The same on the caller's object, which is not moved.
void add_attempts(Forwarded& forwarded, UpstreamAttempts attempts);

// "1.234" for 1234 ms, "0.005" for 5, "-" for none.
std::string render_upstream_time(std::optional<std::uint64_t> ms);

// The balancer states of one generation thread, by upstream slot.
struct Selectors {
  std::unordered_map<std::uint64_t, morv_engine::upstream::Selector> by_slot;
};

struct FailoverRequest {
  AttemptRequest attempt;
  const morv_engine::health::UpstreamHealth& health;
  const morv_ir::Limits& limits;
  std::string_view method;
  std::optional<std::string_view> hash_key;
  morv_ir::IpAddr client_ip;
};

// Runs the loop and assigns its result to `out`. Only a buffered body is sent
// again; the upgrade handle goes to the first attempt alone.
boost::asio::awaitable<void> proxy_with_failover(const FailoverRequest& request, UpstreamBody body,
                                                 PendingUpgrade* upgrade, Forwarded& out);

}  // namespace morv_proxy::upstream
