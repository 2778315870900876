#pragma once
// Writing the statuses of the translation back into the cluster: GatewayClass conditions, whole
// Gateway statuses and this controller's parent entries of HTTPRoutes and GRPCRoutes. The stored
// status of each object is read from the watch caches, not from the server, so that unchanged
// conditions keep their transition times and other controllers' route entries survive; an object
// whose new document equals its stored one is not written at all. Writing runs beside the reconcile
// loop and never holds it up: the loop posts each pass's statuses, and the writer writes the latest
// ones it was given, several requests at a time, Gateways before routes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_k8s/controller/event_recorder.hpp"
#include "morv_k8s/controller/leader.hpp"
#include "morv_k8s/controller/snapshot.hpp"
#include "morv_k8s/kube/client.hpp"
#include "morv_k8s/kube/notify.hpp"
#include "morv_k8s/lower/lower.hpp"

namespace morv_k8s::controller {

// The objects as the cluster stores them now; null for an object not known.
class StoredObjects {
 public:
  virtual ~StoredObjects() = default;
  virtual std::shared_ptr<const api::GatewayClass> gateway_class(
      const world::ObjectKey& key) const = 0;
  virtual std::shared_ptr<const api::Gateway> gateway(const world::ObjectKey& key) const = 0;
  virtual std::shared_ptr<const api::HttpRoute> http_route(const world::ObjectKey& key) const = 0;
  virtual std::shared_ptr<const api::TlsRoute> tls_route(const world::ObjectKey&) const {
    return nullptr;
  }
  virtual std::shared_ptr<const api::GrpcRoute> grpc_route(const world::ObjectKey&) const {
    return nullptr;
  }
  virtual std::shared_ptr<const api::TrafficPolicy> traffic_policy(const world::ObjectKey&) const {
    return nullptr;
  }
  virtual std::shared_ptr<const api::AuthPolicy> auth_policy(const world::ObjectKey&) const {
    return nullptr;
  }
  virtual std::shared_ptr<const api::BackendTlsPolicy> backend_tls_policy(
      const world::ObjectKey&) const {
    return nullptr;
  }
  virtual std::shared_ptr<const api::ListenerSet> listener_set(const world::ObjectKey&) const {
    return nullptr;
  }
  virtual std::shared_ptr<const api::TcpRoute> tcp_route(const world::ObjectKey&) const {
    return nullptr;
  }
  virtual std::shared_ptr<const api::UdpRoute> udp_route(const world::ObjectKey&) const {
    return nullptr;
  }
};

// The watch caches as the stored objects.
std::shared_ptr<const StoredObjects> cached_objects(const Readers& readers);

// This controller's entries of a route's parents, or of a policy's ancestors, put among the stored
// ones: another controller's entry stays where it is, this controller's entry for a reference it
// still gives is updated where it stands (keeping its transition times), one it no longer gives
// goes, and new ones come last. Entries that keep their places let two controllers that each
// write their own entries of one list come to rest.
std::vector<api::RouteParentStatus> merge_parents(const std::vector<api::RouteParentStatus>& stored,
                                                  const std::vector<api::RouteParentStatus>& desired,
                                                  const std::string& controller_name);
std::vector<api::PolicyAncestorStatus> merge_ancestors(
    const std::vector<api::PolicyAncestorStatus>& stored,
    const std::vector<api::PolicyAncestorStatus>& desired, const std::string& controller_name);

// How many status requests the writer has in flight at once by default.
inline constexpr std::size_t kStatusWriteConcurrency = 16;

// The statuses of one translation.
struct Statuses {
  std::vector<std::pair<world::ObjectKey, std::vector<kube::Condition>>> classes;
  std::vector<std::pair<world::ObjectKey, api::GatewayStatus>> gateways;
  std::vector<std::pair<world::ObjectKey, api::RouteStatus>> routes;
  std::vector<std::pair<world::ObjectKey, api::PolicyStatus>> traffic_policies;
  std::vector<std::pair<world::ObjectKey, api::PolicyStatus>> auth_policies;
  std::vector<std::pair<world::ObjectKey, api::PolicyStatus>> policies{};
  // The Gateway (empty name) and listener Programmed conditions that wait for a bind: they are
  // written as stored, or not at all, until the bind tells.
  std::set<std::pair<world::ObjectKey, std::string>> awaiting_bind;
  std::vector<std::pair<world::ObjectKey, api::RouteStatus>> tls_routes;
  std::vector<std::pair<world::ObjectKey, api::RouteStatus>> grpc_routes;
  std::vector<std::pair<world::ObjectKey, api::ListenerSetStatus>> listener_sets{};
  std::vector<std::pair<world::ObjectKey, api::RouteStatus>> tcp_routes{};
  std::vector<std::pair<world::ObjectKey, api::RouteStatus>> udp_routes{};

