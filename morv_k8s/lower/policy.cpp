/*
 * Turns TrafficPolicy and AuthPolicy objects into listener and location settings, and into the
 * status that each policy reports. The PolicyIndex constructor reads the policies into
 * PolicyValues with one flag per field, goes through them oldest first, and records in winners_
 * which policy holds a field at a target. find looks a field up from the most specific target to
 * the least, so different fields at one place may come from different policies. apply,
 * apply_listener and gateway_logs write the winning values out. zones and cache_zones declare the
 * shared memory that apply refers to by name, so the names must agree.
 */
#include "morv_k8s/lower/policy.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "morv_engine/htpasswd.hpp"
#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using ir::var::Intrinsic;
using ir::var::VarKind;

// Indexed through at(PolicyField), so the names must stand in the order of the enumerators. The
// array is sized by kPolicyFields: a new field without a name here leaves an empty text at the
// end.
constexpr std::array<std::string_view, kPolicyFields> kFieldNames = {
    "requestBody",     "rateLimit",     "accessLog",      "basic", "compression", "cache",
    "timeouts.streamIdle", "clientAddresses", "clientAddress", "connectionLimit", "fastcgi",
    "external"};
// The most CIDRs one list of a policy takes, and the most connections a limit names.
constexpr std::size_t kMaxCidrs = 256;
// Signed, because it is compared with the API's std::int64_t values before they are cast. The
// bound also lets each limit fit the std::uint32_t it is stored in.
constexpr std::int64_t kMaxConnections = 1000000;
// Bounds both requests and burst. At the maximum, requests * 1000 is 1000000000, which is far from
// overflowing 64 bits.
constexpr std::uint64_t kMaxRate = 1000000;
// The memory of one rate-limit zone: room for about 80000 keys.
constexpr std::uint64_t kZoneBytes = 10 * 1024 * 1024;
// The media types compressed when a policy names none.
constexpr std::array<std::string_view, 5> kCompressedTypes = {
    "text/html", "text/css", "text/plain", "application/json", "application/javascript"};
// Applies when minSize is absent; an explicit 0 stays 0.
constexpr std::uint64_t kMinCompressed = 1024;
// Equals 1073741824, the figure spelled out in the error text of read_traffic, so the two change
// together.
constexpr std::uint64_t kMaxCompressedMin = 1ULL << 30;
// A policy's cache memory: 10 MiB unless it says, at most what the in-memory store may hold.
constexpr std::uint64_t kCacheBytes = 10ULL << 20;
// An inclusive limit of 268435456 bytes, written as 256Mi in the error text of read_traffic.
constexpr std::uint64_t kMaxCacheBytes = 256ULL << 20;
// The key memory of one cache zone (about 8000 keys), and how long an unused entry stays.
constexpr std::uint64_t kCacheKeyBytes = 1ULL << 20;
// Ten minutes.
constexpr std::uint64_t kCacheInactiveSecs = 600;
// The longest idle limit a policy may give a stream.
constexpr std::uint64_t kMaxStreamIdleMs = 24ULL * 3600 * 1000;

// One index serves the sets flags, kFieldNames and winners_, so a field has the same position in
// all three.
std::size_t at(PolicyField f) { return static_cast<std::size_t>(f); }

// Keys of all levels share one map per field. The letter in front keeps a Gateway and a route of
// the same namespace and name apart.
std::string gateway_target(const ObjectKey& g) { return "G|" + world::to_string(g); }
std::string listener_target(const ObjectKey& g, std::string_view l) {
  return "L|" + world::to_string(g) + "|" + std::string(l);
}
// An HTTPRoute and a GRPCRoute of the same name are different targets.
std::string route_target(const ObjectKey& r, bool grpc) {
  return (grpc ? "r|" : "R|") + world::to_string(r);
}
// A rule is keyed by its name and not by its position, so a policy stays with its rule when rules
// are reordered, and an unnamed rule can't be a target. The lower-case letter marks gRPC, as for
// routes.
std::string rule_target(const ObjectKey& r, std::string_view rule, bool grpc) {
  return (grpc ? "n|" : "N|") + world::to_string(r) + "|" + std::string(rule);
}

// The header variable name of a header ("X-User" -> "http_x_user").
std::string header_var(std::string_view header) {
  std::string name = "http_";
  for (char c : header) name.push_back(c == '-' ? '_' : morv_ir::ascii_lower(c));
  return name;
}

// Field names are compared without regard to case, so they are stored in this one form. Later
// comparisons, such as the search for duplicates in auth_header_list, can then compare bytes.
std::string lower_name(std::string_view header) {
  std::string name;
  for (char c : header) name.push_back(morv_ir::ascii_lower(c));
  return name;
}

// The token rule of HTTP field names. An empty text, a space, a colon, a control character or a
// byte outside ASCII fails it.
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return morv_ir::is_ascii_alnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// "type/subtype", both tokens.
bool is_media_type(std::string_view text) {
  // The first slash splits the text, and a token can't hold a slash, so "a/b/c" fails. A parameter
  // such as "text/html;q=1" fails too, on the semicolon.
  const std::size_t slash = text.find('/');
  return slash != std::string_view::npos && is_token(text.substr(0, slash)) &&
         is_token(text.substr(slash + 1));
}

// Declared ahead because read_traffic ends by calling it.
std::expected<void, std::string> read_connection(const api::TrafficPolicySpec& spec,
                                                 PolicyValues& v,
                                                 std::array<bool, kPolicyFields>& sets);

// The FastCGI parameters the gateway sets itself: a policy cannot name them.
constexpr std::array<std::string_view, 20> kOwnFastCgiParams = {
    "SCRIPT_FILENAME", "SCRIPT_NAME",    "DOCUMENT_ROOT",   "DOCUMENT_URI",   "REQUEST_URI",
    "QUERY_STRING",    "REQUEST_METHOD", "CONTENT_TYPE",    "CONTENT_LENGTH", "SERVER_PROTOCOL",
    "REQUEST_SCHEME",  "HTTPS",          "GATEWAY_INTERFACE", "SERVER_SOFTWARE", "REMOTE_ADDR",
    "REMOTE_PORT",     "SERVER_ADDR",    "SERVER_PORT",     "SERVER_NAME",    "REDIRECT_STATUS"};
// The error text of read_fastcgi repeats this number.
constexpr std::size_t kMaxFastCgiParams = 64;
// Limits the script root as well as each parameter value, and both error texts name the figure.
constexpr std::size_t kMaxFastCgiText = 4096;

