#include "morv_k8s/dataplane.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_core/memory.hpp"
#include "morv_core/task.hpp"
#include "morv_engine/lb.hpp"
#include "morv_k8s/cpus.hpp"
#include "morv_k8s/telemetry.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/server/conn/listener.hpp"
#include "morv_proxy/server/conn/udp_relay.hpp"
#include "morv_proxy/server/drain.hpp"
#include "morv_proxy/server/limits.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_k8s::dataplane {

namespace server = morv_proxy::server;
namespace http = morv_proxy::http;
using morv_core::event::kv;

namespace {

const morv_core::event::Target& events() {
  static const morv_core::event::Target target("morv_k8s::dataplane");
  return target;
}

// The listeners whose binds are reported: a TCP and a UDP listener may share an address.
std::vector<std::pair<morv_ir::SocketAddr, bool>> bind_keys(const morv_ir::IrConfig& config) {
  std::vector<std::pair<morv_ir::SocketAddr, bool>> out;
  out.reserve(config.listeners.size());
  for (const auto& l : config.listeners) out.emplace_back(l.addr, l.protocols.udp);
  return out;
}

std::vector<morv_ir::SocketAddr> listen_addrs(const morv_ir::IrConfig& config) {
  std::vector<morv_ir::SocketAddr> out;
  out.reserve(config.listeners.size());
  for (const auto& l : config.listeners) out.push_back(l.addr);
  return out;
}

// Whether a listener runs on as it is: what its socket and its handshake depend on is the same.
// Its address is what it is known by: its server's id is only the server's position among the
// configuration's, which a server added or removed before it shifts, and its connections find
// their server in the configuration in force for each request anyway.
bool same_listener(const morv_ir::Listener& a, const morv_ir::Listener& b) {
  return a.addr == b.addr && a.protocols == b.protocols && a.tls == b.tls &&
         a.proxy_protocol == b.proxy_protocol &&
         a.proxy_trusted == b.proxy_trusted && a.max_conns == b.max_conns &&
         a.max_conns_per_client == b.max_conns_per_client;
}

// The digest of a listener's certificate files, read before its material is: a renewal written
// in between is then seen as one by the next refresh. Empty without TLS or when unreadable.
std::string cert_fingerprint(const morv_ir::Listener& listener) {
  if (!listener.tls) return {};
  auto fingerprint = morv_proxy::tls::material_fingerprint(*listener.tls);
  return fingerprint ? std::move(*fingerprint) : std::string();
}

}  // namespace

// One listener as the workers of a generation run it. An entry keeps its serial for as long as
// the listener's address and settings stay; a listener added or changed gets a new entry, which
// the workers start, while they drain the listener of an entry that is gone.
struct PlannedListener {
  std::uint64_t serial = 0;
  morv_ir::Listener config;
  server::PreparedListener material;
  // By worker.
  std::vector<std::shared_ptr<server::conn::ListenSocket>> sockets;
  // How the workers even out the listener's connections; none with one worker or for UDP.
  std::shared_ptr<server::conn::AcceptSpread> spread;
};

struct ListenerPlan {
  // In the order of the configuration's listeners.
  std::vector<PlannedListener> listeners;

  // A TCP and a UDP listener may share an address: each has sockets of its own.
  const PlannedListener* find(const morv_ir::SocketAddr& addr, bool udp) const {
    for (const PlannedListener& l : listeners) {
      if (l.config.addr == addr && l.config.protocols.udp == udp) return &l;
    }
    return nullptr;
  }
};

namespace {

// The entry of `listener` with its material. A listener on an address that `before` served so far
// accepts from the same sockets, so that the address never stops accepting; otherwise each
// worker gets a socket of its own (with one worker a plain socket, as ever).
PlannedListener planned(std::uint64_t serial, const morv_ir::Listener& listener,
                        server::PreparedListener material, const PlannedListener* before,
                        std::size_t workers) {
  PlannedListener entry;
  entry.serial = serial;
  entry.config = listener;
  entry.material = std::move(material);
  // The workers of this entry alone hand connections to each other: those of an entry it
  // replaces drain what they took.
  if (workers > 1 && !listener.protocols.udp) {
    entry.spread = std::make_shared<server::conn::AcceptSpread>(workers);
  }
  if (before != nullptr) {
    entry.sockets = before->sockets;
    return entry;
  }
  for (std::size_t worker = 0; worker < workers; ++worker) {
    entry.sockets.push_back(
        std::make_shared<server::conn::ListenSocket>(listener.addr, workers > 1,
                                                     listener.protocols.udp));
  }
  return entry;
}

// Says which listeners of `before` the workers drain for `after`: those gone or changed.
void log_draining(const ListenerPlan& before, const ListenerPlan& after) {
  for (const PlannedListener& l : before.listeners) {
    const PlannedListener* next = after.find(l.config.addr, l.config.protocols.udp);
    if (next == nullptr || next->serial != l.serial) {
      events().info("listener draining", kv("addr", l.config.addr.to_string()));
    }
  }
}

}  // namespace

