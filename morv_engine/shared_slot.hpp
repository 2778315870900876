#pragma once
// Shared pointers published by one thread and read by many: the current
// endpoint set of an upstream, the routing snapshot of a generation, the map of
// rate-limit zones.
//
// libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock after
// a load with relaxed ordering, so a reader's pointer read can race with the
// next store; a plain mutex gives the same guarantees correctly, at one
// uncontended lock per load.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace morv_engine {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void store(std::shared_ptr<T> next) {
    {
      std::lock_guard guard(lock_);
      value_.swap(next);
    }
    // The old value is released outside the lock.
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

// A SharedSlot with the version of its value beside it, so that a reader that
// holds the value of some version learns with one atomic load whether it is
// still the newest and takes the lock only when it is not.
template <class T>
class VersionedSlot {
 public:
  VersionedSlot(std::shared_ptr<T> value, std::uint64_t version)
      : slot_(std::move(value)), version_(version) {}

  // The version of the newest stored value. A reader that sees a new version and
  // then loads gets that value or a newer one.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  std::shared_ptr<T> load() const { return slot_.load(); }
  void store(std::shared_ptr<T> next, std::uint64_t version) {
    slot_.store(std::move(next));
    version_.store(version, std::memory_order_release);
  }

 private:
  SharedSlot<T> slot_;
  std::atomic<std::uint64_t> version_;
};

}  // namespace morv_engine
