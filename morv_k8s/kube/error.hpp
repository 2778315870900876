#pragma once
// Errors of the Kubernetes API client. An API answer that is not a success keeps
// the HTTP code and what the server's Status body said, so callers can tell "not
// found" from every other failure. Texts never carry credentials.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace morv_k8s::kube {

// What an API server said in a Status body (or, without one, the HTTP code).
struct ApiStatus {
  std::uint16_t code = 0;
  std::string status;   // "Failure"
  std::string reason;   // "NotFound", "AlreadyExists", "Expired" ...
  std::string message;  // "gateways.gateway.networking.k8s.io \"web\" not found"
  bool operator==(const ApiStatus&) const = default;
};

// "message: reason (code)", leaving out what is empty.
std::string to_string(const ApiStatus& status);

class Error {
 public:
  enum class Kind : std::uint8_t {
    Config,     // the configuration could not be loaded or is incomplete
    Transport,  // no answer: connection, TLS, proxy, a broken stream
    TimedOut,   // no complete answer within the call's time limit
    Api,        // the server answered with an error status
    Decode,     // the answer did not decode
    Stopped,    // the call was stopped from another thread
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static Error api(ApiStatus status);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The server's Status for Api errors.
  const std::optional<ApiStatus>& status() const noexcept { return status_; }
  // The HTTP code of an Api error, 0 otherwise.
  std::uint16_t code() const noexcept { return status_ ? status_->code : 0; }
  bool is_not_found() const noexcept { return code() == 404; }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string message_;
  std::optional<ApiStatus> status_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace morv_k8s::kube

template <>
struct fmt::formatter<morv_k8s::kube::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morv_k8s::kube::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
