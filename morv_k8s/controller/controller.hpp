#pragma once
// The Kubernetes controller. A watch of each watched kind keeps its object cache current and
// wakes one reconcile loop; after every quiet window (or at the latest `max_delay` after the first
// wake-up) the loop snapshots the caches, gives new Gateways an address from the pool,
// translates the snapshot, programs the data plane and hands the statuses to the status writer,
// which writes them back beside the loop. Every pass starts from the whole cached state; the
// only state kept between passes is the address assignments, the last configuration the data
// plane accepted, what its translation gave for each Gateway, and the last snapshot. A wake-up
// after which the caches took nothing but status changes (the echo of the controller's own
// writes) runs no pass and takes no snapshot, and one that changed nothing but routes lowers
// again only the Gateways those routes name. In Service
// mode (`service_mode`) a Gateway gets internal ports and the addresses of a Service of its own
// instead of a pool address, and the leader writes those Services after each pass.
//
//   Controller controller(client, options, pool, sink);
//   kube::Error err = co_await Controller::run(std::move(controller));  // returns only on error

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_ir/ir.hpp"
#include "morv_k8s/controller/gateway_service.hpp"
#include "morv_k8s/controller/leader.hpp"
#include "morv_k8s/controller/serving.hpp"
#include "morv_k8s/controller/snapshot.hpp"
#include "morv_k8s/controller/status_writer.hpp"
#include "morv_k8s/kube/client.hpp"
#include "morv_k8s/kube/error.hpp"
#include "morv_k8s/kube/notify.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/sink.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::controller {

// Starts the watch of each of the watched kinds, in the order of `Readers`, each on its own
// thread of `client` and waking `wake` on every object it sees; returns at once. With
// `namespaces`, the namespaced kinds are watched in those namespaces only, one watch each.
Readers start_watches(const kube::Client& client, std::shared_ptr<kube::Notify> wake,
                      const std::vector<std::string>& namespaces = {});

// How the reconcile loop waits for a wake-up under a time limit (the quiet window, the back-off
// after a failed pass). Null in a controller: the steady clock; tests drive their own.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // True when `wake` fired before `limit` passed, false when the time ran out.
  virtual boost::asio::awaitable<bool> wait_for(kube::Notify& wake,
                                                std::chrono::steady_clock::duration limit) = 0;
};

class Controller {
 public:
  // Performs no I/O and cannot fail.
  Controller(kube::Client client_, lower::Options options_, std::vector<std::string> address_pool_,
             std::shared_ptr<sink::GatewaySink> sink_)
      : client(std::move(client_)),
        options(std::move(options_)),
        sink(std::move(sink_)),
        address_pool(std::move(address_pool_)) {}

  // Starts the watches, waits until every cache has applied its first complete list (a kind the
  // controller can do without and the server does not serve counts as an empty list), logs
  // "caches synced; watching" and reconciles for ever. Completes only when a readiness wait
  // fails, with that error ("writer was dropped before store became ready"). Owns the
  // controller from then on: pass a named controller, moved. (co_spawn needs a result it can
  // default-construct: spawn a coroutine that awaits this one.)
  static boost::asio::awaitable<kube::Error> run(Controller self);
  // The same over watches already started on `wake` (tests watch the caches alongside).
  static boost::asio::awaitable<kube::Error> run_with(Controller self,
                                                      std::shared_ptr<kube::Notify> wake,
                                                      Readers readers);

  // Gives the Gateways of the classes this controller claims their addresses: one pool address
  // to a Gateway without spec.addresses, else each usable address its spec.addresses asks for,
  // and a pool address for each entry without a value. First come the pool addresses each one's
  // status already reports, then the addresses asked for by value, then, in key order, the first
  // pool addresses that no Gateway holds and no status reports. An address is released when its
  // Gateway is gone (or no longer of a claimed class) or comes to ask for something else; the
  // Gateways left without some or all of what they ask for are in `unassigned`, with the reason.
  void assign_addresses(const world::World& world);
  // Programs the sink with the translation's configuration, taken out of `lowered` (its
  // certificate files are written by then); the error's message is the text to report.
  morv_core::IoResult<void> program(lower::Lowered& lowered);
  // This instance leads, or runs without leader election.
  bool may_write() const { return !leadership || leadership->leading(); }

  kube::Client client;
  lower::Options options;
  std::shared_ptr<sink::GatewaySink> sink;
  // Bind addresses for Gateways, in command-line order.
  std::vector<std::string> address_pool;
  // The namespaces whose objects the controller sees; empty: every namespace.
  std::vector<std::string> watch_namespaces;
  // Gateway key -> its addresses.
  std::map<world::ObjectKey, lower::AddressList> assigned;
  // Gateway key -> why the last pass gave it not all it asks for (or nothing).
  std::map<world::ObjectKey, lower::AddressRefusal> unassigned;
  // The configuration the sink last accepted.
  std::shared_ptr<const morv_ir::IrConfig> last_applied;
  // How long the loop waits for the wake-ups to stop before a pass.
  std::chrono::steady_clock::duration quiet_window = std::chrono::milliseconds(100);
  // The same when nothing but routes changed since the last pass (never longer than
  // `quiet_window`): such a pass lowers only the Gateways the routes name.
  std::chrono::steady_clock::duration routes_quiet_window = std::chrono::milliseconds(10);
  // The longest a pass waits after its first wake-up: a steady stream of changes, each inside
  // the quiet window of the one before, must not keep the data plane stale for as long as it
  // lasts.
  std::chrono::steady_clock::duration max_delay = std::chrono::milliseconds(250);
  // The wait before the pass after a failed one, doubled after each further failure that no
  // change interrupted, up to the cap.
  std::chrono::steady_clock::duration retry_first = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration retry_cap = std::chrono::seconds(30);
  // The clock of those waits; null: the steady clock.
  std::shared_ptr<LoopClock> clock;
  // The probe and metrics endpoints of this process, named in the status of a listener whose
  // port they hold.
  std::vector<OwnEndpoint> own_endpoints;
  // Whether this instance may write to the cluster; none: it always may (it runs alone).
  std::shared_ptr<Leadership> leadership;
  // Set: every Gateway is reached through a Service of its own instead of a pool address.
  std::optional<ServiceMode> service_mode;
  // Gateway key -> listener port -> the internal port its listeners bind (Service mode).
  std::map<world::ObjectKey, std::map<std::uint16_t, std::uint16_t>> internal_ports;
  // What the leader's last writes left undone in the Gateways' Services (Service mode).
  ServiceFaults service_faults;
};

}  // namespace morv_k8s::controller
