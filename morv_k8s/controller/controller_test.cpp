#include "morv_k8s/controller/controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::controller {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using morv_core::event::Capture;
using morv_core::event::Level;
using morv_core::event::Record;
using morv_testing::kube_api::ApiServer;
using morv_testing::kube_api::Fault;
using morv_testing::kube_api::Request;

constexpr auto kLong = std::chrono::milliseconds(30'000);
constexpr std::string_view kController = "example.net/gateway-controller";
constexpr std::string_view kClassPath = "/apis/gateway.networking.k8s.io/v1/gatewayclasses/morv";
constexpr std::string_view kRefusal = "servers[0]: refused by the test\n";

// Records every sink call. Validation can be refused a number of times, and `apply` can be held
// so that a pass stays in progress while the test changes the cluster.
class RecordingSink final : public sink::GatewaySink {
 public:
  struct Call {
    std::string op;
    std::shared_ptr<const morv_ir::IrConfig> config;  // apply
  };

  std::expected<sink::ValidConfig, sink::Refused> validate(
      std::shared_ptr<const morv_ir::IrConfig> config) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{"validate", nullptr});
      cv_.notify_all();
      if (refusals_ > 0) {
        --refusals_;
        return std::unexpected(sink::Refused(std::string(kRefusal)));
      }
    }
    return GatewaySink::validate(std::move(config));
  }
  sink::Outcome apply(sink::ValidConfig config) override {
    std::unique_lock lock(mu_);
    calls_.push_back(Call{"apply", config.shared()});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    return {};
  }
  sink::Outcome apply_endpoints(std::string_view upstream,
                                std::span<const morv_ir::Endpoint>) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{"apply_endpoints " + std::string(upstream), nullptr});
    cv_.notify_all();
    return {};
  }

  void refuse(int times) {
    std::lock_guard lock(mu_);
    refusals_ = times;
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.op);
    return out;
  }
  std::vector<std::shared_ptr<const morv_ir::IrConfig>> applied() const {
    std::vector<std::shared_ptr<const morv_ir::IrConfig>> out;
    for (const auto& c : calls()) {
      if (c.op == "apply") out.push_back(c.config);
    }
    return out;
  }
  // Waits until `n` configurations were applied; false after `limit`.
  bool wait_applied(std::size_t n, std::chrono::milliseconds limit = kLong) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(
                 calls_.begin(), calls_.end(), [](const Call& c) { return c.op == "apply"; })) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  int refusals_ = 0;
  bool held_ = false;
};

std::vector<std::string> listener_addrs(const morv_ir::IrConfig& config) {
  std::vector<std::string> out;
  for (const auto& l : config.listeners) out.push_back(l.addr.to_string());
  return out;
}

json::object meta(std::string_view ns, std::string_view name) {
  json::object m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return json::object{{"metadata", std::move(m)}};
}

json::object condition(std::string_view type, std::string_view message) {
  return json::object{{"type", type},
                      {"status", "True"},
                      {"reason", type},
                      {"message", message},
                      {"observedGeneration", 1},
                      {"lastTransitionTime", "2026-01-01T00:00:00Z"}};
}

// The class of this controller. With `settled`, its stored status is already the one the
// controller computes, so passes read it but write nothing back (a write would come back as a
// watch event and cause a pass of its own).
json::object gateway_class(bool settled) {
  auto gc = meta("", "morv");
  gc["spec"] = json::object{{"controllerName", kController}};
  if (settled) {
    gc["status"] = json::object{
        {"conditions",
         json::array{condition("Accepted", "GatewayClass accepted by morv"),
                     condition("SupportedVersion",
                               "Supported by the gateway.networking.k8s.io/v1 standard channel")}}};
  }
  return gc;
}

json::object gateway(std::string_view ns, std::string_view name, std::uint16_t port = 8080) {
  auto gw = meta(ns, name);
  gw["spec"] = json::object{
      {"gatewayClassName", "morv"},
      {"listeners",
       json::array{json::object{{"name", "http"}, {"port", port}, {"protocol", "HTTP"}}}}};
  return gw;
}