struct Dataplane::Replan {
  std::shared_ptr<const ListenerPlan> plan;
  std::vector<std::string> fingerprints;
  // Whether any listener is added, removed or changed.
  bool changed = false;
};

// Shared by the host and the generation's worker threads: the stop request, the listeners to
// run, the event loops of the workers while they run, and whether the generation failed to start
// what it was given.
class GenerationControl {
 public:
  using Reconcile = std::function<void(const std::shared_ptr<const ListenerPlan>&)>;

  GenerationControl(std::size_t workers, std::shared_ptr<const ListenerPlan> plan)
      : plan_(std::move(plan)), running_(workers) {}

  // The listeners the workers run from now on: each running worker is told on its own loop, one
  // that attaches later starts from it.
  void replan(std::shared_ptr<const ListenerPlan> plan) noexcept {
    std::lock_guard lock(mu_);
    plan_ = std::move(plan);
    if (stopped_) return;
    for (const Loop& loop : loops_) {
      try {
        boost::asio::post(*loop.io,
                          [reconcile = loop.reconcile, plan = plan_] { reconcile(plan); });
      } catch (...) {
        // A worker that cannot be told serves on with the listeners it has until its generation
        // is replaced.
        failed_.store(true, std::memory_order_release);
      }
    }
  }

  // The generation drains: each worker is told on its own loop and winds down by itself.
  void stop() noexcept {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (const Loop& loop : loops_) post_drain(loop);
  }
  // The generation ends where it stands (the host itself is going away).
  void halt() noexcept {
    std::lock_guard lock(mu_);
    stopped_ = halted_ = true;
    for (const Loop& loop : loops_) loop.io->stop();
  }
  // The listeners to start with; null when a stop came first, and the loop is then never run.
  // `drain` and `reconcile` run on the loop's thread, `reconcile` with each later plan.
  std::shared_ptr<const ListenerPlan> attach(boost::asio::io_context& io,
                                             std::function<void()> drain, Reconcile reconcile) {
    std::lock_guard lock(mu_);
    if (stopped_) return nullptr;
    loops_.push_back(Loop{&io, std::move(drain), std::move(reconcile)});
    return plan_;
  }
  std::shared_ptr<const ListenerPlan> plan() const {
    std::lock_guard lock(mu_);
    return plan_;
  }
  void detach(boost::asio::io_context& io) noexcept {
    std::lock_guard lock(mu_);
    std::erase_if(loops_, [&](const Loop& loop) { return loop.io == &io; });
  }
  void fail() noexcept { failed_.store(true, std::memory_order_release); }
  // A worker has ended; the generation is done with its last.
  void finish() noexcept { running_.fetch_sub(1, std::memory_order_acq_rel); }
  bool done() const noexcept { return running_.load(std::memory_order_acquire) == 0; }
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

 private:
  struct Loop {
    boost::asio::io_context* io;
    std::function<void()> drain;
    Reconcile reconcile;
  };

  static void post_drain(const Loop& loop) noexcept {
    try {
      boost::asio::post(*loop.io, loop.drain);
    } catch (...) {
      // Without a drain the worker still has to end.
      loop.io->stop();
    }
  }

  mutable std::mutex mu_;
  bool stopped_ = false;
  bool halted_ = false;
  std::shared_ptr<const ListenerPlan> plan_;
  std::vector<Loop> loops_;
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> running_;
};

class ChangeHook {
 public:
  void set(std::function<void()> changed) {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
  }
  void fire() const {
    std::function<void()> changed;
    {
      std::lock_guard lock(mu_);
      changed = changed_;
    }
    if (changed) changed();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> changed_;
};

// Written by the worker threads, read by the host's caller. A listener serves once every worker
// has bound its socket; it has failed when one worker's last attempt failed. Kept by address, with
// the TCP and the UDP listener of an address as one (both must be bound for it to serve): a
// listener that a change keeps, or changes on the same socket, keeps its state.
class BindBoard {
 public:
  using Keys = std::vector<std::pair<morv_ir::SocketAddr, bool>>;

