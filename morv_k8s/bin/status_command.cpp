/*
 * Builds what the status subcommand prints. The command line gives either a controller name or an
 * exit with its text. The table is then made from several listings: the classes decide which
 * Gateways are claimed, the route kinds are filed in a map under the Gateway that each parent
 * entry names, and rows are built Gateway by Gateway from both. Gateways are sorted by key and
 * their routes by text, so those orders do not depend on the server's. A failed listing gives up
 * the whole table instead of showing part of it.
 */
#include "morv_k8s/bin/status_command.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "morv_ir/text.hpp"
#include "morv_k8s/api/api_grpcroute.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/api_l4route.hpp"
#include "morv_k8s/api/api_tlsroute.hpp"
#include "morv_k8s/world.hpp"

namespace morv_gateway {
namespace {

using morv_k8s::world::ObjectKey;

// The text goes into the third member with status 1, while help fills the second member with
// status 0.
Exit status_usage_error(std::string first_line) {
  return Exit{1, {}, std::move(first_line) + "\n\n" + status_usage_text() + "\n"};
}

// Every object of the kind, page by page; none when the server does not serve the kind and
// `optional` says the gateway does without it.
template <class T>
std::expected<std::optional<std::vector<T>>, Failure> list_all(const morv_k8s::kube::Client& client,
                                                               bool optional) {
  const auto api = morv_k8s::kube::Api<T>::all(client);
  std::vector<T> out;
  // An empty token asks for the first page and, in a reply, marks the last one. The loop therefore
  // runs at least once, and a served kind without objects gives an empty vector, not nullopt.
  std::string token;
  do {
    auto page = api.list_page(500, token);
    if (!page) {
      // Only a not-found reply for an optional kind counts as an absent kind; a 403, for example,
      // is still a failure. With `optional` false nullopt cannot come back, so such callers
      // dereference the result without checking.
      if (optional && page.error().is_not_found()) return std::nullopt;
      return std::unexpected(Failure{"could not list " + std::string(T::identity.plural),
                                     {page.error().message()}});
    }
    for (T& item : page->items) out.push_back(std::move(item));
    token = page->metadata.continue_token;
  } while (!token.empty());
  return out;
}

// "Type=Status Reason, ...", or "-" for none.
std::string conditions_text(const std::vector<morv_k8s::api::Condition>& conditions) {
  if (conditions.empty()) return "-";
  std::string out;
  for (const auto& c : conditions) {
    if (!out.empty()) out += ", ";
    out += c.type + '=' + c.status;
    if (!c.reason.empty()) out += ' ' + c.reason;
  }
  return out;
}

// The status of the condition `type`, "Unknown" when there is none.
std::string condition_status(const std::vector<morv_k8s::api::Condition>& conditions,
                             std::string_view type) {
  const auto it = std::ranges::find(conditions, type, &morv_k8s::api::Condition::type);
  return it == conditions.end() ? "Unknown" : it->status;
}

struct Row {
  std::string gateway;
  std::string object;
  std::string programmed;
  std::string conditions;
};

// One route parent entry that this controller wrote for a Gateway.
struct Attached {
  std::string object;
  std::vector<morv_k8s::api::Condition> conditions;
};

// Adds one kind's routes to what earlier calls left in `out`. It does not ask whether the named
// Gateway exists or is claimed: status_table looks up only its own keys and ignores the rest.
template <class T>
std::expected<void, Failure> collect_routes(const morv_k8s::kube::Client& client,
                                            const StatusLine& line, std::string_view kind,
                                            std::map<ObjectKey, std::vector<Attached>>& out) {
  auto routes = list_all<T>(client, true);
  if (!routes) return std::unexpected(std::move(routes.error()));
  if (!*routes) return {};
  for (const T& route : **routes) {
    if (!route.status) continue;
    const ObjectKey key = morv_k8s::world::key_of(route.metadata);
    for (const auto& parent : route.status->parents) {
      const auto& ref = parent.parentRef;
      // An absent group and kind take these Gateway API defaults, so a parentRef with just a name
      // means a Gateway; one of kind Service is passed over.
      const bool gateway = ref.group.value_or("gateway.networking.k8s.io") ==
                               "gateway.networking.k8s.io" &&
                           ref.kind.value_or("Gateway") == "Gateway";
      if (parent.controllerName != line.controller_name || !gateway) continue;
      std::string object = std::string(kind) + ' ' + morv_k8s::world::to_string(key);
      if (ref.sectionName) object += " (" + *ref.sectionName + ')';
      // Without a namespace the parentRef means the route's own: route default/app with parent web
      // is filed under default/web.
      out[ObjectKey{ref.namespace_.value_or(key.namespace_), ref.name}].push_back(
          {std::move(object), parent.conditions});
    }
  }
  return {};
}

std::string render_table(const std::vector<Row>& rows) {
  std::array<std::size_t, 3> width{7, 6, 10};  // the headings
  for (const Row& r : rows) {
    width[0] = std::max(width[0], r.gateway.size());
    width[1] = std::max(width[1], r.object.size());
    width[2] = std::max(width[2], r.programmed.size());
  }
  // Each width is at least the longest text of its column, so the resize pads and never cuts. With
  // default/web (11 bytes) as the longest name the first column takes 13.
  const auto cell = [](std::string text, std::size_t w) {
    text.resize(w + 2, ' ');
    return text;
  };
  std::string out = cell("GATEWAY", width[0]) + cell("OBJECT", width[1]) +
                    cell("PROGRAMMED", width[2]) + "CONDITIONS\n";
  for (const Row& r : rows) {
    out += cell(r.gateway, width[0]) + cell(r.object, width[1]) + cell(r.programmed, width[2]) +
           r.conditions + '\n';
  }
  return out;
}

}  // namespace

std::string status_usage_text() {
  return "usage: morv-gateway status [options]\n"
         "\n"
         "Lists the Gateways of the classes this controller claims, their listeners and the\n"
         "routes attached to them, with their conditions, from the cluster of the kubeconfig\n"
         "($KUBECONFIG, ~/.kube/config or the pod's service account). Reads only.\n"
         "\n"
         "  --controller-name NAME   GatewayClass.spec.controllerName to claim\n"
         "                           (default " +
         morv_k8s::lower::Options{}.controller_name +
         ")\n"
         "  -h, --help\n";
}

std::variant<StatusLine, Exit> parse_status_line(std::span<const std::string_view> args) {
  StatusLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return Exit{0, status_usage_text(), {}};
    // Only a double-dash argument is split, at its first '='. Otherwise `eq` is npos and the
    // substr below yields the whole argument, so one comparison serves both spellings.
    const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    if (arg.substr(0, eq) != "--controller-name") {
      return status_usage_error("morv-gateway status: unknown argument " + morv_ir::quoted(arg));
    }
    if (eq != std::string_view::npos) {
      line.controller_name = arg.substr(eq + 1);
    } else if (i + 1 == args.size()) {
      return status_usage_error("morv-gateway status: --controller-name needs a value");
    } else {
      line.controller_name = args[++i];
    }
  }
  return line;
}