// The cast keeps bytes from 0x80 up, such as UTF-8 text, from counting as negative and so as
// control characters. Tabs and line breaks are refused; an empty text passes.
bool plain_text(std::string_view text) {
  return std::ranges::none_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The checked `fastcgi` block of a TrafficPolicy.
std::expected<void, std::string> read_fastcgi(const api::FastCgiSettings& f, PolicyValues& v,
                                              std::array<bool, kPolicyFields>& sets) {
  // Without scriptRoot, fastcgi_root stays empty, and the block still claims the FastCgi field.
  if (f.scriptRoot) {
    const std::string& root = *f.scriptRoot;
    // Looks for ".." as a whole segment: "/srv/../etc" and "/srv/.." are refused, while
    // "/srv/..data" is an ordinary name.
    const bool climbs = root.find("/../") != std::string::npos || root.ends_with("/..");
    if (!root.starts_with('/') || climbs || root.size() > kMaxFastCgiText || !plain_text(root)) {
      return std::unexpected(
          "fastcgi.scriptRoot must be an absolute path without \"..\" segments or control "
          "characters, at most 4096 bytes");
    }
    // Trailing slashes are dropped after the checks, so "/srv/www//" is stored as "/srv/www".
    v.fastcgi_root = root;
    // "/" stays: an empty root is the want of one.
    while (v.fastcgi_root.size() > 1 && v.fastcgi_root.ends_with('/')) v.fastcgi_root.pop_back();
  }
  v.fastcgi_index = f.index.value_or("index.php");
  // The default passes through the same check as a written value. With slashes and the two dot
  // names refused, the index can't lead out of its directory.
  if (v.fastcgi_index.empty() || v.fastcgi_index.size() > 255 ||
      v.fastcgi_index.find('/') != std::string::npos || v.fastcgi_index == "." ||
      v.fastcgi_index == ".." || !plain_text(v.fastcgi_index)) {
    return std::unexpected("fastcgi.index must be a file name (no \"/\"), at most 255 bytes");
  }
  if (f.parameters) {
    if (f.parameters->size() > kMaxFastCgiParams) {
      return std::unexpected("fastcgi.parameters may list at most 64 parameters");
    }
    for (const api::FastCgiParameter& p : *f.parameters) {
      // The first character may not be a digit, so "1ST" is refused and "_1ST" accepted. The name
      // is quoted in the message below because at that point it may hold unusual characters.
      const bool name_ok =
          !p.name.empty() && p.name.size() <= 255 &&
          !(p.name.front() >= '0' && p.name.front() <= '9') &&
          std::ranges::all_of(p.name,
                              [](char c) { return morv_ir::is_ascii_alnum(c) || c == '_'; });
      if (!name_ok) {
        return std::unexpected("fastcgi.parameters: " + morv_ir::quoted(p.name) +
                               " is not a parameter name (letters, digits and \"_\")");
      }
      // set_fastcgi appends the policy's parameters to the gateway's own without looking for
      // duplicates, so a clash has to be refused here.
      if (std::ranges::find(kOwnFastCgiParams, p.name) != kOwnFastCgiParams.end() ||
          p.name.starts_with("HTTP_")) {
        return std::unexpected("fastcgi.parameters: " + p.name +
                               " is set by the gateway (HTTP_ names carry request headers)");
      }
      // Searches the parameters accepted so far, so the second of two equal names is the one
      // reported. The comparison respects case.
      if (std::ranges::find(v.fastcgi_params, p.name,
                            &std::pair<std::string, std::string>::first) !=
          v.fastcgi_params.end()) {
        return std::unexpected("fastcgi.parameters: " + p.name + " is listed twice");
      }
      if (p.value.size() > kMaxFastCgiText || !plain_text(p.value)) {
        return std::unexpected("fastcgi.parameters: the value of " + p.name +
                               " must be at most 4096 bytes without control characters");
      }
      v.fastcgi_params.emplace_back(p.name, p.value);
    }
  }
  // The flag is set last, once the whole block has passed. Without it the constructor would claim
  // nothing for these values.
  sets[at(PolicyField::FastCgi)] = true;
  return {};
}

// The checked values of a TrafficPolicy, or why they cannot be used.
std::expected<void, std::string> read_traffic(const api::TrafficPolicySpec& spec,
                                              const ObjectKey& key, PolicyValues& v,
                                              std::array<bool, kPolicyFields>& sets) {
  // A requestBody block without maxSize claims nothing, so a policy on a wider target can still
  // supply the limit.
  if (spec.requestBody && spec.requestBody->maxSize) {
    auto size = parse_size(*spec.requestBody->maxSize);
    if (!size) return std::unexpected("requestBody.maxSize is not a size");
    v.max_body = *size;
    sets[at(PolicyField::RequestBody)] = true;
  }
  if (spec.rateLimit) {
    const api::RateLimitSettings& r = *spec.rateLimit;
    // Checked while still signed: a negative number cast to std::uint64_t below would become a
    // huge rate. The lower bound also keeps the division by requests from dividing by zero.
    if (r.requests < 1 || r.requests > static_cast<std::int64_t>(kMaxRate)) {
      return std::unexpected("rateLimit.requests must be from 1 to 1000000");
    }
    if (r.unit != "Second" && r.unit != "Minute") {
      return std::unexpected("rateLimit.unit must be Second or Minute");
    }
    if (r.burst < 0 || r.burst > static_cast<std::int64_t>(kMaxRate)) {
      return std::unexpected("rateLimit.burst must be from 0 to 1000000");
    }
    const auto requests = static_cast<std::uint64_t>(r.requests);
    const std::uint64_t per = r.unit == "Minute" ? 60 : 1;
    // The rate is kept in thousandths of a request per second, rounded down: 30 per Minute gives
    // 30000 / 60 = 500, and 1 per Minute gives 16.
    v.rate_zone.rate_x1000 = std::max<std::uint64_t>(requests * 1000 / per, 1);
    // The seconds until one more request fits, rounded up: 7 per Minute gives (60 + 6) / 7 = 9,
    // and 100 per Second gives (1 + 99) / 100 = 1. The result is at least 1.
    v.retry_after_secs = static_cast<std::uint32_t>((per + requests - 1) / requests);
    v.burst = static_cast<std::uint32_t>(r.burst);
    v.rate_zone.size_bytes = kZoneBytes;
    v.rate_zone.name = "policy " + world::to_string(key);
    // Ends the zone's name, so 100 per Second counted by X-User closes with "100000 header x-user"
    // and by address with "100000 client". The burst isn't part of the name.
    std::string by = "client";
    if (r.key && r.key->type == "Header") {
      if (!r.key->header || !is_token(*r.key->header)) {
        return std::unexpected("rateLimit.key.header must name a header");
      }
      by = "header " + lower_name(*r.key->header);
    } else if (r.key && r.key->type != "ClientAddress") {
      return std::unexpected("rateLimit.key.type must be ClientAddress or Header");
    }
    // The zone's name carries its settings, so that changed settings start a new count.
    v.rate_zone.name += " " + std::to_string(v.rate_zone.rate_x1000) + " " + by;
    // An empty rate_header is how zones recognises counting by client address.
    if (r.key && r.key->type == "Header") v.rate_header = lower_name(*r.key->header);
    sets[at(PolicyField::RateLimit)] = true;
  }
  if (spec.compression) {
    const api::CompressionSettings& c = *spec.compression;
    if (c.contentTypes) {
      for (const std::string& type : *c.contentTypes) {
        // One bad type makes the whole policy invalid; it isn't passed over.
        if (!is_media_type(type)) {
          return std::unexpected("compression.contentTypes: " + morv_ir::quoted(type) +
                                 " is not a media type");
        }
        v.gzip_types.push_back(lower_name(type));
      }
    } else {
      v.gzip_types.assign(kCompressedTypes.begin(), kCompressedTypes.end());
    }
    // The sign is tested first, because a negative minSize would turn into a very large number in
    // the cast.
    if (c.minSize &&
        (*c.minSize < 0 || static_cast<std::uint64_t>(*c.minSize) > kMaxCompressedMin)) {
      return std::unexpected("compression.minSize must be from 0 to 1073741824");
    }
    v.gzip_min_length = c.minSize ? static_cast<std::uint64_t>(*c.minSize) : kMinCompressed;
    sets[at(PolicyField::Compression)] = true;
  }
  if (spec.accessLog) {
    // An empty text stands for no format given, and apply then uses the default format. A format
    // that is written but empty is refused, since it matches none of the three words.
    const std::string f = spec.accessLog->format.value_or("");
    if (spec.accessLog->format && f != "Text" && f != "JSON" && f != "Off") {
      return std::unexpected("accessLog.format must be Text, JSON or Off");
    }
    const std::string q = spec.accessLog->query.value_or("Drop");
    if (q != "Keep" && q != "Drop") return std::unexpected("accessLog.query must be Keep or Drop");
    v.log_format = f;
    // Query strings are logged only on an explicit Keep.
    v.log_query = q == "Keep";
    sets[at(PolicyField::AccessLog)] = true;
  }
  if (spec.cache) {
    const api::CacheSettings& c = *spec.cache;
    v.cache_bytes = kCacheBytes;
    if (c.maxSize) {
      const auto size = parse_size(*c.maxSize);
      // Unlike the body limit, 0 is refused here.
      if (!size || *size == 0 || *size > kMaxCacheBytes) {
        return std::unexpected("cache.maxSize must be a size from 1 byte to 256Mi");
      }
      v.cache_bytes = *size;
    }
    if (c.bypassHeader) {
      if (!is_token(*c.bypassHeader)) {
        return std::unexpected("cache.bypassHeader must name a header");
      }
      // Without bypassHeader the name stays empty, and apply passes it on like that.
      v.cache_bypass = lower_name(*c.bypassHeader);
    }
    sets[at(PolicyField::Cache)] = true;
  }
  if (spec.timeouts && spec.timeouts->streamIdle) {
    const std::optional<std::uint64_t> ms = duration_ms(*spec.timeouts->streamIdle);
    // duration_ms gives nothing for a text it can't read, and 0 is refused too, because apply uses
    // 0 for a place without this setting.
    if (!ms || *ms == 0 || *ms > kMaxStreamIdleMs) {
      return std::unexpected("timeouts.streamIdle must be a duration from 1ms to 24h");
    }
    v.stream_idle_ms = *ms;
    sets[at(PolicyField::StreamIdle)] = true;
  }
  if (spec.fastcgi) {
    // read_fastcgi and read_connection set their own flags, so nothing is marked here.
    if (auto ok = read_fastcgi(*spec.fastcgi, v, sets); !ok) return ok;
  }
  return read_connection(spec, v, sets);
}

// A list of CIDRs ("10.0.0.0/8", "2001:db8::/32", or an address alone), or why it is not one.
std::expected<std::vector<ir::IpCidr>, std::string> read_cidrs(std::string_view field,
                                                               const std::vector<std::string>& in) {
  // The number is repeated in the message. An empty list passes, and the callers decide whether
  // that is allowed.
  if (in.size() > kMaxCidrs) {
    return std::unexpected(std::string(field) + " takes at most 256 entries");
  }
  std::vector<ir::IpCidr> out;
  for (const std::string& text : in) {
    // The first entry that doesn't parse ends the reading, so no partial list reaches a policy.
    const std::optional<ir::IpCidr> cidr = ir::IpCidr::parse(text);
    if (!cidr) {
      return std::unexpected(std::string(field) + ": " + morv_ir::quoted(text) +
                             " is not an IPv4 or IPv6 CIDR");
    }
    out.push_back(*cidr);
  }
  return out;
}

// The connection settings of a TrafficPolicy: who the client is, and how many it may open.
std::expected<void, std::string> read_connection(const api::TrafficPolicySpec& spec,
                                                 PolicyValues& v,
                                                 std::array<bool, kPolicyFields>& sets) {
  if (spec.clientAddress) {
    const api::ClientAddressSettings& c = *spec.clientAddress;
    auto trusted = read_cidrs("clientAddress.trustedProxies", c.trustedProxies);
    if (!trusted) return std::unexpected(trusted.error());
    // The trusted proxies are the basis of the real_ip setting in apply_listener, so a block
    // without any is refused.
    if (trusted->empty()) {
      return std::unexpected("clientAddress.trustedProxies must name at least one CIDR");
    }
    v.trusted_proxies = std::move(*trusted);
    const std::string header = c.header.value_or("X-Forwarded-For");
    if (!is_token(header)) return std::unexpected("clientAddress.header must name a header");
    // Stored in lower case, so the default becomes "x-forwarded-for".
    v.client_header = lower_name(header);
    const std::string proxy = c.proxyProtocol.value_or("off");
    if (proxy != "v1" && proxy != "v2" && proxy != "off") {
      return std::unexpected("clientAddress.proxyProtocol must be v1, v2 or off");
    }
    v.proxy_protocol = proxy == "v1"   ? ir::ProxyProtocol::V1
                       : proxy == "v2" ? ir::ProxyProtocol::V2
                                       : ir::ProxyProtocol::Off;
    sets[at(PolicyField::ClientAddress)] = true;
  }
  if (spec.connectionLimit) {
    const api::ConnectionLimitSettings& l = *spec.connectionLimit;
    for (const std::optional<std::int64_t>& n : {l.perClientAddress, l.perListener}) {
      // Zero is refused because the stored values use 0 for a limit that wasn't given.
      if (n && (*n < 1 || *n > kMaxConnections)) {
        return std::unexpected("connectionLimit values must be from 1 to 1000000");
      }
    }
    if (!l.perClientAddress && !l.perListener) {
      return std::unexpected("connectionLimit must set perClientAddress or perListener");
    }
    // An absent limit becomes 0. The range check above makes both casts exact.
    v.conns_per_client = static_cast<std::uint32_t>(l.perClientAddress.value_or(0));
    v.conns_per_listener = static_cast<std::uint32_t>(l.perListener.value_or(0));
    sets[at(PolicyField::ConnectionLimit)] = true;
  }
  return {};
}

// The address rules of an AuthPolicy.
std::expected<void, std::string> read_client_rules(const api::AuthPolicySpec& spec,
                                                   PolicyValues& v,
                                                   std::array<bool, kPolicyFields>& sets) {
  if (!spec.clientAddresses) return {};
  // Both lists are read before either is stored, and an error in allow is reported ahead of one in
  // deny.
  auto allow = read_cidrs("clientAddresses.allow", spec.clientAddresses->allow);
  if (!allow) return std::unexpected(allow.error());
  auto deny = read_cidrs("clientAddresses.deny", spec.clientAddresses->deny);
  if (!deny) return std::unexpected(deny.error());
  // A block with two empty lists is refused, so a policy holding the ClientAddresses field has at
  // least one rule for apply to write.
  if (allow->empty() && deny->empty()) {
    return std::unexpected("clientAddresses must list allow or deny CIDRs");
  }
  v.allow = std::move(*allow);
  v.deny = std::move(*deny);
  sets[at(PolicyField::ClientAddresses)] = true;
  return {};
}

// Checks the realm first, then that the Secret is known, then its lines. A missing or unusable
// Secret makes the policy invalid, unlike a refused Service in read_external.
std::expected<void, std::string> read_basic(const World& world, const api::AuthPolicySpec& spec,
                                            const ObjectKey& key, PolicyValues& v,
                                            std::array<bool, kPolicyFields>& sets) {
  if (!spec.basic) return {};
  const api::BasicAuthSettings& b = *spec.basic;
  v.realm = b.realm.value_or("Restricted");
  // The realm travels inside a quoted string in the response header: a quote would end it, a
  // backslash would start an escape, and a line break would end the header.
  if (v.realm.empty() || breaks_header(v.realm) || v.realm.find('"') != std::string::npos ||
      v.realm.find('\\') != std::string::npos) {
    return std::unexpected("basic.realm must be a text without quotes, backslashes or line breaks");
  }
  // The Secret is looked up in the policy's own namespace; the reference has no say in that.
  const ObjectKey secret{key.namespace_, b.secretRef.name};
  const auto users = world.htpasswd.find(secret);
  if (users == world.htpasswd.end()) {
    return std::unexpected("Secret " + morv_ir::quoted(world::to_string(secret)) +
                           " does not exist or has no htpasswd entry");
  }
  if (auto problem = htpasswd_problem(users->second)) {
    return std::unexpected("Secret " + morv_ir::quoted(world::to_string(secret)) + ": " + *problem);
  }
  // The policy keeps its own copy of the lines, which apply hands to the location together with
  // the user_list name.
  v.users = users->second;
  // The name changes with the lines, so that a changed Secret is a changed configuration.
  v.user_list = "secret " + world::to_string(secret) + " " +
                std::to_string(std::hash<std::string>{}(users->second));
  sets[at(PolicyField::BasicAuth)] = true;
  return {};
}

// How long an authorisation service may take when a policy does not say, and at most.
constexpr std::uint64_t kAuthTimeoutMs = 5000;
// One minute, as the error text for external.timeout says.
constexpr std::uint64_t kMaxAuthTimeoutMs = 60000;
// Holds for each of the two lists separately.
constexpr std::size_t kMaxAuthHeaders = 64;
// What the service is sent when `headersToAuth` is left out: the credentials of the usual kinds.
constexpr std::array<std::string_view, 2> kAuthHeaders = {"authorization", "cookie"};
// Fields the gateway writes itself on the subrequest or on the request it sends on.
constexpr std::array<std::string_view, 7> kOwnAuthHeaders = {
    "host", "content-length", "transfer-encoding", "connection", "upgrade", "te", "trailer"};

// A list of field names of `external`, lower-cased, each a token the gateway does not write
// itself, none twice.
std::expected<std::vector<std::string>, std::string> auth_header_list(
    std::string_view field, const std::vector<std::string>& names) {
  if (names.size() > kMaxAuthHeaders) {
    return std::unexpected(std::string(field) + " may list at most 64 fields");
  }
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!is_token(name)) {
      return std::unexpected(std::string(field) + ": " + morv_ir::quoted(name) +
                             " is not a field name");
    }
    std::string lower = lower_name(name);
    // Compared after lower-casing, so "Host" is caught as well. The message shows the name as the
    // user wrote it.
    if (std::ranges::find(kOwnAuthHeaders, lower) != kOwnAuthHeaders.end()) {
      return std::unexpected(std::string(field) + ": " + name + " is written by the gateway");
    }
    // "Cookie" and "cookie" count as the same field here.
    if (std::ranges::find(out, lower) != out.end()) {
      return std::unexpected(std::string(field) + ": " + name + " is listed twice");
    }
    out.push_back(std::move(lower));
  }
  return out;
}