  BindBoard(const Keys& listeners, std::size_t workers, std::shared_ptr<const ChangeHook> hook)
      : workers_(workers), hook_(std::move(hook)) {
    configure(listeners);
  }

  // The listeners configured from now on: those still there keep their state, new ones are
  // Binding.
  void configure(const Keys& listeners) {
    std::lock_guard lock(mu_);
    std::vector<Entry> next;
    next.reserve(listeners.size());
    for (const auto& [addr, udp] : listeners) {
      const auto listed = [&](const Entry& e) { return e.addr == addr; };
      if (std::ranges::any_of(next, listed)) continue;
      Entry* known = find(addr);
      // A transport without a listener never holds the address's state back.
      Entry entry = known != nullptr ? std::move(*known)
                                     : Entry{addr, std::vector<sink::ListenerState>(2 * workers_)};
      for (const bool transport : {false, true}) {
        const std::size_t t = transport ? 1 : 0;
        const bool wanted = std::ranges::any_of(
            listeners, [&](const auto& l) { return l.first == addr && l.second == transport; });
        const auto first = entry.states.begin() + static_cast<std::ptrdiff_t>(t * workers_);
        if (wanted && !entry.configured[t]) {
          std::fill_n(first, workers_, sink::ListenerState{sink::ListenerState::Kind::Binding, {}});
        } else if (!wanted) {
          std::fill_n(first, workers_, sink::ListenerState{});
        }
        entry.configured[t] = wanted;
      }
      next.push_back(std::move(entry));
    }
    entries_ = std::move(next);
  }

  // None: bound; else why not. Told when the listener's state changes, and "listening" said
  // once every worker has bound it.
  void report(const morv_ir::SocketAddr& addr, bool udp, std::size_t worker,
              std::optional<std::string> error) {
    sink::ListenerState next =
        error ? sink::ListenerState{sink::ListenerState::Kind::Failed, std::move(*error)}
              : sink::ListenerState{};
    bool serving = false;
    {
      std::lock_guard lock(mu_);
      Entry* entry = find(addr);
      // A listener that a change removed reports no more.
      if (entry == nullptr) return;
      sink::ListenerState& state = entry->states[worker + (udp ? workers_ : 0)];
      if (state == next) return;
      const sink::ListenerState before = of(*entry);
      state = std::move(next);
      const sink::ListenerState after = of(*entry);
      // A bind retried every moment with the same error tells nobody anything new.
      if (before == after) return;
      serving = after.kind == sink::ListenerState::Kind::Serving;
    }
    hook_->fire();
    if (serving) events().info("listening", kv("addr", addr.to_string()));
  }

  sink::ListenerState state(const morv_ir::SocketAddr& addr) const {
    std::lock_guard lock(mu_);
    for (const Entry& entry : entries_) {
      if (entry.addr == addr) return of(entry);
    }
    return {sink::ListenerState::Kind::Failed, "no listener is configured on this address"};
  }

 private:
  struct Entry {
    morv_ir::SocketAddr addr;
    // By worker, those of the TCP listener then those of the UDP one.
    std::vector<sink::ListenerState> states;
    // By transport (TCP, UDP): whether the configuration has a listener there.
    std::array<bool, 2> configured{};
  };

  // Under `mu_`.
  Entry* find(const morv_ir::SocketAddr& addr) {
    for (Entry& entry : entries_) {
      if (entry.addr == addr) return &entry;
    }
    return nullptr;
  }
  // Failed as the first worker that failed, else Binding while one has not bound; under `mu_`.
  static sink::ListenerState of(const Entry& entry) {
    const sink::ListenerState* binding = nullptr;
    for (const sink::ListenerState& state : entry.states) {
      if (state.kind == sink::ListenerState::Kind::Failed) return state;
      if (state.kind == sink::ListenerState::Kind::Binding && binding == nullptr) binding = &state;
    }
    return binding != nullptr ? *binding : sink::ListenerState{};
  }

