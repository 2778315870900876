#pragma once
// What the controller side counts for the metrics and readiness endpoints, process-wide: the
// watches, the reconcile loop and the data-plane host report here, the endpoints read it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_proxy/metrics.hpp"

namespace morv_k8s::telemetry {

// Which Gateway and listeners a listening address serves.
struct ListenerName {
  std::string gateway;    // "namespace/name"
  std::string listeners;  // the listener names on that address, joined by ","
  friend bool operator==(const ListenerName&, const ListenerName&) = default;
};

// What the data plane had counted on an address when its Gateway took it: that Gateway's series
// count from there.
struct CountedBefore {
  std::array<std::uint64_t, morv_proxy::metrics::kStatusClasses> responses{};
  std::array<morv_proxy::metrics::DurationSums, morv_proxy::metrics::kStatusClasses> durations{};
};

// Whether a listening address of a Gateway is bound.
struct ListenerBind {
  std::string gateway;    // "namespace/name"
  std::string listeners;  // the listener names on that address, joined by ","
  std::string address;    // "127.0.0.1:80"
  bool bound = false;
  friend bool operator==(const ListenerBind&, const ListenerBind&) = default;
};

class Control {
 public:
  std::atomic<std::uint64_t> generations_applied{0};
  std::atomic<std::uint64_t> programming_failures{0};
  std::atomic<std::uint64_t> certificate_reloads{0};
  std::atomic<std::uint64_t> certificate_reload_failures{0};
  // Every cache has applied its first list.
  std::atomic<bool> caches_synced{false};
  // The first reconcile pass has been through programming.
  std::atomic<bool> first_pass_done{false};
  // A termination signal came: the instance is on its way out and takes no new traffic.
  std::atomic<bool> stopping{false};

  // Why this instance cannot take part in leader election, which keeps it from being ready;
  // empty: nothing keeps it.
  void set_leader_problem(std::string problem);
  std::string leader_problem() const;

  // The listening addresses that Services lead to and this instance has not bound yet, each
  // with its Gateway ("127.0.0.1:20000 (ns/gw)"); the instance is not ready while there are any.
  void set_unbound_service_ports(std::vector<std::string> unbound);
  std::vector<std::string> unbound_service_ports() const;

  // Whether the API server serves a watched resource (by its plural), as its last list found;
  // one it does not serve names the CRD that would serve it.
  void set_resource_served(std::string_view resource, bool served, std::string_view crd = {});
  std::map<std::string, bool, std::less<>> resources_served() const;
  // The resources not served, each with its CRD.
  std::map<std::string, std::string, std::less<>> resources_absent() const;

  void watch_error(std::string_view resource);
  std::map<std::string, std::uint64_t, std::less<>> watch_errors() const;
  // A status write that failed, by kind ("gateway").
  void status_write_failed(std::string_view kind);
  std::map<std::string, std::uint64_t, std::less<>> status_write_failures() const;

  // The listening addresses of the last pass and whether each is bound; replaces the last.
  void set_listener_binds(std::vector<ListenerBind> binds);
  std::vector<ListenerBind> listener_binds() const;
  // The upstreams of the configuration last applied: only their series are exported, so that
  // those of deleted routes go away. None before the first configuration.
  void set_upstreams(std::set<std::string, std::less<>> names);
  std::optional<std::set<std::string, std::less<>>> upstreams() const;

  // Adds or replaces the names of listening addresses ("127.0.0.1:80"); names of addresses
  // that are no longer served stay while their Gateway is among `gateways` (every Gateway the
  // pass lowered, "namespace/name"), so that their counts keep a name, and go with it. An
  // address that comes to another Gateway, or to one again, is counted for it from then on:
  // `counted` gives what the data plane has counted so far, read only when that happens.
  void name_listeners(const std::map<std::string, ListenerName, std::less<>>& names,
                      const std::set<std::string, std::less<>>& gateways,
                      const std::function<morv_proxy::metrics::Totals()>& counted);
  std::map<std::string, ListenerName, std::less<>> listener_names() const;
  std::map<std::string, CountedBefore, std::less<>> counted_before() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> watch_errors_;
  std::map<std::string, bool, std::less<>> resources_served_;
  std::map<std::string, std::string, std::less<>> resources_absent_;
  std::map<std::string, ListenerName, std::less<>> listener_names_;
  std::map<std::string, CountedBefore, std::less<>> counted_before_;
  std::string leader_problem_;
  std::vector<std::string> unbound_service_ports_;
  std::map<std::string, std::uint64_t, std::less<>> status_write_failures_;
  std::vector<ListenerBind> listener_binds_;
  std::optional<std::set<std::string, std::less<>>> upstreams_;
};

Control& control();

}  // namespace morv_k8s::telemetry
