#include "morv_k8s/bin/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "morv_ir/net.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/bin/ops.hpp"

namespace morv_gateway {
namespace {

enum class Opt : std::uint8_t {
  ControllerName,
  CertDir,
  AddressPool,
  EnsureClass,
  ProbeAddress,
  MetricsAddress,
  Help
};

constexpr std::array<std::pair<std::string_view, Opt>, 8> kOptions{{
    {"--controller-name", Opt::ControllerName},
    {"--cert-dir", Opt::CertDir},
    {"--address-pool", Opt::AddressPool},
    {"--ensure-class", Opt::EnsureClass},
    {"--health-probe-bind-address", Opt::ProbeAddress},
    {"--metrics-bind-address", Opt::MetricsAddress},
    {"-h", Opt::Help},
    {"--help", Opt::Help},
}};

bool is_multicast(const morv_ir::IpAddr& address) {
  const auto octets = address.octets();
  return address.is_v4() ? (octets[0] & 0xf0) == 0xe0 : octets[0] == 0xff;
}

Exit usage_error(std::string first_line, std::string_view default_name) {
  return Exit{1, {}, std::move(first_line) + "\n\n" + usage_text(default_name) + "\n"};
}

}  // namespace

std::string usage_text(std::string_view default_controller_name) {
  constexpr std::string_view kPad = "                           ";  // 27 spaces
  std::string out;
  out += "morv-gateway \u2014 Kubernetes Gateway API controller for morv\n";
  out += "\n";
  out += "usage: morv-gateway [options]\n";
  out += "\n";
  out += "  --controller-name NAME   GatewayClass.spec.controllerName to claim\n";
  out += fmt::format("{}(default {})\n", kPad, default_controller_name);
  out += "  --address-pool A,B,C     addresses to hand out, one per Gateway. Each must\n";
  out += fmt::format("{}already exist on this host: the controller binds\n", kPad);
  out += fmt::format("{}<address>:<listener port> for every Gateway it\n", kPad);
  out += fmt::format("{}accepts, which is what lets four Gateways all\n", kPad);
  out += fmt::format("{}declare port 80. In a real cluster this is what an\n", kPad);
  out += fmt::format("{}L2 address pool (MetalLB) provides.\n", kPad);
  out += "  --cert-dir DIR           where certificateRef material is written\n";
  out += fmt::format("{}(default /tmp/morv-gateway-certs)\n", kPad);
  out += "  --ensure-class NAME      create this GatewayClass at startup if absent.\n";
  out += fmt::format("{}For test harnesses only.\n", kPad);
  out += "  --health-probe-bind-address ADDR\n";
  out += fmt::format("{}/healthz and /readyz (default :8081)\n", kPad);
  out += "  --metrics-bind-address ADDR\n";
  out += fmt::format("{}/metrics; 0 turns it off (default :8080)\n", kPad);
  out += "  -h, --help\n";
  return out;
}

std::vector<std::string> split_address_pool(std::string_view value) {
  std::vector<std::string> pool;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = morv_ir::trim_white_space(value.substr(0, comma));
    if (!piece.empty()) pool.emplace_back(piece);
    if (comma == std::string_view::npos) return pool;
    value.remove_prefix(comma + 1);
  }
}

Parsed parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  const std::string default_name = line.options.controller_name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto* found = std::find_if(kOptions.begin(), kOptions.end(),
                                     [arg](const auto& entry) { return entry.first == arg; });
    if (found == kOptions.end()) {
      return usage_error("morv-gateway: unknown argument " + morv_ir::quoted(arg), default_name);
    }
    if (found->second == Opt::Help) return Exit{0, usage_text(default_name), {}};
    if (i + 1 == args.size()) {
      return std::unexpected(Failure{std::string(arg) + " needs a value", {}});
    }
    const std::string_view value = args[++i];
    switch (found->second) {
      case Opt::ControllerName:
        line.options.controller_name = value;
        break;
      case Opt::CertDir:
        line.options.cert_dir = value;
        break;
      case Opt::AddressPool:
        line.address_pool = split_address_pool(value);
        break;
      case Opt::EnsureClass:
        line.ensure_class = std::string(value);
        break;
      case Opt::ProbeAddress:
      case Opt::MetricsAddress: {
        auto addr = parse_bind_address(value);
        if (!addr) {
          return usage_error(fmt::format("morv-gateway: {}: {}", arg, addr.error()), default_name);
        }
        (found->second == Opt::ProbeAddress ? line.probe_addr : line.metrics_addr) = *addr;
        break;
      }
      case Opt::Help:
        break;
    }
  }
  if (line.address_pool.empty()) {
    return usage_error("morv-gateway: --address-pool is required", default_name);
  }
  // A name or a typo would bind every interface of the host instead, and so would an
  // unspecified address: one Gateway would then answer on the addresses of all the others.
  for (const std::string& entry : line.address_pool) {
    const auto address = morv_ir::IpAddr::parse(entry);
    std::string_view fault;
    if (!address) {
      fault = "is not an IPv4 or IPv6 address";
    } else if (address->is_unspecified()) {
      fault = "is the unspecified address, which stands for every address of the host";
    } else if (is_multicast(*address)) {
      fault = "is a multicast address, on which no connection can be accepted";
    }
    if (!fault.empty()) {
      return usage_error(
          "morv-gateway: --address-pool entry " + morv_ir::quoted(entry) + " " + std::string(fault),
          default_name);
    }
  }
  return line;
}

}  // namespace morv_gateway
