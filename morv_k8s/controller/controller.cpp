#include "morv_k8s/controller/controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_core/memory.hpp"
#include "morv_core/task.hpp"
#include "morv_k8s/controller/change.hpp"
#include "morv_k8s/controller/events.hpp"
#include "morv_k8s/controller/program.hpp"
#include "morv_k8s/controller/serving.hpp"
#include "morv_k8s/controller/status_writer.hpp"
#include "morv_k8s/kube/watch.hpp"
#include "morv_k8s/telemetry.hpp"
#include "morv_proxy/metrics.hpp"

namespace morv_k8s::controller {

namespace asio = boost::asio;

namespace {

template <class T>
asio::awaitable<std::optional<kube::Error>> ready(const kube::Reader<T>& reader) {
  auto done = co_await reader.wait_ready();
  if (done) co_return std::nullopt;
  co_return std::move(done.error());
}

// Names the addresses the pass programs by their Gateways and listeners, before the data plane
// serves them: an address that passes to another Gateway counts that one's requests from then
// on, and the series of Gateways that are gone go with them.
void name_addresses(const lower::Lowered& lowered) {
  std::map<std::string, telemetry::ListenerName, std::less<>> names;
  for (const auto& [key, listeners] : lowered.listener_addrs) {
    for (const auto& [name, addr] : listeners) {
      auto& entry = names[addr.to_string()];
      entry.gateway = world::to_string(key);
      if (!entry.listeners.empty()) entry.listeners += ',';
      entry.listeners += name;
    }
  }
  std::set<std::string, std::less<>> gateways;
  for (const auto& [key, status] : lowered.gateway_statuses) gateways.insert(world::to_string(key));
  telemetry::control().name_listeners(names, gateways, &morv_proxy::metrics::collect);
}

// The metrics of one pass: what it applied or failed at, whether each address served is bound,
// and the upstreams of the configuration in force.
void count_pass(const lower::Lowered& lowered, const sink::GatewaySink& sink, bool programmed,
                bool applied, const std::shared_ptr<const morv_ir::IrConfig>& in_force) {
  auto& control = telemetry::control();
  if (!programmed) ++control.programming_failures;
  if (applied) ++control.generations_applied;
  std::map<std::string, telemetry::ListenerName, std::less<>> names;
  std::map<std::string, bool, std::less<>> bound;
  for (const auto& [key, listeners] : lowered.listener_addrs) {
    for (const auto& [name, addr] : listeners) {
      const std::string text = addr.to_string();
      auto& entry = names[text];
      entry.gateway = world::to_string(key);
      if (!entry.listeners.empty()) entry.listeners += ',';
      entry.listeners += name;
      bound[text] =
          programmed && sink.listener_state(addr).kind == sink::ListenerState::Kind::Serving;
    }
  }
  std::vector<telemetry::ListenerBind> binds;
  for (const auto& [text, name] : names) {
    binds.push_back({name.gateway, name.listeners, text, bound[text]});
  }
  control.set_listener_binds(std::move(binds));
  if (in_force) {
    std::set<std::string, std::less<>> upstreams;
    for (const morv_ir::Upstream& u : in_force->upstreams) upstreams.insert(u.name);
    control.set_upstreams(std::move(upstreams));
  }
  control.first_pass_done = true;
}

// Brings the Gateways' Services to what the pass wants, and keeps in `faults` what the writes
// left undone; false when a write failed that may succeed if tried again (the pass is retried).
asio::awaitable<bool> write_services(const kube::Client& client, const ServiceMode& mode,
                                     std::string controller_name, const ServicePlan& plan,
                                     std::vector<ServiceWrite> writes, ServiceFaults& faults) {
  if (writes.empty()) co_return true;
  for (const ServiceWrite& w : writes) {
    const std::string_view what = w.kind == ServiceWrite::Kind::Create  ? "create"
                                  : w.kind == ServiceWrite::Kind::Patch ? "update"
                                                                        : "delete";
    events().info("writing Service", morv_core::event::kv("action", std::string(what)),
                  morv_core::event::kv("service", mode.ns + "/" + w.name));
  }
  const auto send = [transport = client.transport(), ns = mode.ns, &writes] {
    return send_service_writes(*transport, ns, writes);
  };
  const std::vector<ServiceAnswer> answers = co_await client.offload(send);
  for (const ServiceAnswer& answer : answers) {
    if (answer.failure) {
      events().error("could not write Service", morv_core::event::kv("err", *answer.failure));
    }
  }
  const bool again = note_service_answers(mode, controller_name, plan, writes, answers, faults);
  for (const ServiceWrite& w : writes) {
    const auto fault = faults.find(w.gateway);
    if (w.kind == ServiceWrite::Kind::Delete || fault == faults.end() || fault->second.again) {
      continue;
    }
    events().error(
        "Service cannot be put right; not written again until it or its Gateway "
        "changes",
        morv_core::event::kv("service", mode.ns + "/" + w.name),
        morv_core::event::kv("err", fault->second.message));
  }
  co_return !again;
}

// The ports the Services lead to that this instance has not bound yet (listed in its
// readiness): a load balancer sends their connections to every ready instance. A pass whose
// configuration the data plane refused leaves the list as it was, for what is served then is
// the configuration before.
void note_unbound_service_ports(const lower::Lowered& lowered, const sink::GatewaySink& sink,
                                const ServicePlan& plan) {
  std::vector<std::string> unbound;
  for (const auto& [key, recorded] : plan.recorded) {
    const auto listeners = lowered.listener_addrs.find(key);
    if (listeners == lowered.listener_addrs.end()) continue;
    std::set<std::string> seen;
    for (const auto& [name, addr] : listeners->second) {
      if (!recorded.contains(addr.port())) continue;
      const bool bound = sink.listener_state(addr).kind == sink::ListenerState::Kind::Serving;
      if (!bound && seen.insert(addr.to_string()).second) {
        unbound.push_back(fmt::format("{} ({})", addr.to_string(), world::to_string(key)));
      }
    }
  }
  telemetry::control().set_unbound_service_ports(std::move(unbound));
}

// Hands the memory freed so far back to the system. A pass frees as much as the snapshot and the
// configuration it replaces, all at once, and an allocator keeps such memory for itself: without
// this the process would stay as large as its largest passes, not as its configuration.
void release_free_memory() { morv_core::memory::release_free_memory(); }

// How the watch of T treats a server that does not serve T. The controller cannot work without
// the core kinds, GatewayClasses, Gateways and HTTPRoutes; every other kind it can do without (a
// cluster with the upstream Gateway API bundle alone, or an API server too old for a CRD):
// while its CRD is missing, it has no objects.
template <class T>
kube::WatchOptions watch_options(const std::vector<std::string>& namespaces) {
  const kube::ResourceIdentity& id = kube::resource_of<T>();
  kube::WatchOptions options;
  options.namespaces = namespaces;
  const std::size_t slash = id.api_version.find('/');
  const std::string_view group =
      slash == std::string_view::npos ? std::string_view() : id.api_version.substr(0, slash);
  // The built-in kinds watched have no CRD.
  if (group.empty() || group == "discovery.k8s.io") return options;
  options.optional = !std::is_same_v<T, api::GatewayClass> && !std::is_same_v<T, api::Gateway> &&
                     !std::is_same_v<T, api::HttpRoute>;
  options.crd = fmt::format("{}.{}", id.plural, group);
  options.install = fmt::format("kubectl apply --server-side -f deploy/crds/{}.yaml", id.plural);
  return options;
}

// Namespaces are given to every kind; those of the whole cluster are watched whole.
struct Watcher {
  const kube::Client& client;
  const std::shared_ptr<kube::Notify>& wake;
  const std::vector<std::string>& namespaces;