// The checked `external` block of an AuthPolicy; a Service reference that cannot be used leaves
// the policy valid, its requests refused.
std::expected<void, std::string> read_external(const api::AuthPolicySpec& spec,
                                               const ObjectKey& key, const ServiceCheck& check,
                                               PolicyValues& v,
                                               std::array<bool, kPolicyFields>& sets) {
  if (!spec.external) return {};
  const api::ExternalAuthSettings& e = *spec.external;
  const std::string prefix = e.pathPrefix.value_or("");
  // An empty prefix is the same as none and skips the checks. A space, "?" or "#" is refused
  // because it would end the path or start another part of the request target.
  if (!prefix.empty() &&
      (!prefix.starts_with('/') || prefix.size() > 1024 || !plain_text(prefix) ||
       prefix.find_first_of(" ?#") != std::string::npos)) {
    return std::unexpected(
        "external.pathPrefix must be a path starting with \"/\", without spaces, \"?\" or "
        "\"#\", at most 1024 bytes");
  }
  // Trailing slashes go, so "/auth/" becomes "/auth", and "/" becomes empty, the same as no
  // prefix.
  v.auth_prefix = prefix;
  while (v.auth_prefix.ends_with('/')) v.auth_prefix.pop_back();
  // An empty list differs from an absent one: it leaves auth_send empty, while leaving the setting
  // out gives the two default fields.
  if (e.headersToAuth) {
    auto send = auth_header_list("external.headersToAuth", *e.headersToAuth);
    if (!send) return std::unexpected(send.error());
    v.auth_send = std::move(*send);
  } else {
    v.auth_send.assign(kAuthHeaders.begin(), kAuthHeaders.end());
  }
  if (e.headersToBackend) {
    auto copy = auth_header_list("external.headersToBackend", *e.headersToBackend);
    if (!copy) return std::unexpected(copy.error());
    v.auth_copy = std::move(*copy);
  }
  v.auth_timeout_ms = kAuthTimeoutMs;
  if (e.timeout) {
    const auto ms = duration_ms(*e.timeout);
    // A written timeout of 0 is an error and doesn't mean the default.
    if (!ms || *ms == 0 || *ms > kMaxAuthTimeoutMs) {
      return std::unexpected("external.timeout must be a duration from 1ms to 1m");
    }
    v.auth_timeout_ms = *ms;
  }
  // Without an explicit failOpen the policy fails closed.
  v.auth_fail_open = e.failOpen.value_or(false);
  v.auth_ref = e.backendRef;
  // The namespace is filled in from the policy, so whoever reads the reference later needn't know
  // where it came from.
  if (!v.auth_ref.namespace_) v.auth_ref.namespace_ = key.namespace_;
  // A caller may pass no check; auth_refused then stays empty, and the status reports the
  // reference as resolved.
  if (check) v.auth_refused = check(e.backendRef, key.namespace_);
  // Set even when the Service was refused, so the policy still holds the field at its target and
  // external_auth hands out the refusal along with the values.
  sets[at(PolicyField::ExternalAuth)] = true;
  return {};
}

