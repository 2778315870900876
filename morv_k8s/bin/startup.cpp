#include "morv_k8s/bin/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_k8s/bin/cli.hpp"
#include "morv_k8s/bin/ensure_class.hpp"
#include "morv_k8s/bin/logging.hpp"
#include "morv_k8s/bin/ops.hpp"
#include "morv_k8s/bin/status_command.hpp"
#include "morv_k8s/bin/translate.hpp"
#include "morv_k8s/controller/controller.hpp"
#include "morv_k8s/controller/leader.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_k8s/kube/client.hpp"
#include "morv_k8s/telemetry.hpp"
#include "morv_proxy/http/descriptors.hpp"
#include "morv_proxy/server/conn/budget.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_gateway {
namespace {

const morv_core::event::Target& log() {
  static const morv_core::event::Target target("morv_gateway");
  return target;
}

// The client's text when neither a kubeconfig nor an in-cluster account was found.
constexpr std::string_view kNoConfiguration = "no Kubernetes client configuration";

// The namespace of the leader Lease: --leader-election-namespace, else the pod's own.
std::string lease_namespace(const CommandLine& line) {
  const char* ns = std::getenv("POD_NAMESPACE");
  return line.leader_election_namespace.value_or(ns != nullptr && *ns != '\0' ? ns : "morv-system");
}

// The pod's own namespace (POD_NAMESPACE), where the Gateways' Services go; without it, that of
// the Lease.
std::string own_namespace(const CommandLine& line) {
  const char* ns = std::getenv("POD_NAMESPACE");
  return ns != nullptr && *ns != '\0' ? std::string(ns) : lease_namespace(line);
}

using Elector = std::pair<std::shared_ptr<morv_k8s::controller::LeaderElector>,
                          std::shared_ptr<morv_k8s::controller::Leadership>>;

// The Lease of this controller name in the pod's namespace. MORV_LEASE_TIMINGS
// ("lease,renew,retry" in milliseconds) shortens the timings for tests.
std::expected<Elector, Failure> make_elector(const morv_k8s::kube::Client& client,
                                             const CommandLine& line) {
  const std::string& controller_name = line.options.controller_name;
  morv_k8s::controller::LeaseConfig config;
  config.ns = lease_namespace(line);
  config.name = morv_k8s::controller::lease_name_for(controller_name);
  config.identity = morv_k8s::controller::make_identity();
  if (const char* timings = std::getenv("MORV_LEASE_TIMINGS")) {
    auto parsed = morv_k8s::controller::parse_lease_timings(timings);
    if (!parsed) {
      return std::unexpected(
          Failure{"MORV_LEASE_TIMINGS is not \"lease,renew,retry\" in "
                  "milliseconds, each shorter than the one before",
                  {}});
    }
    config.timings = *parsed;
  }
  // A renewal that hangs must give up in time for the next one before the deadline.
  morv_k8s::kube::ClientOptions options;
  options.request_timeout = config.timings.renew_deadline / 2;
  options.connect_timeout = std::min(options.connect_timeout, options.request_timeout);
  auto transport = morv_k8s::kube::Transport::create(client.config(), options);
  if (!transport) {
    return std::unexpected(
        Failure{"could not reach the Kubernetes API", {transport.error().message()}});
  }
  auto leadership = std::make_shared<morv_k8s::controller::Leadership>();
  auto elector = std::make_shared<morv_k8s::controller::LeaderElector>(
      std::move(*transport), std::move(config), leadership);
  return Elector{std::move(elector), std::move(leadership)};
}

// Raises the descriptor limit as far as it goes and sets the connection budget from it, or from
// MORV_CONNECTION_BUDGET when that is set, and the descriptors that the data plane's connections
// may hold together: the rest are the controller's, whatever the traffic.
std::expected<void, Failure> set_connection_budget() {
  namespace conn = morv_proxy::server::conn;
  namespace held = morv_proxy::http::descriptors;
  const std::size_t descriptors = conn::raise_descriptor_limit();
  std::size_t budget = conn::budget_for(descriptors);
  held::set_share(conn::descriptor_share_for(descriptors));
  if (const char* setting = std::getenv("MORV_CONNECTION_BUDGET")) {
    const std::string_view text(setting);
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) {
      return std::unexpected(
          Failure{"MORV_CONNECTION_BUDGET is not a positive number of connections", {}});
    }
    budget = value;
  }
  conn::ConnectionBudget::process().set_limit(budget);
  log().info("connection budget", morv_core::event::kv("connections", budget),
             morv_core::event::kv("descriptor_limit", descriptors),
             morv_core::event::kv("connection_descriptors", held::share()));
  return {};
}