  template <class T>
  kube::Reader<T> watch() const {
    return kube::spawn_watch<T>(client, wake, watch_options<T>(namespaces));
  }
};

}  // namespace

Readers start_watches(const kube::Client& client, std::shared_ptr<kube::Notify> wake,
                      const std::vector<std::string>& namespaces) {
  const Watcher w{client, wake, namespaces};
  // A braced list runs its elements in order, so the watches start in field order.
  return Readers{
      w.watch<api::GatewayClass>(),     w.watch<api::Gateway>(),
      w.watch<api::HttpRoute>(),        w.watch<api::ReferenceGrant>(),
      w.watch<kube::Service>(),         w.watch<kube::EndpointSlice>(),
      w.watch<kube::Secret>(),          w.watch<kube::Namespace>(),
      w.watch<api::TlsRoute>(),         w.watch<api::GrpcRoute>(),
      w.watch<api::TrafficPolicy>(),    w.watch<api::AuthPolicy>(),
      w.watch<api::BackendTlsPolicy>(), w.watch<kube::ConfigMap>(),
      w.watch<api::ListenerSet>(),      w.watch<api::TcpRoute>(),
      w.watch<api::UdpRoute>(),
  };
}

asio::awaitable<kube::Error> Controller::run(Controller self) {
  auto wake = std::make_shared<kube::Notify>();
  auto readers = start_watches(self.client, wake, self.watch_namespaces);
  kube::Error err = co_await run_with(std::move(self), std::move(wake), std::move(readers));
  co_return err;
}

namespace {

// Each cache has applied its first complete list; the first failure ends the wait. One after the
// other, so the wait ends with the slowest cache.
asio::awaitable<std::optional<kube::Error>> all_ready(const Readers& readers) {
  auto unready = co_await ready(readers.gateway_classes);
  if (!unready) unready = co_await ready(readers.gateways);
  if (!unready) unready = co_await ready(readers.http_routes);
  if (!unready) unready = co_await ready(readers.reference_grants);
  if (!unready) unready = co_await ready(readers.services);
  if (!unready) unready = co_await ready(readers.endpoint_slices);
  if (!unready) unready = co_await ready(readers.secrets);
  if (!unready) unready = co_await ready(readers.namespaces);
  if (!unready) unready = co_await ready(readers.tls_routes);
  if (!unready) unready = co_await ready(readers.grpc_routes);
  if (!unready) unready = co_await ready(readers.traffic_policies);
  if (!unready) unready = co_await ready(readers.auth_policies);
  if (!unready) unready = co_await ready(readers.backend_tls_policies);
  if (!unready) unready = co_await ready(readers.config_maps);
  if (!unready) unready = co_await ready(readers.listener_sets);
  if (!unready) unready = co_await ready(readers.tcp_routes);
  if (!unready) unready = co_await ready(readers.udp_routes);
  co_return unready;
}

// The reconcile loop: its state between passes and the steps of a pass (wait, classify,
// translate, program, report).
struct Loop {
  Controller& self;
  const Readers& readers;
  std::shared_ptr<kube::Notify> wake;
  // Counts the wake-ups that come from outside the caches.
  std::shared_ptr<std::atomic<std::uint64_t>> outside;
  std::shared_ptr<StatusWriter> writer;
  bool retry = false;
  std::chrono::steady_clock::duration retry_delay;
  PassMemory last{};
  // The backends of the upstreams of the configuration last programmed (when `last.in_force`).
  std::optional<lower::UpstreamBackends> in_force_backends{};
  // What the last translation kept of each Gateway: a pass after which only routes changed
  // lowers again just the Gateways they name.
  lower::LoweringMemo memo{};

  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    return self.clock ? self.clock->wait_for(*wake, limit) : wake->wait_for(limit);
  }

