#pragma once
// Watch tasks: one per watched kind (or, for a namespaced kind watched in some
// namespaces only, one per kind and namespace), keeping that kind's object cache
// current and waking the reconcile loop on every change of it.
//
// The stream of one kind has four layers, every item passing them in order:
//   1. list and watch: a restart marker, the listed objects of all
//      pages, a list-done marker, then applied and deleted objects; failures
//      are error items; bookmarks and renewed watches yield nothing; an expired
//      resume position (410) is an error followed by a new list;
//   2. back-off: after an error the next read waits for the policy's delay;
//   3. cache update (Writer);
//   4. wake-ups: each applied or deleted object, and a list once it is the
//      cache's content (when it listed anything or left objects out).
// The task logs each error as WARN "watch error" on target
// morv_k8s::controller.
//
// A kind the server does not serve (its list answers 404: its CRD is not installed) is logged
// once at ERROR; an optional kind is then an empty cache, ready, until a later list finds it.
// An object that does not decode is left out of the cache, logged once, and the watch goes on.
// A watch backing off after an outage tries again as soon as the server answers any request
// of the client.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_grpcroute.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/api_l4route.hpp"
#include "morv_k8s/api/api_policy.hpp"
#include "morv_k8s/api/api_referencegrant.hpp"
#include "morv_k8s/api/api_tlsroute.hpp"
#include "morv_k8s/kube/backoff.hpp"
#include "morv_k8s/kube/cache.hpp"
#include "morv_k8s/kube/client.hpp"
#include "morv_k8s/kube/notify.hpp"
#include "morv_k8s/kube/records.hpp"

namespace morv_k8s::kube {

// The five texts of a watch error; the first four are followed by the cause.
inline constexpr std::string_view kListFailed = "failed to perform initial object list: ";
inline constexpr std::string_view kWatchStartFailed = "failed to start watching object: ";
inline constexpr std::string_view kWatchErrorEvent = "error returned by apiserver during watch: ";
inline constexpr std::string_view kWatchStreamFailed = "watch stream failed: ";
inline constexpr std::string_view kNoResourceVersion =
    "no metadata.resourceVersion in watch result (does resource support watch?)";

// Objects per list request.
inline constexpr std::size_t kListPageSize = 500;

struct WatchOptions {
  // The back-off's clock; the steady clock when none.
  std::shared_ptr<Clock> clock;
  // The controller can do without the kind: while the server does not serve it, its cache is
  // empty and ready.
  bool optional = false;
  // What to tell an operator when the server does not serve the kind: the CRD that serves it,
  // and how to install that.
  std::string crd{};
  std::string install{};
  // A namespaced kind is watched in these namespaces only, one list and watch each, and its
  // objects elsewhere are never seen; empty: in every namespace at once. A kind of the whole
  // cluster (GatewayClass, Namespace) is watched whole either way.
  std::vector<std::string> namespaces{};
  // Whether this watch logs that the server does (or does not) serve the kind; of the watches
  // of one kind in several namespaces, only the first does.
  bool tells_served = true;
};

// Creates the kind's cache, starts its watch tasks on threads the client owns
// and returns the cache's reader at once; the first requests are the tasks'.
template <class T>
Reader<T> spawn_watch(Client client, std::shared_ptr<Notify> wake, WatchOptions options = {});

#define MORV_KUBE_WATCH_EXTERN(T) \
  extern template Reader<T> spawn_watch<T>(Client, std::shared_ptr<Notify>, WatchOptions);
MORV_KUBE_WATCH_EXTERN(api::GatewayClass)
MORV_KUBE_WATCH_EXTERN(api::Gateway)
MORV_KUBE_WATCH_EXTERN(api::HttpRoute)
MORV_KUBE_WATCH_EXTERN(api::ReferenceGrant)
MORV_KUBE_WATCH_EXTERN(Service)
MORV_KUBE_WATCH_EXTERN(EndpointSlice)
MORV_KUBE_WATCH_EXTERN(Secret)
MORV_KUBE_WATCH_EXTERN(Namespace)
MORV_KUBE_WATCH_EXTERN(api::TlsRoute)
MORV_KUBE_WATCH_EXTERN(api::GrpcRoute)
MORV_KUBE_WATCH_EXTERN(api::TrafficPolicy)
MORV_KUBE_WATCH_EXTERN(api::AuthPolicy)
MORV_KUBE_WATCH_EXTERN(api::BackendTlsPolicy)
MORV_KUBE_WATCH_EXTERN(ConfigMap)
MORV_KUBE_WATCH_EXTERN(api::ListenerSet)
MORV_KUBE_WATCH_EXTERN(api::TcpRoute)
MORV_KUBE_WATCH_EXTERN(api::UdpRoute)
#undef MORV_KUBE_WATCH_EXTERN

}  // namespace morv_k8s::kube
