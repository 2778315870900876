/*
 * Keeps the current ticket key and the one before it, and replaces them by age. There is no timer:
 * both lookups first rotate if due, under the mutex, and then return a copy of a key, which stays
 * valid when a later call rotates. New tickets use the current key, while the previous one still
 * opens those made before the last rotation.
 */
#include "morv_proxy/tls/tickets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace morv_proxy::tls {

// Uses the library's cleanse because a compiler may drop a plain memset on memory that is about to
// go away.
TicketKey::~TicketKey() {
  OPENSSL_cleanse(aes.data(), aes.size());
  OPENSSL_cleanse(hmac.data(), hmac.size());
}

std::optional<TicketKey> generate_ticket_key() {
  TicketKey key;
  if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
      RAND_priv_bytes(key.aes.data(), static_cast<int>(key.aes.size())) != 1 ||
      RAND_priv_bytes(key.hmac.data(), static_cast<int>(key.hmac.size())) != 1) {
    return std::nullopt;
  }
  return key;
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint32_t rotation_period(std::uint32_t session_timeout_secs) noexcept {
  // Half the timeout, so 300 gives 150; timeouts of 0 and 1 would give 0 and are raised to 1.
  return std::max<std::uint32_t>(session_timeout_secs / 2, 1);
}

Ticketer::Ticketer(std::uint32_t period_secs, SecondsClock clock, Generate generate,
                   TicketKey first)
    : period_(period_secs),
      clock_(std::move(clock)),
      generate_(std::move(generate)),
      current_(std::move(first)),
      since_(clock_()) {}

// The caller holds the mutex. On failure the keys and since_ are unchanged, so the next call tries
// again.
bool Ticketer::rotate_if_due() {
  const std::int64_t now = clock_();
  // A key whose age equals the period is still kept; kMaxKeySecs caps longer periods.
  if (now - since_ <= static_cast<std::int64_t>(std::min(period_, kMaxKeySecs))) return true;
  std::optional<TicketKey> fresh = generate_();
  if (!fresh) return false;
  previous_ = std::move(current_);
  current_ = std::move(*fresh);
  since_ = now;
  return true;
}

std::optional<TicketKey> Ticketer::encrypting_key() {
  std::lock_guard lock(mutex_);
  if (!rotate_if_due()) return std::nullopt;
  return current_;
}

std::optional<TicketKey> Ticketer::decrypting_key(std::span<const unsigned char, 16> name) {
  std::lock_guard lock(mutex_);
  if (!rotate_if_due()) return std::nullopt;
  if (std::memcmp(current_.name.data(), name.data(), name.size()) == 0) return current_;
  if (previous_ && std::memcmp(previous_->name.data(), name.data(), name.size()) == 0) {
    return previous_;
  }
  return std::nullopt;
}

IoResult<std::shared_ptr<Ticketer>> ticketer_for(std::uint32_t session_timeout_secs) {
  return ticketer_for(session_timeout_secs, system_seconds, generate_ticket_key);
}

IoResult<std::shared_ptr<Ticketer>> ticketer_for(std::uint32_t session_timeout_secs,
                                                 SecondsClock clock, Ticketer::Generate generate) {
  // Made before the Ticketer exists, so a ring never starts without a key.
  std::optional<TicketKey> first = generate();
  if (!first) {
    return std::unexpected(IoError(ErrorKind::Other, library_error("random source failed")));
  }
  return std::make_shared<Ticketer>(rotation_period(session_timeout_secs), std::move(clock),
                                    std::move(generate), std::move(*first));
}

}  // namespace morv_proxy::tls
