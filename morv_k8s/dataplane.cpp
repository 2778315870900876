#include "morv_k8s/dataplane.hpp"

#include <pthread.h>

#include <algorithm>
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
#include "morv_proxy/server/drain.hpp"
#include "morv_proxy/server/limits.hpp"
#include "morv_proxy/server/listener.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_k8s::dataplane {

namespace server = morv_proxy::server;
using morv_core::event::kv;

namespace {

const morv_core::event::Target& events() {
  static const morv_core::event::Target target("morv_k8s::dataplane");
  return target;
}

std::vector<morv_ir::SocketAddr> listen_addrs(const morv_ir::IrConfig& config) {
  std::vector<morv_ir::SocketAddr> out;
  out.reserve(config.listeners.size());
  for (const auto& l : config.listeners) out.push_back(l.addr);
  return out;
}

}  // namespace

// Shared by the host's stop sender and the generation's worker threads: the stop request, the
// event loops of the workers while they run, and whether the generation failed to start what it
// was given.
class GenerationControl {
 public:
  explicit GenerationControl(std::size_t workers) : running_(workers) {}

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
  // False when a stop came first; the loop is then never run. `drain` runs on the loop's thread.
  bool attach(boost::asio::io_context& io, std::function<void()> drain) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    loops_.push_back(Loop{&io, std::move(drain)});
    return true;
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
  };

  static void post_drain(const Loop& loop) noexcept {
    try {
      boost::asio::post(*loop.io, loop.drain);
    } catch (...) {
      // Without a drain the worker still has to end.
      loop.io->stop();
    }
  }

  std::mutex mu_;
  bool stopped_ = false;
  bool halted_ = false;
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
// has bound its socket; it has failed when one worker's last attempt failed.
class BindBoard {
 public:
  BindBoard(std::vector<morv_ir::SocketAddr> addrs, std::size_t workers,
            std::shared_ptr<const ChangeHook> hook)
      : addrs_(std::move(addrs)),
        workers_(workers),
        states_(addrs_.size() * workers,
                sink::ListenerState{sink::ListenerState::Kind::Binding, {}}),
        hook_(std::move(hook)) {}

  // None: bound; else why not. Told when the listener's state changes, and "listening" said
  // once every worker has bound it.
  void report(std::size_t index, std::size_t worker, std::optional<std::string> error) {
    sink::ListenerState next =
        error ? sink::ListenerState{sink::ListenerState::Kind::Failed, std::move(*error)}
              : sink::ListenerState{};
    bool serving = false;
    {
      std::lock_guard lock(mu_);
      sink::ListenerState& state = states_[index * workers_ + worker];
      if (state == next) return;
      const sink::ListenerState before = of(index);
      state = std::move(next);
      const sink::ListenerState after = of(index);
      // A bind retried every moment with the same error tells nobody anything new.
      if (before == after) return;
      serving = after.kind == sink::ListenerState::Kind::Serving;
    }
    hook_->fire();
    if (serving) events().info("listening", kv("addr", addrs_[index].to_string()));
  }
  // The same for every worker.
  void report_all(std::size_t index, const std::string& error) {
    for (std::size_t worker = 0; worker < workers_; ++worker) report(index, worker, error);
  }

  sink::ListenerState state(const morv_ir::SocketAddr& addr) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < addrs_.size(); ++i) {
      if (addrs_[i] == addr) return of(i);
    }
    return {sink::ListenerState::Kind::Failed, "no listener is configured on this address"};
  }

 private:
  // Failed as the first worker that failed, else Binding while one has not bound; under `mu_`.
  sink::ListenerState of(std::size_t index) const {
    const sink::ListenerState* binding = nullptr;
    for (std::size_t worker = 0; worker < workers_; ++worker) {
      const sink::ListenerState& state = states_[index * workers_ + worker];
      if (state.kind == sink::ListenerState::Kind::Failed) return state;
      if (state.kind == sink::ListenerState::Kind::Binding && binding == nullptr) binding = &state;
    }
    return binding != nullptr ? *binding : sink::ListenerState{};
  }

  const std::vector<morv_ir::SocketAddr> addrs_;
  const std::size_t workers_;
  mutable std::mutex mu_;
  std::vector<sink::ListenerState> states_;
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

