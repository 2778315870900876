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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/lower/pem.hpp"
#include "morv_k8s/lower/policy.hpp"

namespace morv_k8s::lower {

namespace ir = morv_ir;

// One HTTPRoute of the snapshot with its key.
using RouteEntry = std::pair<ObjectKey, world::Shared<api::HttpRoute>>;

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
  // The lengths of the route's own hostname this name came from (`precise_len`, `len` of it),
  // the most specific one where several give the same name; 0 for a route that names none.
  // Routes that serve the same name on a listener rank by them before their age.
  std::uint64_t route_precise_len = 0;
  std::uint64_t route_len = 0;

  static Hostname any() { return {}; }
  // "*." and more is a wildcard; every other text (also "*" alone) an exact name.
  static Hostname classify(std::string_view text);

  // Byte length of an exact or wildcard text; 0 for Any.
  std::uint64_t len() const;
  // Byte length of an exact name; 0 otherwise.
  std::uint64_t precise_len() const;
  // The case-insensitive Host header guard of the name; none for Any.
  std::optional<ir::matcher::Guard> guard() const;

  // The same name; where it came from does not count.
  bool operator==(const Hostname& o) const { return form == o.form && text == o.text; }
};

// The label-boundary suffix test: `name` is longer, ends with `suffix`, and a "." precedes it.
bool suffix_matches(std::string_view name, std::string_view suffix);
// The host name both a (non-empty) listener hostname and one route hostname admit.
std::optional<std::string> intersect_one(std::string_view listener, std::string_view route);
// The host names a route may serve on a listener, de-duplicated, in route order, each with the
// route hostname it came from.
std::vector<Hostname> intersect_hostnames(const std::optional<std::string>& listener,
                                          std::span<const std::string> route);

// Location candidates and their order

// Precedence of a location candidate; see `cmp`.
struct SortKey {
  std::uint64_t precise_host_len = 0;
  std::uint64_t host_len = 0;
  // Of the route's own hostname the name came from: equal names rank by it first.
  std::uint64_t route_precise_host_len = 0;
  std::uint64_t route_host_len = 0;
  // A GRPCRoute's service and method lengths, which come before its header count.
  std::uint64_t service_len = 0;
  std::uint64_t method_len = 0;
  std::uint8_t path_kind = 0;  // 0 exact, 1 prefix, 2 regular expression
  std::uint64_t path_len = 0;
  bool has_method = false;
  std::uint64_t header_count = 0;
  std::uint64_t query_count = 0;
  std::string created;
  std::string route;
  std::uint64_t rule_index = 0;
  std::uint64_t match_index = 0;

  // Less means "sorts first": longer precise host, longer host, longer precise and then longer
  // route hostname behind it, longer service and method, lower path kind, longer path,
  // with a method, more headers, more query parameters, then older `created`, smaller
  // `route`, smaller rule and match indexes.
  std::strong_ordering cmp(const SortKey& other) const;
  bool operator==(const SortKey&) const = default;
};

// One future location of a server, with its route rule's path test and guards.
struct Candidate {
  ir::matcher::PathMatch path = ir::matcher::PathMatch::Exact{};
  ir::Location location;
  SortKey key;
  std::vector<ir::matcher::Guard> guards;
  // A CORS preflight answered by the gateway itself: browsers send no credentials with one, so
  // no authentication applies to it.
  bool preflight = false;
};

// The positions of the candidates ordered by their keys, equal keys in append order.
std::vector<std::size_t> candidate_order(const std::vector<Candidate>& candidates);

// Why one rule of a route was not programmed.
struct Rejection {
  enum class Kind : std::uint8_t {
    RequestTimeout,
    ExtensionRef,
    UnknownFilter,
    SessionPersistence,
    Retry,
    InvalidValue,  // a value the rule cannot be programmed with; `detail` says which and why
  };
  Rejection(Kind kind_ = Kind::RequestTimeout, std::string type_name_ = {}, std::string rule_ = {})
      : kind(kind_), type_name(std::move(type_name_)), rule(std::move(rule_)) {}

  Kind kind;
  std::string type_name;  // the filter type of UnknownFilter; the text of InvalidValue, Retry
  std::string rule;       // which rule: "rules[2]", with its name when it has one

  std::string_view reason() const;
  std::string message() const;
  bool operator==(const Rejection&) const = default;
};

// What route rule lowering reports for one route: the first reference problem, if any, the
// rejections of its rules, and how many of its rules were programmed.
struct RouteOutcome {
  std::optional<Refusal> refs;
  std::vector<Rejection> rejections;
  std::size_t programmed_rules = 0;
};

// The first rule feature this controller does not program: session persistence, retry
// settings that are not valid.
std::optional<Rejection> unsupported_rule(const api::HttpRouteRule& rule);

