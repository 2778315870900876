#include "morv_k8s/kube/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "morv_core/event.hpp"
#include "testing/kube_api/server.hpp"

namespace morv_k8s::kube {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using morv_core::event::Capture;
using morv_core::event::Level;
using morv_core::event::Record;
using morv_testing::kube_api::ApiServer;
using morv_testing::kube_api::Fault;
using morv_testing::kube_api::Options;
using morv_testing::kube_api::Request;

constexpr auto kLong = std::chrono::milliseconds(30'000);

// A clock whose sleeps return only when the test allows them, so back-off
// delays are recorded, not waited for.
class StepClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep_for(std::chrono::milliseconds d, Interrupt& stop) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
    while (allowed_ == 0) {
      if (stop.stopped()) return false;
      cv_.wait_for(lock, 5ms);
    }
    --allowed_;
    now_ += d;
    return true;
  }
  void allow(std::size_t n) {
    std::lock_guard lock(mu_);
    allowed_ += n;
    cv_.notify_all();
  }
  // Waits until `n` sleeps have begun and returns them.
  std::vector<std::chrono::milliseconds> wait_sleeps(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLong, [&] { return sleeps_.size() >= n; });
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_{};
  std::size_t allowed_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

json::object meta_object(std::string_view ns, std::string_view name) {
  json::object meta{{"name", name}};
  if (!ns.empty()) meta["namespace"] = ns;
  return json::object{{"metadata", std::move(meta)}};
}

json::object route(std::string_view ns, std::string_view name) {
  auto obj = meta_object(ns, name);
  obj["spec"] = json::object{{"parentRefs", json::array{json::object{{"name", "gw"}}}}};
  return obj;
}

std::set<std::string> names_of(const auto& reader) {
  std::set<std::string> out;
  for (const auto& obj : reader.list()) out.insert(obj->metadata.name.value_or(""));
  return out;
}

// Polls a condition on the cache, which has no event of its own for tests.
template <class F>
bool eventually(F f) {
  const auto end = std::chrono::steady_clock::now() + kLong;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::size_t count_if(const std::vector<Request>& log, auto pred) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), pred));
}

bool is_list(const Request& r) { return r.method == "GET" && !r.is_watch(); }

std::size_t watch_errors(const Capture& capture) {
  return capture.count(Level::Warn, "morv_k8s::controller", "watch error");
}

// The `err` of the first "watch error" event.
std::string first_error(const Capture& capture) {
  auto record = capture.find("watch error");
  if (!record) return "no watch error";
  return std::string(record->field("err").value_or(""));
}

class KubeWatchTsan : public ::testing::Test {
 protected:
  virtual Options server_options() {
    Options o;
    o.token = "t0k3n";
    return o;
  }
  void SetUp() override {
    server = std::make_unique<ApiServer>(server_options());
    Config cfg;
    cfg.server = server->url();
    cfg.token = Sensitive("t0k3n");
    client.emplace(*Client::create(std::move(cfg)));
  }
  template <class T>
  Reader<T> spawn(std::shared_ptr<Clock> clock = nullptr) {
    return spawn_watch<T>(*client, wake, WatchOptions{std::move(clock)});
  }

  std::unique_ptr<ApiServer> server;
  // Outlives the client, whose watch threads post completions to it.
  asio::io_context io;
  std::optional<Client> client;
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
  Capture capture;

  void TearDown() override { client.reset(); }
};

