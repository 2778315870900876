#include "morv_k8s/controller/status_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/lower/status.hpp"
#include "testing/kube_api/server.hpp"

namespace morv_k8s::controller {
namespace {

namespace json = boost::json;
using morv_core::event::Capture;
using morv_core::event::Level;
using morv_testing::kube_api::ApiServer;
using morv_testing::kube_api::Fault;
using world::ObjectKey;
using namespace std::chrono_literals;

constexpr std::string_view kOld = "2024-05-01T12:00:07Z";
constexpr std::string_view kNew = "2024-05-02T00:00:00Z";
const std::string kMine = lower::Options{}.controller_name;

kube::Time at(std::string_view text) { return kube::parse_time(text).value(); }

kube::Condition cond(std::string type, bool ok, std::string_view time, std::string message = "",
                     std::int64_t generation = 1) {
  const lower::status::Clock clock = [t = at(time)] { return t; };
  return lower::status::condition(clock, std::move(type), ok, ok ? "Ready" : "NotReady",
                           std::move(message), generation);
}

kube::Client client_for(const ApiServer& server, kube::ClientOptions options = {}) {
  kube::Config cfg;
  cfg.server = server.url();
  cfg.token = kube::Sensitive("t0k3n");
  auto client = kube::Client::create(std::move(cfg), options);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

ApiServer start_server() {
  morv_testing::kube_api::Options options;
  options.token = "t0k3n";
  return ApiServer(options);
}

json::object named(std::string_view name, std::string_view ns = {}) {
  json::object meta{{"name", name}};
  if (!ns.empty()) meta["namespace"] = ns;
  return json::object{{"metadata", std::move(meta)}};
}

json::object class_object(std::string_view name) {
  auto obj = named(name);
  obj["spec"] = json::object{{"controllerName", kMine}};
  return obj;
}

json::object gateway_object(std::string_view ns, std::string_view name) {
  auto obj = named(name, ns);
  obj["spec"] = json::object{
      {"gatewayClassName", "morv"},
      {"listeners",
       json::array{json::object{{"name", "http"}, {"port", 80}, {"protocol", "HTTP"}}}}};
  return obj;
}

json::object route(std::string_view ns, std::string_view name) {
  auto obj = named(name, ns);
  obj["spec"] = json::object{{"parentRefs", json::array{json::object{{"name", "web"}}}}};
  return obj;
}

template <class T>
json::value as_json(const T& record) {
  return json::parse(api::serialize(record));
}

json::value conditions_json(const std::vector<kube::Condition>& list) {
  std::string out;
  kube::serialize(std::span<const kube::Condition>(list), out);
  return json::parse(out);
}

json::value parents_json(const std::vector<api::RouteParentStatus>& parents) {
  json::array out;
  for (const auto& p : parents) out.push_back(as_json(p));
  return out;
}

// The objects as the API server double stores them right now: a watch cache that is never
// behind.
class ServerObjects final : public StoredObjects {
 public:
  explicit ServerObjects(const ApiServer& server_) : server(server_) {}
  std::shared_ptr<const api::GatewayClass> gateway_class(const ObjectKey& key) const override {
    return read<api::GatewayClass>("gatewayclasses", key);
  }
  std::shared_ptr<const api::Gateway> gateway(const ObjectKey& key) const override {
    return read<api::Gateway>("gateways", key);
  }
  std::shared_ptr<const api::HttpRoute> http_route(const ObjectKey& key) const override {
    return read<api::HttpRoute>("httproutes", key);
  }

 private:
  template <class T>
  std::shared_ptr<const T> read(std::string_view plural, const ObjectKey& key) const {
    const auto stored = server.get(plural, key.namespace_, key.name);
    if (!stored) return nullptr;
    auto decoded = api::deserialize<T>(json::serialize(*stored));
    EXPECT_TRUE(decoded) << decoded.error().message;
    return decoded ? std::make_shared<const T>(std::move(*decoded)) : nullptr;
  }
  const ApiServer& server;
};

StatusWriter writer_for(const ApiServer& server, const kube::Client& client) {
  return StatusWriter(client, kMine, std::make_shared<ServerObjects>(server));
}

bool run_pass(StatusWriter& writer, lower::Lowered lowered) {
  const Statuses statuses = Statuses::of(std::move(lowered));
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, writer.write(statuses), boost::asio::use_future);
  io.run();
  return done.get();
}

std::vector<std::string> patches(const ApiServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    if (r.method == "PATCH") out.push_back(r.path);
  }
  return out;
}

std::string patch_body(const ApiServer& server, std::string_view path) {
  for (const auto& r : server.requests()) {
    if (r.method == "PATCH" && r.path == path) return r.body;
  }
  return "no patch of " + std::string(path);
}

api::RouteParentStatus parent(std::string gateway, std::string controller,
                              std::vector<kube::Condition> conditions) {
  api::RouteParentStatus p;
  p.parentRef.name = std::move(gateway);
  p.controllerName = std::move(controller);
  p.conditions = std::move(conditions);
  return p;
}

api::GatewayStatus gateway_status(std::vector<kube::Condition> conditions,
                                  std::vector<api::ListenerStatus> listeners = {}) {
  api::GatewayStatus s;
  s.addresses = {api::GatewayAddress{"IPAddress", "10.1.0.1"}};
  s.conditions = std::move(conditions);
  s.listeners = std::move(listeners);
  return s;
}

api::ListenerStatus listener_status(std::string name, std::vector<kube::Condition> conditions) {
  api::ListenerStatus l;
  l.name = std::move(name);
  l.supportedKinds = {api::RouteGroupKind{"gateway.networking.k8s.io", "HTTPRoute"}};
  l.attachedRoutes = 1;
  l.conditions = std::move(conditions);
  return l;
}

TEST(StatusWriter, WritesEachKindOnceThenOnlyReads) {
  ApiServer server = start_server();
  server.upsert("gatewayclasses", class_object("morv"));
  server.upsert("gateways", gateway_object("prod", "web"));
  server.upsert("httproutes", route("prod", "app"));
  const kube::Client client = client_for(server);

  lower::Lowered lowered;
  lowered.class_statuses = {
      {ObjectKey{"", "morv"}, {cond("Accepted", true, kNew, "GatewayClass accepted by morv")}}};
  lowered.gateway_statuses = {
      {ObjectKey{"prod", "web"},
       gateway_status({cond("Programmed", true, kNew, "", 2)}, {listener_status("http", {})})}};
  api::RouteParentStatus mine = parent("web", kMine, {cond("Accepted", true, kNew)});
  mine.parentRef.sectionName = "http";
  mine.parentRef.port = 80;
  lowered.route_statuses = {{ObjectKey{"prod", "app"}, api::RouteStatus{{mine}}}};

  StatusWriter writer = writer_for(server, client);
  EXPECT_FALSE(run_pass(writer, lowered));

  const std::string gw_doc =
      R"({"status":{"addresses":[{"type":"IPAddress","value":"10.1.0.1"}],"conditions":[)"
      R"({"lastTransitionTime":"2024-05-02T00:00:00Z","message":"","observedGeneration":2,)"
      R"("reason":"Ready","status":"True","type":"Programmed"}],"listeners":[{"attachedRoutes":1,)"
      R"("conditions":[],"name":"http","supportedKinds":[{"group":"gateway.networking.k8s.io",)"
      R"("kind":"HTTPRoute"}]}]}})";
  const std::string rt_doc =
      R"({"status":{"parents":[{"conditions":[{"lastTransitionTime":"2024-05-02T00:00:00Z",)"
      R"("message":"","observedGeneration":1,"reason":"Ready","status":"True","type":"Accepted"}],)"
      R"("controllerName":")" +
      kMine + R"(","parentRef":{"name":"web","port":80,"sectionName":"http"}}]}})";
  const std::string gc_doc =
      R"({"status":{"conditions":[{"lastTransitionTime":"2024-05-02T00:00:00Z",)"
      R"("message":"GatewayClass accepted by morv","observedGeneration":1,"reason":"Ready",)"
      R"("status":"True","type":"Accepted"}]}})";
  const std::string gc_path = "/apis/gateway.networking.k8s.io/v1/gatewayclasses/morv/status";
  const std::string gw_path =
      "/apis/gateway.networking.k8s.io/v1/namespaces/prod/gateways/web/status";
  const std::string rt_path =
      "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/app/status";
  EXPECT_EQ(patches(server), (std::vector<std::string>{gc_path, gw_path, rt_path}));
  EXPECT_EQ(patch_body(server, gc_path), gc_doc);
  EXPECT_EQ(patch_body(server, gw_path), gw_doc);
  EXPECT_EQ(patch_body(server, rt_path), rt_doc);
  for (const auto& r : server.requests()) {
    if (r.method != "PATCH") continue;
    EXPECT_EQ(r.content_type, "application/merge-patch+json");
    EXPECT_EQ(r.query, "");
  }
  // Nothing is read from the server: the stored statuses come from the caches.
  EXPECT_EQ(server.requests().size(), 3u);

  // The same result again, even with new build times, and also from a new writer (as after a
  // restart): nothing is sent at all.
  server.clear_requests();
  lowered.class_statuses[0].second[0].lastTransitionTime = at("2024-06-01T00:00:00Z");
  lowered.gateway_statuses[0].second.conditions[0].lastTransitionTime = at("2024-06-01T00:00:00Z");
  EXPECT_FALSE(run_pass(writer, lowered));
  StatusWriter restarted = writer_for(server, client);
  EXPECT_FALSE(run_pass(restarted, lowered));
  EXPECT_TRUE(server.requests().empty());
}

