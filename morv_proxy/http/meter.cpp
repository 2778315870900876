/*
 * Builds a request's meter from the connection's numbers and stamps it with the current wall-clock
 * time.
 */
#include "morv_proxy/http/meter.hpp"

#include <chrono>

namespace morv_proxy::http {

RequestMeter RequestMeter::make(std::uint64_t connection, std::uint64_t number,
                                std::uint64_t head_bytes) {
  RequestMeter m;
  m.connection = connection;
  m.number = number;
  m.head_bytes = head_bytes;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A negative count cast to unsigned would become a huge time.
  m.start_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return m;
}

}  // namespace morv_proxy::http
