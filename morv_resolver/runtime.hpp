#pragma once
// The DNS resolver of proxy targets named at request time: host names are looked up through the
// configured name servers (c-ares, driven from the caller's event loop), answers are cached for
// their TTL or a configured lifetime, concurrent lookups of one name share one query, and every
// use of a cached answer starts one address further along its list.
//
// Threads: a Resolver is shared by reference count and may be used from any number of
// single-threaded event loops, one after another or at once. The answer cache is shared by all
// of them under one mutex. A query runs wholly on the loop that asked for it (its sockets and
// timer belong to that loop, and die with it when the loop is torn down), and the per-name
// gates that let one query answer many requests are kept per loop, so a loop never waits on,
// or wakes, a coroutine of another loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_resolver/directive.hpp"

namespace morv_resolver::runtime {

enum class ResolveFailure : std::uint8_t {
  FormatError,
  ServerFailure,
  HostNotFound,
  Unimplemented,
  Refused,
  TimedOut,
};

// 1, 2, 3, 4, 5 and 110.
std::uint32_t code(ResolveFailure failure) noexcept;
// "Format error", "Server failure", "Host not found", "Unimplemented", "Operation refused",
// "Operation timed out".
std::string_view text(ResolveFailure failure) noexcept;

// The class of a failed c-ares lookup (its ARES_E* status).
ResolveFailure classify(int library_status) noexcept;

struct ResolveError {
  std::string host;
  // Absent when there was no resolver to ask.
  std::optional<ResolveFailure> failure{};

  // "no resolver defined to resolve {host}" or "{host} could not be resolved ({code}: {text})".
  std::string to_string() const;

  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

// The addresses of one use of an answer, already rotated.
struct Answer {
  std::vector<morv_ir::IpAddr> addresses{};

  // One socket address per address, in order, with `port`.
  std::vector<morv_ir::SocketAddr> socket_addrs(std::uint16_t port) const;
};

using Resolved = std::expected<Answer, ResolveError>;

// The list starting at position `counter` modulo its size, wrapping round.
std::vector<morv_ir::IpAddr> rotate(const std::vector<morv_ir::IpAddr>& addresses,
                                    std::uint64_t counter);

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // Host names that request data may choose are remembered up to this many, in the answer
  // cache and in the gate maps each; past it the least recently used names are forgotten.
  static constexpr std::size_t kDefaultMaxNames = 10000;

  // A resolver asking `settings.servers`, each query bounded by `timeout`. The error text says
  // why c-ares refused the settings. Reads nothing from the system's resolver configuration;
  // names listed in the hosts file are answered from it.
  static std::expected<std::shared_ptr<Resolver>, std::string> create(
      directive::ResolverSettings settings, std::chrono::milliseconds timeout,
      std::size_t max_names = kDefaultMaxNames);

  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host` (taken exactly as given: no search domains, no case folding), from
  // the cache while its entry lives, else from one query shared with every concurrent lookup
  // of the name on this event loop. An IP literal is its own answer, without a query.
  boost::asio::awaitable<Resolved> resolve(std::string host);

  // Records how the latest lookup of `host` ended (the error text, or empty for an answer);
  // whether that differs from the outcome recorded before, so that a name that keeps failing is
  // reported once and again only when it resolves or fails otherwise. Names are remembered up to
  // the resolver's name limit; past it the record starts afresh.
  bool outcome_changed(std::string_view host, std::string_view outcome);

  const directive::ResolverSettings& settings() const noexcept { return settings_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  struct Config;  // the name servers and options every query's c-ares channel is built from

 private:
  struct Gate;
  class GateLock;
  struct GateKey {
    std::string_view host;
    const void* loop;
    friend bool operator==(const GateKey&, const GateKey&) = default;
  };
  struct GateKeyHash {
    std::size_t operator()(const GateKey& k) const noexcept;
  };
  struct Entry {
    std::uint64_t uses = 0;
    std::vector<morv_ir::IpAddr> addresses{};
    std::chrono::steady_clock::time_point expiry{};
  };
  struct Cached {
    std::string host;
    Entry entry;
  };
  struct GateSlot {
    std::string host;
    const void* loop = nullptr;
    std::shared_ptr<Gate> gate;
  };

  Resolver(directive::ResolverSettings settings, std::chrono::milliseconds timeout,
           std::size_t max_names, std::unique_ptr<Config> config);

  std::optional<Answer> take_fresh(std::string_view host);
  std::shared_ptr<Gate> gate_for(std::string_view host, const void* loop);
  void retire_gate(std::string_view host, const void* loop, const std::shared_ptr<Gate>& gate);
  boost::asio::awaitable<Resolved> resolve_uncached(std::string host);

  directive::ResolverSettings settings_;
  std::chrono::milliseconds timeout_;
  std::size_t max_names_;
  std::unique_ptr<Config> config_;

  // The answer cache: most recently used first; keys view the host strings of the list nodes.
  std::mutex cache_mu_;
  std::list<Cached> cache_lru_;
  std::unordered_map<std::string_view, std::list<Cached>::iterator> cache_;

  // The outcome last recorded for each name (see outcome_changed).
  std::mutex outcomes_mu_;
  std::unordered_map<std::string, std::string> outcomes_;

  // Per-name gates, keyed by name and event loop; most recently used first.
  std::mutex gates_mu_;
  std::list<GateSlot> gate_lru_;
  std::unordered_map<GateKey, std::list<GateSlot>::iterator, GateKeyHash> gates_;
};

// `resolver->resolve(host)`; without a resolver, the error that no resolver is defined.
boost::asio::awaitable<Resolved> resolve_maybe(std::shared_ptr<Resolver> resolver,
                                               std::string host);

}  // namespace morv_resolver::runtime
