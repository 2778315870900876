#pragma once
// TrafficPolicy and AuthPolicy: which policy sets each setting of a route rule on a listener,
// how their values become data-plane settings, and what each policy's status says. A setting
// comes from the most specific target that has it (rule, route, listener, Gateway); at one
// target the oldest policy that sets it wins and the others are Conflicted there.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_k8s/api/api_policy.hpp"
#include "morv_k8s/kube/records.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::lower {

namespace ir = morv_ir;
using world::ObjectKey;
using world::World;

// Settings a policy may carry, each resolved on its own.
enum class PolicyField : std::uint8_t {
  RequestBody,
  RateLimit,
  AccessLog,
  BasicAuth,
  Compression,
  Cache,
  StreamIdle,
  ClientAddresses,
  ClientAddress,
  ConnectionLimit,
  FastCgi,
  ExternalAuth
};
inline constexpr std::size_t kPolicyFields = 12;

// The values of one policy, range-checked.
struct PolicyValues {
  std::optional<std::uint64_t> max_body;  // with RequestBody; 0: no limit
  morv_ir::LimitReqZone rate_zone;        // with RateLimit
  std::string rate_header;                // the header counted by; empty: the client address
  std::uint32_t burst = 0;
  std::uint32_t retry_after_secs = 1;
  std::string log_format;  // with AccessLog: Text, JSON or Off; empty: the process's default
  bool log_query = false;  // with AccessLog: whether lines show the query string
  std::string realm;       // with BasicAuth
  std::string user_list;   // the list's name
  std::string users;       // its htpasswd lines
  // With Compression: the media types compressed and the least length.
  std::vector<std::string> gzip_types;
  std::uint64_t gzip_min_length = 0;
  // With Cache: the memory of the policy's cache and the header that bypasses it (lower case).
  std::uint64_t cache_bytes = 0;
  std::optional<std::string> cache_bypass;
  // With StreamIdle: how long a stream under way may stay quiet.
  std::uint64_t stream_idle_ms = 0;
  // With ClientAddresses: the blocks let in (when any, only those) and kept out.
  std::vector<ir::IpCidr> allow;
  std::vector<ir::IpCidr> deny;
  // With ClientAddress: the peers trusted to name the client, the header they name it in (lower
  // case) and the PROXY header version the listener's connections open with.
  std::vector<ir::IpCidr> trusted_proxies;
  std::string client_header;
  ir::ProxyProtocol proxy_protocol = ir::ProxyProtocol::Off;
  // With ConnectionLimit: open connections per client address and per listener; 0: no limit.
  std::uint32_t conns_per_client = 0;
  std::uint32_t conns_per_listener = 0;
  // With FastCgi: the script root (without a final "/"), the index script and the parameters
  // added to those the gateway sends.
  std::string fastcgi_root;
  std::string fastcgi_index;
  std::vector<std::pair<std::string, std::string>> fastcgi_params;
  // With ExternalAuth: the service (its reference, the namespace filled in), the path put before
  // the request's, the request fields sent to it and the answer fields sent on (lower case),
  // how long it may take and whether the requests go on without an answer. `auth_refused` says
  // why the reference cannot be used (reason, message); the requests are then answered 500.
  api::HttpBackendRef auth_ref;
  std::string auth_prefix;
  std::vector<std::string> auth_send;
  std::vector<std::string> auth_copy;
  std::uint64_t auth_timeout_ms = 0;
  bool auth_fail_open = false;
  std::optional<std::pair<std::string, std::string>> auth_refused;
};

// A size: a non-negative integer, or digits with a unit Ki, Mi, Gi, k, M or G; none otherwise.
std::optional<std::uint64_t> parse_size(const api::JsonValue& value);
// Why htpasswd lines cannot be used (a line without a hash, a scheme the engine cannot check);
// nothing when they can.
std::optional<std::string> htpasswd_problem(std::string_view text);

// The settings in force at one place: a policy position per field, or none.
struct PolicyPlace {
  const ObjectKey& gateway;
  std::string_view listener;
  const ObjectKey* route = nullptr;  // none for the Gateway's own answers
  const std::optional<std::string>* rule = nullptr;
  bool grpc = false;  // the route is a GRPCRoute
  std::size_t rule_index = 0;
  // A CORS preflight the gateway answers: authentication does not apply to it.
  bool preflight = false;
};