  const std::size_t workers_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::shared_ptr<const ChangeHook> hook_;
};

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

StopSender::~StopSender() { stop(); }

void StopSender::stop() noexcept {
  if (control_) control_->stop();
}

void StopSender::halt() noexcept {
  if (control_) control_->halt();
}

bool StopSender::failed() const noexcept { return control_ && control_->failed(); }

namespace {

// How often a worker looks whether it had work since it last looked; after a look that finds none,
// it gives its free memory back.
constexpr std::chrono::seconds kQuietMemoryCheck{10};

// Gives the memory that a burst of work left behind back to the system once the worker has had
// nothing to do for a while (nothing accepted, nothing answered between two looks), and once per
// quiet spell: otherwise the allocator would keep the process as large as its busiest moment
// until the next configuration change.
boost::asio::awaitable<void> release_memory_when_quiet(
    const morv_proxy::metrics::GenerationCounts& counts) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  std::uint64_t seen = counts.activity();
  // A new worker has nothing of its own to give back yet.
  bool released = true;
  for (;;) {
    timer.expires_after(kQuietMemoryCheck);
    const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    const std::uint64_t now = counts.activity();
    if (now != seen) {
      seen = now;
      released = false;
      continue;
    }
    if (released) continue;
    released = true;
    morv_core::memory::release_thread_cache();
    morv_core::memory::release_free_memory();
    events().debug("free memory released");
  }
}

// Cuts what is left of a drained listener's connections once the drain limit has passed.
boost::asio::awaitable<void> cut_at_drain_limit(std::weak_ptr<server::Drain> listener) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer limit(executor);
  limit.expires_after(server::kDrainLimit);
  co_await limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (const std::shared_ptr<server::Drain> drain = listener.lock()) drain->cut();
}

