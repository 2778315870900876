#pragma once
// A Kubernetes API server double for tests. It serves, on 127.0.0.1 over HTTP
// or HTTPS, the nine kinds the controller watches (GatewayClass, Gateway,
// HTTPRoute, GRPCRoute, ReferenceGrant under v1 and v1beta1, Service,
// EndpointSlice, Secret, Namespace) and the Lease of leader election, with the real protocol:
// discovery, paged lists, watches from a resource version with bookmarks and
// time limits, name and namespace field selectors, GET, POST (201 or 409), PUT
// (409 when the resourceVersion it names is not the stored one), DELETE, and JSON merge patches
// of an object or its status; strategic merge patches of the built-in kinds, so
// that kubectl can get, apply and delete these kinds. Table requests for the
// Gateway API kinds get the columns their CRDs declare (table.hpp); those for
// the built-in kinds get plain JSON, which kubectl prints with its own columns.
//
// Like a real server it keeps one resource-version counter, raises
// `generation` only when the desired state changes, stamps `creationTimestamp` and
// `uid`, applies the defaults that the Gateway API CRDs declare, labels every
// Namespace with kubernetes.io/metadata.name and skips writes that change
// nothing. Tests steer it: objects are upserted and removed directly, watches
// can be expired (410), cut or bookmarked, resources switched off, requests
// failed by path, and every request is logged.
//
// All state lives on the server's own thread; every call here is thread-safe
// and returns once the server has done it.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/kube_api/certs.hpp"

namespace morv_testing::kube_api {

namespace json = boost::json;

struct Request;

struct Options {
  bool tls = false;
  // Accepted bearer token; empty accepts none.
  std::string token;
  // Accepted basic-auth user and password.
  std::optional<std::pair<std::string, std::string>> basic;
  // HTTPS only: every connection must show a client certificate of the test root.
  bool client_certs = false;
  // A bookmark into every watch that asked for them at this interval; zero
  // sends them only when bookmark() is called.
  std::chrono::milliseconds bookmark_interval{0};
  // Ends every watch after this long, whatever timeoutSeconds asked for.
  std::optional<std::chrono::milliseconds> watch_limit;
  // Called on the server thread for every request, before it is served.
  std::function<void(const Request&)> on_request;
};

// A request that matches `method` (empty: any), the exact `path` (empty: any)
// and `watch` (none: both) fails instead of being served, `times` times (-1:
// until cleared).
struct Fault {
  enum class Action : std::uint8_t {
    Status,      // answer `code` with a Status body
    Drop,        // close the connection without an answer
    Stall,       // never answer
    DropAnswer,  // carry the request out, then close the connection without the answer
    // Answer a write as carried out, with the object as it stays: unchanged, as after an
    // admission webhook or another writer that puts back what the write changed.
    Undo,
  };
  std::string method;
  std::string path;
  std::optional<bool> watch;
  Action action = Action::Status;
  unsigned code = 500;
  int times = -1;
};

struct Request {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw
  std::string body;
  std::string content_type;
  std::uint64_t connection = 0;  // per accepted connection, from 1
  std::string credential;        // "token", "basic", "cert" or "none"
  bool proxied = false;          // sent to us as to a proxy (absolute URL)
  std::string user_agent;

  // A query parameter's decoded value.
  std::optional<std::string> param(std::string_view name) const;
  bool is_watch() const;
};

class ApiServer {
 public:
  explicit ApiServer(Options options = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  // The material of the HTTPS side and of client certificates.
  static const TestPki& pki() { return test_pki(); }

  // Stores an object of the resource named by its plural ("httproutes") as a
  // create or an update through the API would, defaults included; a `status`
  // in `object` is stored too, else the stored one is kept. Returns the
  // stored object.
  json::object upsert(std::string_view plural, json::object object);
  // Stores the object exactly as given apart from its resource version (for
  // objects a client cannot decode).
  json::object upsert_raw(std::string_view plural, json::object object);
  // Deletes an object; false when there was none.
  bool remove(std::string_view plural, std::string_view ns, std::string_view name);
  std::optional<json::object> get(std::string_view plural, std::string_view ns,
                                  std::string_view name) const;
  std::size_t count(std::string_view plural) const;
  // The newest resource version handed out.
  std::uint64_t resource_version() const;

  // Sends an ERROR event with code 410 into every open watch of the resource
  // and ends them; later watches from an older position get the same.
  void expire(std::string_view plural);
  // Cuts every open watch of the resource without ending its answer.
  void drop_watches(std::string_view plural);
  // One BOOKMARK with the newest resource version into every open watch of
  // the resource that asked for bookmarks.
  void bookmark(std::string_view plural);
  std::size_t open_watches(std::string_view plural) const;

  // A resource that is not served answers 404 on all its paths; `version`
  // empty means every version it has.
  void set_served(std::string_view plural, bool served, std::string_view version = {});
  void set_token(std::string token);
  void add_fault(Fault fault);
  void clear_faults();

  std::vector<Request> requests() const;
  void clear_requests();
  // Waits until `pred` holds for the request log (checked on every new
  // request); false when `limit` passes first.
  bool wait_requests(const std::function<bool(const std::vector<Request>&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  // Runs `fn` on the server thread and waits for it.
  void run(std::function<void()> fn) const;

  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace morv_testing::kube_api