// A route of prod/web that answers every request with a redirect to `host`.
json::object redirect_route(std::string_view host) {
  auto route = meta("prod", "to-elsewhere");
  json::object redirect{{"hostname", host}, {"statusCode", 301}};
  route["spec"] = json::object{
      {"parentRefs", json::array{json::object{{"name", "web"}}}},
      {"rules", json::array{json::object{
                    {"filters", json::array{json::object{{"type", "RequestRedirect"},
                                                         {"requestRedirect", redirect}}}}}}}};
  return route;
}

std::size_t count_requests(const std::vector<Request>& log, std::string_view method,
                           std::string_view path) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Request& r) {
    return r.method == method && r.path == path;
  }));
}

// Polls the test's own view of a cache, which has no event of its own.
template <class F>
bool eventually(F f) {
  const auto end = std::chrono::steady_clock::now() + kLong;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A quiet window that ends only when the test says so: a wake-up inside it keeps it open, as on
// the steady clock, however long the test takes between changes.
class HeldWindows final : public LoopClock {
 public:
  asio::awaitable<bool> wait_for(kube::Notify& wake, std::chrono::steady_clock::duration) override {
    bool woken = false;
    while (!woken && !closing_.exchange(false)) woken = co_await wake.wait_for(2ms);
    co_return woken;
  }
  // The window open now, or the next one, ends once it sees no wake-up.
  void close_window() { closing_.store(true); }

 private:
  std::atomic<bool> closing_{false};
};

// Time that passes at once whenever the loop waits with nothing to wake it; records each limit.
class InstantClock final : public LoopClock {
 public:
  asio::awaitable<bool> wait_for(kube::Notify& wake,
                                 std::chrono::steady_clock::duration limit) override {
    {
      std::lock_guard lock(mu_);
      limits_.push_back(limit);
    }
    co_return wake.try_wait();
  }
  std::vector<std::chrono::steady_clock::duration> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::duration> limits_;
};

// co_spawn needs a default-constructible result; the loop's error comes back as its text.
asio::awaitable<std::string> message_of(asio::awaitable<kube::Error> running) {
  kube::Error err = co_await std::move(running);
  co_return err.message();
}

class ControllerTsan : public ::testing::Test {
 protected:
  void SetUp() override {
    morv_testing::kube_api::Options o;
    o.token = "t0k3n";
    server = std::make_unique<ApiServer>(o);
    client.emplace(make_client());
  }

  kube::Client make_client() const {
    kube::Config cfg;
    cfg.server = server->url();
    cfg.token = kube::Sensitive("t0k3n");
    return *kube::Client::create(std::move(cfg));
  }

  Controller make_controller(std::chrono::milliseconds quiet = 100ms,
                             std::vector<std::string> pool = {"10.1.0.1", "10.1.0.2", "10.1.0.3",
                                                              "10.1.0.4", "10.1.0.5"},
                             std::shared_ptr<sink::GatewaySink> to = nullptr) {
    lower::Options options;
    options.controller_name = std::string(kController);
    Controller c(*client, std::move(options), std::move(pool), to ? std::move(to) : sink);
    c.quiet_window = quiet;
    return c;
  }

  // The controller's own entry: it starts the watches itself.
  void start(Controller c) {
    done = asio::co_spawn(io, message_of(Controller::run(std::move(c))),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    thread = std::thread([this] { io.run(); });
  }
  // Over watches the test reads alongside, started on `watch_client`.
  void start_with(Controller c, const kube::Client& watch_client) {
    readers.emplace(start_watches(watch_client, wake));
    done = asio::co_spawn(io, message_of(Controller::run_with(std::move(c), wake, *readers)),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    thread = std::thread([this] { io.run(); });
  }

  bool synced() const {
    return capture.count(Level::Info, "morv_k8s::controller", "caches synced; watching") > 0;
  }
  bool wait_synced() const {
    return capture.wait_for([](const Record& r) { return r.message == "caches synced; watching"; },
                            kLong);
  }
  // The status writer has written what it was given.
  bool wait_status_pass() const {
    return capture.wait_for([](const Record& r) { return r.message == "statuses written"; }, kLong);
  }

  // The loop has no exit: cancel it and resume it with a wake-up; its next wait then ends it.
  void TearDown() override {
    sink->hold(false);
    if (thread.joinable()) {
      asio::post(io, [this] { stop.emit(asio::cancellation_type::terminal); });
      wake->notify_one();
      server->upsert("namespaces", meta("", "zz-teardown"));
      if (done.wait_for(kLong) != std::future_status::ready) io.stop();
      thread.join();
    }
    readers.reset();
    client.reset();
  }

  std::unique_ptr<ApiServer> server;
  Capture capture;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  asio::io_context io;
  asio::cancellation_signal stop;
  std::future<std::string> done;
  std::thread thread;
  std::optional<kube::Client> client;
  std::shared_ptr<kube::Notify> wake = std::make_shared<kube::Notify>();
  std::optional<Readers> readers;
};

TEST_F(ControllerTsan, StartUpAgainstAPopulatedClusterProgramsWithoutAFurtherEvent) {
  server->upsert("gatewayclasses", gateway_class(false));
  server->upsert("gateways", gateway("prod", "web"));
  server->upsert("namespaces", meta("", "prod"));
  start(make_controller());

  ASSERT_TRUE(sink->wait_applied(1));
  EXPECT_EQ(capture.count(Level::Info, "morv_k8s::controller", "caches synced; watching"), 1u);
  EXPECT_EQ(sink->ops(), (std::vector<std::string>{"validate", "apply"}));
  EXPECT_EQ(listener_addrs(*sink->applied()[0]), (std::vector<std::string>{"10.1.0.1:8080"}));
  auto assigned = capture.find("assigned address");
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->field("gateway"), "prod/web");
  EXPECT_EQ(assigned->field("address"), "10.1.0.1");

  // Every kind was listed across the cluster, and the pass wrote the Gateway's status.
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_requests(
               log, "PATCH",
               "/apis/gateway.networking.k8s.io/v1/namespaces/prod/gateways/web/status") > 0;
  }));
  auto log = server->requests();
  for (std::string_view path :
       {"/apis/gateway.networking.k8s.io/v1/gatewayclasses",
        "/apis/gateway.networking.k8s.io/v1/gateways",
        "/apis/gateway.networking.k8s.io/v1/httproutes",
        "/apis/gateway.networking.k8s.io/v1beta1/referencegrants", "/api/v1/services",
        "/apis/discovery.k8s.io/v1/endpointslices", "/api/v1/secrets", "/api/v1/namespaces"}) {
    EXPECT_GE(count_requests(log, "GET", path), 1u) << path;
  }
  auto stored = server->get("gateways", "prod", "web");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("status").at("addresses").at(0).at("value"), "10.1.0.1");
}