// The FastCGI hand-off of a backend port of appProtocol morv.dev/fastcgi: the parameters every
// request carries, the script found under `root` (empty: the path is the script's file name),
// `index` for paths ending in "/", then `extra` after the gateway's own parameters.
void set_fastcgi(ir::phase::ContentHandler::FastCgi& fcgi, ir::var::VarTable& vars,
                 std::string_view root, std::string_view index,
                 const std::vector<std::pair<std::string, std::string>>& extra);

// Why a Service reference of a policy cannot be used (reason, message); none when it can.
using ServiceCheck = std::function<std::optional<std::pair<std::string, std::string>>(
    const api::HttpBackendRef& ref, std::string_view policy_namespace)>;

class PolicyIndex {
 public:
  PolicyIndex() = default;
  // Reads and checks every policy of the snapshot, resolves their targets and conflicts;
  // `check_service` judges the Service references of AuthPolicies.
  PolicyIndex(const World& world, std::string_view controller_name,
              const std::function<kube::Condition(std::string, bool, std::string, std::string,
                                                  std::int64_t)>& condition,
              const ServiceCheck& check_service = {});

  // Applies the settings in force at `place` to a route location; `route_name` is what its
  // access-log lines name, with the rule (its name, else its index).
  void apply(const PolicyPlace& place, ir::Location& location, ir::var::VarTable& vars,
             std::string_view route_name) const;
  // The access-log format where no policy sets one: Text or JSON (the process's --log-format).
  void set_default_log_format(std::string format) { default_log_format_ = std::move(format); }
  // Applies the connection settings (client address, connection limits) in force for a port of
  // `gateway` to one of its IR listeners: those of the first of the port's `listeners` (the
  // Gateway's own, by name, in order) that a policy names, else the Gateway's.
  void apply_listener(const ObjectKey& gateway, std::span<const std::string_view> listeners,
                      ir::Listener& listener) const;
  // The access logs of answers no route gives (route and rule "-") on a port of `gateway`:
  // requests refused while their head is read and requests for no route. A connection is taken
  // before a request names a host, so these follow the port's connection settings: the first of
  // the port's `listeners` that a policy names, else the Gateway's.
  std::vector<ir::AccessLog> gateway_logs(const ObjectKey& gateway,
                                          std::span<const std::string_view> listeners,
                                          ir::var::VarTable& vars) const;
  // The external authorisation in force at `place`: the values of its policy and the policy's
  // key; none where no policy sets one, and for CORS preflights the gateway answers.
  std::optional<std::pair<const PolicyValues*, const ObjectKey*>> external_auth(
      const PolicyPlace& place) const;
  // The rate-limit zones the applied settings use.
  std::vector<ir::LimitReqZone> zones(ir::var::VarTable& vars) const;
  // The response-cache zones the applied settings use, one per policy.
  std::vector<ir::CacheZone> cache_zones() const;

  std::vector<std::pair<ObjectKey, api::PolicyStatus>> traffic_statuses;
  std::vector<std::pair<ObjectKey, api::PolicyStatus>> auth_statuses;

 private:
  struct Policy {
    ObjectKey key;
    PolicyValues values;
    std::array<bool, kPolicyFields> sets{};
  };
  // The policy that holds each field at a target ("G|ns/name", "L|ns/name|listener",
  // "R|ns/name", "N|ns/name|rule"; "r" and "n" for a GRPCRoute and its rules).
  std::array<std::map<std::string, std::size_t, std::less<>>, kPolicyFields> winners_;
  std::vector<Policy> policies_;
  std::string default_log_format_ = "Text";

  const Policy* find(PolicyField field, const PolicyPlace& place) const;
  // The policy holding a connection setting at a listener (by name; none for a set's) or else
  // its Gateway.
  const Policy* find_connection(PolicyField field, const ObjectKey& gateway,
                                std::string_view listener) const;
};

}  // namespace morv_k8s::lower