// A rule's retry settings: how often a request goes on to another endpoint, and after which
// statuses besides connection errors and timeouts.
struct RetryPolicy {
  std::uint32_t attempts = 1;  // retries, beside the first attempt
  std::vector<std::uint16_t> codes;
  std::uint64_t backoff_ms = 0;  // the least wait before a retry
};

// The retry settings of `rules[].retry`, or why they cannot be programmed.
std::expected<RetryPolicy, std::string> lower_retry(const api::JsonValue& retry);

// Sets the failover limits of a location to follow `policy`.
void apply_retry(const RetryPolicy& policy, ir::Limits& limits);

// A Gateway API duration ("1h", "10s", "500ms", "1m30s": one to four pairs of up to five digits
// and a unit h, m, s or ms) in milliseconds; nullopt when the text is not one.
std::optional<std::uint64_t> duration_ms(std::string_view text);

// A route's creation time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits; empty
// when the route has none.
std::string created_text(const std::optional<kube::Time>& created);

// Matches

// What a path becomes inside the expression of a guard: every character special to the
// expression dialect escaped, so that a host name can only narrow its guard.
std::string regex_escape(std::string_view text);

// The text an expression that does not compile is replaced by: no ordinary request carries it.
inline constexpr std::string_view kInvalidRegex{"\0invalid-regex", 14};

// The path test of a match with its kind (0 exact, 1 prefix, 2 regular expression) and length.
struct LoweredPath {
  ir::matcher::PathMatch path = ir::matcher::PathMatch::Exact{};
  std::uint8_t kind = 1;
  std::uint64_t len = 0;
};
LoweredPath lower_path(const std::optional<api::HttpPathMatch>& path);
// An exact or (RegularExpression) pattern test, case-sensitive.
ir::matcher::ValueMatch value_match(const std::optional<std::string>& type, std::string_view value);
// The Method, Header (lower-cased name) and Query guards of a match, in that order.
std::vector<ir::matcher::Guard> base_guards(const api::HttpRouteMatch& match);
// Why a lowered match can never hold as written (an expression that does not compile, a path
// that does not decode, a header value no request can carry); nothing when it can.
std::optional<std::string> match_problem(const api::HttpRouteMatch& match, std::size_t index,
                                         const LoweredPath& path,
                                         std::span<const ir::matcher::Guard> guards);
// Whether a text holds CR, LF or NUL, which no header value can carry.
bool breaks_header(std::string_view value);

// Backends

// One usable backend reference.
// How the gateway speaks to a backend, from its Service port's appProtocol; `H2Tls` is a
// GRPCRoute's backend whose port asks for TLS or that a BackendTLSPolicy governs.
enum class BackendProtocol : std::uint8_t {
  Http1,
  Tls,
  H2c,
  WebSocket,
  WebSocketTls,
  H2Tls,
  FastCgi
};

// The protocol an appProtocol value names; none and unknown values are HTTP/1.1.
BackendProtocol backend_protocol(const std::optional<std::string>& app_protocol);

struct Backend {
  ObjectKey service;
  std::uint16_t port = 0;
  std::uint32_t weight = 0;
  BackendProtocol protocol = BackendProtocol::Http1;
  // An ExternalName Service's DNS name, resolved at request time; empty for endpoint backends.
  std::string external_name{};
  bool operator==(const Backend&) const = default;
};

// The backend references of a rule, sorted out.
struct BackendSet {
  std::vector<Backend> usable;       // in reference order; weight 0 left out
  std::uint64_t refused_weight = 0;  // the summed weight of the unusable references
  std::optional<Refusal> problem;    // the first reference problem
  // The filters of each usable reference.
  std::vector<std::vector<api::HttpRouteFilter>> filters;
};

