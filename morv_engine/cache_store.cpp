/*
 * Keeps upstream responses in memory under string keys and decides per request whether to serve a
 * stored copy, wait, or go upstream. `open` answers with one of the Serve alternatives; those that
 * go upstream carry a Ticket, which `finish` takes back along with the result. One mutex in
 * `Shared` guards the map, the recency list and the byte count, and the `Inner` methods change
 * these together without locking. The store owns `Shared` while tickets point at it weakly, so a
 * ticket dropped unfinished can still give back its marks, or do nothing once the store is gone.
 */
#include "morv_engine/cache_store.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "morv_ir/arith.hpp"

namespace morv_engine::cache_store {
namespace {

using morv_ir::saturating_add;
using morv_ir::saturating_mul;
using morv_ir::saturating_sub;

// An estimate: 48 bytes, the body size (0 for a null body), and 48 more per header besides its
// name and value. A 10-byte body with the header a: bc gives 58 + 51 = 109.
std::uint64_t heap_bytes_of(const std::vector<headers::Header>& headers, const Body& body) {
  std::uint64_t total = saturating_add(std::uint64_t{48}, body ? body->size() : 0);
  for (const headers::Header& h : headers) {
    total =
        saturating_add(total, saturating_add(saturating_add(h.name.size(), h.value.size()), 48));
  }
  return total;
}

// `is_transparent`, here and in `std::equal_to<>`, lets the map be searched with a string_view
// without building a std::string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

namespace detail {

// Recency order, oldest first, as pointers to the map's keys. Every touch takes
// the next (largest) tick and moves the key to the back, so the list stays
// sorted by tick and needs no search.
using Lru = std::list<const std::string*>;

struct Slot {
  Entry entry;
  Lru::iterator pos;
};

using Map = std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>>;
using Node = Map::value_type;

// The store's state; every member function runs under `Shared::mutex`.
struct Inner {
  explicit Inner(const Limits& l) : limits(l) {}

  Map map;
  // Map nodes keep their address across rehashes.
  Lru lru;
  // The sum of `charge` over the map; whatever changes a charge or erases an entry must adjust it
  // too.
  std::uint64_t used_bytes = 0;
  std::uint64_t tick = 0;
  Limits limits;

  std::uint64_t next_tick() { return ++tick; }

  Node* find(std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
  }

  void touch(Node& node, std::uint64_t now) {
    Entry& e = node.second.entry;
    e.tick = next_tick();
    e.last_used_ms = now;
    // `splice` relinks the existing list node, so `pos` stays valid.
    lru.splice(lru.end(), lru, node.second.pos);
  }

  void bump_uses(Node& node, std::uint64_t now) {
    node.second.entry.uses = saturating_add<std::uint32_t>(node.second.entry.uses, 1);
    touch(node, now);
  }

  // The list node goes first because it points at the key that `map.erase` destroys. `node`
  // dangles after this call.
  void remove(Node& node) {
    lru.erase(node.second.pos);
    used_bytes = saturating_sub(used_bytes, node.second.entry.charge);
    map.erase(map.find(std::string_view(node.first)));
  }

  // Returns the entry left for the key, if any.
  Node* drop_if_inactive(std::string_view key, std::uint64_t now) {
    Node* node = find(key);
    if (!node || limits.inactive_ms == 0) return node;
    const Entry& e = node->second.entry;
    // Locked or refreshing entries stay however long they idle. The limit is inclusive: with
    // `inactive_ms` 1000 and a last use at 1998, an entry stays at 2997 and goes at 2998.
    if (!e.lock && e.updating == 0 && saturating_sub(now, e.last_used_ms) >= limits.inactive_ms) {
      remove(*node);
      return nullptr;
    }
    return node;
  }

  // The key must be absent, since its charge is added before `emplace` looks for it. The key "key"
  // is charged 2 * 3 + 176 = 182 bytes until a response arrives.
  Node& insert_placeholder(std::string_view key, std::uint64_t now, bool locked) {
    const std::uint64_t charge = key_overhead(key);
    used_bytes = saturating_add(used_bytes, charge);
    const std::uint64_t t = next_tick();
    Entry e;
    if (locked) e.lock = now;
    e.charge = charge;
    e.tick = t;
    e.last_used_ms = now;
    e.uses = 1;
    auto [it, inserted] = map.emplace(std::string(key), Slot{std::move(e), {}});
    // The list holds the address of the key inside the map, so it can be linked only after
    // `emplace`.
    it->second.pos = lru.insert(lru.end(), &it->first);
    return *it;
  }

