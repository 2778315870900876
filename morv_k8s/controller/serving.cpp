#include "morv_k8s/controller/serving.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the endpoint's socket takes the port `addr` wants: the same port, on the same address
// or on every address of the family.
bool holds(const OwnEndpoint& endpoint, const morv_ir::SocketAddr& addr) {
  const morv_ir::IpAddr& own = endpoint.addr.ip();
  return endpoint.addr.port() == addr.port() &&
         (own == addr.ip() || (own.is_unspecified() && own.is_v4() == addr.is_v4()));
}

struct NotServed {
  std::string reason;
  bool binding = false;  // not bound yet: no attempt has failed
};

// Why the listener on `addr` is not served, or nothing when it is.
std::optional<NotServed> not_served(const sink::GatewaySink& sink, const morv_core::IoError* failed,
                                    const morv_ir::SocketAddr& addr,
                                    std::span<const OwnEndpoint> own) {
  if (failed) return NotServed{"could not program the data plane: " + failed->message()};
  const sink::ListenerState state = sink.listener_state(addr);
  switch (state.kind) {
    case sink::ListenerState::Kind::Serving:
      return std::nullopt;
    case sink::ListenerState::Kind::Binding:
      return NotServed{"waiting to bind " + addr.to_string(), true};
    case sink::ListenerState::Kind::Failed: {
      std::string reason = "cannot bind " + addr.to_string() + ": " + state.error;
      const auto holder =
          std::ranges::find_if(own, [&](const OwnEndpoint& e) { return holds(e, addr); });
      if (holder != own.end()) {
        reason += "; the port is held by this gateway's own endpoint " + holder->flag + " " +
                  holder->addr.to_string();
      }
      return NotServed{std::move(reason)};
    }
  }
  return std::nullopt;
}

using ListenerAddr = std::pair<std::string, morv_ir::SocketAddr>;

// Why the listener `name` is not served on every address it is programmed on, or nothing when
// it is: the first failure, else the first bind under way.
std::optional<NotServed> listener_not_served(std::span<const ListenerAddr> addrs,
                                             std::string_view name, const sink::GatewaySink& sink,
                                             const morv_core::IoError* failed,
                                             std::span<const OwnEndpoint> own) {
  std::optional<NotServed> binding;
  bool any = false;
  for (const auto& [listener, addr] : addrs) {
    if (listener != name) continue;
    any = true;
    std::optional<NotServed> why = not_served(sink, failed, addr, own);
    if (!why) continue;
    if (!why->binding) return why;
    if (!binding) binding = std::move(why);
  }
  if (!any) return NotServed{"the listener has no address"};
  return binding;
}

}  // namespace

AwaitingBind mark_unserved(lower::Lowered& lowered, const sink::GatewaySink& sink,
                           const morv_core::IoError* failed, std::span<const OwnEndpoint> own) {
  AwaitingBind awaiting;
  for (auto& [key, status] : lowered.gateway_statuses) {
    const auto addrs = lowered.listener_addrs.find(key);
    bool any_served = false;
    bool any_binding = false;
    std::optional<std::string> first_reason;
    for (api::ListenerStatus& listener : status.listeners) {
      kube::Condition* programmed = programmed_true(listener.conditions);
      if (!programmed) continue;
      std::optional<NotServed> why = listener_not_served(
          addrs == lowered.listener_addrs.end() ? std::span<const ListenerAddr>()
                                                : std::span<const ListenerAddr>(addrs->second),
          listener.name, sink, failed, own);
      if (!why) {
        any_served = true;
        continue;
      }
      if (why->binding) {
        // A bind under way is not a fault: a restart would otherwise turn every served listener
        // False and back True.
        any_binding = true;
        awaiting.emplace(key, listener.name);
        continue;
      }
      if (!first_reason) first_reason = why->reason;
      pending(*programmed, "listener not served yet: " + why->reason);
    }
    kube::Condition* gateway_programmed = programmed_true(status.conditions);
    if (!gateway_programmed || any_served) continue;
    if (any_binding && !first_reason) {
      awaiting.emplace(key, std::string());
      continue;
    }
    pending(
        *gateway_programmed,
        "no listener is served yet: " +
            first_reason.value_or(failed ? "could not program the data plane: " + failed->message()
                                         : "no listener is programmed"));
  }
  return awaiting;
}

}  // namespace morv_k8s::controller
