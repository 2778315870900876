#pragma once
// What the controller side counts for the metrics and readiness endpoints, process-wide: the
// watches, the reconcile loop and the data-plane host report here, the endpoints read it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace morv_k8s::telemetry {

// Which Gateway and listeners a listening address serves.
struct ListenerName {
  std::string gateway;    // "namespace/name"
  std::string listeners;  // the listener names on that address, joined by ","
  friend bool operator==(const ListenerName&, const ListenerName&) = default;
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

  void watch_error(std::string_view resource);
  std::map<std::string, std::uint64_t, std::less<>> watch_errors() const;

  // Adds or replaces the names of listening addresses ("127.0.0.1:80"); names of addresses
  // that are no longer served stay, so that their counts keep a name.
  void name_listeners(const std::map<std::string, ListenerName, std::less<>>& names);
  std::map<std::string, ListenerName, std::less<>> listener_names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> watch_errors_;
  std::map<std::string, ListenerName, std::less<>> listener_names_;
};

Control& control();

}  // namespace morv_k8s::telemetry