// One usable reference of a rule whose references carry different filters: a proxy to it alone,
// its filters and its part of the requests, [from, to) in millionths.
struct BackendSplit {
  ir::phase::ContentHandler content;
  std::vector<api::HttpRouteFilter> filters;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// The content of a rule's backends: what answers, the first reference problem, and where the
// share of requests meant for unusable references begins: requests whose share is at or above
// `refused_from` (in millionths) are answered 500, the others go to the usable references.
struct BackendContent {
  ir::phase::ContentHandler content;
  std::optional<Refusal> problem;
  std::uint32_t refused_from = ir::matcher::kShareScale;
  // The filters all usable references carry, when they carry the same ones; otherwise each
  // reference's own proxy and filters in `split`.
  std::vector<api::HttpRouteFilter> filters{};
  std::vector<BackendSplit> split{};
};

// The fully qualified DNS name of a Service: the server name sent to its TLS backends when no
// policy names another.
std::string service_dns_name(const ObjectKey& service);

// What became of one BackendTLSPolicy: why it is not accepted and why a reference did not
// resolve, if so, and the TLS settings of the backends it governs.
struct PolicyOutcome {
  std::optional<Refusal> not_accepted;
  std::optional<Refusal> refs;
  std::optional<ir::UpstreamTls> tls;
};

// The Host value sent upstream: the client's Host header ("http_host", interned once).
ir::var::Template host_template(ir::var::VarTable& vars);

// GRPCRoutes

// A GRPCRoute is lowered in the form of the HTTPRoute it stands for: a method match becomes a
// path test on "/service/method", and the filters and references keep their shapes. Filters of
// the HTTPRoute kinds a GRPCRoute has none of become unknown ones.
api::HttpRoute http_form(const api::GrpcRoute& route);
// The path test of a method match.
api::HttpPathMatch grpc_path(const api::GrpcMethodMatch& method);

// Upgrades

// The rewrite of every proxying location that lets a client's switch of protocols reach the
// backend: an HTTP/1.1 request whose Upgrade field the Connection field names, h2c excepted.
ir::phase::RewriteOp upgrade_gate(ir::var::VarTable& vars);
// The Upgrade and Connection fields sent to a backend: the client's Upgrade and "upgrade" for a
// switch the gate let through, no field otherwise.
std::vector<ir::phase::HeaderOp> upgrade_headers(ir::var::VarTable& vars);

// Filters

// One RequestMirror filter read: where copies go, and the part of requests copied in
// millionths.
struct MirrorFilter {
  api::HttpBackendRef ref;
  std::uint32_t share = ir::matcher::kShareScale;
};

// The share of a RequestMirror filter's settings, or why they cannot be programmed.
std::expected<std::uint32_t, std::string> mirror_share(const api::HttpRequestMirrorFilter& mirror);

// The operations of one rule's filters.
struct FilterOps {
  std::vector<ir::phase::RewriteOp> rewrite;
  std::vector<ir::phase::HeaderOp> request_headers;
  std::vector<ir::phase::HeaderOp> response_headers;
  std::optional<ir::phase::ContentHandler> content;  // a redirect
  // The replacement of a URLRewrite's or a redirect's ReplacePrefixMatch; it depends on each
  // match's prefix.
  std::optional<std::string> replace_prefix;
  // Run before every other rewrite: a redirect's note of the query string it keeps.
  std::optional<ir::phase::RewriteOp> keep_query;
  std::optional<api::HttpCorsFilter> cors;
  std::vector<MirrorFilter> mirrors;
};

// Keeps the candidates of a listener's routes from the host names that a more specific listener
// of the same port claims.
void isolate_listener(const api::Listener& listener, std::span<const api::Listener* const> port,
                      std::span<Candidate> candidates);

// A location a CORS filter adds in front of its rule's own, with the rule's precedence: the
// guards it adds to the rule's, whether it answers a preflight by itself (in place of the
// rule's method test), and the response headers it adds to the rule's.
struct CorsVariant {
  std::vector<ir::matcher::Guard> guards;
  bool preflight = false;
  std::vector<ir::phase::HeaderOp> response_headers;
};
// Why the settings of a CORS filter cannot be programmed; nullopt when they can.
std::optional<std::string> cors_problem(const api::HttpCorsFilter& cors);
// The locations of a CORS filter, in the order they are tried.
std::vector<CorsVariant> cors_variants(ir::var::VarTable& vars, const api::HttpCorsFilter& cors);

// How the clients of a listener reach it: the scheme and port a redirect keeps when it names
// none.
struct ListenerSite {
  std::string_view scheme = "http";
  std::uint16_t port = 80;
};

// Set, then Add, then Remove operations of a header modifier.
std::vector<ir::phase::HeaderOp> header_ops(const api::HttpHeaderFilter& filter);
// A Return whose Location is built from the redirect's fields, the listener and the request:
// the port is left out where it is the scheme's own, and the query string is kept (see
// `keep_query_op`).
ir::phase::ContentHandler redirect_handler(ir::var::VarTable& vars,
                                           const api::HttpRequestRedirectFilter& redirect,
                                           const ListenerSite& site = {});
// The rewrite that sets the redirect's query part, "?" and the query string, when the request
// has one.
ir::phase::RewriteOp keep_query_op(ir::var::VarTable& vars);
// The template part of a variable, interned with `kind` when new.
ir::var::TemplatePart var(ir::var::VarTable& vars, std::string_view name, ir::var::VarKind kind);
// Whether a Set, Add, Remove or SetIfStatus names "host" in any case.
bool op_targets_host(const ir::phase::HeaderOp& op);
// Adds request header operations to a proxy handler; one that targets host replaces the
// default Host operation. Other handlers are left alone.
void apply_request_headers(ir::phase::ContentHandler& content,
                           const std::vector<ir::phase::HeaderOp>& ops);
// The rewrite of one match's path under a URLRewrite ReplacePrefixMatch.
std::vector<ir::phase::RewriteOp> prefix_rewrite(ir::var::VarTable& vars, const LoweredPath& path,
                                                 std::string_view replacement);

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

// How far a route came on a listener that refused it, in the order of the checks: the
// furthest of the listeners a parent reference selects decides the reason of its refusal.
enum class AttachStage : std::uint8_t { Kind, Namespace, Hostname, Claimed };

// Why one listener refused a route for one of its parent references.
struct ListenerRefusal {
  const api::ParentReference* ref;
  std::string listener;
  AttachStage stage;
  // Names the listener and what it would take: "listener \"web\" takes ...".
  std::string why;
};

// Listener TLS

// What `decide` says of `content` (a failure text, or none), worked out once per distinct
// content: loading certificates and keys costs more than the rest of a listener's or a
// policy's translation, and every pass meets every Secret and ConfigMap again. The verdicts are
// kept by content, so material is loaded again only when it changed; the store is emptied when
// it grows past what a cluster's Secrets and ConfigMaps would fill. `content` starts with a
// word of its own for each kind of check.
std::optional<std::string> decided_once(std::string content,
                                        const std::function<std::optional<std::string>()>& decide);
// The first 128 bits of the SHA-256 digest of `input`, in hexadecimal: a file name that no
// text can steer.
std::string short_digest(std::string_view input);
// The file name, without extension, under which a Secret's certificate and key are written:
// hexadecimal, of fixed length, whatever the Secret's namespace and name.
std::string cert_file_name(const ObjectKey& secret);
// The SNI name of a listener hostname.
ir::ServerName server_name_for(std::string_view hostname);

// Gateways

// What became of one listener, in order of precedence.
enum class ListenerOutcome : std::uint8_t {
  UnsupportedProtocol,
  UnsupportedFilters,
  InvalidRouteKinds,
  CertificateUnresolved,
  Conflicted,
  Programmed,
};

// The route kinds a listener reports as supported, each in its full form: HTTPRoute and
// GRPCRoute on HTTP and HTTPS listeners, TLSRoute on TLS listeners, TCPRoute on TCP and
// UDPRoute on UDP listeners; none for a protocol that is not served.
std::vector<api::RouteGroupKind> supported_kinds(const api::Listener& listener);
// Whether a listener serves routes of `kind` ("HTTPRoute", "GRPCRoute", "TLSRoute", "TCPRoute"
// or "UDPRoute").
bool admits_kind(const api::Listener& listener, std::string_view kind);
// Why a listener does not take a route of `kind`, naming the kinds it takes.
std::string kind_refusal(const api::Listener& listener, std::string_view kind);
// Why a listener with a hostname takes none of a route's, naming its own.
std::string hostname_refusal(const api::Listener& listener);
// Why a listener that conflicts with another on its port takes no route.
std::string conflict_refusal(const api::Listener& listener);
// Whether a listener asks for pre-routing request filters, which this gateway does not run: any
// filter list with an entry, or anything else than lists under `filters`.
bool asks_listener_filters(const api::Listener& listener);
// Why a listener that asks for pre-routing filters takes no route.
std::string filters_refusal(const api::Listener& listener);
// The reason `listener_conflict` holds while the routes of such a listener are looked at.
inline constexpr std::string_view kFiltersRefused = "UnsupportedValue";
// The route kinds a listener of this protocol takes; none for a protocol that is not served.
std::span<const std::string_view> route_kinds_of(std::string_view protocol);
// Whether a listener of protocol TLS relays connections unopened (tls.mode Passthrough).
bool tls_passthrough(const api::Listener& listener);
// How a port serves a listener's connections: its protocol, "TLS/Passthrough" for TLS passed
// through unopened.
std::string_view port_protocol(const api::Listener& l);
// Whether one port serves listeners of all these port protocols: a port that passes TLS through
// may also terminate it, for TLS streams or for HTTPS, since the ClientHello's server name picks
// the listener before anything is opened; the rest each need a port of their own.
bool shareable(const std::set<std::string_view>& protocols);
// The port protocols whose listeners a port tells apart by the same name: the TLS server name
// for every TLS listener, whatever its mode.
std::string_view name_space(std::string_view port_protocol);
// Whether a parent reference names this parent (a Gateway, or a ListenerSet by `kind`) and
// selects this listener of it.
bool parent_selects(const api::ParentReference& ref, std::string_view route_namespace,
                    const ObjectKey& gateway, const api::Listener& listener, std::uint16_t port,
                    std::string_view kind = "Gateway");
// Whether a namespace's labels satisfy a label selector.
bool selector_admits(const kube::LabelSelector& selector,
                     const std::map<std::string, std::string>& labels);

// ListenerSets

// What became of one ListenerSet that names the Gateway being lowered.
struct JoiningSet {
  const ListenerSetEntry* entry;
  // The Gateway's spec.allowedListeners admits the set's namespace.
  bool allowed = false;
  // By position in spec.listeners: the reason of the listener's conflict with a listener that
  // comes first (the Gateway's, or an older set's), empty when it has none.
  std::vector<std::string_view> conflicts;
  std::vector<api::ListenerStatus> listeners;
};

// The sets that name the Gateway, in the order their listeners join it, each with the conflicts
// of its listeners: a listener of a set conflicts with one that comes first on its port (of the
// Gateway's own `gateway_listeners`, `gateway_conflicted` left out, then of the older sets'),
// by protocol when the port serves another one, else by hostname when both have the same.
std::vector<JoiningSet> joining_sets(
    const World& world, const ObjectKey& gateway_key, const api::Gateway& gateway,
    std::span<const ListenerSetEntry* const> naming,
    const std::map<std::string, std::string_view, std::less<>>& gateway_conflicted);

// Why a parameters reference at `field` cannot be used ("InvalidParameters"): this controller
// supports no kind of parameters resource.
Refusal parameters_refusal(std::string_view field, const api::ParametersReference& ref);

// What the HTTPS listeners of one port ask of client certificates.
struct FrontendCheck {
  // The CA file client certificates are checked against; when set, one is required.
  std::optional<std::string> client_ca;
  // With `client_ca`: clients without a certificate, or with one that does not verify, are served
  // all the same (mode AllowInsecureFallback); one is still asked for.
  bool insecure_fallback = false;
  // The first reference that cannot be used.
  std::optional<Refusal> refs;
  // Validation is asked for, but no reference gives a CA certificate: the port's HTTPS
  // listeners are not programmed.
  bool no_valid = false;
};

// The per-call context, passed by exclusive reference to every lowering step.
class Ctx {
 public:
  Ctx(const World& world, const Options& options, const status::Clock& clock);

