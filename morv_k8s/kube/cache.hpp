#pragma once
// The object cache of one watched kind: hash maps from object key to a shared,
// immutable object under a reader-writer lock, read by anyone. Each map is written
// by one watch stream (the whole cluster's, or one namespace's when the kind is
// watched namespace by namespace) and holds only that stream's objects. A list in
// progress is gathered in a collection buffer outside the lock and replaces its
// stream's map in one step when it is complete; once every stream has completed a
// list the cache is ready, once and for good.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "morv_k8s/kube/completion.hpp"
#include "morv_k8s/kube/error.hpp"
#include "morv_k8s/kube/records.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::kube {

inline constexpr std::string_view kWriterDropped = "writer was dropped before store became ready";

// Fires once (ready) or is dropped (the writer went away first); waiters learn
// which.
class ReadySignal {
 public:
  enum class State : std::uint8_t { Pending, Ready, Dropped };

  void fire();
  void drop();
  State state() const;
  // Blocks until the state leaves Pending or `limit` passes.
  State wait_for(std::chrono::milliseconds limit) const;
  // Completes `op` with success once ready, or with "writer was dropped before
  // store became ready" once dropped.
  void add(std::unique_ptr<detail::PendingOp<Result<void>>> op);

 private:
  void settle(State to);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_ = State::Pending;
  std::vector<std::unique_ptr<detail::PendingOp<Result<void>>>> waiters_;
};

Result<void> ready_result(ReadySignal::State state);

struct ObjectKeyHash {
  std::size_t operator()(const world::ObjectKey& key) const noexcept;
};

template <class T>
using ObjectMap = std::unordered_map<world::ObjectKey, std::shared_ptr<const T>, ObjectKeyHash>;

// Whether an update from `was` to `now` moves nothing but what a status write moves: the status
// and the resource version. A translation does not read those, so such an update (the echo of
// the controller's own status writes, mostly) needs no pass. Only the kinds whose statuses are
// written are told apart; any other update counts whole. A Gateway's status addresses count too,
// since they can choose the address it is given.
bool same_meta_apart_from_version(const ObjectMeta& a, const ObjectMeta& b);
bool same_status_addresses(const api::Gateway& a, const api::Gateway& b);
template <class T>
bool status_echo(const T& was, const T& now) {
  constexpr bool written =
      std::is_same_v<T, api::GatewayClass> || std::is_same_v<T, api::Gateway> ||
      std::is_same_v<T, api::HttpRoute> || std::is_same_v<T, api::GrpcRoute> ||
      std::is_same_v<T, api::TlsRoute> || std::is_same_v<T, api::TrafficPolicy> ||
      std::is_same_v<T, api::AuthPolicy> || std::is_same_v<T, api::BackendTlsPolicy> ||
      std::is_same_v<T, api::ListenerSet> ||
      std::is_same_v<T, api::TcpRoute> || std::is_same_v<T, api::UdpRoute>;
  if constexpr (!written) {
    return false;
  } else {
    if (was.spec != now.spec || !same_meta_apart_from_version(was.metadata, now.metadata)) {
      return false;
    }
    if constexpr (std::is_same_v<T, api::Gateway>) return same_status_addresses(was, now);
    return true;
  }
}

template <class T>
struct Store {
  explicit Store(std::size_t writers = 1) : parts(writers), unready(writers) {}
  mutable std::shared_mutex mu;
  // One map per writer; no key is in two of them, as each writer watches a namespace of its own.
  std::vector<ObjectMap<T>> parts;
  // The writers that have not completed a list yet.
  std::size_t unready;
  ReadySignal ready;
  // Raised with every change of `parts`, under the lock.
  std::uint64_t changes = 0;
  // The same, except for status echoes.
  std::uint64_t content_changes = 0;
};

// Read side; copies share the cache.
template <class T>
class Reader final : public world::CacheReader<T> {
 public:
  explicit Reader(std::shared_ptr<Store<T>> store) : store_(std::move(store)) {}

  // Every cached object, copied out under the read lock, in no order.
  std::vector<std::shared_ptr<const T>> list() const override {
    std::shared_lock lock(store_->mu);
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(size_locked());
    for (const auto& part : store_->parts) {
      for (const auto& [key, obj] : part) out.push_back(obj);
    }
    return out;
  }
  std::shared_ptr<const T> get(const world::ObjectKey& key) const {
    std::shared_lock lock(store_->mu);
    for (const auto& part : store_->parts) {
      if (auto it = part.find(key); it != part.end()) return it->second;
    }
    return nullptr;
  }
  std::size_t size() const {
    std::shared_lock lock(store_->mu);
    return size_locked();
  }
  // How many times the content has changed: equal counts, equal content.
  std::uint64_t changes() const {
    std::shared_lock lock(store_->mu);
    return store_->changes;
  }
  // The same without the updates that were status echoes: equal counts, content that differs
  // at most in statuses and resource versions.
  std::uint64_t content_changes() const {
    std::shared_lock lock(store_->mu);
    return store_->content_changes;
  }

