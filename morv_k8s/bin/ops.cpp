/*
 * Answers plain HTTP/1 GET requests with small pages: liveness, readiness and Prometheus metrics.
 * serve_pages binds an address, trying again until that works, then starts a coroutine for each
 * connection it accepts; there PageService turns a request into a lookup in a PageSource and wraps
 * the page found, or an error page, as the response. probe_page and metrics_page have the matching
 * form: a page for a path they know, nullopt for the rest. A scrape builds a new registry from the
 * running totals of the data plane and the control telemetry, so no Prometheus object lives on
 * between scrapes. The connections share the page source and a count of open connections, both
 * kept alive by shared pointers.
 */
#include "morv_k8s/bin/ops.hpp"

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_ir/version.hpp"
#include "morv_k8s/bin/refusal_metrics.hpp"
#include "morv_k8s/controller/leader.hpp"
#include "morv_k8s/telemetry.hpp"
#include "morv_proxy/http/conn_timer.hpp"
#include "morv_proxy/http/hop.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/server/conn/conn_http1.hpp"

namespace morv_gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using morv_core::event::kv;

const morv_core::event::Target& ops_log() {
  static const morv_core::event::Target target("morv_gateway");
  return target;
}

// Probes and scrapes are few; connections beyond this many are closed at once.
constexpr std::size_t kMaxOpsConnections = 32;
// Serves both as the send timeout and as the header timeout, since a slow peer would otherwise
// hold one of the few connection slots.
constexpr std::chrono::seconds kOpsTimeout{10};

// Adapts a PageSource to the request interface of the data plane's HTTP/1 server, so these
// endpoints need no HTTP parser of their own.
class PageService final : public morv_proxy::server::conn::RequestService {
 public:
  explicit PageService(const PageSource& pages) : pages_(pages) {}

  // The checks run in a fixed order, loop, then method, then path, and the 404 page stands when
  // none of them replaces it. A POST to an unknown path therefore gets 405, not 404, and HEAD is
  // refused like any other method that is not GET.
  asio::awaitable<morv_proxy::http::Response> respond(
      morv_proxy::http::Request& request) override {
    Page page{404, "text/plain; charset=utf-8", "not found\n"};
    morv_engine::response::HeaderList headers;
    if (request.headers != nullptr && morv_proxy::http::came_back(*request.headers)) {
      // Sent here by the gateway itself, to a backend name that leads to this port: what is
      // served here is for probes and scrapers, never for the clients of a public listener.
      page = Page{508, "text/plain; charset=utf-8", "loop detected\n"};
    } else if (request.method != "GET") {
      page = Page{405, "text/plain; charset=utf-8", "only GET is served here\n"};
      headers.emplace_back("allow", "GET");
    } else if (auto found = pages_(request.target.path)) {
      page = std::move(*found);
    }
    // Added after the branches because the type belongs to whichever page won; for a 405 it
    // follows the allow header.
    headers.emplace_back("content-type", std::move(page.content_type));
    co_return morv_proxy::http::build(morv_engine::response::BufferedResponse{
        std::move(headers), std::move(page.body), page.status});
  }

 private:
  // Not a copy: the source must outlive the service. serve_ops_connection sees to that by holding
  // its shared pointer for the whole connection.
  const PageSource& pages_;
};

// The parameters are taken by value so that the coroutine frame owns the socket and a share of the
// pages and the count until the connection ends.
asio::awaitable<void> serve_ops_connection(tcp::socket socket, std::shared_ptr<PageSource> pages,
                                           std::shared_ptr<std::size_t> open) {
  // Every connection runs on the one thread of the main loop, so a plain count serves.
  ++*open;
  // Gives the slot back however the coroutine ends: by finishing, by an exception, or by its frame
  // being destroyed. A slot not given back would count against kMaxOpsConnections for the rest of
  // the process.
  struct Leave {
    std::size_t& open;
    ~Leave() { --open; }
  } leave{*open};
  boost::system::error_code ignored;
  // The answers are small, so waiting to fill a segment would only delay them. A failure here
  // costs latency and nothing else, hence the ignored error.
  socket.set_option(tcp::no_delay(true), ignored);
  // The order of these locals matters: the wire uses the socket and the timer, and destruction in
  // reverse order ends each user before what it uses.
  morv_proxy::http::ConnTimer timer(socket);
  morv_proxy::http::SendTimeout wire(socket, timer, kOpsTimeout, nullptr);
  PageService service(*pages);
  morv_proxy::server::conn::Http1Settings settings;
  settings.header_timeout = kOpsTimeout;
  co_await morv_proxy::server::conn::serve_http1(wire, timer, settings, service);
}

