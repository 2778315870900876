#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv_engine/attempt_outcome.hpp"
#include "morv_engine/cache.hpp"
#include "morv_engine/headers.hpp"

// The in-memory response cache of a data-plane generation: entries, fill
// locks, expiry, stale copies, byte and entry accounting, eviction.
// Times are milliseconds on the caller's monotonic clock.
namespace morv_engine::cache_store {

using cache::CachePolicy;
using cache::CacheStatus;

// A response body shared by every reader; never copied when served.
using Body = std::shared_ptr<const std::string>;

// An upstream response as kept in the store; immutable once stored.
struct StoredResponse {
  std::vector<headers::Header> headers;
  Body body;
  std::uint16_t status = 0;

  // The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  std::uint64_t heap_bytes() const;
};

using SharedResponse = std::shared_ptr<const StoredResponse>;

// Conditional-request material of a stored response.
struct Validators {
  std::optional<std::string> last_modified;
  std::optional<std::string> etag;

  static Validators from(const StoredResponse& response);
  bool empty() const { return !last_modified && !etag; }
  friend bool operator==(const Validators&, const Validators&) = default;
};

// One key of the store.
struct Entry {
  // Time the fill lock was taken; absent when unlocked.
  std::optional<std::uint64_t> lock;
  // Absent for a placeholder (a key being filled).
  SharedResponse response;
  // The response is fresh while now < expires_ms.
  std::uint64_t expires_ms = 0;
  // Bytes this entry is charged.
  std::uint64_t charge = 0;
  // Recency position; larger is more recent.
  std::uint64_t tick = 0;
  std::uint64_t last_used_ms = 0;
  // Requests that wanted this key.
  std::uint32_t uses = 0;
  // Refreshes of the stored response in progress.
  std::uint32_t updating = 0;
};

// Bytes a key costs beyond its response.
std::uint64_t key_overhead(std::string_view key);

struct Limits {
  std::uint64_t bytes = 67108864;
  // Largest charge of one stored entry.
  std::uint64_t max_item = 8388608;
  std::uint64_t entries = 81920;
  // 0 disables removal for inactivity.
  std::uint64_t inactive_ms = 600000;
  // The requested maximum size was above what the store may hold.
  bool clamped = false;

  // The limits of the summed zone sizes, the optional maximum size (both in
  // bytes) and the inactivity in seconds.
  static Limits from_zone(std::uint64_t summed_size, std::optional<std::uint64_t> max_size,
                          std::uint64_t inactive_secs);
  static Limits defaults() { return Limits{}; }
  friend bool operator==(const Limits&, const Limits&) = default;
};

namespace detail {
struct Shared;
}

// One fill, handed out by `open` and given back to `finish`. A ticket
// destroyed without `finish` (the client went away) releases its fill lock
// and refresh mark, so that the key does not stay locked or "updating".
class Ticket {
 public:
  std::string key;
  // Present when the stored copy is revalidated with conditional headers.
  std::optional<Validators> validators;
  // The copy to fall back on.
  SharedResponse stale;
  bool holds_lock = false;
  bool refreshing = false;
  bool may_store = false;
  // What to report when the fresh response is served.
  CacheStatus status = CacheStatus::Miss;

  Ticket() = default;
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(Ticket&& other) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

 private:
  friend class CacheStore;
  // The store that granted the lock or refresh mark; empty once finished.
  std::weak_ptr<detail::Shared> origin_;
  void abandon() noexcept;
};

// Results of `open`.
namespace serve {
struct Hit {
  SharedResponse response;
};
struct Stale {
  SharedResponse response;
  CacheStatus status;
};
// Serve the stored copy now and fetch in the background with the ticket.
struct StaleWhileRefresh {
  Ticket ticket;
  SharedResponse response;
  CacheStatus status;
};
// Sleep that long outside the store, add it to the time waited, open again.
struct Wait {
  std::uint64_t ms;
};
// Forward (with the ticket's validators as conditional headers) and finish.
struct Fetch {
  Ticket ticket;
};
}  // namespace serve

using Serve =
    std::variant<serve::Hit, serve::Stale, serve::StaleWhileRefresh, serve::Wait, serve::Fetch>;

// What the caller hands to `finish`.
namespace fill {
struct Response {
  std::optional<std::uint64_t> ttl_secs;
  std::vector<headers::Header> headers;
  Body body;
  std::uint16_t status = 0;
};
// The upstream confirmed the stale copy.
struct NotModified {
  std::uint64_t ttl_secs = 0;
};
struct Failed {
  upstream::AttemptOutcome outcome;
};
}  // namespace fill

using Fill = std::variant<fill::Response, fill::NotModified, fill::Failed>;

// Results of `finish`.
namespace finished {
// Serve the fresh upstream response with this status.
struct Fresh {
  CacheStatus status;
};
// Serve this stored copy instead.
struct Stale {
  SharedResponse response;
};
// Serve this stored copy as revalidated.
struct Stored {
  SharedResponse response;
};
}  // namespace finished

using Finished = std::variant<finished::Fresh, finished::Stale, finished::Stored>;

class CacheStore {
 public:
  explicit CacheStore(Limits limits = Limits{});
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  Serve open(std::string_view key, std::uint64_t now_ms, std::uint64_t waited_ms,
             const CachePolicy& policy);
  // Ends a fill; every ticket is finished at most once.
  Finished finish(Ticket ticket, Fill fill, const CachePolicy& policy, std::uint64_t now_ms);

  const Limits& limits() const { return limits_; }

  // Observers for diagnostics and tests.
  std::size_t len() const;
  std::uint64_t used_bytes() const;
  std::optional<Entry> entry(std::string_view key) const;

 private:
  const Limits limits_;
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace morv_engine::cache_store
