#pragma once
// The configuration tree of the data plane. Built in memory by the translation, then wrapped in a
// shared pointer and never changed again. Copying any record is a deep copy (patterns compile
// again), except for the four shared `Location` lists, which stay shared.

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv_ir/derived.hpp"
#include "morv_ir/ir_base.hpp"
#include "morv_ir/matcher.hpp"
#include "morv_ir/net.hpp"
#include "morv_ir/pattern.hpp"
#include "morv_ir/phase.hpp"
#include "morv_ir/shared_list.hpp"
#include "morv_ir/var.hpp"

namespace morv_ir {

// The schema version this engine implements.
inline constexpr std::uint32_t kSchemaVersion = 1;

struct RunAs {
  std::string user{};
  std::optional<std::string> group{};
  friend bool operator==(const RunAs&, const RunAs&) = default;
};

struct CpuAffinity {
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  // One mask per worker, each a list of 64-bit words.
  struct Masks {
    std::vector<std::vector<std::uint64_t>> masks{};
    friend bool operator==(const Masks&, const Masks&) = default;
  };

  using Variant = std::variant<Off, Auto, Masks>;
  MORV_IR_VARIANT_WRAPPER(CpuAffinity)
  friend bool operator==(const CpuAffinity&, const CpuAffinity&) = default;
};

struct WorkerCount {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Fixed {
    std::uint64_t count = 0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };

  using Variant = std::variant<Auto, Fixed>;
  MORV_IR_VARIANT_WRAPPER(WorkerCount)
  friend bool operator==(const WorkerCount&, const WorkerCount&) = default;
};

// Real-client-address rewriting from a request header sent by trusted peers.
struct RealIp {
  std::vector<IpCidr> trusted{};
  std::string header{};
  bool recursive = false;
  friend bool operator==(const RealIp&, const RealIp&) = default;
};

enum class LogEscape : std::uint8_t { Default, Json, None };

// What an access line's $request_uri shows of the query string: all of it, or nothing (with its
// "?"), since queries carry tokens and passwords that a log must not keep.
enum class LogQuery : std::uint8_t { Keep, Drop };

// From least to most severe; compared by this order.
enum class LogLevel : std::uint8_t { Debug, Info, Notice, Warn, Error, Crit, Alert, Emerg };

// The access-log path that stands for standard output: its lines are written one at a time.
inline constexpr std::string_view kStdoutLogPath = "/dev/stdout";

struct AccessLog {
  std::string path{};
  var::Template format{};
  // The line is written only when it holds.
  std::optional<matcher::Condition> condition{};
  LogEscape escape = LogEscape::Default;
  LogQuery query = LogQuery::Keep;
  friend bool operator==(const AccessLog&, const AccessLog&) = default;
};

struct ErrorLog {
  std::string path{};
  LogLevel level = LogLevel::Error;
  bool off = false;
};

struct ServerName {
  struct Exact {
    std::string name;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  // The host ends with the text.
  struct SuffixWildcard {
    std::string suffix{};
    friend bool operator==(const SuffixWildcard&, const SuffixWildcard&) = default;
  };
  // The host starts with the text.
  struct PrefixWildcard {
    std::string prefix{};
    friend bool operator==(const PrefixWildcard&, const PrefixWildcard&) = default;
  };
  struct Regex {
    pattern::Pattern pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };

  using Variant = std::variant<Exact, SuffixWildcard, PrefixWildcard, Regex, Any>;
  MORV_IR_VARIANT_WRAPPER(ServerName)
  friend bool operator==(const ServerName&, const ServerName&) = default;
};

struct ErrorPageTarget {
  // Rendered URI, served internally.
  struct InternalRedirect {
    var::Template uri;
  };
  // By the name under which the server's `named_locations` lists it.
  struct NamedLocation {
    std::string name{};
  };
  // Rendered URL sent as a redirect.
  struct Redirect {
    var::Template url{};
  };

