#pragma once
// Creation of the GatewayClass named by --ensure-class, for test harnesses that start from an
// empty cluster.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "morv_k8s/kube/client.hpp"

namespace morv_gateway {

// The GatewayClass as created: type information, metadata with only the name, and the
// controller name it is meant for; compact JSON with apiVersion, kind, metadata and then the
// object holding the controller name, in that order.
std::string gateway_class_json(const std::string& name, const std::string& controller_name);

// Leaves a GatewayClass that can be read as it is, whichever controller it names; otherwise
// creates it. A create answered "AlreadyExists", or one left without an answer after which the
// class can be read, counts as done. The error is the create request's; the failed read is not
// reported.
boost::asio::awaitable<morv_k8s::kube::Result<void>> ensure_class(
    const morv_k8s::kube::Client& client, std::string name, std::string controller_name);

}  // namespace morv_gateway