// The class creation of a new leader: a failure is said, not fatal, since the process serves.
boost::asio::awaitable<void> ensure_class_logged(morv_k8s::kube::Client client, std::string name,
                                                 std::string controller_name) {
  auto created = co_await ensure_class(client, name, controller_name);
  if (!created) {
    log().error("could not create the GatewayClass", morv_core::event::kv("name", name),
                morv_core::event::kv("err", created.error()));
  }
}

// In Service mode the endpoints bind the pod's own address, where the kubelet probes and
// Prometheus scrapes, while `kubectl port-forward` connects to the pod's loopback address: there
// they answer too, on the same port. Not in the address-pool mode, whose pod shares the node's
// loopback with the node's own services, nor for an address that already is the loopback's, every
// address, or a port the system picks.
std::optional<morv_ir::SocketAddr> loopback_twin(const CommandLine& line,
                                                 const morv_ir::SocketAddr& addr) {
  if (!line.gateway_service || addr.ip().is_unspecified() || addr.port() == 0) return std::nullopt;
  const auto loopback = morv_ir::IpAddr::parse(addr.is_v4() ? "127.0.0.1" : "::1");
  if (!loopback || addr.ip() == *loopback) return std::nullopt;
  return morv_ir::SocketAddr(*loopback, addr.port());
}

// The probes and the metrics, on one port when both are given the same address; in Service mode
// also on the pod's loopback.
void start_endpoints(const boost::asio::any_io_executor& executor, const CommandLine& line,
                     const std::shared_ptr<morv_k8s::controller::Leadership>& leadership) {
  const auto metrics = [leadership](std::string_view path) {
    return metrics_page(path, leadership);
  };
  // The names are literals: the completion handlers keep them for the tasks' lifetime.
  const auto serve = [&](std::string_view what, std::string_view on_loopback,
                         const morv_ir::SocketAddr& addr, const PageSource& pages) {
    boost::asio::co_spawn(executor, serve_pages(std::string(what), addr, pages),
                          morv_core::task::logged(log(), what));
    if (const auto twin = loopback_twin(line, addr)) {
      boost::asio::co_spawn(executor, serve_pages(std::string(on_loopback), *twin, pages),
                            morv_core::task::logged(log(), on_loopback));
    }
  };
  if (line.probe_addr && line.probe_addr == line.metrics_addr) {
    serve("probes and metrics", "probes and metrics on the loopback", *line.probe_addr,
          [metrics](std::string_view path) {
            auto page = probe_page(path);
            return page ? page : metrics(path);
          });
    return;
  }
  if (line.probe_addr) serve("probes", "probes on the loopback", *line.probe_addr, probe_page);
  if (line.metrics_addr) {
    serve("metrics", "metrics on the loopback", *line.metrics_addr, metrics);
  }
}

// Finding nothing to connect with is not an unreachable server: says which it was.
Failure client_failure(const morv_k8s::kube::Error& error) {
  const std::string& text = error.message();
  if (text.starts_with(morv_k8s::kube::kBrokenKubeconfig)) {
    return Failure{"broken kubeconfig", {text.substr(morv_k8s::kube::kBrokenKubeconfig.size())}};
  }
  if (text.starts_with(kNoConfiguration) && text.size() > kNoConfiguration.size() + 2) {
    return Failure{std::string(kNoConfiguration), {text.substr(kNoConfiguration.size() + 2)}};
  }
  return Failure{"could not reach the Kubernetes API", {text}};
}

