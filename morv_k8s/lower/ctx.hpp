#pragma once
// The working parts of the translation: the per-call context with one member per lowering
// step, and the small values and free functions the steps share. `lower.hpp` is the entry;
// this header is for the steps themselves and their tests.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_k8s/lower/lower.hpp"

namespace morv_k8s::lower {

namespace ir = morv_ir;

// One HTTPRoute of the snapshot with its key.
using RouteEntry = std::pair<ObjectKey, api::HttpRoute>;

// Route key -> the parent statuses recorded for the route during one pass.
using RouteStatusMap = std::map<ObjectKey, std::vector<api::RouteParentStatus>>;

// Why something could not be used: a condition reason and message.
struct Refusal {
  std::string reason;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// Hostnames

// One host name a route serves on a listener.
struct Hostname {
  enum class Form : std::uint8_t { Any, Exact, Wildcard };
  Form form = Form::Any;
  std::string text;  // empty for Any; a wildcard keeps its leading "*."

  static Hostname any() { return {}; }
  // "*." and more is a wildcard; every other text (also "*" alone) an exact name.
  static Hostname classify(std::string_view text);

  // Byte length of an exact or wildcard text; 0 for Any.
  std::uint64_t len() const;
  // Byte length of an exact name; 0 otherwise.
  std::uint64_t precise_len() const;

  bool operator==(const Hostname&) const = default;
};

// The label-boundary suffix test: `name` is longer, ends with `suffix`, and a "." precedes it.
bool suffix_matches(std::string_view name, std::string_view suffix);
// The host name both a (non-empty) listener hostname and one route hostname admit.
std::optional<std::string> intersect_one(std::string_view listener, std::string_view route);
// The host names a route may serve on a listener, de-duplicated, in route order.
std::vector<Hostname> intersect_hostnames(const std::optional<std::string>& listener,
                                          std::span<const std::string> route);

// Location candidates and their order

// Precedence of a location candidate; see `cmp`.
struct SortKey {
  std::uint64_t precise_host_len = 0;
  std::uint64_t host_len = 0;
  std::uint8_t path_kind = 0;  // 0 exact, 1 prefix, 2 regular expression
  std::uint64_t path_len = 0;
  bool has_method = false;
  std::uint64_t header_count = 0;
  std::uint64_t query_count = 0;
  std::string created;
  std::string route;
  std::uint64_t rule_index = 0;
  std::uint64_t match_index = 0;

  // Less means "sorts first": longer precise host, longer host, lower path kind, longer path,
  // with a method, more headers, more query parameters, then older `created`, smaller
  // `route`, smaller rule and match indexes.
  std::strong_ordering cmp(const SortKey& other) const;
  bool operator==(const SortKey&) const = default;
};

// One future location of a server, with its route rule's path test and guards.
struct Candidate {
  ir::matcher::PathMatch path;
  ir::Location location;
  SortKey key;
  std::vector<ir::matcher::Guard> guards;
};

// Orders candidates by their keys, keeping the append order of equal keys.
void sort_candidates(std::vector<Candidate>& candidates);

// Why one rule of a route was not programmed.
struct Rejection {
  enum class Kind : std::uint8_t {
    RequestTimeout,
    RequestMirror,
    ExtensionRef,
    UnknownFilter,
    SessionPersistence,
    Retry,
  };
  Kind kind = Kind::RequestTimeout;
  std::string type_name;  // the filter type of UnknownFilter