// The first failing part decides the message, in the order basic, external, clientAddresses. A
// single failure makes the whole policy invalid, including its good parts.
std::expected<void, std::string> read_auth(const World& world, const api::AuthPolicySpec& spec,
                                           const ObjectKey& key, const ServiceCheck& check,
                                           PolicyValues& v, std::array<bool, kPolicyFields>& sets) {
  if (!spec.basic && !spec.clientAddresses && !spec.external) {
    return std::unexpected("one of basic, clientAddresses and external is required");
  }
  if (auto ok = read_basic(world, spec, key, v, sets); !ok) return ok;
  if (auto ok = read_external(spec, key, check, v, sets); !ok) return ok;
  return read_client_rules(spec, v, sets);
}

// What a target reference names: its key in the winners' maps, and why it cannot be used.
struct Target {
  // Empty when missing is set, so it may be used as a map key only after that test.
  std::string key;
  // True for a route or a rule of one. The constructor uses it to refuse fields that belong to
  // Gateways and listeners.
  bool route_level = false;
  std::optional<std::string> missing = std::nullopt;
};

// Looks in the policy's own namespace, since a target reference carries none. A failure is
// returned as text in missing, for the status to show.
Target resolve(const World& world, std::string_view ns, const api::PolicyTargetRef& ref,
               bool routes_allowed) {
  const ObjectKey object{std::string(ns), ref.name};
  const std::string named = ref.kind + " " + morv_ir::quoted(world::to_string(object));
  if (ref.group != api::kGatewayGroup) {
    return Target{"", false, "group " + morv_ir::quoted(ref.group) + " is not a target"};
  }
  if (ref.kind == "Gateway") {
    const auto g =
        std::ranges::find(world.gateways, object, &std::pair<ObjectKey, api::Gateway>::first);
    if (g == world.gateways.end()) return {"", false, named + " does not exist"};
    // The other members keep their defaults: not route level, nothing missing.
    if (!ref.sectionName) return {gateway_target(object)};
    const auto& listeners = g->second.spec.listeners;
    if (std::ranges::find(listeners, *ref.sectionName, &api::Listener::name) == listeners.end()) {
      return {"", false, named + " has no listener " + morv_ir::quoted(*ref.sectionName)};
    }
    return {listener_target(object, *ref.sectionName)};
  }
  // A route and, narrowed by sectionName, one of its named rules.
  const auto route = [&](const auto& routes, bool grpc) -> Target {
    // One lambda serves both route kinds, whose containers differ in type. The grpc flag flows
    // into the key, so the two kinds don't share winners.
    const auto r = std::ranges::find_if(routes, [&](const auto& e) { return e.first == object; });
    if (r == routes.end()) return {"", true, named + " does not exist"};
    if (!ref.sectionName) return {route_target(object, grpc), true};
    const auto& rules = r->second->spec.rules;
    // A rule without a name doesn't equal a given sectionName, so it can't be picked.
    if (std::ranges::none_of(rules,
                             [&](const auto& rule) { return rule.name == ref.sectionName; })) {
      return {"", true, named + " has no rule " + morv_ir::quoted(*ref.sectionName)};
    }
    return {rule_target(object, *ref.sectionName, grpc), true};
  };
  if (ref.kind == "HTTPRoute" && routes_allowed) return route(world.http_routes, false);
  if (ref.kind == "GRPCRoute" && routes_allowed) return route(world.grpc_routes, true);
  // Reached for an unknown kind, and also for a route when routes_allowed is false.
  return {"", false, named + " cannot be found: no such target kind is served"};
}