TEST_F(KubeWatchTsan, ListsInPagesThenWatchesFromTheListsVersion) {
  for (int i = 0; i < 1200; ++i)
    server->upsert("namespaces", meta_object("", fmt::format("ns-{:04}", i)));
  const auto listed_at = server->resource_version();
  auto reader = spawn<Namespace>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  EXPECT_EQ(reader.size(), 1200u);
  auto ns = reader.get(world::ObjectKey{"", "ns-0042"});
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->metadata.labels->at("kubernetes.io/metadata.name"), "ns-0042");
  // The listed objects woke the loop (once, stored).
  EXPECT_TRUE(wake->try_wait());

  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_if(log, [](const Request& r) { return r.is_watch(); }) > 0;
  }));
  auto log = server->requests();
  std::vector<Request> lists;
  for (const auto& r : log) {
    if (is_list(r)) lists.push_back(r);
  }
  ASSERT_EQ(lists.size(), 3u);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i].path, "/api/v1/namespaces");
    EXPECT_EQ(lists[i].param("limit"), "500");
    EXPECT_FALSE(lists[i].param("resourceVersion")) << "lists read the current state";
    EXPECT_EQ(lists[i].param("continue").has_value(), i > 0);
  }
  const auto& watch =
      *std::find_if(log.begin(), log.end(), [](const Request& r) { return r.is_watch(); });
  EXPECT_EQ(watch.param("resourceVersion"), std::to_string(listed_at));
  EXPECT_EQ(watch.param("allowWatchBookmarks"), "true");
  EXPECT_EQ(watch.param("timeoutSeconds"), "290");
  EXPECT_EQ(watch_errors(capture), 0u);
}

TEST_F(KubeWatchTsan, EmptyKindIsReadyWithoutAWakeUp) {
  auto reader = spawn<api::ReferenceGrant>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  EXPECT_EQ(reader.size(), 0u);
  EXPECT_FALSE(wake->try_wait());
  EXPECT_EQ(server->requests().front().path,
            "/apis/gateway.networking.k8s.io/v1beta1/referencegrants");
}

TEST_F(KubeWatchTsan, DeletedRouteWakesTheLoopAndLeavesTheCache) {
  server->upsert("httproutes", route("prod", "web"));
  server->upsert("httproutes", route("prod", "api"));
  auto reader = spawn<api::HttpRoute>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  ASSERT_TRUE(
      server->wait_requests([](const auto& log) { return !log.empty() && log.back().is_watch(); }));
  ASSERT_TRUE(wake->try_wait());

  server->remove("httproutes", "prod", "web");
  auto seen = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::set<std::string>> {
        co_await wake->wait();
        // The change is in the cache before the wake-up is given.
        co_return names_of(reader);
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(seen.get(), (std::set<std::string>{"api"}));
}

TEST_F(KubeWatchTsan, ResumesFromTheLastVersionAfterADroppedConnection) {
  server->upsert("services", meta_object("prod", "a"));
  auto reader = spawn<Service>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  auto watching = [&](std::size_t n) {
    return server->wait_requests([n](const auto& log) {
      return count_if(log, [](const Request& r) { return r.is_watch(); }) >= n;
    });
  };
  ASSERT_TRUE(watching(1));
  auto stored = server->upsert("services", meta_object("prod", "b"));
  ASSERT_TRUE(eventually([&] { return reader.size() == 2; }));

  server->drop_watches("services");
  ASSERT_TRUE(watching(2));
  server->upsert("services", meta_object("prod", "c"));
  ASSERT_TRUE(eventually([&] { return reader.size() == 3; }));

  auto log = server->requests();
  EXPECT_EQ(count_if(log, is_list), 1u) << "no list after the drop";
  std::vector<Request> watches;
  for (const auto& r : log) {
    if (r.is_watch()) watches.push_back(r);
  }
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_EQ(watches[1].param("resourceVersion"),
            stored.at("metadata").at("resourceVersion").as_string().c_str());
  // The cut stream is one WARN line.
  ASSERT_TRUE(capture.wait_for([](const Record& r) { return r.message == "watch error"; }, kLong));
  auto err = first_error(capture);
  EXPECT_TRUE(err.starts_with("watch stream failed: ")) << err;
  // Eight watches log the same message; the line says which resource failed.
  EXPECT_EQ(capture.find("watch error")->field("resource").value_or(""), "services");
}

// A server that ends every watch after a moment.
class KubeWatchShortTsan : public KubeWatchTsan {
 protected:
  Options server_options() override {
    auto o = KubeWatchTsan::server_options();
    o.watch_limit = 50ms;
    return o;
  }
};

TEST_F(KubeWatchShortTsan, EndedWatchesReopenSilently) {
  server->upsert("namespaces", meta_object("", "default"));
  auto reader = spawn<Namespace>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_if(log, [](const Request& r) { return r.is_watch(); }) >= 3;
  }));
  auto log = server->requests();
  EXPECT_EQ(count_if(log, is_list), 1u);
  // Nothing happened in between: every watch resumes from the list's version.
  std::set<std::string> positions;
  for (const auto& r : log) {
    if (r.is_watch()) positions.insert(r.param("resourceVersion").value_or(""));
  }
  EXPECT_EQ(positions.size(), 1u);
  EXPECT_EQ(watch_errors(capture), 0u);
  server->upsert("namespaces", meta_object("", "later"));
  ASSERT_TRUE(eventually([&] { return reader.size() == 2; }));
}

