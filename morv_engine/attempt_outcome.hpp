#pragma once
#include <cstdint>

namespace morv_engine::upstream {

// What one upstream attempt came to, as the forwarding layer reports it.
struct AttemptOutcome {
  enum class Kind : std::uint8_t { Error, Timeout, InvalidHeader, Status };

  Kind kind = Kind::Error;
  // The response status when `kind` is `Status`; 0 otherwise.
  std::uint16_t status = 0;

  static constexpr AttemptOutcome error() { return {Kind::Error, 0}; }
  static constexpr AttemptOutcome timeout() { return {Kind::Timeout, 0}; }
  static constexpr AttemptOutcome invalid_header() { return {Kind::InvalidHeader, 0}; }
  static constexpr AttemptOutcome with_status(std::uint16_t s) { return {Kind::Status, s}; }

  constexpr bool is_status() const { return kind == Kind::Status; }

  friend constexpr bool operator==(const AttemptOutcome&, const AttemptOutcome&) = default;
};

}  // namespace morv_engine::upstream