  std::string_view reason() const;
  std::string message() const;
  bool operator==(const Rejection&) const = default;
};

// What route rule lowering reports for one route: the first reference problem, if any, and
// the rejections of its rules.
struct RouteOutcome {
  std::optional<Refusal> refs;
  std::vector<Rejection> rejections;
};

// Route parents

// The effective group, kind, namespace and name of a parent reference.
struct ParentNames {
  std::string_view group;
  std::string_view kind;
  std::string_view namespace_;
  std::string_view name;
};
ParentNames parent_names(const api::ParentReference& ref, std::string_view route_namespace);

// Merges the conditions of one parent reference into the route's parent list.
void record_parent(std::vector<api::RouteParentStatus>& parents, const api::ParentReference& ref,
                   std::string_view controller_name, std::vector<kube::Condition> conditions);

// Listener TLS

// Whether a Secret's material holds a readable certificate block and a private key block; the
// failure text otherwise.
std::expected<void, std::string> check_pem(const CertPem& pem);
// The SNI name of a listener hostname.
ir::ServerName server_name_for(std::string_view hostname);

// Gateways

// What became of one listener, in order of precedence.
enum class ListenerOutcome : std::uint8_t {
  UnsupportedProtocol,
  InvalidRouteKinds,
  CertificateUnresolved,
  Conflicted,
  Programmed,
};

// The route kinds a listener reports as supported, each in the full HTTPRoute form.
std::vector<api::RouteGroupKind> supported_kinds(const api::Listener& listener);

// The per-call context, passed by exclusive reference to every lowering step.
class Ctx {
 public:
  Ctx(const World& world, const Options& options, const status::Clock& clock);

  const World& world;
  const Options& options;
  const status::Clock& clock;
  ir::var::VarTable vars;
  std::map<std::string, ir::Upstream> upstreams;
  std::vector<std::pair<std::string, ObjectKey>> upstream_services;
  std::vector<std::pair<std::string, CertPem>> certs;

  // A condition stamped by the context's clock.
  kube::Condition condition(std::string type, bool status, std::string reason, std::string message,
                            std::int64_t observed_generation) const;

  // The Gateway's listeners and servers, appended to the lists, and its status.
  api::GatewayStatus lower_gateway(const ObjectKey& key, const api::Gateway& gateway,
                                   std::vector<ir::Server>& servers,
                                   std::vector<ir::Listener>& listeners, RouteStatusMap& routes);
  // Every entry of allowedRoutes.kinds names HTTPRoute (no allowedRoutes or kinds passes).
  bool allowed_kinds_ok(const api::Listener& listener) const;
  // The listener's four conditions for its outcome.
  std::vector<kube::Condition> listener_conditions(const api::Listener& listener,
                                                   ListenerOutcome outcome, const Refusal* refusal,
                                                   bool conflicted,
                                                   std::int64_t observed_generation) const;
  // The Gateway's addresses and conditions around its listener statuses.
  api::GatewayStatus gateway_status(const ObjectKey& key, const api::Gateway& gateway,
                                    std::vector<api::ListenerStatus> listeners, bool any_programmed,
                                    std::int64_t observed_generation) const;

  // The certificate pairs of an HTTPS listener, or why they cannot be used. Appends the
  // material of every accepted reference to `certs`, also when a later one is refused.
  std::expected<std::vector<ir::CertPair>, Refusal> resolve_listener_tls(
      const ObjectKey& gateway, const api::Listener& listener);
  // Whether a ReferenceGrant in `to_namespace` admits the reference.
  bool grant_allows(std::string_view to_namespace, std::string_view from_kind,
                    std::string_view from_namespace, std::string_view to_kind,
                    std::string_view to_name) const;

  // Attaches the routes that select this listener; returns the attachment count.
  std::int32_t attach_routes(const ObjectKey& gateway, const api::Listener& listener,
                             std::uint16_t port, std::vector<Candidate>& candidates,
                             RouteStatusMap& routes);
  // Whether the listener's allowedRoutes.namespaces admits a route of `route_namespace`.
  bool namespace_allowed(const api::Listener& listener, std::string_view route_namespace,
                         std::string_view gateway_namespace) const;
  // Refuses the parent references that name the Gateway but were recorded by no listener.
  void report_unmatched_parents(const ObjectKey& gateway_key, const api::Gateway& gateway,
                                RouteStatusMap& routes);

  // Route rule lowering, called once per attachment.
  using RouteLowering =
      std::function<RouteOutcome(Ctx&, const ObjectKey&, const api::HttpRoute&,
                                 std::span<const Hostname>, std::vector<Candidate>&)>;
  RouteLowering lower_route;

  // The snapshot's HTTPRoutes in key order.
  std::span<const RouteEntry* const> routes_in_key_order() const { return sorted_routes; }

 private:
  std::vector<const RouteEntry*> sorted_routes;
};

}  // namespace morv_k8s::lower