// The bound acceptor, or the error of the attempt.
boost::system::error_code bind_to(tcp::acceptor& acceptor, const morv_ir::SocketAddr& addr) {
  // Each step runs only when the ones before it succeeded, so `ec` ends up holding the first
  // failure.
  boost::system::error_code ec;
  // The address passes through its text form to become Asio's own type; the endpoint's protocol
  // then selects an IPv4 or IPv6 socket.
  const tcp::endpoint endpoint(asio::ip::make_address(addr.ip().to_string(), ec), addr.port());
  if (ec) return ec;
  acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have an effect: it lets a restarted process take the port while old
  // connections to it linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The acceptor has to be closed before the caller's next attempt, because opening one that is
    // already open is an error. The separate error code keeps close from overwriting the failure
    // to be returned.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Index 0 is "1xx" and index 3 is "4xx". The index is not checked, so callers must stay below
// kStatusClasses.
std::string_view status_class(std::size_t index) {
  static constexpr std::array<std::string_view, morv_proxy::metrics::kStatusClasses> kClasses = {
      "1xx", "2xx", "3xx", "4xx", "5xx"};
  return kClasses[index];
}

// The numbers of /proc/self/stat after the command name, from the state on (field 3 is [0]).
std::vector<std::string> self_stat() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so only the
  // last one ends it: "7 (a) b) S 1" yields "S", "1". Field n of the file is then at [n - 3]. An
  // unreadable file gives an empty list, which the caller detects by its size.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// The boot time of the host, in seconds since the epoch; 0 when unknown.
double boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // The offset 6 skips "btime " and leaves the number for strtod.
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

// The process metrics every Prometheus client library exports under these names.
void add_process_metrics(prometheus::Registry& registry) {
  namespace prom = prometheus;
  const auto gauge = [&](std::string_view name, std::string_view help, double value) {
    prom::BuildGauge()
        .Name(std::string(name))
        .Help(std::string(help))
        .Register(registry)
        .Add({})
        .Set(value);
  };
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // Joins both parts of a timeval: 2 s and 500000 us give 2.5.
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    // The registry is new for this scrape, so the counter starts at zero and one increment sets it
    // to the absolute total. The counters in metrics_text work the same way.
    prom::BuildCounter()
        .Name("process_cpu_seconds_total")
        .Help("Total user and system CPU time spent in seconds.")
        .Register(registry)
        .Add({})
        .Increment(seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
  const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // From the state on: vsize is field 23, rss 24, starttime 22.
  if (const auto stat = self_stat(); stat.size() > 21) {
    // Field 23 less 3 is index 20, and the value is already in bytes. The highest index used here
    // is 21, which is why the size has to exceed 21.
    gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
          std::strtod(stat[20].c_str(), nullptr));
    // The kernel counts resident memory in pages: 2560 pages of 4096 bytes are 10485760 bytes.
    gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
          std::strtod(stat[21].c_str(), nullptr) * page);
    // The start time is given in clock ticks since boot. With boot at 1700000000, 5000 ticks at
    // 100 per second give 1700000050. Without a known boot time the gauge is left out, as the sum
    // would name a moment near 1970.
    if (const double boot = boot_time(); boot > 0 && ticks > 0) {
      gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            boot + std::strtod(stat[19].c_str(), nullptr) / ticks);
    }
  }
  std::error_code ec;
  std::size_t open = 0;
  // The error_code overloads keep a failed listing from throwing out of the scrape; the gauge is
  // then omitted instead of showing a partial count.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  if (!ec) gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(open));
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // The soft limit is reported, as that is the one at which opening another descriptor fails.
    gauge("process_max_fds", "Maximum number of open file descriptors.",
          static_cast<double>(files.rlim_cur));
  }
}