// One worker thread of a generation: its event loop, one listener task per planned listener on
// the worker's own listening sockets (started and drained as later plans say), until the stop
// signal; then the worker's drain, until its last connection has ended or the drain limit passed.
// Dropping the loop at the end drops every task still in it.
void run_worker(std::size_t worker, std::shared_ptr<server::Runtime> runtime,
                std::shared_ptr<const server::Prepared> prepared,
                std::shared_ptr<GenerationControl> control, std::shared_ptr<BindBoard> binds,
                server::conn::UdpSettings udp, std::size_t udp_share) {
  // Outlives the event loop: tasks dropped with the loop still leave it.
  server::Drain drain;
  const server::DrainScope drain_scope(drain);
  std::unique_ptr<boost::asio::io_context> io;
  try {
    // Every socket, acceptor and descriptor of a worker is opened, used, cancelled and closed on
    // its thread only (listeners get a descriptor of their own per worker and generation; drains
    // and stops reach the loop by post), so the per-descriptor locks of the reactor guard nothing
    // and are left out. Posts and timers still come from other threads (the stop sender, the
    // file pool, a worker asking this one to make room), which is why the scheduler and the
    // reactor's registrations keep their locks.
    io = std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  } catch (const std::exception& e) {
    events().warn("could not build the data plane runtime", kv("err", std::string(e.what())));
    for (const PlannedListener& planned : control->plan()->listeners) {
      binds->report(planned.config.addr, planned.config.protocols.udp, worker,
                    "could not build the data plane runtime: " + std::string(e.what()));
    }
    control->fail();
    control->finish();
    return;
  }
  // The worker's own state (opened-file slot, upstream pool, balancers, counters, ...): installed
  // for the whole run and destroyed before the event loop, so that nothing in it outlives its
  // sockets.
  auto locals = std::make_unique<http::GenerationLocals>();
  std::optional<http::LocalsScope> locals_scope(std::in_place, *locals);
  if (auto* counts = morv_proxy::metrics::current()) counts->set_worker(worker);
  morv_engine::lb::set_thread_phase(static_cast<std::uint32_t>(worker));
  prepared->access_logs.spawn_flusher(io->get_executor());

  // The listeners this worker runs, each with its own drain: a change that removes or replaces
  // one drains its connections alone.
  struct Running {
    std::uint64_t serial;
    std::shared_ptr<server::Drain> drain;
  };
  std::vector<Running> running;
  // The sessions of this worker's UDP listeners, while it has any.
  std::weak_ptr<server::conn::UdpSessions> udp_sessions;
  const auto start = [&](const PlannedListener& planned) {
    const morv_ir::SocketAddr addr = planned.config.addr;
    auto own = std::make_shared<server::Drain>();
    const bool datagrams = planned.config.protocols.udp;
    auto on_bind = [binds, addr, datagrams, worker](const morv_core::IoError* error) {
      binds->report(addr, datagrams, worker,
                    error ? std::optional<std::string>(error->message()) : std::nullopt);
    };
    if (planned.config.protocols.udp) {
      auto sessions = udp_sessions.lock();
      if (!sessions) {
        sessions = server::conn::make_udp_sessions(io->get_executor(), udp, udp_share);
        udp_sessions = sessions;
      }
      running.push_back(Running{planned.serial, own});
      boost::asio::co_spawn(*io,
                            server::conn::run_udp_listener(planned.sockets[worker], runtime,
                                                     std::move(sessions), std::move(own),
                                                     std::move(on_bind), worker == 0),
                            morv_core::task::logged(events(), "UDP listener"));
      return;
    }
    auto handle = server::ProxyServer::create_at(addr, runtime, planned.material, *prepared, own);
    // A later change took the listener away again; its plan is on the way.
    if (!handle) return;
    running.push_back(Running{planned.serial, own});
    boost::asio::co_spawn(*io,
                          server::conn::run_listener(planned.sockets[worker], std::move(handle),
                                               std::move(on_bind), worker == 0, planned.spread,
                                               worker),
                          morv_core::task::logged(events(), "listener"));
  };
  const auto reconcile = [&](const std::shared_ptr<const ListenerPlan>& plan) {
    if (drain.draining()) return;
    const auto planned = [&](std::uint64_t serial) {
      return std::ranges::any_of(plan->listeners,
                                 [&](const PlannedListener& l) { return l.serial == serial; });
    };
    // Drained first: a listener changed on its address hands the socket to its successor.
    std::erase_if(running, [&](const Running& r) {
      if (planned(r.serial)) return false;
      r.drain->begin(nullptr);
      events().debug("listener draining", kv("worker", static_cast<std::uint64_t>(worker)),
                     kv("connections", static_cast<std::uint64_t>(r.drain->connections())));
      boost::asio::co_spawn(*io, cut_at_drain_limit(r.drain),
                            morv_core::task::logged(events(), "listener drain"));
      return true;
    });
    for (const PlannedListener& l : plan->listeners) {
      const auto same = [&](const Running& r) { return r.serial == l.serial; };
      if (!std::ranges::any_of(running, same)) start(l);
    }
  };
  if (const auto* counts = morv_proxy::metrics::current()) {
    boost::asio::co_spawn(*io, release_memory_when_quiet(*counts),
                          morv_core::task::logged(events(), "memory release"));
  }
  std::optional<boost::asio::steady_timer> limit(std::in_place, *io);
  boost::asio::io_context& loop = *io;
  const auto begin_drain = [&drain, &limit, &loop, &running] {
    for (const Running& r : running) r.drain->begin(nullptr);
    drain.begin([&loop] { loop.stop(); });
    events().debug("generation draining",
                   kv("connections", static_cast<std::uint64_t>(drain.connections())));
    limit->expires_after(server::kDrainLimit);
    limit->async_wait([&loop](const boost::system::error_code& ec) {
      if (!ec) loop.stop();
    });
  };
  if (auto plan = control->attach(*io, begin_drain, reconcile)) {
    reconcile(plan);
    plan.reset();
    // Nothing else ends the loop: the listener tasks never finish on their own.
    auto guard = boost::asio::make_work_guard(*io);
    io->run();
    control->detach(*io);
  }
  drain.close();
  running.clear();
  limit.reset();
  locals_scope.reset();
  locals.reset();
  io.reset();
  control->finish();
}

}  // namespace

Dataplane::Dataplane(std::size_t threads, server::conn::UdpSettings udp)
    : hook_(std::make_shared<ChangeHook>()),
      workers_(threads != 0 ? threads : cpus::usable()),
      udp_(udp) {}

Dataplane::~Dataplane() {
  // Nothing waits for drains when the host itself goes away.
  for (auto& t : threads_) t.control->halt();
  stop();
}

void Dataplane::stop() {
  current_.reset();
  for (auto& t : threads_) t.thread.join();
  threads_.clear();
}

void Dataplane::reap() {
  std::erase_if(threads_, [](Thread& t) {
    if (!t.control->done()) return false;
    t.thread.join();
    return true;
  });
}

bool Dataplane::replaces_generation() const noexcept {
  // A generation that could not start what it was given is replaced rather than updated.
  return !current_ || current_->stop.failed();
}