  const World& world;
  const Options& options;
  const status::Clock& clock;
  ir::var::VarTable vars;
  std::map<std::string, ir::Upstream> upstreams;
  // The id of the next new upstream: ids stay with their upstreams from one translation to the
  // next that reuses Gateways, so a freed id is not given again.
  std::uint32_t next_upstream_id = 0;
  // Set while a Gateway is lowered: the names of the upstreams its locations use.
  std::set<std::string, std::less<>>* used_upstreams = nullptr;
  std::vector<std::pair<std::string, ObjectKey>> upstream_services;
  UpstreamBackends upstream_backends;
  std::vector<std::pair<std::string, CertPem>> certs;
  // Gateway -> (listener name, address it is programmed on), for every programmed listener.
  std::map<ObjectKey, std::vector<std::pair<std::string, ir::SocketAddr>>> listener_addrs;
  // Claimed GatewayClass name -> why it is not accepted; its Gateways are refused with it.
  std::map<std::string, Refusal, std::less<>> class_refusals;
  // The TrafficPolicies and AuthPolicies of the snapshot, resolved.
  PolicyIndex policies;
  // (CA file path, PEM bundle) of each BackendTLSPolicy with usable CA certificates.
  std::vector<std::pair<std::string, std::string>> ca_files;
  // One per BackendTLSPolicy of the snapshot, in its order.
  std::vector<PolicyOutcome> policy_outcomes;
  // (Service, port name or empty for the whole Service) -> the policy it follows.
  std::map<std::pair<ObjectKey, std::string>, std::size_t> policy_targets;
  // The client certificate of the Gateway being lowered, shown to its TLS backends.
  std::optional<ir::CertPair> backend_client_cert;
  // The kind of the object whose listener is being lowered: "Gateway", or "ListenerSet" while a
  // set's are. Route parent references and certificate grants are matched against it.
  std::string_view parent_kind = "Gateway";
  // Set while a ListenerSet's listener is lowered: the Gateway it joined.
  const ObjectKey* set_gateway = nullptr;
  // Set while the routes of a listener that conflicts with another on its port, or that asks
  // for filters not served (`kFiltersRefused`), are looked at: the reason. Such a listener serves
  // nothing, so it takes no route.
  std::string_view listener_conflict;
  // Set while a Gateway is lowered: the TLSRoutes that one of its own listeners terminates,
  // whose backends' BackendTLSPolicies count the Gateway as an ancestor.
  std::set<ObjectKey> terminated_tls_routes;
  // The statuses of the ListenerSets of the Gateways lowered, appended by lower_gateway.
  std::vector<std::pair<ObjectKey, api::ListenerSetStatus>> listener_set_statuses;
  // Set while a Gateway is lowered: why its listeners refused routes. A parent reference is
  // refused only once every listener it selects has had its say, and then for all of them.
  std::vector<ListenerRefusal> listener_refusals;