std::string metrics_text(const std::shared_ptr<morv_k8s::controller::Leadership>& leadership) {
  namespace prom = prometheus;
  // Local to the scrape: a series exists only if it is added below, so whatever has gone from the
  // sources disappears from the output without any removal step.
  prom::Registry registry;
  const morv_proxy::metrics::Totals plane = morv_proxy::metrics::collect();
  auto& control = morv_k8s::telemetry::control();

  auto& requests = prom::BuildCounter()
                       .Name("morv_gateway_requests_total")
                       .Help("Responses sent, by Gateway, listener and status class")
                       .Register(registry);
  // Only the addresses of Gateways that exist, each from when its Gateway took it: the series of
  // a deleted Gateway go with it, and a Gateway that comes to its address starts from nothing.
  const auto names = control.listener_names();
  const auto before = control.counted_before();
  // An address without a baseline gets a default CountedBefore, so the loops below need no
  // separate case for it.
  const auto counted_before = [&](const std::string& addr) {
    const auto it = before.find(addr);
    return it == before.end() ? morv_k8s::telemetry::CountedBefore{} : it->second;
  };
  for (const auto& [addr, counts] : plane.responses) {
    const auto name = names.find(addr);
    if (name == names.end()) continue;
    const morv_k8s::telemetry::CountedBefore base = counted_before(addr);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Skips a class with nothing new since the baseline, and also guards the unsigned
      // subtraction below, which would wrap for a count of 5 against a baseline of 7. A count of
      // 120 against 100 is exported as 20.
      if (counts[i] <= base.responses[i]) continue;
      requests
          .Add({{"gateway", name->second.gateway},
                {"listener", name->second.listeners},
                {"address", addr},
                {"code", std::string(status_class(i))}})
          .Increment(static_cast<double>(counts[i] - base.responses[i]));
    }
  }

  auto& durations =
      prom::BuildHistogram()
          .Name("morv_gateway_request_duration_seconds")
          .Help("Time from a request's head to the end of its answer, by Gateway and status class")
          .Register(registry);
  // The listeners of one Gateway add up to its series.
  std::map<std::pair<std::string, std::size_t>, morv_proxy::metrics::DurationSums> by_gateway;
  for (const auto& [addr, classes] : plane.durations) {
    const auto name = names.find(addr);
    if (name == names.end()) continue;
    const morv_k8s::telemetry::CountedBefore base = counted_before(addr);
    for (std::size_t i = 0; i < classes.size(); ++i) {
      // Uses the same test as the request counter, so a histogram series appears only for a class
      // that has a request series too. at() throws for an absent address: every address with
      // durations must also have response counts.
      if (plane.responses.at(addr)[i] <= base.responses[i]) continue;
      auto& sums = by_gateway[{name->second.gateway, i}];
      // A scrape that crosses the hand-over of an address may read the counts before the
      // baseline: nothing goes below zero.
      const auto since = [](std::uint64_t now, std::uint64_t then) {
        return now > then ? now - then : 0;
      };
      for (std::size_t b = 0; b < sums.buckets.size(); ++b) {
        sums.buckets[b] += since(classes[i].buckets[b], base.durations[i].buckets[b]);
      }
      sums.sum_us += since(classes[i].sum_us, base.durations[i].sum_us);
    }
  }
  const prom::Histogram::BucketBoundaries bounds(morv_proxy::metrics::kDurationBounds.begin(),
                                                 morv_proxy::metrics::kDurationBounds.end());
  for (const auto& [key, sums] : by_gateway) {
    // These are counts per bucket, not running sums; the library accumulates them on output, so 3,
    // 2, 1 is shown as 3, 5, 6. ObserveMultiple requires exactly one more bucket than there are
    // bounds, the last being the one without an upper limit. The sum goes from microseconds to
    // seconds, to match the metric's name.
    const std::vector<double> increments(sums.buckets.begin(), sums.buckets.end());
    durations.Add({{"gateway", key.first}, {"code", std::string(status_class(key.second))}}, bounds)
        .ObserveMultiple(increments, static_cast<double>(sums.sum_us) / 1e6);
  }

  auto& attempts = prom::BuildCounter()
                       .Name("morv_gateway_upstream_attempts_total")
                       .Help("Attempts to forward a request, by backend Services")
                       .Register(registry);
  auto& failures = prom::BuildCounter()
                       .Name("morv_gateway_upstream_failures_total")
                       .Help(
                           "Attempts that got no response (refused, reset, timed out, invalid), "
                           "by backend Services")
                       .Register(registry);
  // Only the upstreams in force: those of deleted routes would otherwise stay for ever.
  const auto in_force = control.upstreams();
  for (const auto& [upstream, counts] : plane.upstreams) {
    // When `in_force` is empty there is no list to filter by, and every upstream is exported.
    if (in_force && !in_force->contains(upstream)) continue;
    // Two upstream names may shorten to the same label. Add then returns the counter that already
    // exists, so their values add up in one series; this is why the code increments and never
    // assigns.
    const prom::Labels labels{{"backend", backend_label(upstream)}};
    attempts.Add(labels).Increment(static_cast<double>(counts[0]));
    failures.Add(labels).Increment(static_cast<double>(counts[1]));
  }

  auto& active = prom::BuildGauge()
                     .Name("morv_gateway_active_connections")
                     .Help("Client connections open (and UDP sessions), by protocol")
                     .Register(registry);
  active.Add({{"protocol", "http1"}})
      .Set(static_cast<double>(
          plane.active[static_cast<std::size_t>(morv_proxy::metrics::Protocol::Http1)]));
  active.Add({{"protocol", "http2"}})
      .Set(static_cast<double>(
          plane.active[static_cast<std::size_t>(morv_proxy::metrics::Protocol::Http2)]));
  active.Add({{"protocol", "tcp"}})
      .Set(static_cast<double>(
          plane.active[static_cast<std::size_t>(morv_proxy::metrics::Protocol::Tcp)]));
  active.Add({{"protocol", "udp"}})
      .Set(static_cast<double>(
          plane.active[static_cast<std::size_t>(morv_proxy::metrics::Protocol::Udp)]));
  auto& relayed = prom::BuildCounter()
                      .Name("morv_gateway_relayed_bytes_total")
                      .Help("Bytes relayed for TCP, TLS passthrough and UDP listeners, by direction")
                      .Register(registry);
  // All four combinations are exported, zeros included, so a rate can be taken from the first byte
  // on. HTTP has no series here.
  for (const auto protocol : {morv_proxy::metrics::Protocol::Tcp,
                              morv_proxy::metrics::Protocol::Udp}) {
    for (const bool to_client : {false, true}) {
      relayed
          .Add({{"protocol", protocol == morv_proxy::metrics::Protocol::Tcp ? "tcp" : "udp"},
                {"direction", to_client ? "to_client" : "from_client"}})
          .Increment(static_cast<double>(
              plane.relayed[morv_proxy::metrics::relayed_index(protocol, to_client)]));
    }
  }

  auto& mirror_skips = prom::BuildCounter()
                           .Name("morv_gateway_mirror_skipped_total")
                           .Help(
                               "Mirror copies of requests not sent: the body was too long to "
                               "copy, or too many copies were in flight")
                           .Register(registry);
  mirror_skips.Add({{"reason", "body_too_large"}})
      .Increment(static_cast<double>(plane.mirror_skips[static_cast<std::size_t>(
          morv_proxy::metrics::MirrorSkip::BodyTooLarge)]));
  mirror_skips.Add({{"reason", "too_many_in_flight"}})
      .Increment(static_cast<double>(plane.mirror_skips[static_cast<std::size_t>(
          morv_proxy::metrics::MirrorSkip::TooManyInFlight)]));

  // An operator sees here whether the kernel spreads new connections over the worker threads.
  auto& accepted = prom::BuildCounter()
                       .Name("morv_gateway_worker_connections_total")
                       .Help("Client connections accepted, by data-plane worker thread")
                       .Register(registry);
  for (const auto& [worker, count] : plane.accepted) {
    accepted.Add({{"worker", std::to_string(worker)}}).Increment(static_cast<double>(count));
  }

  add_refusal_metrics(registry);

  const auto counter = [&](std::string_view name, std::string_view help, std::uint64_t value) {
    prom::BuildCounter()
        .Name(std::string(name))
        .Help(std::string(help))
        .Register(registry)
        .Add({})
        .Increment(static_cast<double>(value));
  };
  // Each of these atomics is loaded by itself, so the four values need not belong to the same
  // instant.
  counter("morv_gateway_config_generations_applied_total", "Configurations the data plane accepted",
          control.generations_applied.load());
  counter("morv_gateway_programming_failures_total", "Passes whose programming failed",
          control.programming_failures.load());
  counter("morv_gateway_certificate_reloads_total",
          "Listener certificates reloaded after their files changed",
          control.certificate_reloads.load());
  counter("morv_gateway_certificate_reload_failures_total",
          "Listener certificates whose changed files could not be loaded",
          control.certificate_reload_failures.load());

  auto& watch_errors = prom::BuildCounter()
                           .Name("morv_gateway_watch_errors_total")
                           .Help("Failed list and watch requests, by resource")
                           .Register(registry);
  for (const auto& [resource, count] : control.watch_errors()) {
    watch_errors.Add({{"resource", resource}}).Increment(static_cast<double>(count));
  }

  auto& served = prom::BuildGauge()
                     .Name("morv_gateway_resource_served")
                     .Help(
                         "1 while the API server serves a watched resource, 0 while its CRD is "
                         "not installed, by resource")
                     .Register(registry);
  for (const auto& [resource, on] : control.resources_served()) {
    served.Add({{"resource", resource}}).Set(on ? 1 : 0);
  }

  auto& write_failures =
      prom::BuildCounter()
          .Name("morv_gateway_status_write_failures_total")
          .Help("Status writes the API server refused or did not answer, by kind")
          .Register(registry);
  for (const auto& [kind, count] : control.status_write_failures()) {
    write_failures.Add({{"kind", kind}}).Increment(static_cast<double>(count));
  }

  auto& bound = prom::BuildGauge()
                    .Name("morv_gateway_listener_bound")
                    .Help("1 while the address of a Gateway's listeners is bound and serving")
                    .Register(registry);
  for (const auto& bind : control.listener_binds()) {
    bound.Add({{"gateway", bind.gateway}, {"listener", bind.listeners}, {"address", bind.address}})
        .Set(bind.bound ? 1 : 0);
  }

  add_process_metrics(registry);

  // A null `leadership` counts as leading and gives 1. The condition groups as (no leadership or
  // leading) ? 1 : 0.
  prom::BuildGauge()
      .Name("morv_gateway_leader")
      .Help("1 while this instance holds the leader lease")
      .Register(registry)
      .Add({})
      .Set(!leadership || leadership->leading() ? 1 : 0);
  // The value is a constant 1; the information is in the labels, which queries can join to other
  // series.
  prom::BuildGauge()
      .Name("morv_gateway_build_info")
      .Help("The build of this process")
      .Register(registry)
      .Add({{"version", std::string(morv_ir::build())}, {"compiler", __VERSION__}})
      .Set(1);

  return prom::TextSerializer().Serialize(registry.Collect());
}

}  // namespace