sink::Outcome Dataplane::apply(std::shared_ptr<const morv_ir::IrConfig> config) {
  if (replaces_generation()) return spawn_generation(std::move(config));
  auto valid = morv_ir::validate::validated(std::move(config));
  if (!valid) {
    const server::Rejected invalid{server::Rejected::Kind::Invalid, valid.error().display()};
    return std::unexpected(sink::Refused(invalid.display()));
  }
  return update(*valid);
}

sink::Outcome Dataplane::apply(sink::ValidConfig config) {
  if (replaces_generation()) return spawn_generation(config.shared());
  return update(config);
}

sink::Outcome Dataplane::update(const sink::ValidConfig& config) {
  // The material of the listeners the change adds is read before anything is applied, so that a
  // refusal leaves everything as it was.
  auto next = replan(*config);
  if (!next) return std::unexpected(std::move(next.error()));
  // The runtime alone decides whether the change needs a new generation.
  auto applied = current_->runtime->apply(config);
  if (!applied) {
    if (applied.error().kind == server::Rejected::Kind::Generational) {
      events().info("change needs a new generation", kv("what", applied.error().text));
      return spawn_generation(config.shared());
    }
    return std::unexpected(sink::Refused(applied.error().display()));
  }
  events().info("world applied", kv("version", applied->version),
                kv("tier", server::debug_name(applied->tier)));
  // The listeners that stay keep their connections; the workers drain those of the listeners
  // removed or changed, and start the new ones.
  log_draining(*current_->plan, *next->plan);
  current_->listen_addrs = listen_addrs(*config);
  current_->binds->configure(bind_keys(*config));
  current_->plan = next->plan;
  current_->cert_fingerprints = std::move(next->fingerprints);
  if (next->changed) current_->control->replan(std::move(next->plan));
  refresh_certificates();
  return {};
}

std::expected<Dataplane::Replan, sink::Refused> Dataplane::replan(const morv_ir::IrConfig& config) {
  const ListenerPlan& running = *current_->plan;
  auto plan = std::make_shared<ListenerPlan>();
  Replan out;
  out.changed = running.listeners.size() != config.listeners.size();
  for (const morv_ir::Listener& listener : config.listeners) {
    const PlannedListener* before = running.find(listener.addr, listener.protocols.udp);
    if (before != nullptr && same_listener(before->config, listener)) {
      plan->listeners.push_back(*before);
      const auto position = static_cast<std::size_t>(before - running.listeners.data());
      out.fingerprints.push_back(position < current_->cert_fingerprints.size()
                                     ? current_->cert_fingerprints[position]
                                     : std::string());
      continue;
    }
    out.changed = true;
    std::string fingerprint = cert_fingerprint(listener);
    auto material = server::PreparedListener::load(listener);
    if (!material) {
      return std::unexpected(
          sink::Refused("could not load listener material: " + material.error().message()));
    }
    plan->listeners.push_back(
        planned(next_serial(), listener, std::move(*material), before, workers_));
    out.fingerprints.push_back(std::move(fingerprint));
  }
  // The same listeners in another order are no change for the workers: only the positions at
  // which the routing finds them moved.
  out.plan = std::move(plan);
  return out;
}

sink::Outcome Dataplane::apply_endpoints(std::string_view upstream,
                                         std::span<const morv_ir::Endpoint> endpoints) {
  if (!current_ || current_->stop.failed()) {
    return std::unexpected(sink::Refused("nothing is serving yet"));
  }
  std::vector<server::EndpointSpec> specs;
  specs.reserve(endpoints.size());
  for (const auto& e : endpoints) specs.push_back(server::EndpointSpec::from(e));
  auto applied = current_->runtime->apply_endpoints(upstream, specs);
  if (!applied) return std::unexpected(sink::Refused(applied.error().display()));
  ++endpoint_updates_;
  return {};
}