void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// `morv-gateway translate ...` and `morv-gateway status ...`: they end the process when done,
// without logging set up, since standard output is theirs.
std::expected<int, Failure> run_subcommand(std::span<const std::string_view> args,
                                           bool translating) {
  if (translating) {
    auto parsed = parse_translate_line(args);
    if (const auto* exit = std::get_if<Exit>(&parsed)) {
      write_all(stdout, exit->out);
      write_all(stderr, exit->err);
      return exit->status;
    }
    auto done = translate(std::get<TranslateLine>(parsed), [] {
      return std::string{std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>()};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    write_all(stderr, done->notes);
    write_all(stdout, done->out);
    return 0;
  }
  auto parsed = parse_status_line(args);
  if (const auto* exit = std::get_if<Exit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->status;
  }
  auto client = morv_k8s::kube::Client::infer(morv_k8s::kube::Environment::process());
  if (!client) return std::unexpected(client_failure(client.error()));
  auto table = status_table(*client, std::get<StatusLine>(parsed));
  if (!table) return std::unexpected(std::move(table.error()));
  write_all(stdout, *table);
  return 0;
}

}  // namespace

boost::asio::awaitable<std::expected<int, Failure>> main_body(std::vector<std::string> args) {
  morv_proxy::tls::install_default_provider();

  const std::vector<std::string_view> views(args.begin(), args.end());
  if (!views.empty() && (views.front() == "translate" || views.front() == "status")) {
    co_return run_subcommand(std::span(views).subspan(1), views.front() == "translate");
  }
  const char* pod_ip = std::getenv("POD_IP");
  Parsed parsed = parse_command_line(views, pod_ip != nullptr ? pod_ip : "");
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (const auto* exit = std::get_if<Exit>(&*parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    co_return exit->status;
  }
  CommandLine line = std::get<CommandLine>(std::move(*parsed));
  // A level filter that cannot be read is a fault of the configuration, like a bad flag: the
  // process must not start with its errors silenced or its debugging lines missing.
  const auto logging = setup_logging(line.json_logs);
  if (!logging) {
    write_all(stderr, logging.error() + "\n");
    co_return 2;
  }
  if (auto budget = set_connection_budget(); !budget) {
    co_return std::unexpected(std::move(budget.error()));
  }

  // Inferring the configuration sends nothing: an unreachable server shows up later, in the
  // first request.
  // One blocking thread per status write in flight, so that the writes overlap.
  morv_k8s::kube::ClientOptions client_options;
  client_options.blocking_threads = morv_k8s::controller::kStatusWriteConcurrency;
  auto client = morv_k8s::kube::Client::infer(morv_k8s::kube::Environment::process(),
                                              std::move(client_options));
  if (!client) co_return std::unexpected(client_failure(client.error()));

  auto leader = make_elector(*client, line);
  if (!leader) co_return std::unexpected(std::move(leader.error()));
  const auto elector = leader->first;
  const auto leadership = leader->second;
  if (line.ensure_class) {
    // Only the leader creates the class. The first attempt at the Lease is made here, so that
    // the class exists before start-up goes on whenever this instance leads, and an API server
    // that cannot be reached ends start-up as the creation would have.
    // Named: g++ 12 destroys a temporary lambda given to an awaited call twice.
    const auto step = [elector] { return elector->step(); };
    auto first = co_await client->offload(step);
    // A Lease without its namespace is said loudly by the elector; the process still serves.
    std::optional<std::string> failed;
    if (!first) {
      if (!morv_k8s::controller::is_missing_namespace(first.error())) {
        failed = first.error().message();
      }
    } else if (*first) {
      auto created = co_await ensure_class(*client, *line.ensure_class,
                                                                 line.options.controller_name);
      if (!created) failed = created.error().message();
    }
    if (failed) co_return std::unexpected(Failure{std::move(*failed), {}});
    // A later leader creates it when it is missing then, and says so when it cannot.
    const auto executor = co_await boost::asio::this_coro::executor;
    leadership->observe([client = *client, executor, name = *line.ensure_class,
                         controller_name = line.options.controller_name](bool leading) {
      if (!leading) return;
      boost::asio::co_spawn(executor, ensure_class_logged(client, name, controller_name),
                            morv_core::task::logged(log(), "class creation"));
    });
  }
  client->start_task("leader-elect",
                     [elector](morv_k8s::kube::Interrupt& stop) { elector->run(stop); });

  const auto pool_size = static_cast<std::uint64_t>(line.address_pool.size());
  log().info("morv-gateway starting",
             morv_core::event::kv("controller", line.options.controller_name),
             morv_core::event::kv("addresses", pool_size));

  const auto executor = co_await boost::asio::this_coro::executor;
  start_endpoints(executor, line, leadership);

  auto dataplane = std::make_shared<morv_k8s::dataplane::Dataplane>(line.data_plane_threads, line.udp);
  log().info("data plane threads",
             morv_core::event::kv("threads", static_cast<std::uint64_t>(dataplane->threads())));
  // A termination signal ends the process well: the listeners close first, then the process
  // exits, which also ends the watches (they have no other end). The handler runs on this thread,
  // the one that makes every data-plane call, so it never meets a generation being started.
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGTERM, SIGINT);
  // With a shutdown delay the instance first says it is not ready and keeps serving, so that
  // the load balancers in front stop sending it connections before its listeners close; the
  // loop keeps answering the probes meanwhile.
  auto drain_timer = std::make_shared<boost::asio::steady_timer>(executor);
  signals->async_wait([signals, dataplane, elector, drain_timer, delay = line.shutdown_delay](
                          const boost::system::error_code& ec, int number) {
    if (ec) return;
    // The drain below holds this thread; a second signal meets the default action again and
    // ends the process at once. The default comes back before the line below is written, so
    // that a second signal sent on seeing it is never taken by this set.
    boost::system::error_code ignored;
    signals->clear(ignored);
    morv_k8s::telemetry::control().stopping = true;
    log().info(
        "stopping on signal",
        morv_core::event::kv("signal", std::string(number == SIGTERM ? "SIGTERM" : "SIGINT")),
        morv_core::event::kv("shutdown_delay_s", static_cast<std::uint64_t>(delay.count())));
    std::fflush(nullptr);
    const auto close = [dataplane, elector] {
      log().info("closing the listeners");
      std::fflush(nullptr);
      dataplane->stop();
      // A standby takes over at once instead of waiting for the Lease to run out.
      elector->release();
      std::fflush(nullptr);
      std::_Exit(0);
    };
    if (delay == std::chrono::seconds::zero()) close();
    drain_timer->expires_after(delay);
    drain_timer->async_wait([close](const boost::system::error_code& waited) {
      if (!waited) close();
    });
  });
  if (!line.dns_servers_given) {
    std::ifstream conf("/etc/resolv.conf");
    const std::string text{std::istreambuf_iterator<char>(conf), std::istreambuf_iterator<char>()};
    line.options.dns_servers = resolv_conf_servers(text);
    if (line.options.dns_servers.empty()) {
      log().warn("no name server in /etc/resolv.conf; ExternalName backends answer 502");
    }
  }
  morv_k8s::controller::Controller controller(std::move(*client), std::move(line.options),
                                              std::move(line.address_pool), std::move(dataplane));
  controller.leadership = leadership;
  if (!line.watch_namespaces.empty()) {
    // The gateway's own namespace holds its Services in Service mode, which it must see to keep
    // them; it is watched whether it was named or not.
    const std::string own = own_namespace(line);
    if (std::ranges::find(line.watch_namespaces, own) == line.watch_namespaces.end()) {
      line.watch_namespaces.push_back(own);
    }
    std::string listed;
    for (const std::string& ns : line.watch_namespaces) {
      if (!listed.empty()) listed += ',';
      listed += ns;
    }
    log().info("watching namespaces", morv_core::event::kv("namespaces", listed));
    controller.watch_namespaces = line.watch_namespaces;
  }
  if (line.gateway_service) {
    morv_k8s::controller::ServiceMode mode;
    mode.type = *line.gateway_service;
    mode.ns = own_namespace(line);
    mode.selector = line.service_selector;
    mode.bind_address = line.internal_address;
    mode.first_port = line.first_internal_port;
    mode.last_port = line.last_internal_port;
    // Port 0 is the system's pick from its ephemeral range, unknown here.
    for (const auto& own : {line.probe_addr, line.metrics_addr}) {
      if (own && own->port() != 0) mode.own_ports.insert(own->port());
    }
    controller.service_mode = std::move(mode);
  }
  if (line.metrics_addr)
    controller.own_endpoints.push_back({"--metrics-bind-address", *line.metrics_addr});
  if (line.probe_addr) {
    controller.own_endpoints.push_back({"--health-probe-bind-address", *line.probe_addr});
  }
  morv_k8s::kube::Error failed =
      co_await morv_k8s::controller::Controller::run(std::move(controller));
  co_return std::unexpected(Failure{failed.message(), {}});
}

}  // namespace morv_gateway
