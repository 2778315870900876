#include "morv_k8s/bin/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "morv_core/utf8.hpp"
#include "morv_ir/net.hpp"
#include "morv_ir/text.hpp"

namespace morv_gateway {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t cp, std::span<const Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

constexpr std::array<Range, 10> kWhiteSpace{{{0x09, 0x0d},
                                             {0x20, 0x20},
                                             {0x85, 0x85},
                                             {0xa0, 0xa0},
                                             {0x1680, 0x1680},
                                             {0x2000, 0x200a},
                                             {0x2028, 0x2029},
                                             {0x202f, 0x202f},
                                             {0x205f, 0x205f},
                                             {0x3000, 0x3000}}};

// Bytes of `s` from `pos` that form one white-space character, or 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const morv_core::utf8::Step step = morv_core::utf8::step_at(s, pos);
  return step.len != 0 && in_ranges(step.cp, kWhiteSpace) ? step.len : 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = white_space_at(s, 0)) != 0;) s.remove_prefix(n);
  // White space at the end: find the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    const std::size_t n = white_space_at(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

enum class Opt : std::uint8_t { ControllerName, CertDir, AddressPool, EnsureClass, Help };

constexpr std::array<std::pair<std::string_view, Opt>, 6> kOptions{{
    {"--controller-name", Opt::ControllerName},
    {"--cert-dir", Opt::CertDir},
    {"--address-pool", Opt::AddressPool},
    {"--ensure-class", Opt::EnsureClass},
    {"-h", Opt::Help},
    {"--help", Opt::Help},
}};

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
  out += "  -h, --help\n";
  return out;
}

std::vector<std::string> split_address_pool(std::string_view value) {
  std::vector<std::string> pool;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = trim(value.substr(0, comma));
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
      case Opt::Help:
        break;
    }
  }
  if (line.address_pool.empty()) {
    return usage_error("morv-gateway: --address-pool is required", default_name);
  }
  // A name or a typo would bind every interface of the host instead.
  for (const std::string& entry : line.address_pool) {
    if (!morv_ir::IpAddr::parse(entry)) {
      return usage_error("morv-gateway: --address-pool entry " + morv_ir::quoted(entry) +
                             " is not an IPv4 or IPv6 address",
                         default_name);
    }
  }
  return line;
}

}  // namespace morv_gateway
