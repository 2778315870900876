/*
 * Turns the gateway's command line into a CommandLine, or into an Exit or a Failure when the
 * process should stop. parse_command_line looks each argument up in kOptions, finds its value and
 * checks it in a switch, with small parsers for lists, ranges and selectors. Rules that involve
 * several options are checked after the loop, so the order of the arguments does not affect them.
 * The list parsers all build on split_address_pool, which trims pieces and drops empty ones. Usage
 * and version texts, and the reader for resolv.conf text, are here as well.
 */
#include "morv_k8s/bin/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "morv_ir/authority.hpp"
#include "morv_ir/net.hpp"
#include "morv_ir/text.hpp"
#include "morv_ir/version.hpp"
#include "morv_k8s/bin/ops.hpp"

namespace morv_gateway {
namespace {

// One value per option, not per spelling. The switch in parse_command_line has a case for each, so
// a new option needs an entry here, in kOptions, in the switch and in usage_text.
enum class Opt : std::uint8_t {
  ControllerName,
  CertDir,
  AddressPool,
  EnsureClass,
  ProbeAddress,
  MetricsAddress,
  LeaderElectionNamespace,
  LogFormat,
  GatewayService,
  ServiceSelector,
  ServicePorts,
  ServiceAddress,
  ShutdownDelay,
  DataPlaneThreads,
  UdpIdleTimeout,
  UdpMaxSessions,
  DnsResolver,
  WatchNamespaces,
  Help,
  Version
};

// Names are matched whole, without abbreviations. The array size must equal the number of rows: a
// spare slot would hold an empty name paired with the first Opt, and an empty argument would then
// match it.
constexpr std::array<std::pair<std::string_view, Opt>, 21> kOptions{{
    {"--controller-name", Opt::ControllerName},
    {"--cert-dir", Opt::CertDir},
    {"--address-pool", Opt::AddressPool},
    {"--ensure-class", Opt::EnsureClass},
    {"--health-probe-bind-address", Opt::ProbeAddress},
    {"--metrics-bind-address", Opt::MetricsAddress},
    {"--leader-election-namespace", Opt::LeaderElectionNamespace},
    {"--log-format", Opt::LogFormat},
    {"--gateway-service", Opt::GatewayService},
    {"--gateway-service-selector", Opt::ServiceSelector},
    {"--gateway-service-ports", Opt::ServicePorts},
    {"--gateway-service-address", Opt::ServiceAddress},
    {"--shutdown-delay", Opt::ShutdownDelay},
    {"--data-plane-threads", Opt::DataPlaneThreads},
    {"--udp-idle-timeout", Opt::UdpIdleTimeout},
    {"--udp-max-sessions", Opt::UdpMaxSessions},
    {"--dns-resolver", Opt::DnsResolver},
    {"--watch-namespaces", Opt::WatchNamespaces},
    {"-h", Opt::Help},
    {"--help", Opt::Help},
    {"--version", Opt::Version},
}};

// These two end parsing as soon as they are met, so no value is ever looked for.
bool takes_no_value(Opt opt) { return opt == Opt::Help || opt == Opt::Version; }

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for; the address
// itself otherwise. A socket bound to the mapped form binds the IPv4 one.
morv_ir::IpAddr unmapped(const morv_ir::IpAddr& address) {
  const auto o = address.octets();
  if (address.is_v4() || !std::all_of(o.begin(), o.begin() + 10, [](auto b) { return b == 0; }) ||
      o[10] != 0xff || o[11] != 0xff) {
    return address;
  }
  return morv_ir::IpAddr::v4(std::array<std::uint8_t, 4>{o[12], o[13], o[14], o[15]});
}

// For IPv4 the top four bits decide, which covers 224 to 239: 239 is 0xef, and masked it gives
// 0xe0. For IPv6 a first byte of 0xff decides.
bool is_multicast(const morv_ir::IpAddr& address) {
  const auto octets = address.octets();
  return address.is_v4() ? (octets[0] & 0xf0) == 0xe0 : octets[0] == 0xff;
}

// "k=v,k2=v2": the labels of a selector; none when a piece is not "key=value".
std::optional<std::map<std::string, std::string>> parse_selector(std::string_view value) {
  std::map<std::string, std::string> labels;
  for (const std::string& piece : split_address_pool(value)) {
    // Only the first '=' splits, so a value may contain more of them. An empty key is refused, an
    // empty value as in "k=" is kept.
    const std::size_t eq = piece.find('=');
    if (eq == 0 || eq == std::string::npos) return std::nullopt;
    // When a key is repeated the last value wins.
    labels.insert_or_assign(piece.substr(0, eq), piece.substr(eq + 1));
  }
  // Input of nothing but commas and blanks yields no labels and is refused like a malformed piece.
  if (labels.empty()) return std::nullopt;
  return labels;
}

// "FIRST-LAST", both ports from 1 to 65535, FIRST not above LAST.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view value) {
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = morv_ir::parse_port(value.substr(0, dash));
  const auto last = morv_ir::parse_port(value.substr(dash + 1));
  // A zero LAST needs no test of its own: FIRST is at least 1 and may not exceed it. Equal ports
  // form a valid range of one.
  if (!first || !last || *first == 0 || *first > *last) return std::nullopt;
  return std::pair(*first, *last);
}

// Puts the complaint and the whole usage text in the third member of Exit, the one that help and
// version leave empty, with status 1.
Exit usage_error(std::string first_line, std::string_view default_name) {
  return Exit{1, {}, std::move(first_line) + "\n\n" + usage_text(default_name) + "\n"};
}

}  // namespace