  // Until something may have changed: a wake-up, or after a failed pass the back-off.
  asio::awaitable<void> wait_for_change() {
    if (!retry) {
      // The initial lists have already stored a wake-up when any kind had an object.
      co_await wake->wait();
      co_return;
    }
    const bool woken = co_await wait_for(retry_delay);
    // Something changed: that may be the cure, so the pass follows at once and a failure starts
    // the back-off from the beginning. A failure that nothing has touched is retried ever more
    // slowly.
    retry_delay = woken ? self.retry_first : std::min(retry_delay * 2, self.retry_cap);
  }

  // Bursts are coalesced: the pass waits until the wake-ups pause for a whole window, but no
  // longer than the bound after the first of them, so a stream of changes is served as it comes.
  // A change of routes alone costs the pass little, so its window is shorter.
  asio::awaitable<void> coalesce(ChangeKind kind) {
    const auto window = kind == ChangeKind::Routes
                            ? std::min(self.quiet_window, self.routes_quiet_window)
                            : self.quiet_window;
    const auto deadline = std::chrono::steady_clock::now() + self.max_delay;
    for (bool woken = true; woken;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      woken = co_await wait_for(std::min(window, left));
    }
  }

  // Serves a change of statuses or endpoints without a translation; false when a whole pass
  // must follow (a patch the data plane refused). `world`: the snapshot judged, none when the
  // counts alone (`seen`) did.
  bool serve_without_pass(ChangeKind kind, std::optional<world::World>& world,
                          const CacheChanges& seen) {
    if (kind == ChangeKind::Statuses) {
      // The writer still compares what it last wrote with the caches, in case someone else
      // wrote a status.
      if (world) {
        events().debug("only statuses changed; pass skipped");
        last.world = std::move(world);
        writer->recheck();
      } else if (const std::uint64_t updates = cache_updates(readers); updates != last.updates) {
        events().debug("only statuses changed; pass skipped");
        last.updates = updates;
        writer->recheck();
      }
      return true;
    }
    // Endpoints reach the running upstreams directly: the translation would give the same
    // configuration and statuses but for those endpoint lists. An endpoint change alone is
    // patched in at once: waiting for the changes to pause would only hold it back.
    if (world) {
      if (!patch_endpoints(*self.sink, last.world->endpoints, *world, *in_force_backends)) {
        return false;
      }
      last.world = std::move(world);
      writer->recheck();
    } else {
      auto before = world::endpoints_of(readers.endpoint_slices);
      std::swap(last.world->endpoints, before);
      if (!patch_endpoints(*self.sink, before, *last.world, *in_force_backends)) {
        // The upstreams are half done: a whole pass follows.
        last.world.reset();
        return false;
      }
      last.changes = seen;
    }
    events().debug("only endpoints changed; upstreams patched");
    ++telemetry::control().generations_applied;
    return true;
  }