// Whether a target that exists is served by another controller: a Gateway (or its listener)
// whose class is not one of `classes`, or a route none of whose parents is a Gateway of those
// classes or a ListenerSet of one. Such a target's ancestor entry is that controller's to write.
bool served_elsewhere(const World& world, std::string_view ns, const api::PolicyTargetRef& ref,
                      const std::set<std::string, std::less<>>& classes) {
  // A Gateway that doesn't exist counts as not ours, so a route hanging only on it is left to
  // others.
  const auto gateway_ours = [&](const ObjectKey& key) {
    const auto g = std::ranges::find(world.gateways, key, &std::pair<ObjectKey, api::Gateway>::first);
    return g != world.gateways.end() && classes.contains(g->second.spec.gatewayClassName);
  };
  const ObjectKey object{std::string(ns), ref.name};
  // A reference of a foreign group isn't called served elsewhere; resolve reports it as missing.
  if (ref.group != api::kGatewayGroup) return false;
  if (ref.kind == "Gateway") {
    const auto g =
        std::ranges::find(world.gateways, object, &std::pair<ObjectKey, api::Gateway>::first);
    // A Gateway that doesn't exist gives false, so the constructor can go on to report it as not
    // found.
    return g != world.gateways.end() && !classes.contains(g->second.spec.gatewayClassName);
  }
  const auto route = [&](const auto& routes) {
    const auto r = std::ranges::find_if(routes, [&](const auto& e) { return e.first == object; });
    if (r == routes.end()) return false;
    // True as soon as no parent is ours, which includes a route without parents. One parent of
    // ours among several is enough to make the route ours too.
    return std::ranges::none_of(r->second->spec.parentRefs, [&](const api::ParentReference& p) {
      const ParentNames n = parent_names(p, ns);
      if (n.group != api::kGatewayGroup) return false;
      const ObjectKey parent{std::string(n.namespace_), std::string(n.name)};
      if (n.kind == "Gateway") return gateway_ours(parent);
      if (n.kind != "ListenerSet") return false;
      const auto set = std::ranges::find(world.listener_sets, parent,
                                         &std::pair<ObjectKey, api::ListenerSet>::first);
      if (set == world.listener_sets.end()) return false;
      const auto& up = set->second.spec.parentRef;
      // A ListenerSet is followed one step up to its Gateway. A parent without a namespace is
      // looked for in the set's own namespace.
      return gateway_ours(ObjectKey{up.namespace_.value_or(parent.namespace_), up.name});
    });
  };
  if (ref.kind == "HTTPRoute") return route(world.http_routes);
  if (ref.kind == "GRPCRoute") return route(world.grpc_routes);
  return false;
}

// One policy as read: its key, age, generation, targets and values, before conflicts.
struct Read {
  ObjectKey key;
  std::string created;
  std::int64_t generation = 0;
  // Points into the World passed to the constructor; nothing is copied, and Read lives no longer
  // than that call.
  const std::vector<api::PolicyTargetRef>* targets = nullptr;
  bool routes_allowed = true;
  PolicyValues values;
  // One flag per PolicyField. Only flagged fields take part in the conflict between policies.
  std::array<bool, kPolicyFields> sets{};
  // Holds the reason once the policy is refused. Such a policy claims no field at any target.
  std::optional<std::string> invalid;
  // Chooses the status list, traffic_statuses or auth_statuses, at the end.
  bool traffic = true;
};

}  // namespace

// Takes a JSON number or a text such as "10Mi", which gives 10 * 1048576 = 10485760. Units respect
// case, so "K" and "mi" are refused, and so is a sign or a space.
std::optional<std::uint64_t> parse_size(const api::JsonValue& value) {
  std::string_view text;
  if (value.is_number()) {
    // The integer goes through its text, so large values don't pass through a floating-point
    // number.
    if (!value.as_number().is_integer()) return std::nullopt;
    text = value.as_number().text;
  } else if (value.is_string()) {
    text = value.as_string();
  } else {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Covers a text without leading digits as well as a number too large for 64 bits.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"", 1},           {"k", 1000},        {"M", 1000000},
      {"G", 1000000000}, {"Ki", 1ULL << 10}, {"Mi", 1ULL << 20},
      {"Gi", 1ULL << 30}};
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    // Tests by division before multiplying, because the unsigned product would wrap round
    // silently.
    if (n > UINT64_MAX / factor) return std::nullopt;
    return n * factor;
  }
  return std::nullopt;
}

// Nothing returned means the text can be used. The caller puts the Secret's name in front of the
// message.
std::optional<std::string> htpasswd_problem(std::string_view text) {
  const auto parsed = morv_engine::htpasswd::Htpasswd::parse(text);
  if (!parsed) return "htpasswd " + parsed.error().message();
  // Each user is checked, and the first one without an accepted hash refuses the whole list. The
  // message names the user but not the value.
  for (const auto& [user, hash] : parsed->users) {
    if (!hash.starts_with("$apr1$") && !hash.starts_with("{SHA}") &&
        !morv_engine::htpasswd::is_bcrypt(hash)) {
      // The engine compares anything else as the password itself.
      return "htpasswd user " + user + " has no bcrypt, apr1 or SHA-1 hash (plain-text " +
             "passwords are refused)";
    }
  }
  return std::nullopt;
}