std::string version_text() { return "morv-gateway " + std::string(morv_ir::build()) + "\n"; }

// The default controller name is passed in, so the text can show the built-in name even after an
// option has changed the current one.
std::string usage_text(std::string_view default_controller_name) {
  // Descriptions start in column 28. An option too long for the space before it gets a line of its
  // own, with its description below.
  constexpr std::string_view kPad = "                           ";  // 27 spaces
  std::string out;
  out += "morv-gateway \u2014 Kubernetes Gateway API controller for morv\n";
  out += "\n";
  out += "usage: morv-gateway [options]   (--option value or --option=value)\n";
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
  out += fmt::format("{}/healthz and /readyz; 0 turns them off (default\n", kPad);
  // The ports come from the constants and follow them. Other figures in this text, such as
  // 20000-29999 or the limit of 1024 threads, are typed out and have to be edited together with
  // the values they describe.
  out += fmt::format("{}$POD_IP:{}, else 127.0.0.1:{})\n", kPad, CommandLine::kDefaultProbePort,
                     CommandLine::kDefaultProbePort);
  out += "  --metrics-bind-address ADDR\n";
  out += fmt::format("{}/metrics; 0 turns it off (default $POD_IP:{},\n", kPad,
                     CommandLine::kDefaultMetricsPort);
  out += fmt::format("{}else 127.0.0.1:{})\n", kPad, CommandLine::kDefaultMetricsPort);
  out += "  --leader-election-namespace NS\n";
  out += fmt::format("{}namespace of the leader Lease (default\n", kPad);
  out += fmt::format("{}$POD_NAMESPACE, else morv-system)\n", kPad);
  out += "  --gateway-service TYPE   give every Gateway a Service of its own, of type\n";
  out += fmt::format("{}LoadBalancer, NodePort or ClusterIP, in this pod's\n", kPad);
  out += fmt::format("{}namespace, instead of a pool address\n", kPad);
  out += "  --gateway-service-selector K=V,K=V\n";
  out += fmt::format("{}the labels of this gateway's pods, which the\n", kPad);
  out += fmt::format("{}Services select (default\n", kPad);
  out += fmt::format("{}app.kubernetes.io/name=morv-gateway)\n", kPad);
  out += "  --gateway-service-ports FIRST-LAST\n";
  out += fmt::format("{}the pod's ports the Services lead to, one per\n", kPad);
  out += fmt::format("{}Gateway and listener port (default 20000-29999)\n", kPad);
  out += "  --gateway-service-address ADDR\n";
  out += fmt::format("{}where those ports are bound (default 0.0.0.0)\n", kPad);
  out += "  --shutdown-delay SECONDS\n";
  out += fmt::format("{}after SIGTERM, /readyz answers 503 and the\n", kPad);
  out += fmt::format("{}listeners serve this long before they close\n", kPad);
  out += fmt::format("{}(default 0)\n", kPad);
  out += "  --log-format FORMAT      text, or json: one JSON object per line\n";
  out += fmt::format("{}(default text)\n", kPad);
  out += "  --data-plane-threads N   worker threads of the data plane, 1 to 1024\n";
  out += fmt::format("{}(default: the CPUs the process may use)\n", kPad);
  out += "  --udp-idle-timeout SECONDS\n";
  out += fmt::format("{}a UDP session in which no datagram moved either\n", kPad);
  out += fmt::format("{}way for this long ends, 1 to 86400 (default {})\n", kPad,
                     morv_proxy::server::conn::kUdpIdleDefault.count());
  out += "  --udp-max-sessions N     UDP sessions the process keeps at once; the\n";
  out += fmt::format("{}least recently active ends to make room, 1 to\n", kPad);
  out += fmt::format("{}10000000 (default {})\n", kPad,
                     morv_proxy::server::conn::kUdpSessionsDefault);
  out += "  --dns-resolver ADDRS     name servers of ExternalName Services' names,\n";
  out += fmt::format("{}IP or IP:port, comma-separated (default: the\n", kPad);
  out += fmt::format("{}nameserver lines of /etc/resolv.conf)\n", kPad);
  out += "  --watch-namespaces NS,NS\n";
  out += fmt::format("{}see only the objects of these namespaces and of\n", kPad);
  out += fmt::format("{}this pod's own (default: every namespace)\n", kPad);
  out += "  --version                print the version\n";
  out += "  -h, --help\n";
  out += "\n";
  out += "commands (morv-gateway COMMAND --help for theirs):\n";
  out += "  translate -f FILE        print the statuses the gateway would write for\n";
  out += fmt::format("{}the manifests of FILE, without a cluster\n", kPad);
  out += "  status                   the Gateways of this controller in the cluster,\n";
  out += fmt::format("{}their listeners and routes, with conditions\n", kPad);
  return out;
}