  // A condition stamped by the context's clock.
  kube::Condition condition(std::string type, bool status, std::string reason, std::string message,
                            std::int64_t observed_generation) const;

  // The Gateway's listeners and servers, appended to the lists, and its status.
  api::GatewayStatus lower_gateway(const ObjectKey& key, const api::Gateway& gateway,
                                   std::vector<ir::Server>& servers,
                                   std::vector<ir::Listener>& listeners, RouteStatusMap& routes,
                                   RouteStatusMap& tls_route_statuses);
  // Every entry of allowedRoutes.kinds names a route kind the listener takes (no allowedRoutes
  // or kinds passes).
  bool allowed_kinds_ok(const api::Listener& listener) const;
  // Why the Gateway itself is not accepted (its own or its class's parameters), if it is not.
  std::optional<Refusal> gateway_refusal(const api::Gateway& gateway) const;
  // The listener's four conditions for its outcome; `conflict` is the reason of its conflict,
  // empty when it has none.
  std::vector<kube::Condition> listener_conditions(const api::Listener& listener,
                                                   ListenerOutcome outcome, const Refusal* refusal,
                                                   std::string_view conflict,
                                                   std::int64_t observed_generation) const;
  // The Gateway's addresses and conditions around its listener statuses; `refused` says why
  // the Gateway is not accepted at all.
  api::GatewayStatus gateway_status(const ObjectKey& key, const api::Gateway& gateway,
                                    std::vector<api::ListenerStatus> listeners, bool any_programmed,
                                    const Refusal* refused, std::int64_t observed_generation) const;

