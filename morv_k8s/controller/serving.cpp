#include "morv_k8s/controller/serving.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace morv_k8s::controller {
namespace {

kube::Condition* programmed_true(std::vector<kube::Condition>& conditions) {
  auto it = std::ranges::find_if(conditions, [](const kube::Condition& c) {
    return c.type == "Programmed" && c.status == "True";
  });
  return it == conditions.end() ? nullptr : &*it;
}

void pending(kube::Condition& c, std::string message) {
  c.status = "False";
  c.reason = "Pending";
  c.message = std::move(message);
}

// Why the listener on `addr` is not served, or nothing when it is.
std::optional<std::string> not_served(const sink::GatewaySink& sink,
                                      const morv_core::IoError* failed,
                                      const morv_ir::SocketAddr& addr) {
  if (failed) return "could not program the data plane: " + failed->message();
  const sink::ListenerState state = sink.listener_state(addr);
  switch (state.kind) {
    case sink::ListenerState::Kind::Serving:
      return std::nullopt;
    case sink::ListenerState::Kind::Binding:
      return "waiting to bind " + addr.to_string();
    case sink::ListenerState::Kind::Failed:
      return "cannot bind " + addr.to_string() + ": " + state.error;
  }
  return std::nullopt;
}

}  // namespace

void mark_unserved(lower::Lowered& lowered, const sink::GatewaySink& sink,
                   const morv_core::IoError* failed) {
  for (auto& [key, status] : lowered.gateway_statuses) {
    const auto addrs = lowered.listener_addrs.find(key);
    bool any_served = false;
    std::optional<std::string> first_reason;
    for (api::ListenerStatus& listener : status.listeners) {
      kube::Condition* programmed = programmed_true(listener.conditions);
      if (!programmed) continue;
      std::optional<std::string> reason;
      if (addrs == lowered.listener_addrs.end()) {
        reason = "the listener has no address";
      } else {
        auto addr = std::ranges::find_if(
            addrs->second, [&](const auto& entry) { return entry.first == listener.name; });
        reason = addr == addrs->second.end()
                     ? std::optional<std::string>("the listener has no address")
                     : not_served(sink, failed, addr->second);
      }
      if (!reason) {
        any_served = true;
        continue;
      }
      if (!first_reason) first_reason = reason;
      pending(*programmed, "listener not served yet: " + *reason);
    }
    kube::Condition* gateway_programmed = programmed_true(status.conditions);
    if (gateway_programmed && !any_served) {
      pending(*gateway_programmed,
              "no listener is served yet: " +
                  first_reason.value_or(failed ? "could not program the data plane: " +
                                                     failed->message()
                                               : "no listener is programmed"));
    }
  }
}

}  // namespace morv_k8s::controller
