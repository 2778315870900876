#include "morv_k8s/dataplane.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_proxy/server/limits.hpp"
#include "morv_proxy/server/listener.hpp"
#include "morv_proxy/server/locals.hpp"
#include "morv_proxy/server/prepared.hpp"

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

// Shared by the host's stop sender and the generation thread: the stop request, the thread's
// event loop while it runs, and whether the generation failed to start what it was given.
class GenerationControl {
 public:
  void stop() noexcept {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (io_ != nullptr) io_->stop();
  }
  // False when a stop came first; the loop is then never run.
  bool attach(boost::asio::io_context& io) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    io_ = &io;
    return true;
  }
  void detach() noexcept {
    std::lock_guard lock(mu_);
    io_ = nullptr;
  }
  void fail() noexcept { failed_.store(true, std::memory_order_release); }
  void finish() noexcept { done_.store(true, std::memory_order_release); }
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  boost::asio::io_context* io_ = nullptr;
  std::atomic<bool> failed_{false};
  std::atomic<bool> done_{false};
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

// Written by the generation thread, read by the host's caller.
class BindBoard {
 public:
  BindBoard(std::vector<morv_ir::SocketAddr> addrs, std::shared_ptr<const ChangeHook> hook)
      : addrs_(std::move(addrs)),
        states_(addrs_.size(), sink::ListenerState{sink::ListenerState::Kind::Binding, {}}),
        hook_(std::move(hook)) {}

  // None: bound; else why not.
  void report(std::size_t index, std::optional<std::string> error) {
    sink::ListenerState next =
        error ? sink::ListenerState{sink::ListenerState::Kind::Failed, std::move(*error)}
              : sink::ListenerState{};
    {
      std::lock_guard lock(mu_);
      if (states_[index] == next) return;
      states_[index] = std::move(next);
    }
    // A bind retried every moment with the same error tells nobody anything new.
    hook_->fire();
  }

  sink::ListenerState state(const morv_ir::SocketAddr& addr) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < addrs_.size(); ++i) {
      if (addrs_[i] == addr) return states_[i];
    }
    return {sink::ListenerState::Kind::Failed, "no listener is configured on this address"};
  }

 private:
  const std::vector<morv_ir::SocketAddr> addrs_;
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

bool StopSender::failed() const noexcept { return control_ && control_->failed(); }

namespace {

// The generation thread: its event loop, one listener task per configured listener, until the
// stop signal. Dropping the loop at the end drops every task still in it, closing the listening
// sockets and the open connections.
void run_generation(std::shared_ptr<const morv_ir::IrConfig> config,
                    std::shared_ptr<server::Runtime> runtime,
                    std::shared_ptr<const server::Prepared> prepared,
                    std::shared_ptr<GenerationControl> control, std::shared_ptr<BindBoard> binds) {
  std::unique_ptr<boost::asio::io_context> io;
  try {
    io = std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& e) {
    events().warn("could not build the data plane runtime", kv("err", std::string(e.what())));
    for (std::size_t index = 0; index < config->listeners.size(); ++index) {
      binds->report(index, "could not build the data plane runtime: " + std::string(e.what()));
    }
    control->fail();
    control->finish();
    return;
  }
  // The generation's own state (opened-file slot, upstream pool, ...): installed for the whole
  // run and destroyed before the event loop, so that nothing in it outlives its sockets.
  auto locals = std::make_unique<server::GenerationLocals>();
  std::optional<server::LocalsScope> locals_scope(std::in_place, *locals);
  for (std::size_t index = 0; index < config->listeners.size(); ++index) {
    const morv_ir::SocketAddr addr = config->listeners[index].addr;
    auto handle = server::ProxyServer::create(index, runtime, *prepared);
    if (!handle) {
      events().warn("could not configure listener", kv("addr", addr.to_string()),
                    kv("err", handle.error().message()));
      binds->report(index, "could not configure listener: " + handle.error().message());
      control->fail();
      continue;
    }
    auto on_bind = [binds, index](const morv_core::IoError* error) {
      binds->report(index, error ? std::optional<std::string>(error->message()) : std::nullopt);
    };
    boost::asio::co_spawn(*io, server::run_listener(addr, std::move(*handle), std::move(on_bind)),
                          boost::asio::detached);
  }
  if (control->attach(*io)) {
    // Nothing else ends the loop: the listener tasks never finish on their own.
    auto guard = boost::asio::make_work_guard(*io);
    io->run();
    control->detach();
  }
  locals_scope.reset();
  locals.reset();
  io.reset();
  control->finish();
}

}  // namespace

Dataplane::Dataplane() : hook_(std::make_shared<ChangeHook>()) {}

Dataplane::~Dataplane() {
  current_.reset();
  for (auto& t : threads_) t.thread.join();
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

sink::ListenerState Dataplane::listener_state(const morv_ir::SocketAddr& addr) const {
  if (!current_) return {sink::ListenerState::Kind::Failed, "the data plane is not running"};
  return current_->binds->state(addr);
}

void Dataplane::on_listener_change(std::function<void()> changed) {
  hook_->set(std::move(changed));
}

sink::Outcome Dataplane::spawn_generation(std::shared_ptr<const morv_ir::IrConfig> config) {
  reap();
  auto loaded = server::Prepared::load(*config);
  if (!loaded) {
    return std::unexpected(
        sink::Refused("could not load listener material: " + loaded.error().message()));
  }
  auto prepared = std::make_shared<const server::Prepared>(std::move(*loaded));
  // The old generation stops before the new one binds; its listeners may hold their addresses a
  // little longer, which the new listeners wait out.
  current_.reset();

  auto state = std::make_shared<server::RuntimeState>(server::build_limits(config->limit_req_zones),
                                                      server::build_cache(config->cache_zones),
                                                      server::cache_limits(config->cache_zones));
  auto runtime =
      std::make_shared<server::Runtime>(std::move(state), server::Routing::initial(config));
  auto control = std::make_shared<GenerationControl>();
  auto addrs = listen_addrs(*config);
  auto binds = std::make_shared<BindBoard>(addrs, hook_);
  try {
    std::thread thread(run_generation, config, runtime, prepared, control, binds);
    pthread_setname_np(thread.native_handle(), "morv-gateway-dp");
    threads_.push_back(Thread{std::move(thread), control});
  } catch (const std::system_error& e) {
    return std::unexpected(
        sink::Refused("could not start the data plane thread: " + e.code().message()));
  }
  ++generation_;
  current_.emplace(Serving{std::move(addrs), std::move(runtime), StopSender(std::move(control)),
                           std::move(binds)});
  return {};
}

}  // namespace morv_k8s::dataplane
