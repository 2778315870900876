#pragma once
// `morv-gateway status`: one table of the Gateways of the classes this controller claims, their
// listeners and the routes attached to them, with the conditions of each and whether the data
// plane serves them, as read from the cluster the kubeconfig names. Reads only (GET and LIST).
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "morv_k8s/bin/cli.hpp"
#include "morv_k8s/bin/report.hpp"
#include "morv_k8s/kube/client.hpp"

namespace morv_gateway {

struct StatusLine {
  std::string controller_name = morv_k8s::lower::Options{}.controller_name;
};

// `args` are those after "status".
std::variant<StatusLine, Exit> parse_status_line(std::span<const std::string_view> args);

// The usage text of the subcommand, ending in one line feed.
std::string status_usage_text();

// The table, read through `client` with blocking calls.
std::expected<std::string, Failure> status_table(const morv_k8s::kube::Client& client,
                                                 const StatusLine& line);

}  // namespace morv_gateway