TEST_F(ControllerTsan, EmptyClusterRunsNoPassUntilAnObjectAppears) {
  ASSERT_EQ(server->count("namespaces"), 0u);
  start_with(make_controller(), *client);
  ASSERT_TRUE(wait_synced());
  EXPECT_TRUE(sink->calls().empty());

  server->upsert("gatewayclasses", gateway_class(true));
  ASSERT_TRUE(sink->wait_applied(1));
  ASSERT_TRUE(wait_status_pass());
  // The first pass already saw the class: nothing ran on the empty cluster before it.
  EXPECT_EQ(sink->ops(), (std::vector<std::string>{"validate", "apply"}));
}

TEST_F(ControllerTsan, BurstOfChangesGivesOnePassWithAllOfThem) {
  server->upsert("gatewayclasses", gateway_class(true));
  // The window stays open while the changes come, however loaded the machine.
  auto windows = std::make_shared<HeldWindows>();
  Controller controller = make_controller();
  controller.clock = windows;
  controller.max_delay = std::chrono::hours(1);
  start_with(std::move(controller), *client);
  windows->close_window();
  ASSERT_TRUE(sink->wait_applied(1));
  EXPECT_TRUE(listener_addrs(*sink->applied()[0]).empty());

  // Each change reaches the cache, and wakes the loop, before the next one is made.
  std::size_t seen = 0;
  for (std::string_view name : {"a", "b", "c", "d"}) {
    server->upsert("gateways", gateway("prod", name));
    ++seen;
    ASSERT_TRUE(eventually([&] { return readers->gateways.size() == seen; }));
  }
  windows->close_window();
  ASSERT_TRUE(sink->wait_applied(2));
  EXPECT_EQ(listener_addrs(*sink->applied()[1]),
            (std::vector<std::string>{"10.1.0.1:8080", "10.1.0.2:8080", "10.1.0.3:8080",
                                      "10.1.0.4:8080"}));
  EXPECT_EQ(sink->ops(), (std::vector<std::string>{"validate", "apply", "validate", "apply"}));
}