// One worker thread of a generation: its event loop, one listener task per configured listener on
// the worker's own listening sockets, until the stop signal; then the worker's drain, until its
// last connection has ended or the drain limit passed. Dropping the loop at the end drops every
// task still in it.
void run_worker(std::size_t worker, std::shared_ptr<const morv_ir::IrConfig> config,
                std::shared_ptr<server::Runtime> runtime,
                std::shared_ptr<const server::Prepared> prepared,
                std::vector<std::shared_ptr<server::ListenSocket>> sockets,
                std::shared_ptr<GenerationControl> control, std::shared_ptr<BindBoard> binds) {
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
    for (std::size_t index = 0; index < config->listeners.size(); ++index) {
      binds->report(index, worker,
                    "could not build the data plane runtime: " + std::string(e.what()));
    }
    control->fail();
    control->finish();
    return;
  }
  // The worker's own state (opened-file slot, upstream pool, balancers, counters, ...): installed
  // for the whole run and destroyed before the event loop, so that nothing in it outlives its
  // sockets.
  auto locals = std::make_unique<server::GenerationLocals>();
  std::optional<server::LocalsScope> locals_scope(std::in_place, *locals);
  if (auto* counts = morv_proxy::metrics::current()) counts->set_worker(worker);
  morv_engine::lb::set_thread_phase(static_cast<std::uint32_t>(worker));
  for (std::size_t index = 0; index < config->listeners.size(); ++index) {
    const morv_ir::SocketAddr addr = config->listeners[index].addr;
    auto handle = server::ProxyServer::create(index, runtime, *prepared);
    if (!handle) {
      // Said once for the generation.
      if (worker == 0) {
        events().warn("could not configure listener", kv("addr", addr.to_string()),
                      kv("err", handle.error().message()));
      }
      binds->report(index, worker, "could not configure listener: " + handle.error().message());
      control->fail();
      continue;
    }
    auto on_bind = [binds, index, worker](const morv_core::IoError* error) {
      binds->report(index, worker,
                    error ? std::optional<std::string>(error->message()) : std::nullopt);
    };
    boost::asio::co_spawn(
        *io,
        server::run_listener(sockets[index], std::move(*handle), std::move(on_bind), worker == 0),
        morv_core::task::logged(events(), "listener"));
  }
  sockets.clear();
  if (const auto* counts = morv_proxy::metrics::current()) {
    boost::asio::co_spawn(*io, release_memory_when_quiet(*counts),
                          morv_core::task::logged(events(), "memory release"));
  }
  // The runtime holds the configuration in force; the one this generation started with goes
  // once a change replaces it.
  config.reset();
  std::optional<boost::asio::steady_timer> limit(std::in_place, *io);
  boost::asio::io_context& loop = *io;
  const auto begin_drain = [&drain, &limit, &loop] {
    drain.begin([&loop] { loop.stop(); });
    events().debug("generation draining",
                   kv("connections", static_cast<std::uint64_t>(drain.connections())));
    limit->expires_after(server::kDrainLimit);
    limit->async_wait([&loop](const boost::system::error_code& ec) {
      if (!ec) loop.stop();
    });
  };
  if (control->attach(*io, begin_drain)) {
    // Nothing else ends the loop: the listener tasks never finish on their own.
    auto guard = boost::asio::make_work_guard(*io);
    io->run();
    control->detach(*io);
  }
  drain.close();
  limit.reset();
  locals_scope.reset();
  locals.reset();
  io.reset();
  control->finish();
}

}  // namespace

Dataplane::Dataplane(std::size_t threads)
    : hook_(std::make_shared<ChangeHook>()), workers_(threads != 0 ? threads : cpus::usable()) {}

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

