#pragma once
// Lookup structures that a consumer derives from a configuration record on first use and keeps
// beside it, so that requests do not rebuild them. The record must not change once something was
// derived from it. A copy or an assignment of the record starts without derived structures,
// because they point into the record they were built from.

#include <atomic>
#include <memory>
#include <mutex>

namespace morv_ir {

class DerivedCache {
 public:
  DerivedCache() = default;
  DerivedCache(const DerivedCache&) noexcept {}
  DerivedCache(DerivedCache&&) noexcept {}
  DerivedCache& operator=(const DerivedCache&) noexcept {
    reset();
    return *this;
  }
  DerivedCache& operator=(DerivedCache&&) noexcept {
    reset();
    return *this;
  }
  ~DerivedCache() = default;

  // The structure built by `build()` (which returns a std::shared_ptr<const T>) the first time;
  // every caller gets the same one. Only one type T may be kept per cache.
  template <class T, class Build>
  const T& get(Build&& build) const {
    if (const void* p = ready_.load(std::memory_order_acquire)) return *static_cast<const T*>(p);
    std::lock_guard lock(mu_);
    if (!owner_) {
      std::shared_ptr<const T> built = build();
      ready_.store(built.get(), std::memory_order_release);
      owner_ = std::move(built);
    }
    return *static_cast<const T*>(owner_.get());
  }

  // Derived structures play no part in comparisons of their owner.
  friend bool operator==(const DerivedCache&, const DerivedCache&) { return true; }

 private:
  void reset() noexcept {
    std::lock_guard lock(mu_);
    ready_.store(nullptr, std::memory_order_release);
    owner_.reset();
  }

  mutable std::mutex mu_;
  mutable std::atomic<const void*> ready_{nullptr};
  mutable std::shared_ptr<const void> owner_;
};

}  // namespace morv_ir