  // The certificate pairs of an HTTPS listener, or why they cannot be used. Appends the
  // material of every accepted reference to `certs`, also when a later one is refused.
  std::expected<std::vector<ir::CertPair>, Refusal> resolve_listener_tls(
      const ObjectKey& gateway, const api::Listener& listener);
  // The client certificate validation of the Gateway's HTTPS listeners on `port`.
  FrontendCheck frontend_validation(const ObjectKey& key, const api::Gateway& gateway,
                                    std::uint16_t port);
  // The certificate pair of a Secret a Gateway refers to in `field`, queued in `certs`, or why
  // it cannot be used (`invalid` is the reason of a reference that does not resolve).
  std::expected<ir::CertPair, Refusal> resolve_secret_pair(const ObjectKey& gateway,
                                                           const api::SecretObjectReference& ref,
                                                           std::string_view invalid,
                                                           std::string_view field);
  // Whether a ReferenceGrant in `to_namespace` admits the reference.
  bool grant_allows(std::string_view to_namespace, std::string_view from_kind,
                    std::string_view from_namespace, std::string_view to_kind,
                    std::string_view to_name,
                    std::string_view from_group = api::kGatewayGroup) const;

  // Attaches the routes that select this listener; returns the attachment count.
  std::int32_t attach_routes(const ObjectKey& gateway, const api::Listener& listener,
                             std::uint16_t port, std::vector<Candidate>& candidates,
                             RouteStatusMap& routes);
  // Whether the listener's allowedRoutes.namespaces admits a route of `route_namespace`.
  bool namespace_allowed(const api::Listener& listener, std::string_view route_namespace,
                         std::string_view gateway_namespace) const;
  // Why the listener's allowedRoutes.namespaces refuses a route of `route_namespace`, naming
  // the namespaces it takes.
  std::string namespace_refusal(const api::Listener& listener, std::string_view route_namespace,
                                std::string_view gateway_namespace) const;
  // Refuses the parent references of `entries` that name the Gateway but were recorded by no
  // listener: for want of a listener they select, or with why each one they select refused
  // them (`listener_refusals`, and the listeners that took no routes of their kind). `kind` is the
  // kind of the entries; empty for HTTPRoutes and GRPCRoutes, whose kind each route's origin tells.
  void report_unmatched_parents(const ObjectKey& gateway_key, const api::Gateway& gateway,
                                RouteStatusMap& routes, std::span<const RouteEntry* const> entries,
                                std::string_view kind);
  // The same for a parent of `parent_kind` with these listeners.
  void report_unmatched_parents(const ObjectKey& parent_key,
                                std::span<const api::Listener> listeners, RouteStatusMap& routes,
                                std::span<const RouteEntry* const> entries, std::string_view kind);
  // Refuses the parent references of `entries` that name a ListenerSet that did not join its
  // Gateway, saying why.
  void refuse_set_parents(const ObjectKey& set_key, RouteStatusMap& routes,
                          std::span<const RouteEntry* const> entries, std::string_view kind,
                          const std::string& why);
  // The statuses of the sets of the Gateway and their listeners, once its listeners are lowered;
  // appended to `listener_set_statuses`. Returns how many sets are accepted.
  std::int32_t listener_set_statuses_of(std::span<JoiningSet> sets, const api::Gateway& gateway,
                                        const Refusal* refused, bool has_address);
  // Attaches the TLSRoutes that select this TLS listener: one stream route per route, under
  // the host names it shares with the listener; returns the attachment count.
  std::int32_t attach_tls_routes(const ObjectKey& gateway, const api::Listener& listener,
                                 std::uint16_t port, std::vector<ir::StreamRoute>& streams,
                                 RouteStatusMap& routes);
  // Attaches the TCPRoutes or UDPRoutes (`kind`) that select this TCP or UDP listener: each is
  // accepted and counted, and the oldest one of them becomes the listener's one stream route
  // (appended to `streams`); returns the attachment count.
  std::int32_t attach_l4_routes(std::string_view kind, const ObjectKey& gateway,
                                const api::Listener& listener, std::uint16_t port,
                                std::vector<ir::StreamRoute>& streams);
  // Whether the parent reference of a relayed route (TLSRoute, TCPRoute, UDPRoute) selects this
  // listener and the listener admits the route's namespace; a refused namespace is noted in
  // `listener_refusals`.
  bool stream_parent_takes(const api::ParentReference& ref, std::string_view route_namespace,
                           const ObjectKey& gateway, const api::Listener& listener,
                           std::uint16_t port);
  // The backends of a route whose connections are relayed (TLSRoute, TCPRoute, UDPRoute): the API
  // allows one rule, the references of every rule are taken all the same.
  BackendSet stream_backends(const api::HttpRoute& route, std::string_view route_namespace,
                             std::string_view route_kind) const;
  // The stream route towards the usable backends of `set`, with the share of the others refused
  // (all of them without a usable one); no names.
  ir::StreamRoute stream_route_to(const BackendSet& set);
  // How the connections of a terminated TLSRoute reach its usable backends: as HTTPRoute
  // requests to them would, over TLS when a BackendTLSPolicy or the port's appProtocol says so.
  // One stream route has one way of reaching its backends: those that the first one's way does
  // not fit are moved to the refused share, with the route's ResolvedRefs saying why.
  std::optional<ir::UpstreamTls> stream_backend_tls(BackendSet& set) const;
  // A stream route's parent conditions: Accepted, and ResolvedRefs as its backends say.
  std::vector<kube::Condition> stream_route_conditions(const BackendSet& set,
                                                       std::int64_t generation) const;