// Works in three passes: read and check each policy, claim fields from the oldest policy to the
// newest, then write the statuses. The second pass must be finished before the third, since a
// status depends on what other policies hold.
PolicyIndex::PolicyIndex(
    const World& world, std::string_view controller_name,
    const std::function<kube::Condition(std::string, bool, std::string, std::string, std::int64_t)>&
        condition,
    const ServiceCheck& check_service) {
  std::vector<Read> reads;
  const auto read_of = [](const ObjectKey& key, const kube::ObjectMeta& meta,
                          const std::vector<api::PolicyTargetRef>& targets) {
    Read r;
    r.key = key;
    r.created = created_text(meta.creationTimestamp);
    r.generation = meta.generation.value_or(0);
    r.targets = &targets;
    return r;
  };
  for (const auto& [key, p] : world.traffic_policies) {
    Read r = read_of(key, p.metadata, p.spec.targetRefs);
    // After an error the values may be half filled; with invalid set they are neither stored nor
    // claimed.
    if (auto ok = read_traffic(p.spec, key, r.values, r.sets); !ok) r.invalid = ok.error();
    reads.push_back(std::move(r));
  }
  for (const auto& [key, p] : world.auth_policies) {
    Read r = read_of(key, p.metadata, p.spec.targetRefs);
    r.traffic = false;
    if (auto ok = read_auth(world, p.spec, key, check_service, r.values, r.sets); !ok) {
      r.invalid = ok.error();
    }
    reads.push_back(std::move(r));
  }
  // Oldest first, so that the first to claim a field at a target keeps it.
  std::vector<std::size_t> order(reads.size());
  // Positions are sorted and reads stays as it is, so the pair (i, t) names the same reference in
  // each later map, and statuses come out in reading order.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (reads[a].created != reads[b].created) {
      // A policy without a creation time sorts last.
      if (reads[a].created.empty() || reads[b].created.empty()) return !reads[a].created.empty();
      return reads[a].created < reads[b].created;
    }
    // Equal times are settled by the key, so the winner doesn't depend on the order in which
    // policies were read.
    return reads[a].key < reads[b].key;
  });

  // (policy, target ref) -> the fields another policy holds there.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string_view>> lost;
  // Filled for each reference, also those of invalid policies, because the status pass calls at()
  // for all of them.
  std::map<std::pair<std::size_t, std::size_t>, Target> targets;
  // The pointers lead into reads, which must not grow from here on.
  std::map<std::pair<std::size_t, std::size_t>, const Read*> holder;
  for (std::size_t i : order) {
    Read& r = reads[i];
    // winners_ stores this position and not a pointer, because policies_ may still move its
    // elements while it grows.
    const std::size_t position = policies_.size();
    if (!r.invalid) policies_.push_back(Policy{r.key, r.values, r.sets});
    for (std::size_t t = 0; t < r.targets->size(); ++t) {
      Target target = resolve(world, r.key.namespace_, (*r.targets)[t], r.routes_allowed);
      // Only a target that exists can refuse the policy. A missing route may still carry
      // route_level, and it gets its own status.
      if (!r.invalid && !target.missing) {
        for (const PolicyField f :
             {PolicyField::AccessLog, PolicyField::ClientAddress, PolicyField::ConnectionLimit}) {
          // One route among the targets invalidates the policy for its Gateways as well. The
          // repeated test of invalid stops a second pop_back, which would remove another policy.
          if (!r.invalid && target.route_level && r.sets[at(f)]) {
            r.invalid = std::string(kFieldNames[at(f)]) + " applies to Gateways and listeners only";
            policies_.pop_back();
          }
        }
      }
      targets.emplace(std::pair(i, t), std::move(target));
    }
    // Claims start only after all targets were looked at, so a policy refused at its last target
    // has left nothing in winners_.
    if (r.invalid) continue;
    for (std::size_t t = 0; t < r.targets->size(); ++t) {
      const Target& target = targets.at({i, t});
      if (target.missing) continue;
      for (std::size_t f = 0; f < kPolicyFields; ++f) {
        if (!r.sets[f]) continue;
        // Inserts only if the target is free, so the older policy keeps the field. With A setting
        // cache and compression at a Gateway and the younger B setting cache and rateLimit there,
        // B loses cache and wins rateLimit.
        const auto [it, fresh] = winners_[f].try_emplace(target.key, position);
        // The same key means that the policy lists one target twice, which isn't a conflict.
        if (!fresh && policies_[it->second].key != r.key) {
          lost[{i, t}].push_back(kFieldNames[f]);
          holder[{i, t}] = nullptr;
          for (const Read& other : reads) {
            if (other.key == policies_[it->second].key) holder[{i, t}] = &other;
          }
        }
      }
    }
  }

  std::set<std::string, std::less<>> classes;
  for (const api::GatewayClass& c : world.gateway_classes) {
    // The classes handled by this controller; the ownership tests below compare Gateways with
    // them.
    if (c.spec.controllerName == controller_name) classes.insert(c.metadata.name.value_or(""));
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Read& r = reads[i];
    api::PolicyStatus status;
    // A target that does not exist is nobody's: it is reported by the controllers that serve a
    // Gateway in the policy's namespace (every target is in that namespace), not by every
    // controller of the cluster, whose entries would fill the list past its limit.
    const bool serves_here = std::ranges::any_of(world.gateways, [&](const auto& g) {
      return g.first.namespace_ == r.key.namespace_ &&
             classes.contains(g.second.spec.gatewayClassName);
    });
    for (std::size_t t = 0; t < r.targets->size(); ++t) {
      const api::PolicyTargetRef& ref = (*r.targets)[t];
      // Asked before the missing test: the entry of a target that another controller serves is
      // left out, whether or not the policy is valid.
      if (served_elsewhere(world, r.key.namespace_, ref, classes)) continue;
      if (targets.at({i, t}).missing && !serves_here) continue;
      api::PolicyAncestorStatus entry;
      entry.ancestorRef.group = ref.group;
      entry.ancestorRef.kind = ref.kind;
      entry.ancestorRef.namespace_ = r.key.namespace_;
      entry.ancestorRef.name = ref.name;
      entry.ancestorRef.sectionName = ref.sectionName;
      entry.controllerName = std::string(controller_name);
      const Target& target = targets.at({i, t});
      const auto lost_here = lost.find({i, t});
      // The first case that applies decides: an invalid policy is reported as such even where its
      // target is also missing, and conflicts come after both.
      if (r.invalid) {
        entry.conditions.push_back(
            condition("Accepted", false, "Invalid", *r.invalid, r.generation));
      } else if (target.missing) {
        entry.conditions.push_back(
            condition("Accepted", false, "TargetNotFound", *target.missing, r.generation));
      } else if (lost_here != lost.end()) {
        std::string fields;
        for (std::string_view f : lost_here->second) {
          fields += (fields.empty() ? "" : ", ") + std::string(f);
        }
        const Read* older = holder.at({i, t});
        const std::string by = older ? world::to_string(older->key) : std::string("another policy");
        const std::size_t set_count = static_cast<std::size_t>(std::ranges::count(r.sets, true));
        // Losing each field it sets makes the policy not accepted at this target. A policy that
        // sets two fields and loses one stays accepted, and the message ends in "instead".
        const bool all_lost = lost_here->second.size() == set_count;
        entry.conditions.push_back(condition(
            "Accepted", !all_lost, all_lost ? "Conflicted" : "Accepted",
            fields + " of this target set by the older policy " + by + (all_lost ? "" : " instead"),
            r.generation));
      } else {
        entry.conditions.push_back(
            condition("Accepted", true, "Accepted", "Policy accepted", r.generation));
      }
      // A policy with a Service reference says whether it resolved, as routes do.
      if (!r.invalid && r.sets[at(PolicyField::ExternalAuth)]) {
        const auto& refused = r.values.auth_refused;
        entry.conditions.push_back(
            refused ? condition("ResolvedRefs", false, refused->first, refused->second,
                                r.generation)
                    : condition("ResolvedRefs", true, "ResolvedRefs", "", r.generation));
      }
      status.ancestors.push_back(std::move(entry));
    }
    (r.traffic ? traffic_statuses : auth_statuses).emplace_back(r.key, std::move(status));
  }
}

// Tries rule, route, listener and Gateway in that order and returns the first holder. The pointer
// leads into policies_ and lasts as long as the index.
const PolicyIndex::Policy* PolicyIndex::find(PolicyField field, const PolicyPlace& place) const {
  const auto& winners = winners_[at(field)];
  // Saves building the key texts for a field that no policy sets.
  if (winners.empty()) return nullptr;
  const auto look = [&](const std::string& target) -> const Policy* {
    const auto it = winners.find(target);
    return it == winners.end() ? nullptr : &policies_[it->second];
  };
  if (place.route) {
    // The place holds a pointer to an optional name, so both the pointer and the name are tested.
    // An unnamed rule falls through to its route.
    if (place.rule && *place.rule) {
      if (const Policy* p = look(rule_target(*place.route, **place.rule, place.grpc))) return p;
    }
    if (const Policy* p = look(route_target(*place.route, place.grpc))) return p;
  }
  if (const Policy* p = look(listener_target(place.gateway, place.listener))) return p;
  return look(gateway_target(place.gateway));
}

namespace {

// Used by cache_zones to declare a zone and by apply to refer to it; both must go through here so
// that the names agree.
std::string cache_zone_name(const ObjectKey& policy) {
  return "policy " + world::to_string(policy);
}

// One line per request: the fixed field set, as text or as a JSON object. The query string is
// left out unless `query` says to show it: it carries tokens and passwords often enough.
ir::AccessLog access_log(std::string_view format, bool query, ir::var::VarTable& vars,
                         std::string_view route_name, std::string_view rule) {
  struct Field {
    std::string_view name;
    std::string_view var;
    Intrinsic intrinsic;
    // In JSON the value gets quotes when this is true. Status, bytes and duration are written
    // bare, as numbers.
    bool quoted_json;
  };
  static constexpr Field kFields[] = {
      {"time", "time_iso8601", Intrinsic::TimeIso8601, true},
      {"client", "remote_addr", Intrinsic::RemoteAddr, true},
      {"method", "request_method", Intrinsic::RequestMethod, true},
      {"host", "host", Intrinsic::Host, true},
      {"path", "request_uri", Intrinsic::RequestUri, true},
      {"status", "status", Intrinsic::Status, false},
      {"bytes", "body_bytes_sent", Intrinsic::BodyBytesSent, false},
      {"duration", "request_time", Intrinsic::RequestTime, false},
      {"upstream", "upstream_addr", Intrinsic::UpstreamAddr, true},
  };
  const bool json = format == "JSON";
  ir::AccessLog log;
  log.path = std::string(ir::kStdoutLogPath);
  log.escape = json ? ir::LogEscape::Json : ir::LogEscape::Default;
  log.query = query ? ir::LogQuery::Keep : ir::LogQuery::Drop;
  // Collects the literal text due before the next variable, including the closing quote of the
  // previous value. In JSON the first literal is the opening brace, "time" and a quote; the next
  // one closes that quote and opens "client".
  std::string pending = json ? "{" : "";
  bool first = true;
  for (const Field& f : kFields) {
    if (json) {
      pending += (first ? "\"" : ",\"") + std::string(f.name) + "\":";
      if (f.quoted_json) pending += '"';
    } else {
      pending += (first ? "" : " ") + std::string(f.name) + "=";
    }
    first = false;
    log.format.push_literal(pending);
    log.format.push_var(std::get<ir::var::VarRef>(var(vars, f.var, VarKind{f.intrinsic})));
    // Reset to what must follow this value: a quote after a quoted JSON value, otherwise nothing.
    pending = json && f.quoted_json ? "\"" : "";
  }
  std::string route;
  if (json) {
    route = ",\"route\":";
    // The route and rule are fixed when the configuration is built, so they are escaped here as
    // JSON text and not left to log.escape.
    api::append_json_string(route, route_name);
    route += ",\"rule\":";
    api::append_json_string(route, rule);
    route += ",\"grpc_status\":\"";
  } else {
    route = " route=" + std::string(route_name) + " rule=" + std::string(rule) + " grpc_status=";
  }
  // Starts with pending, which still holds the closing quote of "upstream" in JSON.
  log.format.push_literal(pending + route);
  // How a gRPC call ended, from its trailers (or its trailers-only answer's head); empty, or "-"
  // in text, for any other answer.
  log.format.push_var(std::get<ir::var::VarRef>(
      var(vars, "sent_http_grpc_status", VarKind{VarKind::SentHeader{"grpc-status"}})));
  if (json) log.format.push_literal("\"}");
  return log;
}

}  // namespace