TEST_F(KubeWatchTsan, BookmarksMoveTheResumePosition) {
  server->upsert("secrets", meta_object("prod", "s"));
  auto reader = spawn<Secret>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  ASSERT_TRUE(
      server->wait_requests([](const auto& log) { return !log.empty() && log.back().is_watch(); }));
  // Changes of another kind move the version; the bookmark carries it.
  server->upsert("namespaces", meta_object("", "elsewhere"));
  const auto newest = server->resource_version();
  server->bookmark("secrets");
  // The bookmark yields nothing, so watch for its effect on the next request.
  server->drop_watches("secrets");
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_if(log, [](const Request& r) { return r.is_watch(); }) >= 2;
  }));
  auto log = server->requests();
  EXPECT_EQ(log.back().param("resourceVersion"), std::to_string(newest));
  EXPECT_EQ(count_if(log, is_list), 1u);
}

TEST_F(KubeWatchTsan, ExpiredPositionRelistsKeepingTheOldContentUntilTheListIsDone) {
  server->upsert("endpointslices", meta_object("prod", "keep"));
  server->upsert("endpointslices", meta_object("prod", "gone"));
  auto clock = std::make_shared<StepClock>();
  auto reader = spawn<EndpointSlice>(clock);
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  ASSERT_TRUE(
      server->wait_requests([](const auto& log) { return !log.empty() && log.back().is_watch(); }));

  // Lists fail until the fault is cleared; meanwhile the position expires and
  // an object goes away unseen.
  server->add_fault(Fault{"GET", "/apis/discovery.k8s.io/v1/endpointslices", false});
  server->expire("endpointslices");
  // The 410 sends the list at once; the failed lists then back off from the first delay.
  auto first = clock->wait_sleeps(1);  // after the first failed list
  EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{100ms}));
  clock->allow(1);
  EXPECT_EQ(clock->wait_sleeps(2).back(), 200ms);  // after the second
  server->remove("endpointslices", "prod", "gone");
  server->upsert("endpointslices", meta_object("prod", "new"));
  EXPECT_EQ(names_of(reader), (std::set<std::string>{"gone", "keep"}));
  EXPECT_TRUE(reader.is_ready());

  server->clear_faults();
  clock->allow(1);
  ASSERT_TRUE(eventually([&] { return names_of(reader) == std::set<std::string>{"keep", "new"}; }));

  auto errors = capture.records();
  std::vector<std::string> texts;
  for (const auto& r : errors) {
    if (r.message == "watch error") texts.emplace_back(*r.field("err"));
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            "error returned by apiserver during watch: too old resource version: Expired (410)");
  for (std::size_t i = 1; i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].starts_with("failed to perform initial object list: injected failure"))
        << texts[i];
  }
}

// A server that can hold the requests for a list's later pages until the test lets them go.
class KubeWatchHeldPageTsan : public KubeWatchTsan {
 protected:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool held = false;
    bool open = false;
  };
  Options server_options() override {
    auto o = KubeWatchTsan::server_options();
    o.on_request = [gate = gate](const Request& r) {
      if (r.is_watch() || !r.param("continue")) return;
      std::unique_lock lock(gate->mu);
      if (!gate->armed) return;
      gate->held = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, kLong, [&] { return gate->open; });
    };
    return o;
  }
  void set(bool Gate::*flag) {
    std::lock_guard lock(gate->mu);
    (*gate).*flag = true;
    gate->cv.notify_all();
  }
  void TearDown() override {
    set(&Gate::open);
    KubeWatchTsan::TearDown();
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// A relist wakes the loop once it is the cache's content: a pass woken by its first page would
// read the content from before, and with nothing to wake it again, keep serving that.
TEST_F(KubeWatchHeldPageTsan, ARelistWakesTheLoopOnceItIsTheCachesContent) {
  for (int i = 0; i < 600; ++i)
    server->upsert("httproutes", route("prod", fmt::format("r-{:03}", i)));
  auto reader = spawn<api::HttpRoute>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  ASSERT_TRUE(
      server->wait_requests([](const auto& log) { return !log.empty() && log.back().is_watch(); }));
  ASSERT_TRUE(wake->try_wait());

  // The relist's first page is in; its second is held.
  set(&Gate::armed);
  server->expire("httproutes");
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, kLong, [&] { return gate->held; }));
  }
  EXPECT_FALSE(wake->try_wait()) << "woken while the cache still held the content from before";

  set(&Gate::open);
  auto woken = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await wake->wait(); }, asio::use_future);
  io.run_for(kLong);
  EXPECT_EQ(woken.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(reader.size(), 600u);
}