void Dataplane::refresh_certificates() {
  if (!current_) return;
  const server::RoutingPtr routing = current_->runtime->routing();
  const auto& listeners = routing->config->listeners;
  auto& known = current_->cert_fingerprints;
  known.resize(listeners.size());
  std::vector<std::pair<std::size_t, std::shared_ptr<const morv_proxy::tls::Acceptor>>> renewed;
  for (std::size_t index = 0; index < listeners.size(); ++index) {
    const auto& tls = listeners[index].tls;
    if (!tls) continue;
    const std::string addr = listeners[index].addr.to_string();
    auto fingerprint = morv_proxy::tls::material_fingerprint(*tls);
    if (fingerprint && *fingerprint == known[index]) continue;
    // The listener keeps serving the pair it has; the next pass tries again.
    if (!fingerprint) {
      events().warn("listener certificate not reloaded", kv("addr", addr),
                    kv("err", fingerprint.error().message()));
      ++telemetry::control().certificate_reload_failures;
      continue;
    }
    auto acceptor = morv_proxy::tls::acceptor(*tls);
    if (!acceptor) {
      events().warn("listener certificate not reloaded", kv("addr", addr),
                    kv("err", acceptor.error().message()));
      ++telemetry::control().certificate_reload_failures;
      continue;
    }
    known[index] = std::move(*fingerprint);
    renewed.emplace_back(index, std::move(*acceptor));
  }
  if (renewed.empty()) return;
  current_->runtime->renew_acceptors(renewed);
  for (const auto& [index, acceptor] : renewed) {
    events().info("listener certificate reloaded", kv("addr", listeners[index].addr.to_string()));
    ++telemetry::control().certificate_reloads;
  }
}

sink::ListenerState Dataplane::listener_state(const morv_ir::SocketAddr& addr) const {
  if (!current_) return {sink::ListenerState::Kind::Failed, "the data plane is not running"};
  return current_->binds->state(addr);
}

void Dataplane::on_listener_change(std::function<void()> changed) {
  hook_->set(std::move(changed));
}

sink::Outcome Dataplane::spawn_generation(std::shared_ptr<const morv_ir::IrConfig> config) {
  reap();
  std::vector<std::string> fingerprints;
  fingerprints.reserve(config->listeners.size());
  for (const auto& listener : config->listeners) fingerprints.push_back(cert_fingerprint(listener));
  auto loaded = server::Prepared::load(*config);
  if (!loaded) {
    return std::unexpected(
        sink::Refused("could not load listener material: " + loaded.error().message()));
  }
  auto prepared = std::make_shared<const server::Prepared>(std::move(*loaded));
  // An address both generations serve keeps its listening sockets: the new generation's workers
  // accept from them while the old one drains, so the address never stops accepting.
  auto plan = std::make_shared<ListenerPlan>();
  plan->listeners.reserve(config->listeners.size());
  for (std::size_t index = 0; index < config->listeners.size(); ++index) {
    const morv_ir::Listener& listener = config->listeners[index];
    const bool udp = listener.protocols.udp;
    const PlannedListener* found = current_ ? current_->plan->find(listener.addr, udp) : nullptr;
    if (found == nullptr) found = plan->find(listener.addr, udp);
    plan->listeners.push_back(
        planned(next_serial(), listener, prepared->listeners[index], found, workers_));
  }
  // The old generation drains; its listening descriptors close at once, its sockets stay open
  // for the addresses the new generation shares.
  current_.reset();

  auto state = std::make_shared<server::RuntimeState>(server::build_limits(config->limit_req_zones),
                                                      server::build_cache(config->cache_zones),
                                                      server::cache_limits(config->cache_zones));
  auto runtime =
      std::make_shared<server::Runtime>(std::move(state), server::Routing::initial(config));
  auto control = std::make_shared<GenerationControl>(workers_, plan);
  auto addrs = listen_addrs(*config);
  auto binds = std::make_shared<BindBoard>(bind_keys(*config), workers_, hook_);
  for (std::size_t worker = 0; worker < workers_; ++worker) {
    try {
      std::thread thread(run_worker, worker, runtime, prepared, control, binds, udp_,
                         std::max<std::size_t>(udp_.max_sessions / workers_, 1));
      pthread_setname_np(thread.native_handle(), "morv-gateway-dp");
      threads_.push_back(Thread{std::move(thread), control});
    } catch (const std::system_error& e) {
      // The workers started drain at once; those never started count as ended.
      for (std::size_t left = worker; left < workers_; ++left) control->finish();
      control->fail();
      control->stop();
      return std::unexpected(
          sink::Refused("could not start the data plane thread: " + e.code().message()));
    }
  }
  ++generation_;
  current_.emplace(Serving{std::move(addrs), std::move(runtime), StopSender(control), control,
                           std::move(plan), std::move(fingerprints), std::move(binds)});
  return {};
}

}  // namespace morv_k8s::dataplane