  static Statuses of(lower::Lowered&& lowered);
};

class StatusWriter {
 public:
  StatusWriter(kube::Client client_, std::string controller_name_,
               std::shared_ptr<const StoredObjects> stored_)
      : client(std::move(client_)),
        controller_name(std::move(controller_name_)),
        stored(std::move(stored_)) {}

  // One pass of writes: the classes, then the Gateways, then the routes, each kind `concurrency`
  // requests at a time. Failed writes are logged and the rest still written; true when at least
  // one failed with anything but "not found". A pass that newer posted statuses supersede starts
  // no further write and ends once those under way have. `statuses` must outlive the call.
  boost::asio::awaitable<bool> write(const Statuses& statuses);

  // Replaces the statuses waiting to be written with `statuses`; returns at once.
  void post(Statuses statuses);
  // Writes what was posted, the latest first, for ever; a pass with a failed write is tried
  // again after `retry_first`, doubled up to `retry_cap` while nothing new is posted.
  // Ends with the first wait after `stop`. Each pass logs DEBUG "statuses written".
  static boost::asio::awaitable<void> run(std::shared_ptr<StatusWriter> self,
                                          std::chrono::steady_clock::duration retry_first,
                                          std::chrono::steady_clock::duration retry_cap);
  // Writes the latest statuses posted again, where the caches no longer show them.
  void recheck();
  void stop();

  // Status requests in flight at once. The client runs each on one of its blocking threads,
  // so it needs as many for the writes to overlap.
  std::size_t concurrency = kStatusWriteConcurrency;
  // When set, writes are made only while this instance leads; a new term forgets what earlier
  // terms wrote, since another leader may have written since.
  std::shared_ptr<const Leadership> leadership;
  // When set, the transitions the writes make (a Gateway's Programmed condition, a listener that
  // is not served, a route refused or with references it cannot use) and the writes the API
  // server refuses are told as Events of their objects.
  std::shared_ptr<EventRecorder> recorder;

  // What this writer last wrote for an object, and the object's version the caches held then:
  // while they still hold that version, they have not seen the write yet, and the written
  // status stands for the stored one.
  template <class S>
  struct Written {
    std::string document;
    std::optional<std::string> version_before;
    S status;
  };

  // The documents the API server refused as invalid, by kind and object, with the object's
  // version then: the same document is not sent again while the object stays at that version.
  // Another write would be refused again, and two controllers whose entries together break a
  // limit of the list would otherwise refuse each other for ever.
  class Refusals {
   public:
    bool stands(std::string_view kind, const world::ObjectKey& key, const std::string& document,
                const std::optional<std::string>& version) const;
    void note(std::string_view kind, const world::ObjectKey& key, std::string document,
              std::optional<std::string> version);
    void forget(std::string_view kind, const world::ObjectKey& key);

   private:
    struct Refused {
      std::string document;
      std::optional<std::string> version;
    };
    mutable std::mutex mu;
    std::map<std::pair<std::string, world::ObjectKey>, Refused> by_object;
  };

 private:
  kube::Client client;
  std::string controller_name;
  std::shared_ptr<const StoredObjects> stored;

  std::map<world::ObjectKey, Written<std::vector<kube::Condition>>> classes_written;
  std::map<world::ObjectKey, Written<api::GatewayStatus>> gateways_written;
  std::map<world::ObjectKey, Written<api::RouteStatus>> routes_written;
  std::map<world::ObjectKey, Written<api::RouteStatus>> tls_routes_written;
  std::map<world::ObjectKey, Written<api::RouteStatus>> grpc_routes_written;
  std::map<world::ObjectKey, Written<api::RouteStatus>> tcp_routes_written;
  std::map<world::ObjectKey, Written<api::RouteStatus>> udp_routes_written;
  std::map<world::ObjectKey, Written<api::PolicyStatus>> traffic_policies_written;
  std::map<world::ObjectKey, Written<api::PolicyStatus>> auth_policies_written;
  std::map<world::ObjectKey, Written<api::PolicyStatus>> policies_written;
  std::map<world::ObjectKey, Written<api::ListenerSetStatus>> listener_sets_written;
  // Guards the maps above while the writes of a pass overlap.
  std::mutex written_mu;
  Refusals refusals;
  // The Gateways the last pass wrote statuses for, written only by `write`, one pass at a time.
  std::set<world::ObjectKey> gateways_served;

  std::mutex mu;
  std::shared_ptr<const Statuses> posted;  // guarded by mu
  bool stopped = false;                    // guarded by mu
  kube::Notify wake;
  std::uint64_t written_term = 0;

  bool leading() const { return !leadership || leadership->leading(); }
};

}  // namespace morv_k8s::controller