// An object that does not decode is left out of lists and watches alike, named once for each
// reason, and the kind is served all the same; once it decodes it is served, and when it stops
// decoding the version served before goes.
TEST_F(KubeWatchTsan, UndecodableObjectIsLeftOutAndTheKindServed) {
  const auto bad = [](std::string_view note) {
    return json::object{
        {"metadata",
         json::object{{"name", "bad"}, {"namespace", "prod"}, {"labels", {{"note", note}}}}},
        {"spec", json::object{{"hostnames", "not a list"}}}};
  };
  server->upsert("httproutes", route("prod", "fine"));
  server->upsert_raw("httproutes", bad("first"));
  auto reader = spawn<api::HttpRoute>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  EXPECT_EQ(names_of(reader), (std::set<std::string>{"fine"}));
  const auto left_out = [&] {
    return capture.count(Level::Error, "morv_k8s::controller",
                         "object left out: it cannot be decoded");
  };
  EXPECT_EQ(left_out(), 1u);
  const auto record = capture.find("object left out: it cannot be decoded");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->field("object").value_or(""), "prod/bad");
  EXPECT_EQ(record->field("resource").value_or(""), "httproutes");

  // Watched: it changes and stays broken (named no more), the watch goes on behind it.
  server->upsert_raw("httproutes", bad("second"));
  server->upsert("httproutes", route("prod", "later"));
  ASSERT_TRUE(eventually([&] { return reader.size() == 2; }));
  EXPECT_EQ(names_of(reader), (std::set<std::string>{"fine", "later"}));
  // Mended, it is served; broken again, it goes and is named again.
  server->upsert("httproutes", route("prod", "bad"));
  ASSERT_TRUE(eventually([&] { return reader.size() == 3; }));
  server->upsert_raw("httproutes", bad("third"));
  ASSERT_TRUE(eventually([&] { return reader.size() == 2; }));
  EXPECT_EQ(names_of(reader), (std::set<std::string>{"fine", "later"}));
  EXPECT_EQ(left_out(), 2u);
  // A list after an expired watch position names it no more.
  server->expire("httproutes");
  server->upsert("httproutes", route("prod", "last"));
  ASSERT_TRUE(eventually([&] { return reader.size() == 3; }));
  EXPECT_EQ(left_out(), 2u);
  EXPECT_EQ(watch_errors(capture), 1u) << "only the expired position";
}

TEST_F(KubeWatchTsan, ResourceNotServedNeverBecomesReady) {
  server->set_served("referencegrants", false, "v1beta1");
  auto clock = std::make_shared<StepClock>();
  auto reader = spawn<api::ReferenceGrant>(clock);
  clock->allow(2);
  auto sleeps = clock->wait_sleeps(3);
  // One WARN line per attempt, ever further apart while it keeps failing.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
  EXPECT_EQ(watch_errors(capture), 3u);
  EXPECT_EQ(first_error(capture),
            "failed to perform initial object list: the server could not find the requested "
            "resource: NotFound (404)");
  EXPECT_FALSE(reader.is_ready());

  // The task ends with its client; a readiness wait then fails.
  client.reset();
  auto ready = asio::co_spawn(io, reader.wait_ready(), asio::use_future);
  io.run();
  auto result = ready.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "writer was dropped before store became ready");
}

