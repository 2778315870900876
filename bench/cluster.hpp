// Clusters for benchmarks of the translation and of what it produces: objects from their JSON
// texts, and a world with the claimed class and one Gateway "edge/gw" of one HTTP listener on
// port 80 that takes routes from every namespace.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/lower/lower.hpp"

namespace bench_support {

template <class T>
T parse(const std::string& json) {
  auto r = morv_k8s::api::deserialize<T>(json);
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

inline morv_k8s::world::World one_listener_world() {
  morv_k8s::world::World w;
  const morv_k8s::lower::Options defaults;
  w.gateway_classes.push_back(parse<morv_k8s::api::GatewayClass>(
      R"({"metadata":{"name":"morv"},"spec":{"controllerName":")" + defaults.controller_name +
      R"("}})"));
  w.gateways.emplace_back(
      morv_k8s::world::ObjectKey{"edge", "gw"},
      parse<morv_k8s::api::Gateway>(R"({"metadata":{"namespace":"edge","name":"gw"},
          "spec":{"gatewayClassName":"morv","listeners":[{"name":"http","port":80,
          "protocol":"HTTP","allowedRoutes":{"namespaces":{"from":"All"}}}]}})"));
  return w;
}

}  // namespace bench_support