  void take_lock(Node& node, std::uint64_t now) {
    node.second.entry.lock = now;
    node.second.entry.uses = saturating_add<std::uint32_t>(node.second.entry.uses, 1);
    touch(node, now);
  }

  void begin_refresh(Node& node, std::uint64_t now) {
    node.second.entry.uses = saturating_add<std::uint32_t>(node.second.entry.uses, 1);
    // A count rather than a flag, because several requests may refresh one key at once.
    node.second.entry.updating = saturating_add<std::uint32_t>(node.second.entry.updating, 1);
    touch(node, now);
  }

  // Gives back what a ticket holds; `now` is absent for an abandoned ticket.
  void release(std::string_view key, bool holds_lock, bool refreshing,
               std::optional<std::uint64_t> now) {
    // A ticket without marks does not keep its entry from being removed, so the key may be gone.
    Node* node = find(key);
    if (!node) return;
    Entry& e = node->second.entry;
    if (holds_lock) e.lock.reset();
    if (refreshing && e.updating > 0) --e.updating;
    if (now) e.last_used_ms = *now;
  }

  SharedResponse refresh_expiry(std::string_view key, std::uint64_t secs, std::uint64_t now) {
    Node* node = find(key);
    if (!node || !node->second.entry.response) return nullptr;
    node->second.entry.expires_ms = saturating_add(now, saturating_mul(secs, 1000));
    touch(*node, now);
    return node->second.entry.response;
  }

  // Returns whether the response was stored.
  bool store(std::string_view key, fill::Response&& fresh, std::uint64_t secs,
             std::uint32_t min_uses, std::uint64_t now) {
    Node* node = find(key);
    // A key no longer in the map counts as one use, so `min_uses` 2 refuses it; `min_uses` 0 acts
    // as 1.
    const std::uint32_t uses = node ? node->second.entry.uses : 1;
    if (uses < std::max<std::uint32_t>(min_uses, 1)) return false;
    // Must be computed before the members of `fresh` are moved out below. A refusal leaves an
    // older copy in place.
    const std::uint64_t charge =
        saturating_add(key_overhead(key), heap_bytes_of(fresh.headers, fresh.body));
    if (charge > limits.max_item) return false;

    auto response = std::make_shared<const StoredResponse>(
        StoredResponse{std::move(fresh.headers), std::move(fresh.body), fresh.status});

    if (!node) node = &insert_placeholder(key, now, false);
    Entry& e = node->second.entry;
    // Swaps the old charge for the new one; a placeholder's key overhead is already counted and
    // would otherwise be added twice.
    used_bytes = saturating_add(saturating_sub(used_bytes, e.charge), charge);
    e.response = std::move(response);
    e.expires_ms = saturating_add(now, saturating_mul(secs, 1000));
    e.charge = charge;
    touch(*node, now);
    return true;
  }

  // Walks from the least recently used entry until both limits hold. Entries with a lock or a
  // running refresh are passed over, so the store can stay above its limits when too few others
  // remain.
  void evict() {
    auto it = lru.begin();
    while ((map.size() > limits.entries || used_bytes > limits.bytes) && it != lru.end()) {
      auto victim = map.find(std::string_view(**it));
      const Entry& e = victim->second.entry;
      if (e.lock || e.updating > 0) {
        ++it;
        continue;
      }
      // The charge is read before the entry is destroyed, and the list node goes before the key it
      // points at.
      used_bytes = saturating_sub(used_bytes, e.charge);
      it = lru.erase(it);
      map.erase(victim);
    }
  }

  // Touches the key when it is still stored and returns the stale copy.
  SharedResponse serve_stale(std::string_view key, SharedResponse copy, std::uint64_t now) {
    // The caller's copy is shared, so it can be served even if the key has since been removed.
    if (Node* node = find(key)) touch(*node, now);
    return copy;
  }

  static bool stale_for_status(const Ticket& ticket, std::uint16_t status,
                               const CachePolicy& policy) {
    const auto& statuses = policy.use_stale.statuses;
    return ticket.stale && std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }

  Finished stale_or_pass(const Ticket& ticket, const upstream::AttemptOutcome& outcome,
                         const CachePolicy& policy, std::uint64_t now) {
    if (ticket.stale && cache::use_stale_permits(outcome, policy.use_stale)) {
      return finished::Stale{serve_stale(ticket.key, ticket.stale, now)};
    }
    return finished::Fresh{ticket.status};
  }
};

struct Shared {
  explicit Shared(const Limits& l) : inner(l) {}
  std::mutex mutex;
  Inner inner;
};

}  // namespace detail

// The returned view points into this response and must not outlive it.
std::optional<std::string_view> StoredResponse::header(std::string_view name) const {
  for (const headers::Header& h : headers) {
    if (headers::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::uint64_t StoredResponse::heap_bytes() const { return heap_bytes_of(headers, body); }

Validators Validators::from(const StoredResponse& response) {
  Validators v;
  if (auto lm = response.header("last-modified")) v.last_modified = std::string(*lm);
  if (auto etag = response.header("etag")) v.etag = std::string(*etag);
  return v;
}

std::uint64_t key_overhead(std::string_view key) {
  return saturating_add(saturating_mul(key.size(), 2), 176);
}

// `bytes` is kept within 65536 to 268435456, and `max_item` is an eighth of it but at least 65536.
// `clamped` reports only a cut from above: a request of 1000 is raised to 65536 and leaves it
// false.
Limits Limits::from_zone(std::uint64_t summed_size, std::optional<std::uint64_t> max_size,
                         std::uint64_t inactive_secs) {
  constexpr std::uint64_t kDefaultSize = 67108864;
  constexpr std::uint64_t kLowest = 65536;
  constexpr std::uint64_t kHighest = 268435456;
  const std::uint64_t requested = max_size.value_or(kDefaultSize);
  Limits l;
  l.bytes = std::clamp(requested, kLowest, kHighest);
  l.max_item = std::max<std::uint64_t>(l.bytes / 8, 65536);
  l.entries = std::max<std::uint64_t>(summed_size / 128, 16);
  l.inactive_ms = saturating_mul(inactive_secs, 1000);
  l.clamped = requested > kHighest;
  return l;
}

// Gives back this ticket's own marks before taking over the other's. Moving `origin_` empties it
// in the source, so the flags left there release nothing.
Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    abandon();
    key = std::move(other.key);
    validators = std::move(other.validators);
    stale = std::move(other.stale);
    holds_lock = other.holds_lock;
    refreshing = other.refreshing;
    may_store = other.may_store;
    status = other.status;
    origin_ = std::move(other.origin_);
  }
  return *this;
}

Ticket::~Ticket() { abandon(); }

// Clearing `origin_` makes a second call do nothing. `shared` is declared before the guard, so the
// mutex outlives its unlocking even if this is the last reference. The store's mutex must not
// already be held when a ticket with marks and a live `origin_` gets here.
void Ticket::abandon() noexcept {
  std::shared_ptr<detail::Shared> shared = origin_.lock();
  origin_.reset();
  if (!shared || (!holds_lock && !refreshing)) return;
  std::lock_guard lock(shared->mutex);
  shared->inner.release(key, holds_lock, refreshing, std::nullopt);
}

CacheStore::CacheStore(Limits limits)
    : limits_(limits), shared_(std::make_shared<detail::Shared>(limits)) {}

CacheStore::~CacheStore() = default;

Serve CacheStore::open(std::string_view key, std::uint64_t now_ms, std::uint64_t waited_ms,
                       const CachePolicy& policy) {
  auto make_ticket = [&](bool holds_lock, bool refreshing, bool may_store, CacheStatus status) {
    Ticket t;
    t.key = std::string(key);
    t.holds_lock = holds_lock;
    t.refreshing = refreshing;
    t.may_store = may_store;
    t.status = status;
    t.origin_ = shared_;
    return t;
  };

  std::lock_guard lock(shared_->mutex);
  detail::Inner& in = shared_->inner;

  detail::Node* node = in.drop_if_inactive(key, now_ms);
  // The first request leaves a placeholder, which later requests for the key find and, if it is
  // locked, wait on.
  if (!node) {
    in.insert_placeholder(key, now_ms, policy.lock);
    return serve::Fetch{make_ticket(policy.lock, false, true, CacheStatus::Miss)};
  }
  Entry& e = node->second.entry;

  if (e.response) {
    if (now_ms < e.expires_ms) {
      in.touch(*node, now_ms);
      return serve::Hit{e.response};
    }
    if (e.updating > 0 && policy.use_stale.updating) {
      in.touch(*node, now_ms);
      return serve::Stale{e.response, CacheStatus::Updating};
    }
    // Must be read before `begin_refresh` raises the count.
    const bool first_refresh = e.updating == 0;
    std::optional<Validators> validators;
    if (policy.revalidate) {
      Validators v = Validators::from(*e.response);
      if (!v.empty()) validators = std::move(v);
    }
    in.begin_refresh(*node, now_ms);
    Ticket t = make_ticket(false, true, true, CacheStatus::Expired);
    t.validators = std::move(validators);
    t.stale = e.response;
    // One request starts the background refresh; without both policy flags the caller fetches in
    // the foreground, with the old copy on its ticket as a fallback.
    if (first_refresh && policy.background_update && policy.use_stale.updating) {
      SharedResponse copy = e.response;
      return serve::StaleWhileRefresh{std::move(t), std::move(copy), CacheStatus::Stale};
    }
    // The moved-from `t` is destroyed while the mutex is held; its `origin_` is empty by then, so
    // it does not lock again.
    return serve::Fetch{std::move(t)};
  }

  // A placeholder whose fill ended without storing, for example below `min_uses`. The request may
  // store but does not take the lock, even with `policy.lock` set.
  if (!e.lock) {
    in.bump_uses(*node, now_ms);
    return serve::Fetch{make_ticket(false, false, true, CacheStatus::Miss)};
  }
  // Checked before the lock's age, so a request that has waited long enough fetches without the
  // right to store.
  if (waited_ms >= policy.lock_timeout_ms) {
    in.bump_uses(*node, now_ms);
    return serve::Fetch{make_ticket(false, false, false, CacheStatus::Miss)};
  }
  if (saturating_sub(now_ms, *e.lock) >= policy.lock_age_ms) {
    in.take_lock(*node, now_ms);
    return serve::Fetch{make_ticket(true, false, true, CacheStatus::Miss)};
  }
  // `waited_ms` is below the timeout here, so the subtraction cannot wrap. With a timeout of 5000,
  // 4998 waited gives 2 ms and 0 waited gives 5.
  return serve::Wait{std::clamp<std::uint64_t>(policy.lock_timeout_ms - waited_ms, 1, 5)};
}

Finished CacheStore::finish(Ticket ticket, Fill fill, const CachePolicy& policy,
                            std::uint64_t now_ms) {
  // A ticket of another store (one replaced since it was opened) keeps its
  // marks there; its destructor gives them back to that store.
  const bool own = ticket.origin_.lock() == shared_;

  // `ticket` is a parameter and so outlives this guard; its destructor may lock another store's
  // mutex, but not while this one is held.
  std::lock_guard lock(shared_->mutex);
  detail::Inner& in = shared_->inner;
  // Marks are released before storing, so `evict` sees the entry as no longer busy. The reset
  // keeps the destructor from releasing them again.
  if (own) {
    ticket.origin_.reset();
    in.release(ticket.key, ticket.holds_lock, ticket.refreshing, now_ms);
  }

  if (auto* fresh = std::get_if<fill::Response>(&fill)) {
    // Decided before storing, so a response with a listed status does not replace the good copy.
    if (detail::Inner::stale_for_status(ticket, fresh->status, policy)) {
      return finished::Stale{in.serve_stale(ticket.key, ticket.stale, now_ms)};
    }
    // A lifetime of 0 still stores, as an entry that is already expired; an absent one does not.
    if (!fresh->ttl_secs || !ticket.may_store) return finished::Fresh{ticket.status};
    const std::uint64_t secs = *fresh->ttl_secs;
    if (in.store(ticket.key, std::move(*fresh), secs, policy.min_uses, now_ms)) in.evict();
    return finished::Fresh{ticket.status};
  }
  if (auto* confirmed = std::get_if<fill::NotModified>(&fill)) {
    if (SharedResponse r = in.refresh_expiry(ticket.key, confirmed->ttl_secs, now_ms)) {
      return finished::Stored{std::move(r)};
    }
    // The entry went away during the revalidation, but the ticket's copy is the one the upstream
    // confirmed.
    if (ticket.stale) return finished::Stored{ticket.stale};
    return finished::Fresh{ticket.status};
  }
  return in.stale_or_pass(ticket, std::get<fill::Failed>(fill).outcome, policy, now_ms);
}

std::size_t CacheStore::len() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.map.size();
}

std::uint64_t CacheStore::used_bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.used_bytes;
}

std::optional<Entry> CacheStore::entry(std::string_view key) const {
  std::lock_guard lock(shared_->mutex);
  if (const detail::Node* node = shared_->inner.find(key)) return node->second.entry;
  return std::nullopt;
}

}  // namespace morv_engine::cache_store
