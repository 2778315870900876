#pragma once
// What the data plane refuses or cuts short, counted and said: a connection it had no room for or
// could not accept, connections it closed to make room, clients that took too long for a head, a
// handshake or the ClientHello of a relayed stream, HTTP/2 connections ended for breaking the
// protocol or for abuse, requests answered 413, 414 or 431, UDP sessions ended to make room,
// datagrams no session could take, connections with a PROXY header that is not trusted or not well
// formed, and connections over a listener's limits. Each reason has a process-wide counter (one
// relaxed atomic add) and a log line at most once a second, which says how many of the same reason
// it stands for.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morv_proxy::refusals {

enum class Reason : std::uint8_t {
  // No room for a new connection in the process's connection budget.
  ConnectionBudget,
  // Closed to make room: waiting for a request with nothing of it received.
  IdleClose,
  // Closed to make room: a request head or TLS handshake begun and not completed.
  SlowClose,
  HeaderTimeout,
  HandshakeTimeout,
  Http2Protocol,
  Http2Abuse,
  Status413,
  Status414,
  Status431,
  // A relayed TLS stream whose ClientHello did not arrive whole in time.
  ClientHelloTimeout,
  // A connection the listener could not accept (out of descriptors, say); it waits in the
  // backlog for the next attempt.
  AcceptFailed,
  // A UDP session ended to make room for a new one when the session bound was reached: the
  // least recently active one.
  UdpSessionEvicted,
  // A datagram dropped: its listener's route has no endpoint to relay it to.
  UdpNoEndpoint,
  // A datagram dropped: no session could be opened for it (no descriptor or socket left).
  UdpSessionRefused,
  // A datagram dropped: it came from an endpoint of a UDP listener's route or from a UDP listener
  // itself, where the relay's answers would come back from as new datagrams without end.
  UdpLoopingSource,
  // A connection to a listener that takes PROXY headers, from a peer not trusted to send one.
  ProxyHeaderUntrusted,
  // A connection whose PROXY header was malformed, missing or late.
  ProxyHeaderMalformed,
  // A connection over its listener's limit of open connections for one client address.
  ClientConnectionLimit,
  // A connection over its listener's limit of open connections.
  ListenerConnectionLimit,
};
inline constexpr std::size_t kReasons = 20;

// The `reason` label of the counter.
std::string_view label(Reason reason) noexcept;

// Counts one refusal and logs it unless a line for the same reason went out within the second;
// `peer` is the client's address, when known, and `err` what failed, when something did.
void refused(Reason reason, std::string_view peer = {}, std::string_view err = {});

// The reason a response of `status` is counted under, when it is counted; a few comparisons, so
// that the callers format the client's address only for those.
inline std::optional<Reason> of_status(std::uint16_t status) noexcept {
  switch (status) {
    case 413:
      return Reason::Status413;
    case 414:
      return Reason::Status414;
    case 431:
      return Reason::Status431;
    default:
      return std::nullopt;
  }
}

// An HTTP/2 connection sent GOAWAY with `error_code`: counted when the code ends the connection
// for the client's doing.
void went_away(std::uint32_t error_code, std::string_view peer = {});

// Every reason's count since the process started.
std::array<std::uint64_t, kReasons> totals() noexcept;
// One reason's count since the process started.
inline std::uint64_t total(Reason reason) noexcept {
  return totals()[static_cast<std::size_t>(reason)];
}

}  // namespace morv_proxy::refusals