// Until the caches have seen a write, the written status stands for the stored one: a pass in
// between neither writes the same again nor gives unchanged conditions new times.
TEST(StatusWriter, CachesBehindTheWritesChangeNothing) {
  ApiServer server = start_server();
  server.upsert("gateways", gateway_object("prod", "web"));
  const kube::Client client = client_for(server);
  // The caches keep the object as it was before any write.
  struct Frozen final : StoredObjects {
    std::shared_ptr<const api::Gateway> gw;
    std::shared_ptr<const api::GatewayClass> gateway_class(const ObjectKey&) const override {
      return nullptr;
    }
    std::shared_ptr<const api::Gateway> gateway(const ObjectKey&) const override { return gw; }
    std::shared_ptr<const api::HttpRoute> http_route(const ObjectKey&) const override {
      return nullptr;
    }
  };
  auto frozen = std::make_shared<Frozen>();
  frozen->gw = ServerObjects(server).gateway(ObjectKey{"prod", "web"});
  StatusWriter writer(client, kMine, frozen);
  lower::Lowered lowered;
  lowered.gateway_statuses = {
      {ObjectKey{"prod", "web"}, gateway_status({cond("Accepted", true, kOld)})}};
  EXPECT_FALSE(run_pass(writer, lowered));
  EXPECT_EQ(patches(server).size(), 1u);
  lowered.gateway_statuses[0].second.conditions[0].lastTransitionTime = at(kNew);
  EXPECT_FALSE(run_pass(writer, lowered));
  EXPECT_EQ(patches(server).size(), 1u);
  // A real change is merged with what was written, not with the stale cache.
  lowered.gateway_statuses[0].second.conditions.push_back(cond("Programmed", true, kNew));
  EXPECT_FALSE(run_pass(writer, lowered));
  ASSERT_EQ(patches(server).size(), 2u);
  const auto stored = server.get("gateways", "prod", "web").value();
  EXPECT_EQ(stored.at("status").at("conditions").at(0).at("lastTransitionTime"), json::value(kOld));
}

