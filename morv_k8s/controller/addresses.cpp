#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_ir/net.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/controller/controller.hpp"
#include "morv_k8s/controller/events.hpp"

namespace morv_k8s::controller {
namespace {

using morv_core::event::kv;
using GatewayEntry = std::pair<world::ObjectKey, api::Gateway>;

// What a Gateway's spec.addresses asks for: any pool address, one pool address, or something
// this controller cannot give.
struct Ask {
  enum class Kind : std::uint8_t { Any, Exact, Refused };
  Kind kind = Kind::Any;
  std::string address;  // the pool text of Exact
  lower::AddressRefusal refusal;
};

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
  if (asked.empty()) return {};
  for (const api::GatewaySpecAddress& entry : asked) {
    if (entry.type && *entry.type != "IPAddress") {
      return {Ask::Kind::Refused,
              {},
              {std::string(lower::kUnsupportedAddress),
               "spec.addresses type " + morv_ir::quoted(*entry.type) +
                   " is not supported; only IPAddress is"}};
    }
  }
  if (asked.size() > 1) {
    return {Ask::Kind::Refused,
            {},
            not_usable(fmt::format("spec.addresses asks for {} addresses; this controller "
                                   "serves a Gateway on one",
                                   asked.size()))};
  }
  const api::GatewaySpecAddress& entry = asked.front();
  if (entry.value.empty()) return {};
  if (auto text = pool_text(pool, entry.value)) return {Ask::Kind::Exact, *text, {}};
  return {Ask::Kind::Refused,
          {},
          not_usable("spec.addresses asks for " + morv_ir::quoted(entry.value) +
                     ", which is not in --address-pool")};
}

// The pool address the Gateway's status reports, if it reports one.
std::optional<std::string> reported(const api::Gateway& gateway,
                                    const std::vector<std::string>& pool) {
  if (!gateway.status) return std::nullopt;
  for (const api::GatewayAddress& a : gateway.status->addresses) {
    if (auto text = pool_text(pool, a.value)) return text;
  }
  return std::nullopt;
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

  // The address of a Gateway that is gone, or no longer of a claimed class, is free again; a
  // Gateway that still reports it in its status keeps it from others below.
  for (auto it = assigned.begin(); it != assigned.end();) {
    const bool still_ours = std::ranges::any_of(
        ours, [&](const auto& entry) { return entry.first->first == it->first; });
    if (still_ours) {
      ++it;
      continue;
    }
    events().info("released address", kv("gateway", world::to_string(it->first)),
                  kv("address", it->second));
    it = assigned.erase(it);
  }

  // An assignment that no longer fits what its Gateway asks for is given up.
  for (const auto& [entry, ask] : ours) {
    auto it = assigned.find(entry->first);
    if (it == assigned.end()) continue;
    if (ask.kind == Ask::Kind::Refused ||
        (ask.kind == Ask::Kind::Exact && ask.address != it->second)) {
      events().info("released address", kv("gateway", world::to_string(entry->first)),
                    kv("address", it->second));
      assigned.erase(it);
    }
  }

  std::set<std::string> held;
  for (const auto& [key, address] : assigned) held.insert(address);
  const auto take = [&](const world::ObjectKey& key, const std::string& address,
                        std::string_view why) {
    events().info("assigned address", kv("gateway", world::to_string(key)), kv("address", address),
                  kv("from", why));
    assigned.emplace(key, address);
    held.insert(address);
  };

  // A Gateway keeps the address its status reports, so that a restart moves nothing; the
  // statuses of Gateways still waiting keep their addresses from new ones.
  std::map<std::string, world::ObjectKey> reserved;
  for (const auto& [entry, ask] : ours) {
    if (ask.kind == Ask::Kind::Refused || assigned.contains(entry->first)) continue;
    const auto address = reported(entry->second, address_pool);
    if (!address || held.contains(*address)) continue;
    if (ask.kind == Ask::Kind::Any || ask.address == *address) {
      take(entry->first, *address, "status");
    } else {
      reserved.emplace(*address, entry->first);
    }
  }
  const auto free_for = [&](const world::ObjectKey& key, const std::string& address) {
    if (held.contains(address)) return false;
    auto r = reserved.find(address);
    return r == reserved.end() || r->second == key;
  };

  for (const auto& [entry, ask] : ours) {
    if (ask.kind != Ask::Kind::Exact || assigned.contains(entry->first)) continue;
    if (free_for(entry->first, ask.address)) {
      take(entry->first, ask.address, "spec.addresses");
    } else {
      unassigned[entry->first] = {"AddressNotAssigned", "spec.addresses asks for " +
                                                            morv_ir::quoted(ask.address) +
                                                            ", which another Gateway holds"};
    }
  }

  std::set<std::string_view> distinct(address_pool.begin(), address_pool.end());
  for (const auto& [entry, ask] : ours) {
    const world::ObjectKey& key = entry->first;
    if (assigned.contains(key) || unassigned.contains(key)) continue;
    if (ask.kind == Ask::Kind::Refused) {
      unassigned[key] = ask.refusal;
      continue;
    }
    auto free =
        std::ranges::find_if(address_pool, [&](const std::string& a) { return free_for(key, a); });
    if (free == address_pool.end()) {
      lower::AddressRefusal exhausted{
          "AddressNotAssigned",
          fmt::format("no address left in --address-pool ({} address{}, all assigned)",
                      distinct.size(), distinct.size() == 1 ? "" : "es")};
      // Said once when it happens, not on every pass while it lasts.
      const auto before = refused_before.find(key);
      if (before == refused_before.end() || before->second != exhausted) {
        events().warn("address pool exhausted", kv("gateway", world::to_string(key)));
      }
      unassigned[key] = std::move(exhausted);
      continue;
    }
    take(key, *free, "pool");
  }
}

}  // namespace morv_k8s::controller