TEST_F(ControllerTsan, ChangesDuringAPassGiveExactlyOneMorePass) {
  server->upsert("gatewayclasses", gateway_class(true));
  server->upsert("gateways", gateway("prod", "a"));
  sink->hold(true);
  start_with(make_controller(), *client);
  ASSERT_TRUE(sink->wait_applied(1));

  // The first pass is held inside `apply` while three Gateways arrive.
  for (std::string_view name : {"b", "c", "d"}) server->upsert("gateways", gateway("prod", name));
  ASSERT_TRUE(eventually([&] { return readers->gateways.size() == 4; }));
  sink->hold(false);

  ASSERT_TRUE(sink->wait_applied(2));
  EXPECT_EQ(listener_addrs(*sink->applied()[1]),
            (std::vector<std::string>{"10.1.0.1:8080", "10.1.0.2:8080", "10.1.0.3:8080",
                                      "10.1.0.4:8080"}));
  // Later passes (the Gateways' own status writes come back as events) find nothing new.
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_requests(log, "PATCH",
                          "/apis/gateway.networking.k8s.io/v1/namespaces/prod/gateways/d/status") >
           0;
  }));
  EXPECT_EQ(sink->applied().size(), 2u);
}

TEST_F(ControllerTsan, OwnStatusWritesStartNoPassButChangesStillDo) {
  server->upsert("gatewayclasses", gateway_class(true));
  server->upsert("gateways", gateway("prod", "a"));
  start_with(make_controller(), *client);
  ASSERT_TRUE(sink->wait_applied(1));

  // The Gateway's status write comes back through its watch and wakes the loop, which finds
  // nothing else changed.
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_requests(log, "PATCH",
                          "/apis/gateway.networking.k8s.io/v1/namespaces/prod/gateways/a/status") >
           0;
  }));
  ASSERT_TRUE(capture.wait_for(
      [](const Record& r) { return r.message == "only statuses changed; pass skipped"; }, kLong));
  EXPECT_EQ(sink->ops(), (std::vector<std::string>{"validate", "apply"}));

  // A change beside the status is translated as before.
  server->upsert("gateways", gateway("prod", "b"));
  ASSERT_TRUE(sink->wait_applied(2));
  EXPECT_EQ(listener_addrs(*sink->applied()[1]),
            (std::vector<std::string>{"10.1.0.1:8080", "10.1.0.2:8080"}));
}