// Replaces the parameters of the handler completely and sets its root and index, so calling it
// again with other values leaves nothing of the earlier call behind.
void set_fastcgi(ir::phase::ContentHandler::FastCgi& fcgi, ir::var::VarTable& vars,
                 std::string_view root, std::string_view index,
                 const std::vector<std::pair<std::string, std::string>>& extra) {
  struct Param {
    std::string_view name;
    std::string_view var;  // empty: `text` is the value
    VarKind kind;
    std::string_view text;
    bool if_not_empty;
  };
  // Holds the same names as kOwnFastCgiParams; a row added here needs its name there, or a policy
  // could set it a second time. Rows with a fixed text carry a kind just to fill the member, which
  // isn't read for them. The rows ending in true are dropped when their value is empty.
  const Param kParams[] = {
      {"SCRIPT_FILENAME", "request_filename", VarKind{Intrinsic::RequestFilename}, "", false},
      {"SCRIPT_NAME", "fastcgi_script_name", VarKind{Intrinsic::FastCgiScriptName}, "", false},
      {"DOCUMENT_ROOT", "document_root", VarKind{Intrinsic::DocumentRoot}, "", false},
      {"DOCUMENT_URI", "uri", VarKind{Intrinsic::Uri}, "", false},
      {"REQUEST_URI", "request_uri", VarKind{Intrinsic::RequestUri}, "", false},
      {"QUERY_STRING", "args", VarKind{Intrinsic::Args}, "", false},
      {"REQUEST_METHOD", "request_method", VarKind{Intrinsic::RequestMethod}, "", false},
      {"CONTENT_TYPE", "http_content_type", VarKind{VarKind::Header{"content-type"}}, "", true},
      {"CONTENT_LENGTH", "http_content_length", VarKind{VarKind::Header{"content-length"}}, "",
       true},
      {"SERVER_PROTOCOL", "server_protocol", VarKind{Intrinsic::ServerProtocol}, "", false},
      {"REQUEST_SCHEME", "scheme", VarKind{Intrinsic::Scheme}, "", false},
      {"HTTPS", "https", VarKind{Intrinsic::Https}, "", true},
      {"GATEWAY_INTERFACE", "", VarKind{Intrinsic::Uri}, "CGI/1.1", false},
      {"SERVER_SOFTWARE", "", VarKind{Intrinsic::Uri}, "morv-gateway", false},
      {"REMOTE_ADDR", "remote_addr", VarKind{Intrinsic::RemoteAddr}, "", false},
      {"REMOTE_PORT", "remote_port", VarKind{Intrinsic::RemotePort}, "", false},
      {"SERVER_ADDR", "server_addr", VarKind{Intrinsic::ServerAddr}, "", false},
      {"SERVER_PORT", "server_port", VarKind{Intrinsic::ServerPort}, "", false},
      {"SERVER_NAME", "host", VarKind{Intrinsic::Host}, "", false},
      // PHP built with force-redirect refuses requests without it.
      {"REDIRECT_STATUS", "", VarKind{Intrinsic::Uri}, "200", false},
  };
  fcgi.params.clear();
  for (const Param& p : kParams) {
    ir::var::Template value;
    if (p.var.empty()) {
      value = ir::var::Template::literal(std::string(p.text));
    } else {
      value.push_var(std::get<ir::var::VarRef>(var(vars, p.var, p.kind)));
    }
    fcgi.params.push_back({std::string(p.name), std::move(value), p.if_not_empty});
  }
  // Policy values are literals, so a "$" in one isn't read as a variable. They follow the
  // gateway's own parameters in the order the policy lists them.
  for (const auto& [name, value] : extra) {
    fcgi.params.push_back({name, ir::var::Template::literal(value), false});
  }
  fcgi.root = ir::var::Template::literal(std::string(root));
  fcgi.index = std::string(index);
  fcgi.pass_request_body = true;
  fcgi.pass_request_headers = true;
}

// Writes the settings of one place into its location, looking each field up on its own. Lists such
// as access and pre_access are appended to, while the body limit, idle limit and access logs are
// overwritten.
void PolicyIndex::apply(const PolicyPlace& place, ir::Location& location, ir::var::VarTable& vars,
                        std::string_view route_name) const {
  // The policy doesn't make a location FastCGI; it only refines one that already has such a
  // handler. Without a policy the handler's existing settings stay.
  if (auto* fcgi = std::get_if<ir::phase::ContentHandler::FastCgi>(&location.content.value)) {
    if (const Policy* p = find(PolicyField::FastCgi, place)) {
      set_fastcgi(*fcgi, vars, p->values.fastcgi_root, p->values.fastcgi_index,
                  p->values.fastcgi_params);
    }
  }
  const Policy* body = find(PolicyField::RequestBody, place);
  // The dereference is covered by the RequestBody flag, which read_traffic sets only together with
  // max_body. Without a policy the location gets 0.
  location.limits.client_max_body_size = body ? *body->values.max_body : 0;
  if (const Policy* rate = find(PolicyField::RateLimit, place)) {
    // Refers to the zone by the name that zones declares, so both take it from rate_zone.
    ir::phase::PreAccessOp::LimitReq op{rate->values.rate_zone.name, rate->values.burst, true};
    op.status = 429;
    op.retry_after_secs = rate->values.retry_after_secs;
    location.pre_access.emplace_back(std::move(op));
  }
  // A CORS preflight carries no credentials, so a demand for them would refuse each one before the
  // real request.
  const Policy* auth = place.preflight ? nullptr : find(PolicyField::BasicAuth, place);
  if (auth != nullptr) {
    ir::phase::AccessOp::BasicAuth basic;
    basic.realm = ir::var::Template::literal(auth->values.realm);
    basic.user_file = auth->values.user_list;
    basic.users = auth->values.users;
    location.access.emplace_back(std::move(basic));
  }
  // Address rules bind preflights too: they need no credentials, only an address.
  if (const Policy* rules = find(PolicyField::ClientAddresses, place)) {
    for (const ir::IpCidr& cidr : rules->values.deny) {
      location.access.emplace_back(ir::phase::AccessOp::Cidr{false, cidr});
    }
    for (const ir::IpCidr& cidr : rules->values.allow) {
      location.access.emplace_back(ir::phase::AccessOp::Cidr{true, cidr});
    }
    // A policy with deny entries alone gets no closing denial, so other addresses aren't turned
    // away by it.
    if (!rules->values.allow.empty()) {
      // Both address families are needed: with the IPv4 range alone, an allow list of IPv4 ranges
      // would say nothing about IPv6 clients.
      for (const std::string_view all : {"0.0.0.0/0", "::/0"}) {
        location.access.emplace_back(ir::phase::AccessOp::Cidr{false, *ir::IpCidr::parse(all)});
      }
    }
  }
  // Uses find_connection because client addresses are settled per listener or Gateway, and a route
  // can't carry this field.
  if (find_connection(PolicyField::ClientAddress, place.gateway, place.listener) != nullptr) {
    // The backends learn the client as the gateway established it, not what the peers in
    // front claimed; a route's own header filters still have the last word.
    if (auto* proxy = std::get_if<ir::phase::ContentHandler::Proxy>(&location.content.value)) {
      ir::var::Template client;
      client.push_var(
          std::get<ir::var::VarRef>(var(vars, "remote_addr", VarKind{Intrinsic::RemoteAddr})));
      // Put at the front so that the operations already in the list come after it.
      proxy->set_headers.insert(proxy->set_headers.begin(),
                                ir::phase::HeaderOp::Set{"X-Forwarded-For", std::move(client)});
    }
  }
  if (const Policy* gzip = find(PolicyField::Compression, place)) {
    // Relayed answers are compressed whatever the cache headers say: the backend is this
    // gateway's own, not a proxy in front of the client.
    morv_ir::phase::BodyFilter::Gzip filter{};
    filter.level = 1;
    filter.min_length = gzip->values.gzip_min_length;
    filter.types = gzip->values.gzip_types;
    filter.vary = true;
    filter.proxied.any = true;
    location.body_filters.emplace_back(std::move(filter));
  }
  // Needs a route because the key below is built from it; a place without one gets no cache.
  if (const Policy* cache = find(PolicyField::Cache, place); cache && place.route) {
    ir::CacheConfig config;
    config.zone = cache_zone_name(cache->key);
    // The route and rule lead the key, so that two routes never answer from each other's
    // entries, whatever their host names and paths.
    config.key.push_literal(std::string(place.grpc ? "GRPCRoute " : "HTTPRoute ") +
                            world::to_string(*place.route) + " rule " +
                            std::to_string(place.rule_index) + " ");
    // Scheme, host and request URI follow, parted by "|". For rule 0 the end of a key looks like
    // "rule 0 https|foo.example.com|/a".
    for (const auto& [name, intrinsic] :
         {std::pair{"scheme", Intrinsic::Scheme}, std::pair{"host", Intrinsic::Host},
          std::pair{"request_uri", Intrinsic::RequestUri}}) {
      config.key.push_var(std::get<ir::var::VarRef>(var(vars, name, VarKind{intrinsic})));
      if (std::string_view(name) != "request_uri") config.key.push_literal("|");
    }
    config.bypass_header = cache->values.cache_bypass;
    location.cache = std::move(config);
  }
  const Policy* idle = find(PolicyField::StreamIdle, place);
  // 0 marks a place without an idle limit; read_traffic refuses a written 0.
  location.limits.stream_idle_ms = idle ? idle->values.stream_idle_ms : 0;
  const Policy* log = find(PolicyField::AccessLog, place);
  // A policy may set only the query option, and then its empty format gives way to the default
  // here while its log_query still counts.
  const std::string_view format = log && !log->values.log_format.empty()
                                      ? std::string_view(log->values.log_format)
                                      : std::string_view(default_log_format_);
  location.access_logs.clear();
  // Returns from the whole function, so a new setting has to go above the log section or it would
  // be skipped for places that log nothing.
  if (format == "Off") return;
  // Logs the rule's name if it has one, else its index, else "-" for a place without a route.
  const std::string rule = place.rule && *place.rule ? **place.rule
                           : place.route             ? std::to_string(place.rule_index)
                                                     : std::string("-");
  location.access_logs.push_back(
      access_log(format, log && log->values.log_query, vars, route_name, rule));
}

