#include "morv_k8s/telemetry.hpp"

namespace morv_k8s::telemetry {

void Control::set_leader_problem(std::string problem) {
  std::lock_guard lock(mu_);
  leader_problem_ = std::move(problem);
}

std::string Control::leader_problem() const {
  std::lock_guard lock(mu_);
  return leader_problem_;
}

void Control::set_unbound_service_ports(std::vector<std::string> unbound) {
  std::lock_guard lock(mu_);
  unbound_service_ports_ = std::move(unbound);
}

std::vector<std::string> Control::unbound_service_ports() const {
  std::lock_guard lock(mu_);
  return unbound_service_ports_;
}

namespace {

void bump(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
  ++it->second;
}

}  // namespace

void Control::set_resource_served(std::string_view resource, bool served, std::string_view crd) {
  std::lock_guard lock(mu_);
  resources_served_.insert_or_assign(std::string(resource), served);
  if (served) {
    if (auto it = resources_absent_.find(resource); it != resources_absent_.end()) {
      resources_absent_.erase(it);
    }
  } else {
    resources_absent_.insert_or_assign(std::string(resource), std::string(crd));
  }
}

std::map<std::string, bool, std::less<>> Control::resources_served() const {
  std::lock_guard lock(mu_);
  return resources_served_;
}

std::map<std::string, std::string, std::less<>> Control::resources_absent() const {
  std::lock_guard lock(mu_);
  return resources_absent_;
}

void Control::watch_error(std::string_view resource) {
  std::lock_guard lock(mu_);
  bump(watch_errors_, resource);
}

void Control::status_write_failed(std::string_view kind) {
  std::lock_guard lock(mu_);
  bump(status_write_failures_, kind);
}

std::map<std::string, std::uint64_t, std::less<>> Control::status_write_failures() const {
  std::lock_guard lock(mu_);
  return status_write_failures_;
}

void Control::set_listener_binds(std::vector<ListenerBind> binds) {
  std::lock_guard lock(mu_);
  listener_binds_ = std::move(binds);
}

std::vector<ListenerBind> Control::listener_binds() const {
  std::lock_guard lock(mu_);
  return listener_binds_;
}

void Control::set_upstreams(std::set<std::string, std::less<>> names) {
  std::lock_guard lock(mu_);
  upstreams_ = std::move(names);
}

std::optional<std::set<std::string, std::less<>>> Control::upstreams() const {
  std::lock_guard lock(mu_);
  return upstreams_;
}

std::map<std::string, std::uint64_t, std::less<>> Control::watch_errors() const {
  std::lock_guard lock(mu_);
  return watch_errors_;
}

void Control::name_listeners(const std::map<std::string, ListenerName, std::less<>>& names,
                             const std::set<std::string, std::less<>>& gateways,
                             const std::function<morv_proxy::metrics::Totals()>& counted) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    std::erase_if(listener_names_,
                  [&](const auto& entry) { return !gateways.contains(entry.second.gateway); });
    for (const auto& [addr, name] : names) {
      const auto old = listener_names_.find(addr);
      if (old == listener_names_.end() || old->second.gateway != name.gateway) {
        taken.push_back(addr);
      }
      listener_names_.insert_or_assign(addr, name);
    }
    std::erase_if(counted_before_,
                  [&](const auto& entry) { return !listener_names_.contains(entry.first); });
  }
  if (taken.empty()) return;
  // Read outside the lock: a scrape reads the names meanwhile, and at worst shows the new
  // Gateway the counts of the old one once.
  const morv_proxy::metrics::Totals totals = counted();
  std::lock_guard lock(mu_);
  for (const std::string& addr : taken) {
    CountedBefore before;
    if (const auto r = totals.responses.find(addr); r != totals.responses.end()) {
      before.responses = r->second;
    }
    if (const auto d = totals.durations.find(addr); d != totals.durations.end()) {
      before.durations = d->second;
    }
    counted_before_.insert_or_assign(addr, before);
  }
}

std::map<std::string, CountedBefore, std::less<>> Control::counted_before() const {
  std::lock_guard lock(mu_);
  return counted_before_;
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