TEST_F(ControllerTsan, StatusAloneOfAnotherWriterIsMendedWithoutAPassButWithAChangeStartsOne) {
  server->upsert("gatewayclasses", gateway_class(true));
  // The address it will be given is already in its status, so the echo of its status write
  // changes nothing a pass reads.
  auto web = gateway("prod", "web");
  web["status"] = json::object{
      {"addresses", json::array{json::object{{"type", "IPAddress"}, {"value", "10.1.0.1"}}}}};
  server->upsert("gateways", web);
  server->upsert("httproutes", redirect_route("one.example"));
  start(make_controller());
  ASSERT_TRUE(sink->wait_applied(1));
  constexpr std::string_view kRouteStatus =
      "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/to-elsewhere/status";
  const auto route_patches = [&](std::size_t n) {
    return server->wait_requests(
        [&](const auto& log) { return count_requests(log, "PATCH", kRouteStatus) >= n; });
  };
  ASSERT_TRUE(route_patches(1));
  // Another controller's entry in place of this controller's: only the status moved.
  const json::object other{{"parentRef", json::object{{"name", "web"}}},
                           {"controllerName", "example.net/other"},
                           {"conditions", json::array{condition("Accepted", "other")}}};
  auto route = redirect_route("one.example");
  route["status"] = json::object{{"parents", json::array{other}}};
  server->upsert("httproutes", route);
  // The writer puts this controller's entry back beside the other one, and no pass ran first.
  ASSERT_TRUE(route_patches(2));
  EXPECT_EQ(sink->applied().size(), 1u);
  ASSERT_TRUE(eventually([&] {
    auto stored = server->get("httproutes", "prod", "to-elsewhere");
    return stored && stored->at("status").at("parents").as_array().size() == 2;
  }));

  // A change of the route itself that comes with a status change in one event is translated.
  auto changed = redirect_route("two.example");
  changed["status"] = json::object{{"parents", json::array{other}}};
  server->upsert("httproutes", changed);
  ASSERT_TRUE(sink->wait_applied(2));
}

TEST_F(ControllerTsan, RefusedConfigurationIsLoggedAndRetriedWithoutAnyEvent) {
  server->upsert("gatewayclasses", gateway_class(true));
  sink->refuse(2);
  start_with(make_controller(), *client);

  ASSERT_TRUE(sink->wait_applied(1));
  EXPECT_EQ(sink->ops(), (std::vector<std::string>{"validate", "validate", "validate", "apply"}));
  std::vector<std::string> errors;
  for (const auto& r : capture.records()) {
    if (r.message == "could not program the data plane") {
      EXPECT_EQ(r.level, Level::Error);
      EXPECT_EQ(r.target, "morv_k8s::controller");
      errors.emplace_back(r.field("err").value_or(""));
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>(2, std::string(kRefusal))));
  // Status went to the writer in the failed passes too; the class's stored conditions were
  // already right, so nothing was written, and nothing was read from the server either.
  ASSERT_TRUE(wait_status_pass());
  EXPECT_EQ(count_requests(server->requests(), "PATCH", std::string(kClassPath) + "/status"), 0u);
  EXPECT_EQ(count_requests(server->requests(), "GET", kClassPath), 0u);
}

// Failed passes that nothing interrupts are retried ever more slowly: the wait doubles from the
// first one up to the cap, and stays there.
TEST_F(ControllerTsan, FailedPassesBackOffDoublingUpToTheCap) {
  server->upsert("gatewayclasses", gateway_class(true));
  sink->refuse(5);
  auto clock = std::make_shared<InstantClock>();
  // A quiet window apart from every back-off, so that the two kinds of wait can be told apart.
  Controller controller = make_controller(7ms);
  controller.retry_first = 100ms;
  controller.retry_cap = 400ms;
  controller.clock = clock;
  start(std::move(controller));

  ASSERT_TRUE(sink->wait_applied(1));
  std::vector<std::chrono::steady_clock::duration> back_off;
  for (const auto limit : clock->limits()) {
    if (limit != 7ms) back_off.push_back(limit);
  }
  EXPECT_EQ(back_off,
            (std::vector<std::chrono::steady_clock::duration>{100ms, 200ms, 400ms, 400ms, 400ms}));
  EXPECT_EQ(sink->ops(), (std::vector<std::string>{"validate", "validate", "validate", "validate",
                                                   "validate", "validate", "apply"}));
}