// Looks at the listener and then its Gateway, leaving out routes, because these settings are
// needed before a request has chosen one. An empty listener name goes straight to the Gateway.
const PolicyIndex::Policy* PolicyIndex::find_connection(PolicyField field, const ObjectKey& gateway,
                                                        std::string_view listener) const {
  const auto& winners = winners_[at(field)];
  if (winners.empty()) return nullptr;
  auto it = listener.empty() ? winners.end() : winners.find(listener_target(gateway, listener));
  if (it == winners.end()) it = winners.find(gateway_target(gateway));
  return it == winners.end() ? nullptr : &policies_[it->second];
}

// Sets the connection options of one port that several listeners may share. A field without a
// winner leaves the listener's values untouched.
void PolicyIndex::apply_listener(const ObjectKey& gateway,
                                 std::span<const std::string_view> listeners,
                                 ir::Listener& listener) const {
  // A connection is taken before any request says which of the port's listeners it is for.
  const auto first = [&](PolicyField field) -> const Policy* {
    // The first listener in the given order that has a policy of its own decides for the whole
    // port, so the order of the span matters.
    for (const std::string_view name : listeners) {
      const auto& winners = winners_[at(field)];
      if (const auto it = winners.find(listener_target(gateway, name)); it != winners.end()) {
        return &policies_[it->second];
      }
    }
    // The empty name skips the listener level, which the loop has already searched.
    return find_connection(field, gateway, {});
  };
  if (const Policy* client = first(PolicyField::ClientAddress)) {
    const PolicyValues& v = client->values;
    listener.real_ip = ir::RealIp{v.trusted_proxies, v.client_header, true};
    listener.proxy_protocol = v.proxy_protocol;
    // The trusted list is set only with the PROXY protocol on. The proxies allowed to send that
    // header are the same as those trusted for the client header.
    if (v.proxy_protocol != ir::ProxyProtocol::Off) listener.proxy_trusted = v.trusted_proxies;
  }
  if (const Policy* limit = first(PolicyField::ConnectionLimit)) {
    // A limit the policy left out arrives here as 0.
    listener.max_conns_per_client = limit->values.conns_per_client;
    listener.max_conns = limit->values.conns_per_listener;
  }
}

// The log for requests that belong to no route, which is why route and rule are shown as "-". The
// choice of policy follows apply_listener: the first listener with one, then the Gateway.
std::vector<ir::AccessLog> PolicyIndex::gateway_logs(const ObjectKey& gateway,
                                                     std::span<const std::string_view> listeners,
                                                     ir::var::VarTable& vars) const {
  const auto& winners = winners_[at(PolicyField::AccessLog)];
  const Policy* policy = nullptr;
  for (const std::string_view name : listeners) {
    if (const auto it = winners.find(listener_target(gateway, name)); it != winners.end()) {
      policy = &policies_[it->second];
      break;
    }
  }
  if (policy == nullptr) policy = find_connection(PolicyField::AccessLog, gateway, {});
  const PolicyValues* values = policy ? &policy->values : nullptr;
  const std::string_view format = values && !values->log_format.empty()
                                      ? std::string_view(values->log_format)
                                      : std::string_view(default_log_format_);
  // An empty list means no log, just as apply leaves access_logs empty for Off.
  if (format == "Off") return {};
  return {access_log(format, values && values->log_query, vars, "-", "-")};
}

// Starts from the winners and not from all policies, so a policy that won no target takes up no
// memory.
std::vector<ir::CacheZone> PolicyIndex::cache_zones() const {
  std::vector<ir::CacheZone> out;
  for (const auto& [target, position] : winners_[at(PolicyField::Cache)]) {
    const Policy& p = policies_[position];
    const std::string name = cache_zone_name(p.key);
    // A policy may hold the field at several targets, and its zone must be declared once.
    if (std::ranges::find(out, name, &ir::CacheZone::name) != out.end()) continue;
    out.push_back(
        ir::CacheZone{name, "", kCacheKeyBytes, kCacheInactiveSecs, p.values.cache_bytes});
  }
  return out;
}

// Nothing is returned for a preflight, for the same reason as with basic credentials. The two
// pointers lead into the index and must not outlive it.
std::optional<std::pair<const PolicyValues*, const ObjectKey*>> PolicyIndex::external_auth(
    const PolicyPlace& place) const {
  if (place.preflight) return std::nullopt;
  const Policy* p = find(PolicyField::ExternalAuth, place);
  if (p == nullptr) return std::nullopt;
  return std::pair(&p->values, &p->key);
}

// Declares one zone for each distinct name among the winners. All targets of one policy therefore
// count in the same zone.
std::vector<ir::LimitReqZone> PolicyIndex::zones(ir::var::VarTable& vars) const {
  std::vector<ir::LimitReqZone> out;
  for (const auto& [target, position] : winners_[at(PolicyField::RateLimit)]) {
    const PolicyValues& v = policies_[position].values;
    if (std::ranges::find(out, v.rate_zone.name, &ir::LimitReqZone::name) != out.end()) continue;
    // Copied because the key refers to variables of the caller's table, which can't be added to
    // the stored policy in a const method.
    ir::LimitReqZone zone = v.rate_zone;
    // Counts by the client's address unless the policy names a header; "x-user" is then read
    // through the variable "http_x_user".
    const ir::var::TemplatePart key =
        v.rate_header.empty()
            ? var(vars, "binary_remote_addr", VarKind{Intrinsic::BinaryRemoteAddr})
            : var(vars, header_var(v.rate_header), VarKind{VarKind::Header{v.rate_header}});
    zone.key.push_var(std::get<ir::var::VarRef>(key));
    out.push_back(std::move(zone));
  }
  return out;
}

}  // namespace morv_k8s::lower