std::expected<std::optional<morv_ir::SocketAddr>, std::string> parse_bind_address(
    std::string_view text) {
  if (text == "0") return std::optional<morv_ir::SocketAddr>{};
  const std::string full =
      text.starts_with(':') ? fmt::format("0.0.0.0{}", text) : std::string(text);
  auto addr = morv_ir::SocketAddr::parse(full);
  if (!addr) {
    return std::unexpected(
        fmt::format("\"{}\" is not HOST:PORT, :PORT or 0 (HOST an IP address)", text));
  }
  return std::optional<morv_ir::SocketAddr>(*addr);
}

// Cuts each comma-separated part at its last '@' and joins the parts again: "one@5,two@x@7,three"
// becomes "one,two@x,three". A part without '@' stays whole, since rfind then returns npos and
// substr takes everything.
std::string backend_label(std::string_view upstream_name) {
  std::string out;
  while (!upstream_name.empty()) {
    const std::size_t comma = upstream_name.find(',');
    std::string_view part = upstream_name.substr(0, comma);
    part = part.substr(0, part.rfind('@'));
    if (!out.empty()) out += ',';
    out += part;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
    // the last part would be read for ever.
    if (comma == std::string_view::npos) break;
    upstream_name.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// The page of the readiness probe, before what it adds on the resources not served.
Page readiness(const morv_k8s::telemetry::Control& control) {
  // The first reason that applies is the one reported. Stopping is tested first, so an instance
  // that is shutting down answers 503 even when everything else is in order.
  if (control.stopping) {
    return Page{503, "text/plain; charset=utf-8", "not ready: stopping on a signal\n"};
  }
  // An empty text means there is no problem with the leadership.
  if (const std::string problem = control.leader_problem(); !problem.empty()) {
    return Page{503, "text/plain; charset=utf-8", "not ready: " + problem + "\n"};
  }
  if (!control.caches_synced) {
    return Page{503, "text/plain; charset=utf-8", "not ready: the caches have not synced\n"};
  }
  if (!control.first_pass_done) {
    return Page{503, "text/plain; charset=utf-8",
                "not ready: the first programming pass has not run\n"};
  }
  if (const auto unbound = control.unbound_service_ports(); !unbound.empty()) {
    std::string listed;
    // The separator goes before each entry but the first, giving "a, b" without a trailing comma.
    for (const std::string& entry : unbound) listed += (listed.empty() ? "" : ", ") + entry;
    return Page{
        503, "text/plain; charset=utf-8",
        "not ready: the ports the Gateways' Services lead to are not all bound: " + listed + "\n"};
  }
  return Page{200, "text/plain; charset=utf-8", "ok\n"};
}

}  // namespace

// /healthz looks at no state: an answer at all shows that the loop serving it still runs. nullopt
// leaves PageService with its 404.
std::optional<Page> probe_page(std::string_view path) {
  if (path == "/healthz") return Page{200, "text/plain; charset=utf-8", "ok\n"};
  if (path != "/readyz") return std::nullopt;
  const auto& control = morv_k8s::telemetry::control();
  Page page = readiness(control);
  // A kind whose CRD is missing does not keep the instance from serving the others, but an
  // operator looking at readiness should learn that its objects are not served.
  for (const auto& [resource, crd] : control.resources_absent()) {
    // Only the body grows, the status stays: a ready instance answers 200 with "ok" and one such
    // line for each absent resource. The lines are added to a 503 page as well.
    page.body += fmt::format("not watched: {} ({} is not installed)\n", resource,
                             crd.empty() ? std::string("its CRD") : "the CRD " + crd);
  }
  return page;
}

// The path is compared first, so the cost of gathering all metrics is paid only for a real scrape.
std::optional<Page> metrics_page(
    std::string_view path, const std::shared_ptr<morv_k8s::controller::Leadership>& leadership) {
  if (path != "/metrics") return std::nullopt;
  // The version parameter names the Prometheus text exposition format, by which a scraper chooses
  // its parser.
  return Page{200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(leadership)};
}

// Has no normal end: the first loop leaves only once the address is bound, and the second accepts
// for as long as the coroutine lives. A busy port therefore delays the endpoint without failing
// the process.
asio::awaitable<void> serve_pages(std::string what, morv_ir::SocketAddr addr, PageSource pages) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  std::chrono::milliseconds delay{100};
  for (;;) {
    const boost::system::error_code ec = bind_to(acceptor, addr);
    if (!ec) break;
    ops_log().error("could not serve the endpoint; retrying", kv("endpoint", what),
                    kv("bind", addr.to_string()), kv("err", ec.message()));
    asio::steady_timer pause(executor, delay);
    // as_tuple returns the error as a value instead of throwing it, so an interrupted wait merely
    // leads to an earlier attempt.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // The waits double from 100 ms: 200, 400 and so on to 25600, then stay at 30000.
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(30));
  }
  // The address bound, which names the port the system chose when the option gave port 0.
  boost::system::error_code unknown;
  const auto bound = morv_ir::SocketAddr::from_sockaddr(acceptor.local_endpoint(unknown).data());
  // If the bound address cannot be read back, the one asked for is logged.
  ops_log().info("serving the endpoint", kv("endpoint", what),
                 kv("bind", (!unknown && bound ? *bound : addr).to_string()));
  // Moved to the heap once and shared, so connections neither copy the source nor depend on this
  // frame to keep it alive.
  auto shared = std::make_shared<PageSource>(std::move(pages));
  auto open = std::make_shared<std::size_t>(0);
  for (;;) {
    // With as_tuple a failed accept arrives in `ec`; thrown, it would end this coroutine and the
    // endpoint with it.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors, most likely: let some go before the next accept.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // With 32 open, the next connection is accepted and dropped at once, so its peer learns of it
    // instead of waiting in the listen backlog.
    if (*open >= kMaxOpsConnections) continue;  // closed as it goes
    // Not awaited, so a slow connection does not hold up the next accept. An exception that ends
    // the connection goes to the completion handler and not into this loop.
    asio::co_spawn(executor, serve_ops_connection(std::move(socket), shared, open),
                   morv_core::task::logged(ops_log(), "endpoint connection"));
  }
}

}  // namespace morv_gateway
