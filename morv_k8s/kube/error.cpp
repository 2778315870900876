/*
 * Turns a server's status into one line of text, which becomes the message of an Api error.
 */
#include "morv_k8s/kube/error.hpp"

namespace morv_k8s::kube {

std::string to_string(const ApiStatus& status) {
  std::string out = status.message;
  if (!status.reason.empty()) {
    if (!out.empty()) out += ": ";
    out += status.reason;
  }
  if (!out.empty()) out += ' ';
  out += fmt::format("({})", status.code);
  return out;
}

Error Error::api(ApiStatus status) {
  Error e(Kind::Api, to_string(status));
  // Moved only after to_string has read it.
  e.status_ = std::move(status);
  return e;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace morv_k8s::kube