TEST_F(ControllerTsan, FailedStatusWriteIsRetriedWithoutAnyEvent) {
  server->upsert("gatewayclasses", gateway_class(false));
  const std::string patch_path = std::string(kClassPath) + "/status";
  server->add_fault(Fault{"PATCH", patch_path, std::nullopt, Fault::Action::Status, 403, 1});
  start_with(make_controller(), *client);

  ASSERT_TRUE(server->wait_requests(
      [&](const auto& log) { return count_requests(log, "PATCH", patch_path) >= 2; }));
  ASSERT_TRUE(capture.wait_for(
      [](const Record& r) { return r.message == "could not write status"; }, kLong));
  EXPECT_EQ(capture.count(Level::Error, "morv_k8s::controller", "could not write status"), 1u);
  // The data plane took the configuration in the first pass; the retry found it unchanged.
  EXPECT_EQ(sink->ops(), (std::vector<std::string>{"validate", "apply"}));
}

TEST_F(ControllerTsan, WatchEndingBeforeItsFirstListEndsRun) {
  server->set_served("httproutes", false);
  server->upsert("gatewayclasses", gateway_class(true));
  std::optional<kube::Client> watch_client(make_client());
  start_with(make_controller(), *watch_client);
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_requests(log, "GET", "/apis/gateway.networking.k8s.io/v1/httproutes") > 0;
  }));

  // The watches end with their client; the never-listed kind fails its readiness wait.
  readers.reset();
  watch_client.reset();
  ASSERT_EQ(done.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(done.get(), "writer was dropped before store became ready");
  thread.join();
  EXPECT_FALSE(synced());
  EXPECT_TRUE(sink->calls().empty());
}

TEST_F(ControllerTsan, ProgramsTheDataPlaneAndSwapsRoutingLive) {
  const std::uint16_t port = morv_testing::reserved_port();
  server->upsert("gatewayclasses", gateway_class(false));
  server->upsert("gateways", gateway("prod", "web", port));
  server->upsert("httproutes", redirect_route("one.example"));
  auto dataplane = std::make_shared<dataplane::Dataplane>();
  start(make_controller(100ms, {"127.0.0.1"}, dataplane));

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(capture.wait_for(
      [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, kLong));
  auto location = [&] {
    morv_testing::RawClient c(port);
    c.send("GET /page HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\n\r\n");
    auto responses = c.read_responses(1);
    if (responses.empty() || morv_testing::status_of(responses[0]) != 301) return std::string();
    return morv_testing::header_of(responses[0], "Location").value_or("");
  };
  EXPECT_NE(location().find("//one.example"), std::string::npos) << location();

  // A changed route reaches the serving generation as a new routing snapshot.
  server->upsert("httproutes", redirect_route("two.example"));
  EXPECT_TRUE(eventually([&] { return location().find("//two.example") != std::string::npos; }))
      << location();
  EXPECT_EQ(dataplane->generation(), 1u);
  ASSERT_TRUE(
      capture.wait_for([](const Record& r) { return r.message == "world applied"; }, kLong));

  // The route's status names this controller's parent as accepted.
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_requests(log, "PATCH",
                          "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/"
                          "to-elsewhere/status") > 0;
  }));
  auto stored = server->get("httproutes", "prod", "to-elsewhere");
  ASSERT_TRUE(stored);
  const auto& parent = stored->at("status").at("parents").at(0);
  EXPECT_EQ(parent.at("controllerName"), json::value(kController));
  EXPECT_EQ(parent.at("conditions").at(0).at("type"), "Accepted");
  EXPECT_EQ(parent.at("conditions").at(0).at("status"), "True");
}

}  // namespace
}  // namespace morv_k8s::controller