  bool is_ready() const { return store_->ready.state() == ReadySignal::State::Ready; }
  // Completes once the first complete list was applied; fails with "writer was
  // dropped before store became ready" when the writer went away before.
  boost::asio::awaitable<Result<void>> wait_ready() const {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<void>)>(
        [](auto handler, std::shared_ptr<Store<T>> store) {
          store->ready.add(detail::make_pending<Result<void>>(std::move(handler)));
        },
        boost::asio::use_awaitable, store_);
  }
  // Blocking form for tools and tests; a TimedOut error when `limit` passes.
  Result<void> wait_ready_for(std::chrono::milliseconds limit) const {
    return ready_result(store_->ready.wait_for(limit));
  }

 private:
  std::size_t size_locked() const {
    std::size_t n = 0;
    for (const auto& part : store_->parts) n += part.size();
    return n;
  }

  std::shared_ptr<Store<T>> store_;
};

// Write side: the one writer of a map of a cache (`part`). Dropping it before the
// cache is ready fails every readiness wait.
template <class T>
class Writer {
 public:
  explicit Writer(std::shared_ptr<Store<T>> store, std::size_t part = 0)
      : store_(std::move(store)), part_(part) {}
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  ~Writer() {
    if (store_) store_->ready.drop();
  }

  // A new, empty collection buffer; the cache stays as it is and readable.
  void restart() { buffer_ = {}; }
  // Into the buffer, keyed by its reference; the cache is unchanged.
  void listed(std::shared_ptr<const T> obj) {
    auto key = world::key_of(obj->metadata);
    buffer_.insert_or_assign(std::move(key), std::move(obj));
  }
  // The buffer becomes the whole content of this writer's map in one step. True
  // when that may be a change: the list holds objects, or an object of the
  // previous content is gone. Only an empty list after an empty map is surely
  // none.
  bool list_done() {
    {
      std::unique_lock lock(store_->mu);
      own().swap(buffer_);
      ++store_->changes;
      ++store_->content_changes;
    }
    // This writer is the only one that changes its map, so it reads it without
    // the lock.
    const bool changed = !own().empty() || !buffer_.empty();
    // The previous content is released outside the lock.
    buffer_ = {};
    return changed;
  }
  // After this writer's first complete list; the cache is ready once every writer's is.
  void mark_ready() {
    if (listed_) return;
    listed_ = true;
    bool all = false;
    {
      std::unique_lock lock(store_->mu);
      all = --store_->unready == 0;
    }
    if (all) store_->ready.fire();
  }
  void applied(std::shared_ptr<const T> obj) {
    auto key = world::key_of(obj->metadata);
    // This writer alone changes its map, so it reads it without the lock.
    const auto was = own().find(key);
    const bool echo = was != own().end() && status_echo(*was->second, *obj);
    std::unique_lock lock(store_->mu);
    own().insert_or_assign(std::move(key), std::move(obj));
    ++store_->changes;
    if (!echo) ++store_->content_changes;
  }
  void deleted(const T& obj) {
    auto key = world::key_of(obj.metadata);
    std::shared_ptr<const T> gone;
    std::unique_lock lock(store_->mu);
    if (auto it = own().find(key); it != own().end()) {
      gone = std::move(it->second);
      own().erase(it);
      ++store_->changes;
      ++store_->content_changes;
    }
  }

 private:
  // The vector of maps never changes size after the store is made, so the reference stays.
  ObjectMap<T>& own() { return store_->parts[part_]; }

  std::shared_ptr<Store<T>> store_;
  std::size_t part_;
  bool listed_ = false;
  ObjectMap<T> buffer_;
};

template <class T>
struct Cache {
  Reader<T> reader;
  Writer<T> writer;
};

template <class T>
Cache<T> make_cache() {
  auto store = std::make_shared<Store<T>>();
  return Cache<T>{Reader<T>(store), Writer<T>(store)};
}

// A cache of `writers` maps, one writer each: a kind watched namespace by namespace.
template <class T>
struct SharedCache {
  Reader<T> reader;
  std::vector<Writer<T>> writers;
};

template <class T>
SharedCache<T> make_shared_cache(std::size_t writers) {
  auto store = std::make_shared<Store<T>>(writers);
  SharedCache<T> out{Reader<T>(store), {}};
  out.writers.reserve(writers);
  for (std::size_t i = 0; i < writers; ++i) out.writers.emplace_back(store, i);
  return out;
}

}  // namespace morv_k8s::kube
