#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_ir/net.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/controller/address_refusal.hpp"
#include "morv_k8s/controller/controller.hpp"
#include "morv_k8s/controller/events.hpp"

namespace morv_k8s::controller {
namespace {

using morv_core::event::kv;
using GatewayEntry = std::pair<world::ObjectKey, api::Gateway>;

// What a Gateway's spec.addresses asks for: the pool addresses it names, and how many more the
// pool is to choose; the values it names that are not in the pool; or a type this controller
// cannot serve, which refuses the whole Gateway.
struct Ask {
  std::vector<std::string> exact;  // pool texts, in the order asked
  std::size_t any = 0;
  std::vector<std::string> outside;  // as written
  std::optional<lower::AddressRefusal> unsupported;
};

bool contains(std::span<const std::string> addresses, const std::string& address) {
  return std::ranges::find(addresses, address) != addresses.end();
}

lower::AddressRefusal not_usable(std::string message) {
  return {"AddressNotUsable", std::move(message)};
}

// The pool text naming the same address as `text`, compared as addresses so that two spellings
// of one IPv6 address meet.
std::optional<std::string> pool_text(const std::vector<std::string>& pool, std::string_view text) {
  const auto wanted = morv_ir::IpAddr::parse(text);
  if (!wanted) return std::nullopt;
  for (const std::string& entry : pool) {
    if (morv_ir::IpAddr::parse(entry) == wanted) return entry;
  }
  return std::nullopt;
}

Ask ask_of(const api::Gateway& gateway, const std::vector<std::string>& pool) {
  const auto& asked = gateway.spec.addresses;
  Ask ask;
  if (asked.empty()) {
    ask.any = 1;
    return ask;
  }
  for (const api::GatewaySpecAddress& entry : asked) {
    if (entry.type && *entry.type != "IPAddress") {
      ask.unsupported = unsupported_address_type(*entry.type);
      return ask;
    }
  }
  for (const api::GatewaySpecAddress& entry : asked) {
    if (entry.value.empty()) {
      ++ask.any;
    } else if (auto text = pool_text(pool, entry.value)) {
      if (!contains(ask.exact, *text)) ask.exact.push_back(std::move(*text));
    } else {
      ask.outside.push_back(entry.value);
    }
  }
  return ask;
}

// The pool addresses the Gateway's status reports, in its order.
std::vector<std::string> reported(const api::Gateway& gateway,
                                  const std::vector<std::string>& pool) {
  std::vector<std::string> out;
  if (!gateway.status) return out;
  for (const api::GatewayAddress& a : gateway.status->addresses) {
    if (auto text = pool_text(pool, a.value)) out.push_back(std::move(*text));
  }
  return out;
}

// The addresses of `held` that still fit `ask`: those it names, and as many others as it leaves
// to the pool.
std::vector<std::string> still_fitting(const Ask& ask, const std::vector<std::string>& held) {
  std::vector<std::string> kept;
  if (ask.unsupported) return kept;
  std::size_t others = 0;
  for (const std::string& address : held) {
    if (contains(ask.exact, address) || others++ < ask.any) kept.push_back(address);
  }
  return kept;
}

}  // namespace

void Controller::assign_addresses(const world::World& world) {
  const std::map<world::ObjectKey, lower::AddressRefusal> refused_before = std::move(unassigned);
  unassigned.clear();
  std::set<std::string_view> claimed;
  for (const api::GatewayClass& c : world.gateway_classes) {
    if (c.spec.controllerName == options.controller_name) {
      claimed.insert(c.metadata.name ? std::string_view(*c.metadata.name) : std::string_view());
    }
  }
  // Only this controller's Gateways: the others are served, and their statuses written, by
  // another controller.
  std::vector<std::pair<const GatewayEntry*, Ask>> ours;
  for (const auto& entry : world.gateways) {
    if (claimed.contains(entry.second.spec.gatewayClassName)) {
      ours.emplace_back(&entry, ask_of(entry.second, address_pool));
    }
  }
  std::ranges::sort(ours, {},
                    [](const auto& e) -> const world::ObjectKey& { return e.first->first; });

  const auto release = [&](const world::ObjectKey& key, const std::string& address) {
    events().info("released address", kv("gateway", world::to_string(key)), kv("address", address));
  };
  // The addresses of a Gateway that is gone, or no longer of a claimed class, are free again; a
  // Gateway that still reports one in its status keeps it from others below.
  for (auto it = assigned.begin(); it != assigned.end();) {
    const bool still_ours = std::ranges::any_of(
        ours, [&](const auto& entry) { return entry.first->first == it->first; });
    if (still_ours) {
      ++it;
      continue;
    }
    for (const std::string& address : it->second.items) release(it->first, address);
    it = assigned.erase(it);
  }

  // An address that no longer fits what its Gateway asks for is given up.
  for (const auto& [entry, ask] : ours) {
    auto it = assigned.find(entry->first);
    if (it == assigned.end()) continue;
    std::vector<std::string> kept = still_fitting(ask, it->second.items);
    for (const std::string& address : it->second.items) {
      if (!contains(kept, address)) release(entry->first, address);
    }
    if (kept.empty()) {
      assigned.erase(it);
    } else {
      it->second.items = std::move(kept);
    }
  }

  std::set<std::string> held;
  for (const auto& [key, addresses] : assigned)
    held.insert(addresses.items.begin(), addresses.items.end());
  const auto take = [&](const world::ObjectKey& key, const std::string& address,
                        std::string_view why) {
    events().info("assigned address", kv("gateway", world::to_string(key)), kv("address", address),
                  kv("from", why));
    assigned[key].items.push_back(address);
    held.insert(address);
  };
  const auto mine = [&](const world::ObjectKey& key) -> std::span<const std::string> {
    auto it = assigned.find(key);
    if (it == assigned.end()) return {};
    return it->second.items;
  };
  // A named address the Gateway does not hold yet.
  const auto wants = [&](const world::ObjectKey& key, const Ask& ask, const std::string& address) {
    return contains(ask.exact, address) && !contains(mine(key), address);
  };
  // How many more addresses the pool is to choose for the Gateway.
  const auto open_slots = [&](const world::ObjectKey& key, const Ask& ask) {
    const auto chosen = static_cast<std::size_t>(std::ranges::count_if(
        mine(key), [&](const std::string& a) { return !contains(ask.exact, a); }));
    return ask.any > chosen ? ask.any - chosen : 0;
  };

  // A Gateway keeps the addresses its status reports, so that a restart moves nothing; the
  // statuses of Gateways still waiting keep their addresses from new ones.
  std::map<std::string, world::ObjectKey> reserved;
  for (const auto& [entry, ask] : ours) {
    const world::ObjectKey& key = entry->first;
    if (ask.unsupported) continue;
    const bool waiting =
        open_slots(key, ask) > 0 ||
        std::ranges::any_of(ask.exact, [&](const auto& a) { return wants(key, ask, a); });
    if (!waiting) continue;
    for (const std::string& address : reported(entry->second, address_pool)) {
      if (held.contains(address)) continue;
      if (wants(key, ask, address) || open_slots(key, ask) > 0) {
        take(key, address, "status");
      } else {
        reserved.emplace(address, key);
      }
    }
  }
  const auto free_for = [&](const world::ObjectKey& key, const std::string& address) {
    if (held.contains(address)) return false;
    auto r = reserved.find(address);
    return r == reserved.end() || r->second == key;
  };

  for (const auto& [entry, ask] : ours) {
    const world::ObjectKey& key = entry->first;
    if (ask.unsupported) continue;
    if (!ask.outside.empty()) {
      refuse(unassigned, key,
             not_usable("spec.addresses asks for " + quoted_list(ask.outside) +
                        (ask.outside.size() == 1 ? ", which is" : ", which are") +
                        " not in --address-pool"));
    }
    std::vector<std::string> taken;
    for (const std::string& address : ask.exact) {
      if (!wants(key, ask, address)) continue;
      if (free_for(key, address)) {
        take(key, address, "spec.addresses");
      } else {
        taken.push_back(address);
      }
    }
    if (!taken.empty()) {
      refuse(unassigned, key,
             {"AddressNotAssigned", "spec.addresses asks for " + quoted_list(taken) +
                                        (taken.size() == 1 ? ", which another Gateway holds"
                                                           : ", which other Gateways hold")});
    }
  }

  std::set<std::string_view> distinct(address_pool.begin(), address_pool.end());
  for (const auto& [entry, ask] : ours) {
    const world::ObjectKey& key = entry->first;
    if (ask.unsupported) {
      unassigned[key] = *ask.unsupported;
      continue;
    }
    for (std::size_t open = open_slots(key, ask); open > 0; --open) {
      auto free = std::ranges::find_if(address_pool,
                                       [&](const std::string& a) { return free_for(key, a); });
      if (free != address_pool.end()) {
        take(key, *free, "pool");
        continue;
      }
      lower::AddressRefusal exhausted{
          "AddressNotAssigned",
          fmt::format("no address left in --address-pool ({} address{}, all assigned)",
                      distinct.size(), distinct.size() == 1 ? "" : "es")};
      // Said once when it happens, not on every pass while it lasts.
      const auto before = refused_before.find(key);
      if (before == refused_before.end() ||
          before->second.message.find(exhausted.message) == std::string::npos) {
        events().warn("address pool exhausted", kv("gateway", world::to_string(key)));
      }
      refuse(unassigned, key, std::move(exhausted));
      break;
    }
  }
}

}  // namespace morv_k8s::controller