// Keeps the order given and stops at the first entry that cannot be used, naming it in the error.
std::expected<std::vector<morv_ir::SocketAddr>, std::string> parse_name_servers(
    std::string_view value) {
  std::vector<morv_ir::SocketAddr> out;
  for (const std::string& entry : split_address_pool(value)) {
    if (auto ip = morv_ir::IpAddr::parse(entry)) {
      out.emplace_back(*ip, 53);
    } else if (auto addr = morv_ir::SocketAddr::parse(entry); addr && addr->port() != 0) {
      out.push_back(*addr);
    } else {
      return std::unexpected(morv_ir::quoted(entry) + " is not an IP address or IP:port");
    }
  }
  // Reached with a value such as "" or ",", whose pieces are all empty.
  if (out.empty()) return std::unexpected(std::string("no name server given"));
  return out;
}

std::expected<std::vector<std::string>, std::string> parse_namespaces(std::string_view value) {
  std::vector<std::string> out;
  // The splitter never yields an empty piece, which front() and back() below depend on. Loop
  // variables are non-const so that an accepted name can be moved out.
  for (std::string& name : split_address_pool(value)) {
    // A namespace's name is a DNS label (RFC 1123): what the API server accepts as one.
    const bool label = name.size() <= 63 && morv_ir::is_ascii_alnum(name.front()) &&
                       morv_ir::is_ascii_alnum(name.back()) &&
                       std::ranges::all_of(name, [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (!label) {
      return std::unexpected(morv_ir::quoted(name) +
                             " is not a namespace name (at most 63 lower-case letters, digits "
                             "and '-', starting and ending with a letter or digit)");
    }
    // Repeated names are kept once, in the order of first appearance: "b,a,b" gives b, a.
    if (std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
  }
  if (out.empty()) return std::unexpected(std::string("no namespace given"));
  return out;
}

// Picks out the nameserver lines and gives each address port 53. Lines it cannot use are skipped
// without an error, so the result may be empty.
std::vector<morv_ir::SocketAddr> resolv_conf_servers(std::string_view text) {
  std::vector<morv_ir::SocketAddr> out;
  while (!text.empty()) {
    // A last line without a newline makes find return npos, which min turns into the rest of the
    // text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = morv_ir::trim_white_space(text.substr(0, end));
    // Also limited to the text's size, because end + 1 would step past a last line that has no
    // newline.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with("nameserver")) continue;
    // 10 is the length of "nameserver". The test after it demands a blank, so a longer word that
    // merely starts the same way is not taken for the keyword.
    line.remove_prefix(10);
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    line = morv_ir::trim_white_space(line);
    line = line.substr(0, line.find_first_of(" \t#;"));
    // A scoped IPv6 address names an interface the data plane does not bind to.
    if (auto ip = morv_ir::IpAddr::parse(line)) out.emplace_back(*ip, 53);
  }
  return out;
}

// Splits at commas for the address pool and for the other list options too. " a, ,b," gives a and
// b, so stray commas do no harm, and the result is empty when nothing but blanks and commas is
// given.
std::vector<std::string> split_address_pool(std::string_view value) {
  std::vector<std::string> pool;
  for (;;) {
    const std::size_t comma = value.find(',');
    // On the last piece comma is npos and substr takes everything that remains.
    const std::string_view piece = morv_ir::trim_white_space(value.substr(0, comma));
    if (!piece.empty()) pool.emplace_back(piece);
    if (comma == std::string_view::npos) return pool;
    value.remove_prefix(comma + 1);
  }
}

// Works through the arguments from left to right and stops at the first one that is wrong. An
// option given twice replaces its earlier value instead of adding to it.
Parsed parse_command_line(std::span<const std::string_view> args, std::string_view pod_ip) {
  CommandLine line;
  // Done before the loop so that an explicit bind address overrides it. When pod_ip is not an
  // address, CommandLine's own initial values stay.
  if (const auto ip = morv_ir::IpAddr::parse(pod_ip)) {
    line.probe_addr = morv_ir::SocketAddr(*ip, CommandLine::kDefaultProbePort);
    line.metrics_addr = morv_ir::SocketAddr(*ip, CommandLine::kDefaultMetricsPort);
  }
  // Copied now because --controller-name overwrites the field, while usage texts must go on
  // showing the default.
  const std::string default_name = line.options.controller_name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // "--name=value" is "--name value"; an option without a value takes no "=".
    const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, eq);
    const auto* found = std::find_if(kOptions.begin(), kOptions.end(),
                                     [name](const auto& entry) { return entry.first == name; });
    if (found == kOptions.end() ||
        (eq != std::string_view::npos && takes_no_value(found->second))) {
      return usage_error("morv-gateway: unknown argument " + morv_ir::quoted(arg), default_name);
    }
    // Ends parsing here with status 0: later arguments are not checked and the address pool is not
    // demanded, but a mistake further left has already been reported.
    if (found->second == Opt::Help) return Exit{0, usage_text(default_name), {}};
    if (found->second == Opt::Version) return Exit{0, version_text(), {}};
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 == args.size()) {
      // No '=' was found on this path, so arg is the bare option name. This is a Failure without
      // the usage text, unlike the Exit that a bad value gives.
      return std::unexpected(Failure{std::string(arg) + " needs a value", {}});
    } else {
      // Takes the next argument whatever it looks like and steps over it. In "--log-format
      // --version" the second word is the value, and is then refused as a format.
      value = args[++i];
    }
    switch (found->second) {
      case Opt::ControllerName:
        line.options.controller_name = value;
        break;
      case Opt::CertDir:
        line.options.cert_dir = value;
        break;
      case Opt::AddressPool:
        // An empty list is not refused here but after the loop, where it is known whether a pool
        // is needed at all.
        line.address_pool = split_address_pool(value);
        break;
      case Opt::EnsureClass:
        line.ensure_class = std::string(value);
        break;
      case Opt::ProbeAddress:
      case Opt::MetricsAddress: {
        // Both options share the parsing and the message; name shows the option without any
        // "=value" part.
        auto addr = parse_bind_address(value);
        if (!addr) {
          return usage_error(fmt::format("morv-gateway: {}: {}", name, addr.error()), default_name);
        }
        (found->second == Opt::ProbeAddress ? line.probe_addr : line.metrics_addr) = *addr;
        break;
      }
      case Opt::LeaderElectionNamespace:
        if (value.empty()) {
          return usage_error("morv-gateway: --leader-election-namespace: the namespace is empty",
                             default_name);
        }
        line.leader_election_namespace = std::string(value);
        break;
      case Opt::LogFormat:
        // These words, like the Service types below, must match exactly, including case.
        if (value != "text" && value != "json") {
          return usage_error(
              "morv-gateway: --log-format: " + morv_ir::quoted(value) + " is not text or json",
              default_name);
        }
        line.json_logs = value == "json";
        // The access lines follow the process's own lines, unless a TrafficPolicy says else.
        line.options.access_log_format = line.json_logs ? "JSON" : "Text";
        break;
      case Opt::GatewayService:
        if (value != "LoadBalancer" && value != "NodePort" && value != "ClusterIP") {
          return usage_error("morv-gateway: --gateway-service: " + morv_ir::quoted(value) +
                                 " is not LoadBalancer, NodePort or ClusterIP",
                             default_name);
        }
        line.gateway_service = std::string(value);
        break;
      case Opt::ServiceSelector: {
        auto selector = parse_selector(value);
        if (!selector) {
          return usage_error("morv-gateway: --gateway-service-selector: " + morv_ir::quoted(value) +
                                 " is not key=value,key=value",
                             default_name);
        }
        line.service_selector = std::move(*selector);
        break;
      }
      case Opt::ServicePorts: {
        const auto range = parse_port_range(value);
        if (!range) {
          return usage_error("morv-gateway: --gateway-service-ports: " + morv_ir::quoted(value) +
                                 " is not FIRST-LAST, two ports from 1 to 65535",
                             default_name);
        }
        // Both ends are set together, so the stored range always comes from a single option and is
        // in order.
        line.first_internal_port = range->first;
        line.last_internal_port = range->second;
        break;
      }
      case Opt::ServiceAddress:
        // The parse only checks the value; the text is stored as given. Unlike a pool entry it may
        // be the unspecified address, since the documented default is 0.0.0.0.
        if (!morv_ir::IpAddr::parse(value)) {
          return usage_error("morv-gateway: --gateway-service-address: " + morv_ir::quoted(value) +
                                 " is not an IPv4 or IPv6 address",
                             default_name);
        }
        line.internal_address = std::string(value);
        break;
      case Opt::ShutdownDelay: {
        // parse_port serves here as a parser for a small whole number. Zero is allowed and 3600 is
        // the highest value accepted.
        const auto seconds = morv_ir::parse_port(value);
        if (!seconds || *seconds > 3600) {
          return usage_error("morv-gateway: --shutdown-delay: " + morv_ir::quoted(value) +
                                 " is not a number of seconds from 0 to 3600",
                             default_name);
        }
        line.shutdown_delay = std::chrono::seconds(*seconds);
        break;
      }
      case Opt::DataPlaneThreads: {
        std::size_t n = 0;
        // from_chars stops at the first character that is no digit, so the end must be compared as
        // well: "8x" reads 8 but ends early and is refused. An empty value, a minus sign and an
        // overflow all show up in ec.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || n == 0 ||
            n > CommandLine::kMaxDataPlaneThreads) {
          return usage_error("morv-gateway: --data-plane-threads: " + morv_ir::quoted(value) +
                                 " is not a number from 1 to 1024",
                             default_name);
        }
        line.data_plane_threads = n;
        break;
      }
      case Opt::UdpIdleTimeout: {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The limit is applied before the number becomes a duration, so a huge value never reaches
        // the conversion to seconds.
        if (ec != std::errc() || end != value.data() + value.size() || n == 0 ||
            n > CommandLine::kMaxUdpIdleSeconds) {
          return usage_error("morv-gateway: --udp-idle-timeout: " + morv_ir::quoted(value) +
                                 " is not a number of seconds from 1 to 86400",
                             default_name);
        }
        line.udp.idle = std::chrono::seconds(n);
        break;
      }
      case Opt::UdpMaxSessions: {
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Zero is refused, so a stored limit leaves room for at least one session.
        if (ec != std::errc() || end != value.data() + value.size() || n == 0 ||
            n > CommandLine::kMaxUdpSessions) {
          return usage_error("morv-gateway: --udp-max-sessions: " + morv_ir::quoted(value) +
                                 " is not a number from 1 to 10000000",
                             default_name);
        }
        line.udp.max_sessions = n;
        break;
      }
      case Opt::DnsResolver: {
        auto servers = parse_name_servers(value);
        if (!servers) {
          return usage_error("morv-gateway: --dns-resolver: " + servers.error(), default_name);
        }
        line.options.dns_servers = std::move(*servers);
        // Records that the list came from the command line, which the list alone would not show.
        line.dns_servers_given = true;
        break;
      }
      case Opt::WatchNamespaces: {
        auto namespaces = parse_namespaces(value);
        if (!namespaces) {
          return usage_error("morv-gateway: --watch-namespaces: " + namespaces.error(),
                             default_name);
        }
        // The whole list is replaced only after every name in it has passed.
        line.watch_namespaces = std::move(*namespaces);
        break;
      }
      // Both have returned before the switch; the cases are there so that it names every Opt.
      case Opt::Help:
      case Opt::Version:
        break;
    }
  }
  // Decided after the loop because the two options may come in either order. With Services no pool
  // is needed, so this returns before the pool checks.
  if (line.gateway_service) {
    if (!line.address_pool.empty()) {
      return usage_error("morv-gateway: --address-pool and --gateway-service exclude each other",
                         default_name);
    }
    return line;
  }
  if (line.address_pool.empty()) {
    return usage_error("morv-gateway: --address-pool is required", default_name);
  }
  // A name or a typo would bind every interface of the host instead, and so would an
  // unspecified address: one Gateway would then answer on the addresses of all the others.
  for (const std::string& entry : line.address_pool) {
    // Entries were stored as text and are parsed here only to be judged; the pool keeps them as
    // typed.
    const auto parsed = morv_ir::IpAddr::parse(entry);
    const auto address = parsed ? std::optional(unmapped(*parsed)) : std::nullopt;
    std::string_view fault;
    // The missing address has to be ruled out first, since the other two tests dereference it.
    if (!address) {
      fault = "is not an IPv4 or IPv6 address";
    } else if (address->is_unspecified()) {
      fault = "is the unspecified address, which stands for every address of the host";
    } else if (is_multicast(*address)) {
      fault = "is a multicast address, on which no connection can be accepted";
    }
    // An empty fault means the entry passed. The first entry with a fault ends parsing, so one run
    // reports one bad entry.
    if (!fault.empty()) {
      return usage_error(
          "morv-gateway: --address-pool entry " + morv_ir::quoted(entry) + " " + std::string(fault),
          default_name);
    }
  }
  return line;
}

}  // namespace morv_gateway