  // Appends the candidates of the route's rules under each host name; reports the first
  // reference problem and the rejected rules.
  RouteOutcome lower_route(const ObjectKey& key, const api::HttpRoute& route,
                           std::span<const Hostname> hostnames, std::vector<Candidate>& candidates,
                           const ListenerSite& site = {});

  // The content of a rule's backends: a proxy towards the shared upstream of the usable ones
  // (with the share of the unusable ones refused), or 500 without references or without a
  // usable one; with the rule's reference problem.
  BackendContent backend_content(const std::vector<api::HttpBackendRef>& refs,
                                 std::string_view route_namespace);
  // Every reference of a rule checked: the usable backends, the weight of the others and the
  // first problem.
  // The request-time target of an ExternalName backend: its name, resolved through the
  // configured name servers, at the reference's port.
  ir::phase::ProxyTarget external_target_of(const Backend& backend) const;
  // `route_kind` (of `route_group`) is what ReferenceGrants must admit.
  BackendSet lower_backends(const std::vector<api::HttpBackendRef>& refs,
                            std::string_view route_namespace,
                            std::string_view route_kind = "HTTPRoute",
                            std::string_view route_group = api::kGatewayGroup) const;
  // The Service an AuthPolicy of `policy_namespace` asks about requests, checked as a route's
  // backendRef is (and reached over HTTP/1.1, or TLS), or why it cannot be used.
  std::expected<Backend, Refusal> auth_backend(const api::HttpBackendRef& ref,
                                               std::string_view policy_namespace) const;
  // Puts the external authorisation in force at `place` on a route location: every request asks
  // the policy's service first, through a named location of the server (kept in
  // `auth_locations` until the server is made).
  void apply_external_auth(const PolicyPlace& place, ir::Location& location);
  // Adds to `server` the named locations that its locations' authorisations go through.
  void add_auth_locations(ir::Server& server) const;
  // Name -> the named location that sends authorisation subrequests to a policy's service, for
  // the Gateway being lowered.
  std::map<std::string, ir::Location, std::less<>> auth_locations;
  // The mirrors of a rule whose references can be used; `problem` gets the first reference
  // problem of the others, which are left out.
  std::vector<ir::phase::ProxyMirror> lower_mirrors(const std::vector<MirrorFilter>& mirrors,
                                                    std::string_view route_namespace,
                                                    std::optional<Refusal>& problem);
  // The upstream of a backend list, registered with its endpoints on first use.
  ir::UpstreamRef upstream_for(std::span<const Backend> backends);
  // The endpoint addresses of a Service port, by the port's name.
  std::vector<world::EndpointAddr> resolve_endpoints(const ObjectKey& service,
                                                     std::uint16_t port) const;

  // The operations of a rule's filters and the filters it cannot program.
  std::pair<FilterOps, std::vector<Rejection>> lower_filters(
      const std::vector<api::HttpRouteFilter>& filters, const ListenerSite& site = {});

