#pragma once
// Leader election on a coordination.k8s.io/v1 Lease, as Kubernetes controllers do it: the leader
// renews the Lease every retry period; another instance takes it over once the holder has not
// renewed it for the lease duration, judged by its own clock from when it last saw the Lease
// change (so the clocks of the two hosts need not agree). Only the leader writes to the cluster;
// every instance serves.
//
//   auto leadership = std::make_shared<Leadership>();
//   LeaderElector elector(transport, config, leadership);
//   client.start_task("leader-election", [&](kube::Interrupt& stop) { elector.run(stop); });
//   if (leadership->leading()) ...  // false from the renew deadline on, whatever the thread does

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/kube/error.hpp"
#include "morv_k8s/kube/transport.hpp"

namespace morv_k8s::controller {

struct LeaseTimings {
  // How long a Lease that its holder stopped renewing keeps others out.
  std::chrono::milliseconds lease_duration{15'000};
  // How long the leader keeps leading without a successful renewal.
  std::chrono::milliseconds renew_deadline{10'000};
  // The spacing of attempts to take or renew the Lease.
  std::chrono::milliseconds retry_period{2'000};
};

// "LEASE,RENEW,RETRY" in milliseconds, each above zero, the renew deadline below the lease
// duration and the retry period below the renew deadline; none otherwise.
std::optional<LeaseTimings> parse_lease_timings(std::string_view text);

struct LeaseConfig {
  std::string ns;
  std::string name;
  // This instance's holderIdentity.
  std::string identity;
  LeaseTimings timings;
};

// A Lease name for a controller name: lower case, characters a Kubernetes name may not hold
// turned into '-', so that instances claiming the same controller name share one Lease.
std::string lease_name_for(std::string_view controller_name);
// The host name and a random suffix, so that two processes on one host differ.
std::string make_identity();

// Whether this instance leads. Thread-safe. Leading ends by itself when the renew deadline
// passes without a renewal, even while the elector's thread is stuck in a request.
class Leadership {
 public:
  using Clock = std::chrono::steady_clock;

  bool leading() const noexcept;
  // Raised each time this instance becomes the leader.
  std::uint64_t term() const noexcept { return term_.load(std::memory_order_acquire); }
  // Called on the elector's thread with true on becoming the leader, false on losing the lease.
  void observe(std::function<void(bool)> observer);

  // The elector's side: leading until `until`; true (and the observers told) when this starts a
  // new term.
  bool hold_until(Clock::time_point until);
  // Not leading; true (and the observers told) when a term ends here.
  bool drop();

 private:
  void tell(bool leading);

  std::atomic<Clock::rep> until_{0};
  std::atomic<std::uint64_t> term_{0};
  std::atomic<bool> announced_{false};
  std::mutex mu_;
  std::vector<std::function<void(bool)>> observers_;
};

// The error of an attempt whose Lease cannot be created because its namespace does not exist.
bool is_missing_namespace(const kube::Error& error);

class LeaderElector {
 public:
  LeaderElector(std::shared_ptr<kube::Transport> transport, LeaseConfig config,
                std::shared_ptr<Leadership> leadership);

  // One attempt to take or renew the Lease, and what follows for the leadership: true when this
  // instance holds it, false when another does; an error when the API server could not say.
  kube::Result<bool> step();
  // Attempts every retry period until `stop` fires; logs each change of leadership.
  void run(kube::Interrupt& stop);
  // Hands the Lease back when this instance holds it, so that a standby takes over at once (on
  // a clean stop), and makes no attempt after it. Blocking, for at most a few seconds when an
  // attempt is under way; failures are ignored.
  void release();

  const LeaseConfig& config() const noexcept { return config_; }

 private:
  kube::Result<bool> try_acquire_or_renew();
  std::string object_path() const;

  std::shared_ptr<kube::Transport> transport_;
  LeaseConfig config_;
  std::shared_ptr<Leadership> leadership_;
  // The Lease's spec as last seen, and when (by our clock) it last changed.
  std::string observed_spec_;
  Leadership::Clock::time_point observed_at_{};
  std::string last_holder_;
  std::optional<std::string> last_error_;
  // When the missing namespace of the Lease was last logged.
  std::optional<Leadership::Clock::time_point> last_namespace_error_;
  std::timed_mutex step_mu_;
  bool released_ = false;
};

}  // namespace morv_k8s::controller