sink::Outcome Dataplane::apply(std::shared_ptr<const morv_ir::IrConfig> config) {
  const auto addrs = listen_addrs(*config);
  // A generation that could not start what it was given is replaced rather than updated.
  if (!current_ || current_->listen_addrs != addrs || current_->stop.failed()) {
    return spawn_generation(std::move(config));
  }
  auto applied = current_->runtime->apply(config);
  if (applied) {
    events().info("world applied", kv("version", applied->version),
                  kv("tier", server::debug_name(applied->tier)));
    refresh_certificates();
    return {};
  }
  if (applied.error().kind == server::Rejected::Kind::Generational) {
    events().info("change needs a new generation", kv("what", applied.error().text));
    return spawn_generation(std::move(config));
  }
  return std::unexpected(sink::Refused(applied.error().display()));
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
  // Read before the material itself: a renewal written in between is then seen as one by the
  // next refresh.
  std::vector<std::string> fingerprints;
  fingerprints.reserve(config->listeners.size());
  for (const auto& listener : config->listeners) {
    auto fingerprint = listener.tls ? morv_proxy::tls::material_fingerprint(*listener.tls)
                                    : morv_core::IoResult<std::string>();
    fingerprints.push_back(fingerprint ? std::move(*fingerprint) : std::string());
  }
  auto loaded = server::Prepared::load(*config);
  if (!loaded) {
    return std::unexpected(
        sink::Refused("could not load listener material: " + loaded.error().message()));
  }
  auto prepared = std::make_shared<const server::Prepared>(std::move(*loaded));
  // An address both generations serve keeps its listening sockets: the new generation's workers
  // accept from them while the old one drains, so the address never stops accepting. Each worker
  // has a socket of its own; with one worker it is a plain socket, as ever.
  using SocketSet = std::vector<std::shared_ptr<server::ListenSocket>>;
  std::vector<SocketSet> sockets;
  sockets.reserve(config->listeners.size());
  for (const auto& listener : config->listeners) {
    const auto same = [&](const SocketSet& s) { return s.front()->addr() == listener.addr; };
    const SocketSet* found = nullptr;
    if (current_) {
      const auto it = std::find_if(current_->sockets.begin(), current_->sockets.end(), same);
      if (it != current_->sockets.end()) found = &*it;
    }
    if (found == nullptr) {
      const auto it = std::find_if(sockets.begin(), sockets.end(), same);
      if (it != sockets.end()) found = &*it;
    }
    SocketSet set;
    if (found != nullptr) {
      set = *found;
    } else {
      for (std::size_t worker = 0; worker < workers_; ++worker) {
        set.push_back(std::make_shared<server::ListenSocket>(listener.addr, workers_ > 1));
      }
    }
    sockets.push_back(std::move(set));
  }
  // The old generation drains; its listening descriptors close at once, its sockets stay open
  // for the addresses the new generation shares.
  current_.reset();

  auto state = std::make_shared<server::RuntimeState>(server::build_limits(config->limit_req_zones),
                                                      server::build_cache(config->cache_zones),
                                                      server::cache_limits(config->cache_zones));
  auto runtime =
      std::make_shared<server::Runtime>(std::move(state), server::Routing::initial(config));
  auto control = std::make_shared<GenerationControl>(workers_);
  auto addrs = listen_addrs(*config);
  auto binds = std::make_shared<BindBoard>(addrs, workers_, hook_);
  for (std::size_t worker = 0; worker < workers_; ++worker) {
    std::vector<std::shared_ptr<server::ListenSocket>> own;
    own.reserve(sockets.size());
    for (const SocketSet& set : sockets) own.push_back(set[worker]);
    try {
      std::thread thread(run_worker, worker, config, runtime, prepared, std::move(own), control,
                         binds);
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
  current_.emplace(Serving{std::move(addrs), std::move(runtime), StopSender(std::move(control)),
                           std::move(sockets), std::move(fingerprints), std::move(binds)});
  return {};
}

}  // namespace morv_k8s::dataplane