TEST(StatusWriter, EmptyResultSendsNothing) {
  ApiServer server = start_server();
  const kube::Client client = client_for(server);
  StatusWriter writer = writer_for(server, client);
  EXPECT_FALSE(run_pass(writer, lower::Lowered{}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(StatusWriter, UnchangedConditionsKeepTheirStoredTimes) {
  ApiServer server = start_server();
  // Stored: class "same" in the desired order, class "swapped" in the other order.
  const std::vector<kube::Condition> class_stored = {cond("Accepted", true, kOld),
                                                     cond("SupportedVersion", true, kOld)};
  const std::vector<kube::Condition> class_desired = {cond("Accepted", true, kNew),
                                                      cond("SupportedVersion", true, kNew)};
  for (const char* name : {"same", "swapped"}) {
    auto obj = class_object(name);
    auto stored = class_stored;
    if (std::string_view(name) == "swapped") std::swap(stored[0], stored[1]);
    obj["status"] = json::object{{"conditions", conditions_json(stored)}};
    server.upsert("gatewayclasses", obj);
  }
  auto gw = gateway_object("prod", "web");
  gw["status"] = as_json(gateway_status(
      {cond("Accepted", true, kOld), cond("Programmed", true, kOld)},
      {listener_status("http", {cond("Accepted", true, kOld), cond("ResolvedRefs", true, kOld)})}));
  server.upsert("gateways", gw);
  const kube::Client client = client_for(server);

  lower::Lowered lowered;
  lowered.class_statuses = {{ObjectKey{"", "same"}, class_desired},
                            {ObjectKey{"", "swapped"}, class_desired}};
  lowered.gateway_statuses = {
      {ObjectKey{"prod", "web"},
       gateway_status(
           {cond("Accepted", true, kNew, "a new message", 2), cond("Programmed", false, kNew)},
           {listener_status("http",
                            {cond("Accepted", true, kNew), cond("ResolvedRefs", false, kNew)}),
            listener_status("https", {cond("Accepted", true, kNew)})})}};
  StatusWriter writer = writer_for(server, client);
  EXPECT_FALSE(run_pass(writer, lowered));

  const std::string classes = "/apis/gateway.networking.k8s.io/v1/gatewayclasses/";
  const std::string gw_path =
      "/apis/gateway.networking.k8s.io/v1/namespaces/prod/gateways/web/status";
  // The same conditions in another order are the same status: each keeps its stored place, so
  // neither class is written.
  EXPECT_EQ(patches(server), (std::vector<std::string>{gw_path}));

  const auto want = gateway_status(
      {cond("Accepted", true, kOld, "a new message", 2), cond("Programmed", false, kNew)},
      {listener_status("http", {cond("Accepted", true, kOld), cond("ResolvedRefs", false, kNew)}),
       listener_status("https", {cond("Accepted", true, kNew)})});
  EXPECT_EQ(json::parse(patch_body(server, gw_path)), (json::value{{"status", as_json(want)}}));
}

// Entries keep their places: another controller's stay where they are, ours are updated where
// they stand, dropped when no longer given and appended when new, so that two controllers that
// write one list each leave the other's order alone.
TEST(StatusWriter, RouteEntriesOfOtherControllersSurvive) {
  ApiServer server = start_server();
  const auto theirs_x = parent("web", "example.com/x", {cond("Accepted", false, kOld)});
  const auto theirs_y = parent("other", "example.com/y", {});
  auto stored_route = [&](const api::RouteParentStatus& x) {
    auto obj = route("prod", "app");
    obj["status"] = json::object{
        {"parents",
         parents_json({parent("gone", kMine, {cond("Accepted", true, kOld)}), x,
                       parent("web", kMine, {cond("Accepted", true, kOld)}), theirs_y})}};
    return obj;
  };
  server.upsert("httproutes", stored_route(theirs_x));
  const kube::Client client = client_for(server);

  lower::Lowered lowered;
  lowered.route_statuses = {
      {ObjectKey{"prod", "app"},
       api::RouteStatus{{parent("web", kMine, {cond("Accepted", true, kNew)}),
                         parent("api", kMine, {cond("Accepted", true, kNew)})}}}};
  StatusWriter writer = writer_for(server, client);
  EXPECT_FALSE(run_pass(writer, lowered));
  const std::string path =
      "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/app/status";
  const json::value want_first{
      {"status",
       {{"parents",
         parents_json({theirs_x, parent("web", kMine, {cond("Accepted", true, kOld)}), theirs_y,
                       parent("api", kMine, {cond("Accepted", true, kNew)})})}}}};
  EXPECT_EQ(json::parse(patch_body(server, path)), want_first);

  // Another controller changes its entry: nothing of ours changed, so nothing is written.
  const auto theirs_x2 = parent("web", "example.com/x", {cond("Accepted", true, kOld)});
  auto obj = route("prod", "app");
  auto current = server.get("httproutes", "prod", "app").value();
  json::array parents = current.at("status").at("parents").as_array();
  parents[0] = as_json(theirs_x2);
  obj["status"] = json::object{{"parents", parents}};
  server.upsert("httproutes", obj);
  server.clear_requests();
  EXPECT_FALSE(run_pass(writer, lowered));
  EXPECT_TRUE(patches(server).empty());
  // When ours changes, the route is written with that controller's current entry.
  lowered.route_statuses[0].second.parents[1].conditions = {cond("Accepted", false, kNew)};
  EXPECT_FALSE(run_pass(writer, lowered));
  const json::value want_second{
      {"status",
       {{"parents",
         parents_json({theirs_x2, parent("web", kMine, {cond("Accepted", true, kOld)}), theirs_y,
                       parent("api", kMine, {cond("Accepted", false, kNew)})})}}}};
  EXPECT_EQ(json::parse(patch_body(server, path)), want_second);
}

TEST(StatusWriter, FailedWritesAreReportedAndTheRestWritten) {
  const std::string gateways = "/apis/gateway.networking.k8s.io/v1/namespaces/prod/gateways/";
  const std::string routes = "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/";
  const std::string classes = "/apis/gateway.networking.k8s.io/v1/gatewayclasses/";
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool result;
    std::vector<std::string> patched;    // paths answered with success
    std::vector<std::string> rewritten;  // paths a second pass without faults writes
    // (level, kind, key) of each event of the writer
    std::vector<std::tuple<Level, std::string, std::string>> events;
  };
  const std::vector<Case> cases = {
      {"patch conflict on the first of three gateways",
       {Fault{"PATCH", gateways + "a/status", {}, Fault::Action::Status, 409}},
       true,
       {classes + "morv/status", gateways + "b/status", gateways + "c/status",
        routes + "app/status"},
       {gateways + "a/status"},
       {{Level::Error, "gateway", "prod/a"}}},
      {"class patch forbidden",
       {Fault{"PATCH", classes + "morv/status", {}, Fault::Action::Status, 403}},
       true,
       {gateways + "a/status", gateways + "b/status", gateways + "c/status", routes + "app/status"},
       {classes + "morv/status"},
       {{Level::Error, "gatewayclass", "morv"}}},
      {"route patch dropped",
       {Fault{"PATCH", routes + "app/status", {}, Fault::Action::Drop}},
       true,
       {classes + "morv/status", gateways + "a/status", gateways + "b/status",
        gateways + "c/status"},
       {routes + "app/status"},
       {{Level::Error, "httproute", "prod/app"}}},
      // Sent again unchanged, it would be refused again: it waits for a change.
      {"route patch refused as invalid",
       {Fault{"PATCH", routes + "app/status", {}, Fault::Action::Status, 422}},
       false,
       {classes + "morv/status", gateways + "a/status", gateways + "b/status",
        gateways + "c/status"},
       {},
       {{Level::Error, "httproute", "prod/app"}}},
      {"gateway gone before its patch",
       {Fault{"PATCH", gateways + "b/status", {}, Fault::Action::Status, 404}},
       false,
       {classes + "morv/status", gateways + "a/status", gateways + "c/status",
        routes + "app/status"},
       {gateways + "b/status"},
       {{Level::Debug, "gateway", "prod/b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServer server = start_server();
    server.upsert("gatewayclasses", class_object("morv"));
    auto gw_a = gateway_object("prod", "a");
    // Stored with another status than the one to write, so that it is written.
    gw_a["status"] = as_json(gateway_status({cond("Accepted", false, kOld)}));
    server.upsert("gateways", gw_a);
    server.upsert("gateways", gateway_object("prod", "b"));
    server.upsert("gateways", gateway_object("prod", "c"));
    server.upsert("httproutes", route("prod", "app"));
    for (const auto& f : c.faults) server.add_fault(f);
    const kube::Client client = client_for(server);

    lower::Lowered lowered;
    lowered.class_statuses = {{ObjectKey{"", "morv"}, {cond("Accepted", true, kNew)}}};
    for (const char* name : {"a", "b", "c"}) {
      lowered.gateway_statuses.emplace_back(ObjectKey{"prod", name},
                                            gateway_status({cond("Accepted", true, kNew)}));
    }
    lowered.route_statuses = {
        {ObjectKey{"prod", "app"},
         api::RouteStatus{{parent("web", kMine, {cond("Accepted", true, kNew)})}}}};

    Capture capture;
    StatusWriter writer = writer_for(server, client);
    EXPECT_EQ(run_pass(writer, lowered), c.result);

    // Writes of one kind overlap, so they may reach the server in any order.
    std::vector<std::string> patched;
    for (const auto& path : patches(server)) {
      const bool faulted = std::any_of(c.faults.begin(), c.faults.end(), [&](const Fault& f) {
        return f.method == "PATCH" && f.path == path;
      });
      if (!faulted) patched.push_back(path);
    }
    std::ranges::sort(patched);
    EXPECT_EQ(patched, c.patched);

    std::vector<std::tuple<Level, std::string, std::string>> events;
    for (const auto& r : capture.records()) {
      if (r.target != "morv_k8s::controller") continue;
      if (r.level == Level::Error) {
        EXPECT_EQ(r.message, "could not write status");
        EXPECT_TRUE(r.field("err").has_value());
      } else {
        EXPECT_EQ(r.message, "object went away before its status could be written");
      }
      events.emplace_back(r.level, std::string(r.field("kind").value_or("")),
                          std::string(r.field("key").value_or("")));
    }
    EXPECT_EQ(events, c.events);

    // What failed is written by the next pass, and only that, unless it was refused as invalid.
    server.clear_faults();
    server.clear_requests();
    EXPECT_FALSE(run_pass(writer, lowered));
    EXPECT_EQ(patches(server), c.rewritten);
  }
}

// An accepted entry of this controller for the Gateway prod/web in each route prod/<name>.
lower::Lowered accepted_routes(const std::vector<std::string>& names) {
  lower::Lowered lowered;
  for (const auto& name : names) {
    lowered.route_statuses.emplace_back(
        ObjectKey{"prod", name},
        api::RouteStatus{{parent("web", kMine, {cond("Accepted", true, kNew)})}});
  }
  return lowered;
}

// A write that hangs holds up none of the others: they go out beside it, and the pass ends once
// the hung one fails.
TEST(StatusWriter, WritesGoOutBesideOneThatHangs) {
  const std::string routes = "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/";
  ApiServer server = start_server();
  const std::vector<std::string> names{"r0", "r1", "r2", "r3", "r4", "r5"};
  for (const auto& name : names) server.upsert("httproutes", route("prod", name));
  server.add_fault(Fault{"PATCH", routes + "r0/status", {}, Fault::Action::Stall});
  kube::ClientOptions options;
  options.blocking_threads = 4;
  // Long enough that the others are surely written before it runs out.
  options.request_timeout = std::chrono::seconds(10);
  // Declared before the client: the client's pool threads post the writes' completions into it,
  // and may still be inside a post when the last completion has run, so it must outlive them.
  boost::asio::io_context io;
  const kube::Client client = client_for(server, options);

  Capture capture;
  StatusWriter writer = writer_for(server, client);
  writer.concurrency = 4;
  const Statuses statuses = Statuses::of(accepted_routes(names));
  auto done = boost::asio::co_spawn(io, writer.write(statuses), boost::asio::use_future);
  std::thread running([&io] { io.run(); });

  // Every other route is written while the first one's request still hangs: it has not failed.
  EXPECT_TRUE(server.wait_requests([&](const auto& log) {
    return std::ranges::all_of(names, [&](const std::string& name) {
      return std::ranges::count_if(log, [&](const auto& r) {
               return r.method == "PATCH" && r.path == routes + name + "/status";
             }) > 0;
    });
  }));
  EXPECT_EQ(capture.count(Level::Error, "morv_k8s::controller", "could not write status"), 0u);
  running.join();
  EXPECT_EQ(capture.count(Level::Error, "morv_k8s::controller", "could not write status"), 1u);
  EXPECT_TRUE(done.get());
}

// Statuses posted while a pass is under way take over from it once its writes in flight end:
// their Gateway goes out before the routes the older pass had not reached.
TEST(StatusWriter, NewerStatusesTakeOverWithTheirGatewaysFirst) {
  const std::string routes = "/apis/gateway.networking.k8s.io/v1/namespaces/prod/httproutes/";
  const std::string gateway_path =
      "/apis/gateway.networking.k8s.io/v1/namespaces/prod/gateways/web/status";
  ApiServer server = start_server();
  server.upsert("gateways", gateway_object("prod", "web"));
  const std::vector<std::string> names{"r0", "r1", "r2", "r3"};
  for (const auto& name : names) server.upsert("httproutes", route("prod", name));
  // The older pass is caught writing its first route.
  server.add_fault(Fault{"PATCH", routes + "r0/status", {}, Fault::Action::Stall, 500, 1});
  kube::ClientOptions options;
  options.request_timeout = std::chrono::seconds(5);
  // Declared before the client: the client's pool threads post the writes' completions into it,
  // and may still be inside a post when the last completion has run, so it must outlive them.
  boost::asio::io_context io;
  const kube::Client client = client_for(server, options);

  lower::Lowered older = accepted_routes(names);
  lower::Lowered newer = older;
  newer.gateway_statuses = {
      {ObjectKey{"prod", "web"}, gateway_status({cond("Programmed", true, kNew)})}};

  auto writer =
      std::make_shared<StatusWriter>(client, kMine, std::make_shared<ServerObjects>(server));
  writer->concurrency = 1;
  auto done =
      boost::asio::co_spawn(io, StatusWriter::run(writer, 100ms, 100ms), boost::asio::use_future);
  std::thread running([&io] { io.run(); });
  writer->post(Statuses::of(std::move(older)));
  ASSERT_TRUE(server.wait_requests([&](const auto& log) {
    return std::ranges::count_if(log,
                                 [&](const auto& r) { return r.path == routes + "r0/status"; }) > 0;
  }));
  writer->post(Statuses::of(std::move(newer)));
  ASSERT_TRUE(server.wait_requests([&](const auto& log) {
    return std::ranges::count_if(log, [&](const auto& r) {
             return r.method == "PATCH" && r.path == routes + "r3/status";
           }) > 0;
  }));
  writer->stop();
  running.join();
  done.get();

  const std::vector<std::string> order = patches(server);
  EXPECT_EQ(order, (std::vector<std::string>{routes + "r0/status", gateway_path,
                                             routes + "r0/status", routes + "r1/status",
                                             routes + "r2/status", routes + "r3/status"}));
}

// The writes of a pass overlap on several threads, as in the controller: each object is written
// once, and what the writer records of them makes the next pass send nothing.
TEST(StatusWriterTsan, OverlappingWritesOnSeveralThreadsAreEachMadeOnce) {
  ApiServer server = start_server();
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("r" + std::to_string(i));
  for (const auto& name : names) server.upsert("httproutes", route("prod", name));
  for (const char* name : {"a", "b", "c"}) server.upsert("gateways", gateway_object("prod", name));
  // Declared before the client: the client's pool threads post the writes' completions into it,
  // and may still be inside a post when the last completion has run, so it must outlive them.
  boost::asio::io_context io;
  kube::ClientOptions options;
  options.blocking_threads = kStatusWriteConcurrency;
  const kube::Client client = client_for(server, options);

  lower::Lowered lowered = accepted_routes(names);
  for (const char* name : {"a", "b", "c"}) {
    lowered.gateway_statuses.emplace_back(ObjectKey{"prod", name},
                                          gateway_status({cond("Accepted", true, kNew)}));
  }
  const Statuses statuses = Statuses::of(std::move(lowered));
  StatusWriter writer = writer_for(server, client);
  const auto pass = [&] {
    io.restart();
    auto done = boost::asio::co_spawn(io, writer.write(statuses), boost::asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    return done.get();
  };
  EXPECT_FALSE(pass());
  std::vector<std::string> patched = patches(server);
  EXPECT_EQ(patched.size(), names.size() + 3);
  std::ranges::sort(patched);
  EXPECT_EQ(std::ranges::adjacent_find(patched), patched.end());

  server.clear_requests();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(patches(server).empty());
}

}  // namespace
}  // namespace morv_k8s::controller
