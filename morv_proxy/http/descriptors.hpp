#pragma once
// The descriptors of the data plane's connections, client and backend sides together, kept within
// a share of the process's descriptor limit: the rest stays for the listening sockets, files, the
// resolver and the Kubernetes API client, which traffic must never starve of descriptors. The
// connection budget admits clients; a backend connection past the share is not opened.
#include <cstddef>
#include <optional>
#include <string_view>

namespace morv_proxy::http::descriptors {

// The error of a backend connection not opened for want of descriptors.
inline constexpr std::string_view kShareSpent = "no descriptor left for a backend connection";
// Whether a connect failed so: the process's shortage, no fault of the backend's.
inline bool share_spent(std::string_view error_message) noexcept {
  return error_message == kShareSpent;
}

// The share; unlimited until set.
void set_share(std::size_t share) noexcept;
std::size_t share() noexcept;
// Descriptors of connections held now.
std::size_t held() noexcept;

// One connection's descriptor, counted while it lives.
class Held {
 public:
  // A client connection, counted whatever the share: the connection budget admitted it.
  static Held counted() noexcept;
  // A backend connection; nothing when the share is spent.
  static std::optional<Held> within_share() noexcept;

  Held(Held&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  Held& operator=(Held&&) = delete;
  ~Held();

 private:
  Held() noexcept = default;
  bool owns_ = true;
};

}  // namespace morv_proxy::http::descriptors