  // Assigns the Gateways their addresses (or plans their Services) on the very snapshot that is
  // translated, so the translation sees this pass's assignments, and translates it; the files
  // of its certificates are written. `relower`: the Gateways to lower again, null for all.
  lower::Lowered translate(const world::World& world, const std::set<world::ObjectKey>* relower,
                           std::optional<ServicePlan>& plan) {
    // The addresses of Gateways that have gone are free again.
    if (self.service_mode) {
      plan = plan_services(world, *self.service_mode, self.options.controller_name,
                           self.internal_ports, self.may_write(), self.service_faults);
      self.internal_ports = plan->ports;
      self.assigned = plan->binds;
      self.unassigned = plan->refusals;
      self.options.internal_ports = plan->ports;
      self.options.reported_addresses = plan->addresses;
    } else {
      self.assign_addresses(world);
    }
    self.options.addresses = self.assigned;
    self.options.unassigned = self.unassigned;
    self.options.unwritable_certs.clear();
    lower::Lowered lowered = lower::lower(world, self.options, memo, relower);
    // Files that cannot be written keep only the listeners that need them off the data plane:
    // the snapshot is translated again without them. Nothing outside tells the loop when the
    // folder is mended, so the pass counts as failed and is retried.
    if (auto unwritable = write_certificates(lowered); !unwritable.empty()) {
      for (auto& [base, err] : unwritable) {
        events().error("could not write certificate files", morv_core::event::kv("file", base),
                       morv_core::event::kv("err", err));
        self.options.unwritable_certs.emplace(base, err.message());
      }
      lowered = lower::lower(world, self.options, memo, nullptr);
      retry = true;
    }
    return lowered;
  }

  // Hands the translation's configuration to the data plane and counts the pass.
  morv_core::IoResult<void> program(lower::Lowered& lowered,
                                    const std::optional<ServicePlan>& plan) {
    name_addresses(lowered);
    const auto applied_before = self.last_applied;
    auto programmed = self.program(lowered);
    if (!programmed) {
      events().error("could not program the data plane",
                     morv_core::event::kv("err", programmed.error()));
      retry = true;
    }
    count_pass(lowered, *self.sink, programmed.has_value(), self.last_applied != applied_before,
               self.last_applied);
    if (plan && programmed) note_unbound_service_ports(lowered, *self.sink, *plan);
    in_force_backends.reset();
    memo.config.reset();
    if (programmed && !retry) {
      in_force_backends = std::move(lowered.upstream_backends);
      memo.config = self.last_applied;
    }
    return programmed;
  }

  // Hands the statuses to the writer and, as leader in Service mode, writes the Services.
  asio::awaitable<void> report(lower::Lowered lowered, const morv_core::IoResult<void>& programmed,
                               const world::World& world, const std::optional<ServicePlan>& plan) {
    // The status describes what this pass tried to program, so it is written either way, but it
    // never calls programmed what the data plane does not serve.
    AwaitingBind awaiting = mark_unserved(
        lowered, *self.sink, programmed ? nullptr : &programmed.error(), self.own_endpoints);
    // Written beside the loop: a slow API server never holds up the next change.
    Statuses statuses = Statuses::of(std::move(lowered));
    statuses.awaiting_bind = std::move(awaiting);
    writer->post(std::move(statuses));
    if (!plan || !self.may_write()) {
      self.service_faults.clear();
      co_return;
    }
    const ServiceFaults before = self.service_faults;
    std::vector<ServiceWrite> writes = service_writes(
        world, *self.service_mode, self.options.controller_name, *plan, self.service_faults);
    const bool written =
        co_await write_services(self.client, *self.service_mode, self.options.controller_name,
                                *plan, std::move(writes), self.service_faults);
    if (!written) retry = true;
    // This pass's statuses went out before the writes: the next one tells what they left
    // undone, or that it is done, even when the cluster shows no change.
    if (self.service_faults != before) {
      outside->fetch_add(1);
      wake->notify_one();
    }
  }