TEST_F(KubeWatchTsan, WatchStartFailuresBackOffToTheCap) {
  server->upsert("gatewayclasses", json::object{{"metadata", json::object{{"name", "gc"}}},
                                                {"spec", json::object{{"controllerName", "x/y"}}}});
  server->add_fault(Fault{"GET", "/apis/gateway.networking.k8s.io/v1/gatewayclasses", true});
  auto clock = std::make_shared<StepClock>();
  auto reader = spawn<api::GatewayClass>(clock);
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  clock->allow(10);
  auto sleeps = clock->wait_sleeps(11);
  EXPECT_EQ(sleeps,
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                    6400ms, 12800ms, 25600ms, 30s, 30s}));
  EXPECT_TRUE(first_error(capture).starts_with("failed to start watching object: "))
      << first_error(capture);
  // None of the failures woke the loop; only the listed class did.
  EXPECT_TRUE(wake->try_wait());
  EXPECT_FALSE(wake->try_wait());
}

// A kind watched in some namespaces: a list and a watch for each of them, never one of the whole
// cluster or of another namespace. The cache is ready once every namespace has been listed: one
// whose list the server refuses holds readiness back (its watch error names it) while the
// objects of the others are already in. Each namespace's changes then reach the one cache.
TEST_F(KubeWatchTsan, NamespacesAreWatchedApartAndTheCacheIsReadyOnceEveryOneIsListed) {
  const std::string kRoutes = "/apis/gateway.networking.k8s.io/v1/namespaces/{}/httproutes";
  server->upsert("httproutes", route("a", "a1"));
  server->upsert("httproutes", route("b", "b1"));
  server->upsert("httproutes", route("c", "c1"));
  server->add_fault(
      Fault{"GET", fmt::format(fmt::runtime(kRoutes), "b"), false, Fault::Action::Status, 403});
  auto clock = std::make_shared<StepClock>();
  WatchOptions options{clock};
  options.namespaces = {"a", "b"};
  auto reader = spawn_watch<api::HttpRoute>(*client, wake, options);

  clock->wait_sleeps(1);
  ASSERT_TRUE(eventually([&] { return names_of(reader) == std::set<std::string>{"a1"}; }));
  EXPECT_FALSE(reader.is_ready());
  const auto refused = capture.find("watch error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field("namespace"), "b");
  EXPECT_EQ(refused->field("resource"), "httproutes");

  server->clear_faults();
  clock->allow(1);
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  EXPECT_EQ(names_of(reader), (std::set<std::string>{"a1", "b1"}));
  ASSERT_TRUE(server->wait_requests([](const auto& log) {
    return count_if(log, [](const Request& r) { return r.is_watch(); }) == 2;
  }));
  server->remove("httproutes", "b", "b1");
  server->upsert("httproutes", route("a", "a2"));
  server->upsert("httproutes", route("c", "c2"));
  ASSERT_TRUE(eventually([&] { return names_of(reader) == std::set<std::string>{"a1", "a2"}; }));

  for (const Request& r : server->requests()) {
    EXPECT_TRUE(r.path == fmt::format(fmt::runtime(kRoutes), "a") ||
                r.path == fmt::format(fmt::runtime(kRoutes), "b"))
        << r.method << " " << r.path;
  }
}

// A kind the server does not serve is not served in any namespace: said once, not once for each.
TEST_F(KubeWatchTsan, AKindNotServedIsSaidOnceForAllItsNamespaces) {
  server->set_served("referencegrants", false, "v1beta1");
  WatchOptions options;
  options.optional = true;
  options.namespaces = {"a", "b", "c"};
  auto reader = spawn_watch<api::ReferenceGrant>(*client, wake, options);
  // Ready once every namespace's watch has found the kind not served.
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  EXPECT_EQ(capture.count(Level::Error, "morv_k8s::controller",
                          "resource not served; it is not watched until its CRD is installed"),
            1u);
}

TEST_F(KubeWatchTsan, ClientGoingAwayStopsItsWatchesPromptly) {
  auto reader = spawn<Namespace>();
  ASSERT_TRUE(reader.wait_ready_for(kLong));
  ASSERT_TRUE(
      server->wait_requests([](const auto& log) { return !log.empty() && log.back().is_watch(); }));
  // The watch is parked in a long poll; stopping must not wait for it to end.
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(reader.is_ready());
}

}  // namespace
}  // namespace morv_k8s::kube
