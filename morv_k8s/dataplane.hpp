#pragma once
// The data-plane host: keeps at most one running generation and, for each configuration the
// controller hands it, applies it live to that generation's runtime or starts a new generation.
// A generation is a set of worker threads named "morv-gateway-dp" (as many as the host was
// given), each running its own event loop with a listener task per configured listener on a
// listening socket of its own (SO_REUSEPORT: the kernel spreads new connections over them), and
// its own per-thread state; the routing snapshot, health, rate-limit and cache zones are shared.
// A UDP listener has a socket per worker the same way, and each worker keeps the sessions of the
// clients the kernel gives it, within its share of the process's session bound.
// A change of the listener set is live too: the workers start the listeners it adds and drain
// those it removes, and a listener whose address stays but whose settings change is drained and
// started again on the same listening socket; the connections of every other listener go on.
// A replaced generation drains: worker i of the new one takes over the listening socket of
// worker i of the old for the addresses both serve, the old one stops accepting and ends once the
// last connection of its last worker has (or the drain limit passed). Every operation here runs
// on the caller's thread and never waits for a generation thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_k8s/sink.hpp"
#include "morv_proxy/server/conn/udp_settings.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_k8s::dataplane {

// The stop signal of a generation, and what its thread reports back about starting.
class GenerationControl;
// What the listeners of a generation report about binding their addresses.
class BindBoard;
// Who is told when a listener's state changes.
class ChangeHook;
// The listeners the workers of a generation are to run.
struct ListenerPlan;

// Ends its generation when dropped or told to.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<GenerationControl> control) : control_(std::move(control)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();

  // The generation drains.
  void stop() noexcept;
  // The generation ends at once, whatever its connections are doing.
  void halt() noexcept;
  // The runtime could not be built, or a listener could not be configured: the generation does
  // not serve what it was started for.
  bool failed() const noexcept;

 private:
  std::shared_ptr<GenerationControl> control_;
};

struct Serving {
  std::vector<morv_ir::SocketAddr> listen_addrs;
  std::shared_ptr<morv_proxy::server::Runtime> runtime;
  StopSender stop;
  std::shared_ptr<GenerationControl> control;
  // By listener: its settings, material and the listening socket of each worker, handed on to the
  // listener that serves the address after a change, or to the next generation.
  std::shared_ptr<const ListenerPlan> plan;
  // By listener: the digest of the certificate files its TLS material was loaded from (empty
  // without TLS, or when they could not be read).
  std::vector<std::string> cert_fingerprints;
  std::shared_ptr<BindBoard> binds;
};

class Dataplane final : public sink::GatewaySink {
 public:
  // Each generation runs on `threads` worker threads; 0: as many as the process may use CPUs.
  // The session bound of `udp` is split evenly between the workers.
  explicit Dataplane(std::size_t threads = 0, morv_proxy::server::conn::UdpSettings udp = {});
  Dataplane(const Dataplane&) = delete;
  Dataplane& operator=(const Dataplane&) = delete;
  ~Dataplane() override;

  // Not validated again.
  sink::Outcome apply(sink::ValidConfig config) override;
  // For a caller that has not validated `config`: it is validated before it updates a running
  // generation, refused as "configuration is invalid: " and the report; a new generation starts
  // from it as it is.
  sink::Outcome apply(std::shared_ptr<const morv_ir::IrConfig> config);
  sink::Outcome apply_endpoints(std::string_view upstream,
                                std::span<const morv_ir::Endpoint> endpoints) override;
  // Stops the running generation and, unlike everything else here, waits until every generation
  // thread has ended: for a process that is about to exit.
  void stop();
  void refresh_certificates() override;
  // Serving once the serving generation's listener on `addr` is bound; Binding before its first
  // attempt; Failed with the error of its last attempt, or when nothing serves `addr`.
  sink::ListenerState listener_state(const morv_ir::SocketAddr& addr) const override;
  void on_listener_change(std::function<void()> changed) override;

  const std::optional<Serving>& current() const noexcept { return current_; }
  // Generations started.
  std::uint64_t generation() const noexcept { return generation_; }
  // The worker threads of each generation.
  std::size_t threads() const noexcept { return workers_; }
  std::uint64_t endpoint_updates() const noexcept { return endpoint_updates_; }

 private:
  // Whether the next configuration starts a new generation whatever it changes: nothing runs,
  // or what runs could not start what it was given.
  bool replaces_generation() const noexcept;
  sink::Outcome spawn_generation(std::shared_ptr<const morv_ir::IrConfig> config);
  // The running generation takes `config` live, or a new generation starts when the runtime
  // says the change needs one.
  sink::Outcome update(const sink::ValidConfig& config);
  // The running generation's listeners replaced by those of `config`: the same entry for a
  // listener whose address and settings stay, a new one (with its material loaded) for one added
  // or changed; with the certificate digests of the new entries. Fails when material cannot be
  // loaded.
  struct Replan;
  std::expected<Replan, sink::Refused> replan(const morv_ir::IrConfig& config);
  std::uint64_t next_serial() noexcept { return ++serials_; }
  // Joins the threads of stopped generations that have wound down; never waits.
  void reap();

  // Generation threads are not waited for when they are stopped; the host joins them once they
  // have ended, and all of them when it goes away.
  struct Thread {
    std::thread thread;
    std::shared_ptr<GenerationControl> control;
  };

  std::optional<Serving> current_;
  std::shared_ptr<ChangeHook> hook_;
  std::size_t workers_;
  morv_proxy::server::conn::UdpSettings udp_;
  std::uint64_t generation_ = 0;
  std::uint64_t endpoint_updates_ = 0;
  // The last identity given to a listener entry.
  std::uint64_t serials_ = 0;
  std::vector<Thread> threads_;
};

}  // namespace morv_k8s::dataplane