  Observed observed(const world::World* world) const {
    return {.changes = cache_changes(readers),
            .outside = outside->load(),
            .retry = retry,
            .world = world,
            .assigned = &self.assigned};
  }

  asio::awaitable<void> pass() {
    co_await wait_for_change();
    // A wake-up that changed nothing a pass reads (status echoes), or nothing but endpoints, is
    // served at once, without a snapshot.
    const Observed seen = observed(nullptr);
    const Change early = classify(last, seen);
    if (early.kind == ChangeKind::Statuses || early.kind == ChangeKind::Endpoints) {
      std::optional<world::World> none;
      if (serve_without_pass(early.kind, none, seen.changes)) co_return;
    }
    // A refused patch has dropped the last snapshot: the whole pass follows, after the full window.
    const ChangeKind waits_as = last.world ? early.kind : ChangeKind::Everything;
    co_await coalesce(waits_as);

    const std::uint64_t outside_now = outside->load();
    last.updates = cache_updates(readers);
    last.changes = cache_changes(readers);
    std::optional<world::World> world = snapshot(readers);
    Observed now = observed(&*world);
    now.outside = outside_now;
    Change change = classify(last, now);
    if (change.kind == ChangeKind::Statuses || change.kind == ChangeKind::Endpoints) {
      if (serve_without_pass(change.kind, world, now.changes)) co_return;
      // A refused patch: the snapshot differs from the last in endpoints alone, which a pass
      // that lowers no Gateway again programs whole.
      change = {.kind = ChangeKind::Routes};
    }
    if (change.kind == ChangeKind::Routes) {
      events().debug(
          "only routes changed; their Gateways lowered again",
          morv_core::event::kv("gateways", static_cast<std::uint64_t>(change.gateways.size())));
    }
    last.outside = outside_now;
    retry = false;
    std::optional<ServicePlan> plan;
    lower::Lowered lowered = translate(
        *world, change.kind == ChangeKind::Routes ? &change.gateways : nullptr, plan);
    const morv_core::IoResult<void> programmed = program(lowered, plan);
    co_await report(std::move(lowered), programmed, *world, plan);
    if (!retry) retry_delay = self.retry_first;
    last.in_force = in_force_backends.has_value();
    last.world = std::move(world);
    release_free_memory();
  }
};

}  // namespace

asio::awaitable<kube::Error> Controller::run_with(Controller self,
                                                  std::shared_ptr<kube::Notify> wake,
                                                  Readers readers) {
  auto unready = co_await all_ready(readers);
  if (unready) co_return std::move(*unready);
  events().info("caches synced; watching");
  telemetry::control().caches_synced = true;
  // After a wake-up from outside the caches, a pass runs even when the cluster's objects are as
  // they were.
  auto outside = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A listener that comes to be bound, or fails to, changes what the status must say.
  self.sink->on_listener_change([wake, outside] {
    outside->fetch_add(1);
    wake->notify_one();
  });
  auto writer = std::make_shared<StatusWriter>(self.client, self.options.controller_name,
                                               cached_objects(readers));
  // Only the leader writes; a new leader writes every status it finds out of date.
  writer->leadership = self.leadership;
  if (self.leadership) {
    self.leadership->observe([wake, outside](bool leading) {
      if (!leading) return;
      outside->fetch_add(1);
      wake->notify_one();
    });
  }
  // What the writes change is told in Events too, by the same leader.
  writer->recorder =
      std::make_shared<EventRecorder>(self.client, self.options.controller_name, event_instance());
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, StatusWriter::run(writer, self.retry_first, self.retry_cap),
                 morv_core::task::logged(events(), "status writer"));
  asio::co_spawn(executor, EventRecorder::run(writer->recorder),
                 morv_core::task::logged(events(), "event recorder"));
  // The writers end with the loop, however the loop ends.
  struct StopWriter {
    std::shared_ptr<StatusWriter> writer;
    ~StopWriter() {
      writer->stop();
      writer->recorder->stop();
    }
  } const stop_writer{writer};

  Loop loop{.self = self,
            .readers = readers,
            .wake = wake,
            .outside = outside,
            .writer = writer,
            .retry_delay = self.retry_first};
  for (;;) co_await loop.pass();
}

morv_core::IoResult<void> Controller::program(lower::Lowered& lowered) {
  return controller::program_taking_config(*sink, last_applied, lowered);
}

}  // namespace morv_k8s::controller
