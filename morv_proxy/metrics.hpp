#pragma once
// What the data plane counts for the metrics endpoint: responses by listener and status class,
// upstream attempts and failures by upstream, open connections by protocol. Each generation
// thread counts into a table of its own with a plain load and store per step (one writer per
// table, no locked instruction on the request path); a scrape reads the tables of every
// generation, and folds those of ended generations into totals, so that counters never go back.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "morv_ir/net.hpp"

namespace morv_proxy::metrics {

// Written by one thread, read by any.
class Count {
 public:
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void sub(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// What a client connection speaks: HTTP, or a relayed TCP stream (TCPRoute, TLSRoute) or UDP
// session (UDPRoute).
enum class Protocol : std::uint8_t { Http1, Http2, Tcp, Udp };
inline constexpr std::size_t kProtocols = 4;
// The bytes of relayed streams and sessions, by protocol and direction: TCP from clients, TCP to
// clients, UDP from clients, UDP to clients.
inline constexpr std::size_t kRelayed = 4;
constexpr std::size_t relayed_index(Protocol protocol, bool to_client) noexcept {
  return (protocol == Protocol::Udp ? std::size_t{2} : std::size_t{0}) + (to_client ? 1u : 0u);
}
// 1xx to 5xx.
inline constexpr std::size_t kStatusClasses = 5;

// The upper bounds of the request duration histogram's buckets, in seconds: the defaults of the
// Prometheus client libraries. One more bucket takes what is longer.
inline constexpr std::array<double, 11> kDurationBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,    2.5,   5,    10};
inline constexpr std::size_t kDurationBuckets = kDurationBounds.size() + 1;

// How long the requests of one status class took, from their head to their answer's end.
struct Durations {
  // Each request in the first bucket whose bound it does not pass (not cumulative).
  std::array<Count, kDurationBuckets> buckets;
  Count sum_us;
  void observe(std::chrono::steady_clock::duration took) noexcept {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t i = 0;
    while (i < kDurationBounds.size() && seconds > kDurationBounds[i]) ++i;
    buckets[i].add();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    sum_us.add(us > 0 ? static_cast<std::uint64_t>(us) : 0);
  }
};

struct ListenerCounts {
  std::array<Count, kStatusClasses> responses;
  std::array<Durations, kStatusClasses> durations;
  void answered(std::uint16_t status, std::chrono::steady_clock::duration took) noexcept {
    const std::size_t cls = status / 100;
    if (cls < 1 || cls > kStatusClasses) return;
    responses[cls - 1].add();
    durations[cls - 1].observe(took);
  }
};

// A histogram's counts added up: the buckets (not cumulative) and the sum in microseconds.
struct DurationSums {
  std::array<std::uint64_t, kDurationBuckets> buckets{};
  std::uint64_t sum_us = 0;
};

struct UpstreamCounts {
  Count attempts;
  // Attempts that ended without a response: refused, reset, timed out, an invalid head.
  Count failures;
};

// Why a mirror copy of a request was not sent.
enum class MirrorSkip : std::uint8_t { BodyTooLarge, TooManyInFlight };
inline constexpr std::size_t kMirrorSkips = 2;

// Everything counted, added up over the generations.
struct Totals {
  // By listener address ("127.0.0.1:80").
  std::map<std::string, std::array<std::uint64_t, kStatusClasses>, std::less<>> responses;
  // By listener address and status class.
  std::map<std::string, std::array<DurationSums, kStatusClasses>, std::less<>> durations;
  // By upstream name: attempts, failures.
  std::map<std::string, std::array<std::uint64_t, 2>, std::less<>> upstreams;
  std::array<std::uint64_t, kProtocols> active{};
  std::array<std::uint64_t, kRelayed> relayed{};
  std::array<std::uint64_t, kMirrorSkips> mirror_skips{};
  // Client connections accepted, by worker thread of the data plane (0, 1, ...).
  std::map<std::size_t, std::uint64_t> accepted;
};

class GenerationCounts {
 public:
  // The generation's thread only: the entry, made on first use.
  ListenerCounts& listener(const morv_ir::SocketAddr& addr);
  UpstreamCounts& upstream(std::string_view name);
  Count& active(Protocol protocol) noexcept { return active_[static_cast<std::size_t>(protocol)]; }
  // Bytes relayed for clients of a TCP or UDP listener, one way.
  Count& relayed(Protocol protocol, bool to_client) noexcept {
    return relayed_[relayed_index(protocol, to_client)];
  }
  Count& mirror_skips(MirrorSkip why) noexcept {
    return mirror_skips_[static_cast<std::size_t>(why)];
  }
  Count& accepted() noexcept { return accepted_; }
  // Which worker thread of its generation counts here; set before the first count.
  void set_worker(std::size_t worker) noexcept { worker_.store(worker, std::memory_order_relaxed); }

  // Any thread: adds this table to `into` (open connections when `live`).
  void add_to(Totals& into, bool live) const;
  // The generation's thread only: a number that moves with every connection accepted or closed
  // and every response given, while the thread has work.
  std::uint64_t activity() const noexcept;

 private:
  // Held by the writer only while it adds an entry, and by readers; the writer finds entries
  // without it, since nobody else changes the maps.
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<ListenerCounts>, std::less<>> listeners_;
  std::map<std::string, std::unique_ptr<UpstreamCounts>, std::less<>> upstreams_;
  std::array<Count, kProtocols> active_{};
  std::array<Count, kRelayed> relayed_{};
  std::array<Count, kMirrorSkips> mirror_skips_{};
  Count accepted_;
  std::atomic<std::size_t> worker_{0};
};

// The calling generation thread's table; null off a generation thread.
GenerationCounts* current() noexcept;

// Every generation's counts added up, ended ones included.
Totals collect();

// Adds `bytes` relayed one way to the calling generation thread's counts, if any.
void relayed(Protocol protocol, bool to_client, std::uint64_t bytes) noexcept;

// Counts one open connection of `protocol` while it lives.
class OpenConnection {
 public:
  explicit OpenConnection(Protocol protocol) noexcept;
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  Count* count_ = nullptr;
};

}  // namespace morv_proxy::metrics