std::expected<std::string, Failure> status_table(const morv_k8s::kube::Client& client,
                                                 const StatusLine& line) {
  namespace api = morv_k8s::api;
  auto classes = list_all<api::GatewayClass>(client, false);
  if (!classes) return std::unexpected(std::move(classes.error()));
  std::set<std::string> claimed;
  for (const auto& c : **classes) {
    if (c.spec.controllerName == line.controller_name && c.metadata.name) {
      claimed.insert(*c.metadata.name);
    }
  }
  auto gateways = list_all<api::Gateway>(client, false);
  if (!gateways) return std::unexpected(std::move(gateways.error()));
  // The pointers lead into `gateways`, which has to stay unchanged until the rows are built.
  std::vector<std::pair<ObjectKey, const api::Gateway*>> ours;
  for (const auto& g : **gateways) {
    if (claimed.contains(g.spec.gatewayClassName)) {
      ours.emplace_back(morv_k8s::world::key_of(g.metadata), &g);
    }
  }
  if (ours.empty()) {
    return "no Gateway of a GatewayClass with controllerName " + line.controller_name + '\n';
  }
  std::ranges::sort(ours, {}, &std::pair<ObjectKey, const api::Gateway*>::first);

  std::map<ObjectKey, std::vector<Attached>> attached;
  // The braced list makes all five calls, left to right, before the first result is examined. The
  // loop variable is a copy because the list's elements are const and the error is moved out.
  for (auto collected : {collect_routes<api::HttpRoute>(client, line, "HTTPRoute", attached),
                         collect_routes<api::GrpcRoute>(client, line, "GRPCRoute", attached),
                         collect_routes<api::TlsRoute>(client, line, "TLSRoute", attached),
                         collect_routes<api::TcpRoute>(client, line, "TCPRoute", attached),
                         collect_routes<api::UdpRoute>(client, line, "UDPRoute", attached)}) {
    if (!collected) return std::unexpected(std::move(collected.error()));
  }

  std::vector<Row> rows;
  for (const auto& [key, gateway] : ours) {
    const std::string name = morv_k8s::world::to_string(key);
    // Stands in for a Gateway without a status, so that the reference below binds either way
    // without copying one.
    static const api::GatewayStatus kNone;
    const api::GatewayStatus& status = gateway->status ? *gateway->status : kNone;
    // The data plane serves what the Gateway's Programmed condition says it serves.
    const std::string programmed = condition_status(status.conditions, "Programmed");
    rows.push_back({name, "Gateway", programmed, conditions_text(status.conditions)});
    for (const auto& listener : status.listeners) {
      const auto own = condition_status(listener.conditions, "Programmed");
      // A listener's own verdict counts only when it is negative. Under a Gateway that is False, a
      // listener saying True shows False; under one that is True, a listener saying False shows
      // False, and one without the condition shows True.
      rows.push_back({name, "listener " + listener.name,
                      own == "Unknown" ? programmed : own == "True" ? programmed : own,
                      conditions_text(listener.conditions)});
    }
    auto routes = attached.find(key);
    if (routes == attached.end()) continue;
    std::ranges::sort(routes->second, {}, &Attached::object);
    for (const Attached& route : routes->second) {
      const std::string accepted = condition_status(route.conditions, "Accepted");
      // Anything but an Accepted of True, a missing condition included, shows False; an accepted
      // route is served as far as its Gateway is.
      rows.push_back({name, route.object, accepted == "True" ? programmed : "False",
                      conditions_text(route.conditions)});
    }
  }
  return render_table(rows);
}

}  // namespace morv_gateway
