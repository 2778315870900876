#pragma once
// Session tickets: a ring of ticket keys that switches to a fresh key when the
// current one has served its period and still opens tickets of the key before.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "morv_proxy/tls/policy.hpp"

namespace morv_proxy::tls {

// One ticket key: a name that tickets carry, an AES-256-CBC key and an
// HMAC-SHA256 key (the TLS library's ticket format). Wiped when dropped.
struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aes{};
  std::array<unsigned char, 32> hmac{};

  TicketKey() = default;
  TicketKey(const TicketKey&) = default;
  TicketKey& operator=(const TicketKey&) = default;
  ~TicketKey();
};

// A fresh key from the system random source; nothing when it failed.
std::optional<TicketKey> generate_ticket_key();

// Whole seconds of the system clock; tests inject their own.
using SecondsClock = std::function<std::int64_t()>;
std::int64_t system_seconds();

// The rotation period for a session timeout: max(timeout / 2, 1) seconds.
std::uint32_t rotation_period(std::uint32_t session_timeout_secs) noexcept;

// A key also makes tickets for no longer than this, however long the period.
inline constexpr std::uint32_t kMaxKeySecs = 21600;

class Ticketer {
 public:
  using Generate = std::function<std::optional<TicketKey>()>;

  Ticketer(std::uint32_t period_secs, SecondsClock clock, Generate generate, TicketKey first);
  Ticketer(const Ticketer&) = delete;
  Ticketer& operator=(const Ticketer&) = delete;

  std::uint32_t period() const noexcept { return period_; }

  // The key for a new ticket. Switches to a fresh key first when more than the
  // period (at most kMaxKeySecs) has passed since the current key took over;
  // nothing when that switch failed (it is tried again on the next call).
  std::optional<TicketKey> encrypting_key();
  // The current or the previous key when either has this name (after the same
  // switch); nothing otherwise.
  std::optional<TicketKey> decrypting_key(std::span<const unsigned char, 16> name);

 private:
  bool rotate_if_due();  // under mutex_

  const std::uint32_t period_;
  const SecondsClock clock_;
  const Generate generate_;
  std::mutex mutex_;
  TicketKey current_;
  std::optional<TicketKey> previous_;
  std::int64_t since_;
};

// The ticket key ring for a listener: rotation period from the session timeout,
// the system clock and random source. Fails (kind other) when the first key
// cannot be made.
IoResult<std::shared_ptr<Ticketer>> ticketer_for(std::uint32_t session_timeout_secs);
IoResult<std::shared_ptr<Ticketer>> ticketer_for(std::uint32_t session_timeout_secs,
                                                 SecondsClock clock, Ticketer::Generate generate);

}  // namespace morv_proxy::tls
