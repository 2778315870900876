#pragma once
// The per-request counters the access log reads, filled by the connection and by the hand-offs
// that read the request body.
#include <cstdint>

namespace morv_proxy::http {

struct RequestMeter {
  std::uint64_t connection = 0;
  // 1 for the first request on the connection.
  std::uint64_t number = 0;
  std::uint64_t head_bytes = 0;
  // Stored by the hand-offs that read the request body.
  mutable std::uint64_t body_bytes = 0;
  // Wall clock, milliseconds since the Unix epoch (0 before 1970).
  std::uint64_t start_ms = 0;

  static RequestMeter make(std::uint64_t connection, std::uint64_t number,
                           std::uint64_t head_bytes);
};

}  // namespace morv_proxy::http