  using Variant = std::variant<InternalRedirect, NamedLocation, Redirect>;
  MORV_IR_VARIANT_WRAPPER(ErrorPageTarget)
};

struct ErrorPage {
  std::vector<std::uint16_t> statuses{};
  std::optional<std::uint16_t> replace_status{};
  ErrorPageTarget target{};
};

struct Protocols {
  bool http1 = false;
  bool h2 = false;
  // TLS connections relayed unopened to the upstream of the server's stream route that the
  // ClientHello's server name selects. With a `tls` configuration as well, the listener also
  // terminates TLS (for HTTP or `tls_stream`): the ClientHello's server name, matched against
  // `TlsConfig::passthrough` and the names of the SNI entries, says which of the two it does.
  bool tls_passthrough = false;
  // TLS terminated with the listener's certificates, then the plain stream relayed to the
  // upstream of the stream route that the client's server name selects.
  bool tls_stream = false;
  // Plain TCP connections relayed, unopened, to the upstream of the server's one stream route
  // (a route without names).
  bool tcp = false;
  // A UDP socket instead of a TCP one: the datagrams of each client address and port form a
  // session relayed to one endpoint of the upstream of the server's one stream route.
  bool udp = false;
  friend bool operator==(const Protocols&, const Protocols&) = default;
};

struct SniCert {
  std::vector<ServerName> names{};
  std::vector<CertPair> certificates{};
  friend bool operator==(const SniCert&, const SniCert&) = default;
};

struct TlsConfig {
  // Offered when no SNI entry applies.
  std::vector<CertPair> certificates{};
  std::vector<SniCert> sni{};
  std::optional<std::string> client_ca{};
  bool require_client_cert = false;
  // With `require_client_cert`: a client certificate that is missing or does not verify fails
  // the handshake, with the alert that says why, instead of having the requests answered 400.
  bool client_cert_in_handshake = false;
  // With `require_client_cert`: a certificate is asked for, but a client without one, or with one
  // that does not verify, is served all the same; the backend decides what to make of it.
  bool client_cert_optional = false;
  std::vector<std::string> alpn{};
  TlsVersion min_version = TlsVersion::Tls12;
  // Cipher-suite names separated by ":".
  std::optional<std::string> ciphers{};
  bool session_tickets = false;
  std::optional<std::uint32_t> session_cache_capacity{};
  std::uint32_t session_timeout_secs = 0;
  bool prefer_server_ciphers = false;
  // On a listener that also passes TLS through: the server names whose connections are relayed
  // unopened. A name is passed through when one of these takes it more closely than any name of
  // an SNI entry (an exact name before the longest wildcard suffix, a suffix before Any, an entry
  // without names last); it is terminated when an SNI entry's name does, or when none takes it.
  std::vector<ServerName> passthrough{};
  // A request whose Host selects another SNI entry than the client's TLS server name did is
  // answered 421, so that a connection is never reused for the names of another entry. An entry
  // without names stands for every name no other entry takes.
  bool refuse_misdirected = false;
  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

// The header a connection may open with to name the client it relays (HAProxy's PROXY protocol).
enum class ProxyProtocol : std::uint8_t { Off, V1, V2 };

struct Listener {
  SocketAddr addr{};
  std::optional<ServerRef> default_server{};
  bool reuseport = false;
  std::int32_t backlog = 0;
  std::optional<TlsConfig> tls{};
  Protocols protocols{};
  // The client of this listener's requests as a trusted peer names it in a request header; in
  // place of the process-wide `Globals::real_ip`.
  std::optional<RealIp> real_ip{};
  // Every connection opens with a PROXY header of this version naming the client; a header from
  // a peer outside `proxy_trusted`, or a malformed one, closes the connection.
  ProxyProtocol proxy_protocol = ProxyProtocol::Off;
  std::vector<IpCidr> proxy_trusted{};
  // Open connections kept per client address (as a PROXY header names it) and for the listener
  // on every thread together; the ones over are closed as they come. 0: no limit.
  std::uint32_t max_conns_per_client = 0;
  std::uint32_t max_conns = 0;
};

// Outcomes after which the next upstream endpoint is tried.
struct NextUpstream {
  bool error = false;
  bool timeout = false;
  bool invalid_header = false;
  bool http_500 = false;
  bool http_502 = false;
  bool http_503 = false;
  bool http_504 = false;
  bool http_403 = false;
  bool http_404 = false;
  bool http_429 = false;
  bool non_idempotent = false;
  bool off = false;
  // Further statuses from 400 to 599 (bit `status - 400`), for retries a route asks for.
  std::bitset<200> statuses{};
};

struct Limits {
  std::uint64_t client_max_body_size = 0;
  std::uint64_t proxy_read_timeout_secs = 0;
  std::uint64_t proxy_connect_timeout_secs = 0;
  std::uint64_t proxy_send_timeout_secs = 0;
  NextUpstream proxy_next_upstream{};
  // 0 = no limit.
  std::uint32_t proxy_next_upstream_tries = 0;
  // 0 = no limit.
  std::uint64_t proxy_next_upstream_timeout_ms = 0;
  // The least wait before another endpoint is tried; 0 = at once.
  std::uint64_t proxy_next_upstream_backoff_ms = 0;
  // Once every endpoint has been tried, a retry goes to one of them again instead of ending the
  // request; only `proxy_next_upstream_tries` then bounds the retries, and must not be 0.
  bool proxy_next_upstream_repeat = false;
  // When not 0, each wait on a backend (connect, each write, each read) gets this many
  // milliseconds in place of the three proxy_*_timeout_secs.
  std::uint64_t proxy_timeout_ms = 0;
  // The whole exchange with the client, from its request head to the last byte of the answer;
  // 0 = no limit. Run out before the answer's head: 504; after: the answer is cut off.
  std::uint64_t request_timeout_ms = 0;
  // How long a stream under way may go without a byte in either direction: each wait of an
  // exchange with an HTTP/2 backend, and each read of an answer's body (or an upgraded tunnel)
  // from an HTTP/1.1 one. 0 = not set: HTTP/2 exchanges get the stream default, the others the
  // read timeout. The rule's own timeouts still bound it when shorter.
  std::uint64_t stream_idle_ms = 0;
};

struct CacheUseStale {
  bool error = false;
  bool timeout = false;
  bool invalid_header = false;
  bool updating = false;
  std::vector<std::uint16_t> statuses{};
};

struct CacheConfig {
  // Name of a `CacheZone`.
  std::string zone{};
  var::Template key{};
  // Lifetime in seconds of stored responses by status.
  std::vector<std::pair<std::vector<std::uint16_t>, std::uint64_t>> valid{};
  std::vector<std::string> methods{};
  CacheUseStale use_stale{};
  bool lock = false;
  std::uint64_t lock_timeout_ms = 0;
  std::uint64_t lock_age_ms = 0;
  std::uint32_t min_uses = 0;
  bool revalidate = false;
  bool background_update = false;
  // A request carrying this header (lower case) neither uses nor fills the cache.
  std::optional<std::string> bypass_header{};
};

// How redirect locations are rendered.
struct RedirectPolicy {
  bool absolute = false;
  bool port = false;
  bool server_name = false;
};

// The immutable lists that many locations share by reference count.
using TextPairs = std::vector<std::pair<std::string, std::string>>;
using SharedTextPairs = std::shared_ptr<const TextPairs>;
using SharedText = std::shared_ptr<const std::string>;
using SharedNames = std::shared_ptr<const std::vector<std::string>>;

// Shared empty values; the shared fields of a location are never null.
SharedTextPairs empty_text_pairs();
SharedText empty_text();
SharedNames empty_names();

struct Location {
  matcher::LocationId id{};
  matcher::LocationKind kind = matcher::LocationKind::Prefix{};
  // Reachable only through internal redirects.
  bool internal = false;
  std::vector<phase::RewriteOp> rewrite{};
  std::vector<phase::PreAccessOp> pre_access{};
  std::vector<phase::AccessOp> access{};
  std::vector<phase::PreContentOp> pre_content{};
  phase::ContentHandler content = phase::ContentHandler::None{};
  std::vector<phase::HeaderOp> response_headers{};
  // The Set and Add operations of `response_headers` reach answers of every status, not only the
  // statuses that keep added headers.
  bool response_headers_always = false;
  std::vector<phase::BodyFilter> body_filters{};
  Limits limits{};
  std::optional<CacheConfig> cache{};
  phase::IfModifiedSince if_modified_since = phase::IfModifiedSince::Exact;
  std::optional<std::uint32_t> max_ranges{};
  RedirectPolicy redirect{};
  // Once a location has matched, only these error pages are consulted.
  std::vector<ErrorPage> error_pages{};
  // (extension, media type) pairs; shared.
  SharedTextPairs types = empty_text_pairs();
  // Shared.
  SharedText default_type = empty_text();
  std::vector<AccessLog> access_logs{};
  std::optional<ErrorLog> error_log{};
  // (prefix, replacement) pairs for redirect headers of proxied responses; shared.
  SharedTextPairs proxy_redirects = empty_text_pairs();
  // Upstream response headers not passed on; shared.
  SharedNames hidden_headers = empty_names();
};

// Where a relayed stream goes: the connections whose TLS server name one of `names` takes
// (Exact, or SuffixWildcard with its leading "."). The upstream's endpoint weights share the
// connections out; `refused_share` of them, in millionths, are refused instead (the part of
// backends that cannot be used).
struct StreamRoute {
  std::vector<ServerName> names{};
  std::optional<UpstreamRef> upstream{};
  std::uint32_t refused_share = 0;
  // On a listener that both passes TLS through and terminates it: the route takes the passed
  // through connections, relayed unopened; the others take the terminated ones. Elsewhere every
  // route takes the connections of the listener's one kind.
  bool passthrough = false;
  // A terminated stream goes to the backend in a TLS session of these settings instead of
  // plain; passed-through connections are relayed unopened whatever this says.
  std::optional<UpstreamTls> tls{};
  friend bool operator==(const StreamRoute&, const StreamRoute&) = default;
};

struct Server {
  // The `ServerRef` value that names this server.
  std::uint32_t id = 0;
  std::vector<ServerName> names{};
  // Positions in the configuration's `listeners`.
  std::vector<std::uint64_t> listeners{};
  // Run before a location is chosen.
  std::vector<phase::RewriteOp> server_rewrite{};
  // Shared with the copies of the server until one changes them: a configuration built from the
  // one before takes the locations of the servers that did not change by reference.
  SharedList<Location> locations{};
  matcher::LocationSet location_set{};
  // Name without the leading "@", and the location's id.
  std::vector<std::pair<std::string, matcher::LocationId>> named_locations{};
  // Consulted only when the request matched no location.
  std::vector<ErrorPage> error_pages{};
  std::vector<AccessLog> access_logs{};
  std::optional<ErrorLog> error_log{};
  // The routes of a listener that relays streams (`Protocols::tls_passthrough`, `tls_stream`,
  // `tcp`, `udp`).
  std::vector<StreamRoute> stream_routes{};

