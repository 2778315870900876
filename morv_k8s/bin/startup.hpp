#pragma once
// The start-up sequence of morv-gateway: TLS provider, logging, command line, Kubernetes client,
// the optional GatewayClass, the start-up event, the data-plane host and the controller, whose
// loop then runs for the rest of the process's life.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "morv_k8s/bin/report.hpp"

namespace morv_gateway {

// `args` are the process arguments after the program name. Ends with the exit status when the
// command line ends the process (its texts are written by then), or with the failure to report.
// The controller's loop never ends well, so every other outcome is a failure.
boost::asio::awaitable<std::expected<int, Failure>> main_body(std::vector<std::string> args);

}  // namespace morv_gateway
