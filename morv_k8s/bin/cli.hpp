#pragma once
// The command line of morv-gateway: options with a value ("--name value" or "--name=value"),
// -h/--help and --version, nothing else.
// Parsing either gives the values start-up continues with, or decides how the process ends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_k8s/bin/report.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_proxy/server/conn/udp_settings.hpp"

namespace morv_gateway {

struct CommandLine {
  // Controller name and certificate directory from the command line; the rest as defaulted.
  morv_k8s::lower::Options options;
  // Whether --dns-resolver gave options.dns_servers; else they are read from /etc/resolv.conf.
  bool dns_servers_given = false;
  // In the order given; not checked to be addresses, duplicates kept.
  std::vector<std::string> address_pool;
  // The GatewayClass to create at start-up when absent.
  std::optional<std::string> ensure_class;
  // Where /healthz and /readyz, and /metrics, are served; none: not served. By default on the
  // pod's own address (or loopback), on ports no Gateway listener is expected to ask for.
  std::optional<morv_ir::SocketAddr> probe_addr =
      morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), kDefaultProbePort);
  std::optional<morv_ir::SocketAddr> metrics_addr =
      morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), kDefaultMetricsPort);
  // The namespace of the leader Lease; none: POD_NAMESPACE, else morv-system.
  std::optional<std::string> leader_election_namespace;
  // The namespaces whose objects the controller watches, each once, in the order given; empty:
  // every namespace.
  std::vector<std::string> watch_namespaces;
  // One JSON object per log line instead of text.
  bool json_logs = false;
  // Service mode: the type of the Service each Gateway gets; none: the address pool.
  std::optional<std::string> gateway_service;
  // The labels of the gateway's pods, which those Services select.
  std::map<std::string, std::string> service_selector{{"app.kubernetes.io/name", "morv-gateway"}};
  // The range of the pod's ports that Gateways' listeners are given, and where they are bound.
  std::uint16_t first_internal_port = 20000;
  std::uint16_t last_internal_port = 29999;
  std::string internal_address = "0.0.0.0";
  // How long the listeners keep serving after a termination signal, while /readyz already
  // answers 503: the time a load balancer takes to stop sending new connections.
  std::chrono::seconds shutdown_delay{0};
  // Worker threads of the data plane; 0: as many as the process may use CPUs.
  std::size_t data_plane_threads = 0;
  static constexpr std::size_t kMaxDataPlaneThreads = 1024;
  // How long an idle UDP session lives, and how many the process keeps.
  morv_proxy::server::conn::UdpSettings udp;
  static constexpr std::uint64_t kMaxUdpIdleSeconds = 86400;
  static constexpr std::size_t kMaxUdpSessions = 10'000'000;

  static constexpr std::uint16_t kDefaultMetricsPort = 9080;
  static constexpr std::uint16_t kDefaultProbePort = 9081;
};

// The process ends here: `out` goes to standard output, `err` to standard error.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// Ending the process with a report (an option without its value) is the failure.
using Parsed = std::expected<std::variant<CommandLine, Exit>, Failure>;

// `args` are the process arguments after the program name; `pod_ip` is the pod's address as
// the downward API gives it (POD_IP), the host of the default endpoints when it is an address.
Parsed parse_command_line(std::span<const std::string_view> args, std::string_view pod_ip = {});

// What --version prints.
std::string version_text();

// The usage text, ending in one line feed.
std::string usage_text(std::string_view default_controller_name);

// The name servers of one --dns-resolver value: IP addresses (port 53) or IP:port, separated
// by commas; or why it is not one.
std::expected<std::vector<morv_ir::SocketAddr>, std::string> parse_name_servers(
    std::string_view value);

// The addresses of the `nameserver` lines of a resolv.conf text, port 53.
std::vector<morv_ir::SocketAddr> resolv_conf_servers(std::string_view text);

// The namespaces of one --watch-namespaces value: split at commas, trimmed, each named once;
// or why it is not such a list.
std::expected<std::vector<std::string>, std::string> parse_namespaces(std::string_view value);

// The pool entries of one --address-pool value: split at commas, trimmed of Unicode white
// space, empty pieces dropped.
std::vector<std::string> split_address_pool(std::string_view value);

}  // namespace morv_gateway