  // The PEM text of the "ca.crt" entry of a ConfigMap or Secret, or why it cannot be used:
  // `kind_reason` for another kind, InvalidCACertificateRef for a missing object, entry or
  // certificate. `field` names the reference in messages.
  std::expected<std::string, Refusal> ca_bundle_of(const ObjectKey& target, std::string_view group,
                                                   std::string_view kind, const std::string& field,
                                                   std::string_view kind_reason) const;
  // The path under which the bundle is written, named by its content; queued in `ca_files`.
  std::string ca_file(std::string bundle);
  // Reads every BackendTLSPolicy of the snapshot into `policy_outcomes` and `policy_targets`.
  void resolve_backend_tls_policies();
  // The number of the Service's port of that name.
  std::optional<std::uint16_t> port_named(const ObjectKey& service, std::string_view name) const;
  // The policy a Service port follows, if any.
  std::optional<std::size_t> policy_of(const ObjectKey& service, std::uint16_t port) const;
  // How `backend` is reached over TLS; none for the plain protocols without a policy.
  std::optional<ir::UpstreamTls> backend_tls(const Backend& backend) const;
  // Reads the Gateway's own client certificate for its backends into `backend_client_cert`;
  // the Gateway's ResolvedRefs condition when it names one.
  std::optional<kube::Condition> use_backend_client_cert(const ObjectKey& key,
                                                         const api::Gateway& gateway);
  // The status of every BackendTLSPolicy towards the Gateways whose accepted routes send
  // requests to its Services (HTTPRoutes and GRPCRoutes), or relay the streams they terminate
  // to them (the TLSRoutes, with their parents in `tls_parents`, that `terminated` pairs with
  // the Gateway).
  std::vector<std::pair<ObjectKey, api::PolicyStatus>> backend_tls_policy_statuses(
      const RouteStatusMap& routes, const RouteStatusMap& tls_parents,
      const std::set<std::pair<ObjectKey, ObjectKey>>& terminated) const;

  // The snapshot's HTTPRoutes in key order, and the GRPCRoutes in their HTTPRoute form after
  // those of the same key.
  std::span<const RouteEntry* const> routes_in_key_order() const { return sorted_routes; }
  // Those of them with a parentRef naming `gateway` (of any group and kind), in key order: what
  // attaches to one Gateway is found without going over every route of the cluster.
  std::span<const RouteEntry* const> routes_naming(const ObjectKey& gateway) const;
  // The same for the snapshot's TLSRoutes, each read as an HTTPRoute of the same spec.
  std::span<const RouteEntry* const> tls_routes_naming(const ObjectKey& gateway) const;
  // The ListenerSets that name `gateway` as their parent, in the order their listeners join it.
  std::span<const ListenerSetEntry* const> sets_naming(const ObjectKey& gateway) const;

  // The same for the snapshot's TCPRoutes or UDPRoutes (`kind`), oldest first.
  std::span<const RouteEntry* const> l4_routes_naming(std::string_view kind,
                                                      const ObjectKey& gateway) const;
  // The parent statuses of the TCPRoutes and UDPRoutes, recorded apart like those of GRPCRoutes.
  RouteStatusMap tcp_route_statuses;
  RouteStatusMap udp_route_statuses;
  RouteStatusMap& l4_route_statuses(std::string_view kind) {
    return kind == "UDPRoute" ? udp_route_statuses : tcp_route_statuses;
  }

  // The GRPCRoute a route in HTTPRoute form stands for; none for an HTTPRoute.
  const api::GrpcRoute* grpc_origin(const api::HttpRoute& route) const;
  // "GRPCRoute" or "HTTPRoute".
  std::string_view route_kind(const api::HttpRoute& route) const;
  // The parent statuses of the GRPCRoutes, recorded apart from those of HTTPRoutes, which may
  // share their keys.
  RouteStatusMap grpc_route_statuses;
  // The statuses a route's parents are recorded in: `routes`, or those of the GRPCRoutes.
  RouteStatusMap& statuses_of(const api::HttpRoute& route, RouteStatusMap& routes);
  // Set while a GRPCRoute's rules are lowered: its backends are spoken to over HTTP/2, and its
  // references are granted to GRPCRoutes.
  bool lowering_grpc = false;

 private:
  std::vector<const RouteEntry*> sorted_routes;
  std::vector<RouteEntry> grpc_forms;
  std::map<const api::HttpRoute*, const api::GrpcRoute*> grpc_origins;
  std::map<ObjectKey, std::vector<const RouteEntry*>> routes_by_parent;
  std::vector<RouteEntry> tls_routes;
  std::map<ObjectKey, std::vector<const RouteEntry*>> tls_routes_by_parent;
  std::map<ObjectKey, std::vector<const ListenerSetEntry*>> sets_by_gateway;
  std::vector<RouteEntry> tcp_routes;
  std::map<ObjectKey, std::vector<const RouteEntry*>> tcp_routes_by_parent;
  std::vector<RouteEntry> udp_routes;
  std::map<ObjectKey, std::vector<const RouteEntry*>> udp_routes_by_parent;
};

}  // namespace morv_k8s::lower
