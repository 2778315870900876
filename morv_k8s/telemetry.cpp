#include "morv_k8s/telemetry.hpp"

namespace morv_k8s::telemetry {

void Control::watch_error(std::string_view resource) {
  std::lock_guard lock(mu_);
  auto it = watch_errors_.find(resource);
  if (it == watch_errors_.end()) it = watch_errors_.emplace(std::string(resource), 0).first;
  ++it->second;
}

std::map<std::string, std::uint64_t, std::less<>> Control::watch_errors() const {
  std::lock_guard lock(mu_);
  return watch_errors_;
}

void Control::name_listeners(const std::map<std::string, ListenerName, std::less<>>& names) {
  std::lock_guard lock(mu_);
  for (const auto& [addr, name] : names) listener_names_.insert_or_assign(addr, name);
}

std::map<std::string, ListenerName, std::less<>> Control::listener_names() const {
  std::lock_guard lock(mu_);
  return listener_names_;
}

Control& control() {
  static Control* const instance = new Control();
  return *instance;
}

}  // namespace morv_k8s::telemetry
