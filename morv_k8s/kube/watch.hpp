#pragma once
// Watch tasks: one per watched kind (or, for a namespaced kind watched in some
// namespaces only, one per kind and namespace), keeping that kind's object cache
// current and waking the reconcile loop on every change of it.
//
// The stream of one kind has four layers, every item passing them in order:
//   1. list and watch (ListWatch): a restart marker, the listed objects of all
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

#include <deque>
#include <memory>
#include <optional>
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

template <class T>
struct WatchItem {
  // Skipped: an object that did not decode, of which only the metadata is known; it is not
  // (or no longer) in the collection as this client sees it.
  enum class Kind : std::uint8_t { Restart, Listed, Done, Applied, Deleted, Failed, Skipped };
  // Why an item Failed.
  enum class Failure : std::uint8_t {
    Other,
    Outage,  // no answer, or a 5xx or 429 one: the server is away or overloaded
    Absent,  // the list answered 404: the server does not serve the kind
  };
  Kind kind;
  std::shared_ptr<const T> object;  // Listed, Applied, Deleted, Skipped
  std::string error;                // Failed: the whole watch-error text; Skipped: the reason
  Failure failure = Failure::Other;
};

// Layer 1 for kind T across the whole cluster, or in namespace `ns` when one is
// given and T is namespaced. Blocking; next() gives none once `stop` fired.
template <class T>
class ListWatch {
 public:
  ListWatch(std::shared_ptr<Transport> transport, Interrupt& stop, std::string ns = {});
  std::optional<WatchItem<T>> next();
  // The API server's URL, for the first error message.
  const std::string& server() const { return transport_->config().server; }
  // The namespace watched; empty: every namespace.
  const std::string& ns() const { return ns_; }
  // Whether the last failure was a watch position the server no longer has (410 Gone), after
  // which the next item starts a list; asking forgets it.
  bool take_expired() { return std::exchange(expired_, false); }

 private:
  enum class State : std::uint8_t { Empty, Paging, Listed, Watching };
  using Item = WatchItem<T>;

  std::string list_target() const;
  std::string watch_target() const;
  static Item failed(std::string text, const Error* cause = nullptr);
  // A list page whose items do not all decode, item by item; the items that do not are added
  // to `skipped_`.
  Result<ObjectList<T>> decode_leniently(std::string_view body);
  // A watch event whose object does not decode: the item it stands for, if it names its object.
  std::optional<Item> undecodable_event(std::string_view line);

  std::shared_ptr<Transport> transport_;
  Interrupt& stop_;
  std::string ns_;
  State state_ = State::Empty;
  bool expired_ = false;
  // Paging
  bool fetched_ = false;
  std::string continue_;
  std::string list_version_;
  std::deque<std::shared_ptr<const T>> page_;
  std::deque<Item> skipped_;
  // Watching: the resume position.
  std::string version_;
  std::unique_ptr<LineStream> stream_;
};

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

// Runs layers 2 to 4 and the task over `source` until it gives none.
template <class T>
void run_watch(ListWatch<T>& source, Writer<T>& writer, Clock& clock, Interrupt& stop, Notify& wake,
               const WatchOptions& options = {});

#define MORV_KUBE_WATCH_EXTERN(T)                                                           \
  extern template class ListWatch<T>;                                                       \
  extern template Reader<T> spawn_watch<T>(Client, std::shared_ptr<Notify>, WatchOptions);  \
  extern template void run_watch<T>(ListWatch<T>&, Writer<T>&, Clock&, Interrupt&, Notify&, \
                                    const WatchOptions&);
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
