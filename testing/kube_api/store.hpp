#pragma once
// The objects of every resource and what watches see of them: one resource-version counter,
// the stored objects with their uid, creation time and generation, the history of events that a
// watch may start from, and the open watches that every change is sent to.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/kube_api/defaults.hpp"
#include "testing/kube_api/resources.hpp"

namespace morv_testing::kube_api {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct HistEvent {
  std::uint64_t rv;
  std::string type;
  json::object object;
};

struct Watcher {
  explicit Watcher(const asio::any_io_executor& ex) : wake(ex) {}
  std::string ns;
  FieldSelector selector;
  std::string version;
  bool bookmarks = false;
  Clock::time_point deadline;
  Clock::time_point next_bookmark = Clock::time_point::max();
  std::deque<std::string> lines;
  bool end = false;
  bool cut = false;
  asio::steady_timer wake;
  void poke() { wake.cancel(); }
  bool admits(const std::string& object_ns, const std::string& name) const {
    return (ns.empty() || ns == object_ns) && selector.admits({object_ns, name});
  }
};

struct Resource {
  const ResourceDef* def = nullptr;
  std::map<std::string, bool, std::less<>> served;  // by version
  std::map<std::pair<std::string, std::string>, json::object> objects;
  std::vector<HistEvent> history;
  std::uint64_t compacted = 0;
  std::vector<std::shared_ptr<Watcher>> watchers;
};

// A Status object as the API server answers failures with.
json::object status_body(unsigned code, std::string_view reason, std::string message);

// Used on the server thread only.
struct Store {
  Store();

  std::uint64_t rv = 1;
  std::uint64_t next_uid = 1;
  // Counts the cluster IPs and node ports handed to Services.
  std::uint32_t next_allocation = 1;
  std::map<std::string, Resource, std::less<>> resources;

  Resource& resource(std::string_view plural);
  // The object's JSON text with its type header first. Stored objects carry
  // none, so that one resource can be served under several versions.
  std::string render(const Resource& r, const json::object& obj, std::string_view version) const;
  static std::string ns_of(const json::object& obj);
  static std::string name_of(const json::object& obj);
  std::string event_line(const Resource& r, std::string_view type, const json::object& obj,
                         std::string_view version) const;
  void emit(Resource& r, std::string type, const json::object& obj);
  // Stores `obj`; without a status of its own it keeps the stored one when
  // `carry_status` holds.
  json::object store(Resource& r, json::object obj, bool raw, bool carry_status = true);
  bool erase(Resource& r, const std::string& ns, const std::string& name);
  void expire(Resource& r);
  std::string expired_line(std::uint64_t from) const;
  std::string bookmark_line(const Resource& r, const Watcher& w) const;
};

}  // namespace morv_testing::kube_api