  // The first location with this id; nullptr when none has it.
  const Location* find_location(matcher::LocationId id) const;
  // The location listed under this name (without "@"); nullptr when the name is unknown or
  // names an id that no location has.
  const Location* find_named_location(std::string_view name) const;
};

struct LbPolicy {
  struct RoundRobin {};
  struct LeastConnections {};
  struct IpHash {};
  struct Hash {
    var::Template key{};
    bool consistent = false;
  };
  struct Random {
    bool two_choices = false;
  };

  using Variant = std::variant<RoundRobin, LeastConnections, IpHash, Hash, Random>;
  MORV_IR_VARIANT_WRAPPER(LbPolicy)
};

struct Endpoint {
  SocketAddr addr{};
  std::uint32_t weight = 0;
  std::uint32_t max_fails = 0;
  std::uint64_t fail_timeout_secs = 0;
  bool backup = false;
  bool down = false;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// How requests reach an upstream's endpoints: HTTP/1.x, or HTTP/2 (a Service port that declares
// h2c, and gRPC backends). `H2c` is HTTP/2 with prior knowledge over cleartext, unless the
// location's proxy TLS settings are present: then HTTP/2 chosen by ALPN over TLS.
enum class UpstreamProtocol : std::uint8_t { Http1, H2c };

struct Upstream {
  // The `UpstreamRef` value that names this upstream.
  std::uint32_t id = 0;
  // Endpoint updates address upstreams by it.
  std::string name{};
  LbPolicy policy{};
  std::vector<Endpoint> endpoints{};
  // Most idle connections kept open towards this upstream.
  std::uint64_t keepalive_idle = 0;
  // How long a connection may stay idle before it is closed, in milliseconds.
  std::uint64_t keepalive_timeout_ms = 60000;
  UpstreamProtocol protocol = UpstreamProtocol::Http1;
};

struct LimitReqZone {
  std::string name{};
  // The value requests are counted by.
  var::Template key{};
  // Requests per second times 1000.
  std::uint64_t rate_x1000 = 0;
  std::uint64_t size_bytes = 0;
};

struct CacheZone {
  std::string name{};
  std::string path{};
  std::uint64_t size_bytes = 0;
  // Idle lifetime of an entry.
  std::uint64_t inactive_secs = 0;
  std::optional<std::uint64_t> max_size_bytes{};
};

// Process-wide settings. The member initialisers are the values of `IrConfig::empty`.
struct Globals {
  std::optional<RunAs> run_as{};
  // Carried, not consumed.
  std::optional<std::string> pid{};
  CpuAffinity worker_cpu_affinity = CpuAffinity::Off{};
  WorkerCount worker_processes = WorkerCount::Auto{};
  // 0 = no limit.
  std::uint64_t worker_connections = 512;
  std::uint64_t keepalive_timeout_secs = 75;
  // 0 = no limit.
  std::uint64_t keepalive_requests = 1000;
  std::uint64_t client_max_body_size = 1048576;
  std::uint64_t client_header_timeout_secs = 60;
  std::uint64_t client_body_timeout_secs = 60;
  // 0 = none.
  std::uint64_t send_timeout_secs = 60;
  std::vector<AccessLog> access_logs{};
  // Carried; the data plane neither opens nor writes it.
  std::optional<ErrorLog> error_log{};
  std::optional<RealIp> real_ip{};
  // 0 = no limit.
  std::uint64_t file_io_timeout_secs = 0;
  // 0 = no limit.
  std::uint64_t file_io_concurrency = 256;
  // "morv/0.1.0" rather than "morv" in the Server header and built-in pages.
  bool publish_version = true;
};

struct IrConfig {
  std::uint32_t version = kSchemaVersion;
  // Servers refer to listeners by position in this list.
  std::vector<Listener> listeners{};
  std::vector<Server> servers{};
  std::vector<Upstream> upstreams{};
  // A `MapRef` is a position in this list.
  std::vector<var::MapTable> maps{};
  std::vector<LimitReqZone> limit_req_zones{};
  std::vector<CacheZone> cache_zones{};
  var::VarTable vars{};
  Globals globals{};
  // Free-text notes of the builder; nothing reads them.
  std::vector<std::string> warnings{};
  // The request engine's indexes of this configuration, built on first use.
  DerivedCache derived{};

  // The starting point of every translation pass.
  static IrConfig empty();

  // A deep copy, the same as a plain copy: each pattern's immutable compiled form and the shared
  // Location fields are shared with the original.
  IrConfig clone() const;

  // Reference lookups that treat a dangling reference as a configuration fault (nullptr), never
  // as undefined behaviour. Servers and upstreams are found by id, first match in list order.
  const Server* find_server(ServerRef ref) const;
  const Upstream* find_upstream(UpstreamRef ref) const;
  const Listener* find_listener(std::uint64_t position) const;
  const var::MapTable* find_map(var::MapRef ref) const;
};

}  // namespace morv_ir
