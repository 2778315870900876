/*
 * Holds compile-time tables that pair a text name with a pointer to member, one table per record
 * type, and the helpers to walk them. A walker can ask Listed whether a type has a table, then
 * hand for_each a callable, which receives one Field after another and reads that member from a
 * record object of its own. Nothing here touches a record object or keeps state, so whatever is
 * gathered on the way belongs to the callable. Table order is text order, so moving an entry
 * changes the canonical text although no value changed.
 */
#pragma once
// The members of the configuration model's records, each record's listed once, in the order of
// their canonical text. The canonical JSON writer (morv_ir/json.hpp) and value equality walk these
// lists, so a member added to a record is one line in its list here:
//
//   field("name", &R::name),      written always
//   sparse("name", &R::name),     written only when it differs from a default record's, so that
//                                 the texts of configurations without it stay as they were
//
// A member the list leaves out reaches neither the text nor the comparisons. Records whose text
// is more than their members (variants, the status bitset of NextUpstream, password lists that
// appear as a fingerprint) keep a writer of their own in json.cpp; their alternatives' payloads
// have lists here.

#include <string_view>
#include <tuple>

#include "morv_ir/ir.hpp"

namespace morv_ir::fields {

// One member: its name in the canonical text and where it sits in the record.
template <class R, class M, bool Sparse>
struct Field {
  using Record = R;
  // Part of the type and not a stored value, so a callable can choose between the two kinds with
  // if constexpr.
  static constexpr bool kSparse = Sparse;
  // A view that owns nothing. The lists below pass string literals, which live as long as the
  // program; a view of a temporary string would dangle.
  std::string_view name;
  // Names a member without an object. A walker applies it as record.*member, and can apply the
  // same Field to two records in turn to compare them.
  M R::*member;
};

// R and M are deduced from the pointer. For an inherited member, &Derived::x has the type M
// Base::*, so the Field would name the base as its Record and not the type in whose list it
// stands.
template <class R, class M>
constexpr Field<R, M, false> field(std::string_view name, M R::*member) {
  return {name, member};
}
// Differs from field() only in the flag in its type. The value that lets the member be left out is
// the default record's, so a new default initialiser in the record changes which texts carry the
// member and what its absence means. If the default went from 0 to 5, a record holding 5 would
// lose the member from its text and one holding 0 would gain it.
template <class R, class M>
constexpr Field<R, M, true> sparse(std::string_view name, M R::*member) {
  return {name, member};
}

// Specialised for each record with a member list: `static constexpr auto list()` gives a tuple of
// its Fields.
template <class R>
struct Fields;

// Fields has no general definition, so for a type without a specialisation the call is invalid and
// the concept is false instead of stopping the build. A specialisation must be declared before the
// first check for its type, because the answer may not change later in the program.
template <class R>
concept Listed = requires { Fields<R>::list(); };

// Calls `f(field)` for each member of R, in order.
template <class R, class F>
constexpr void for_each(F&& f) {
  // The fold over the comma operator fixes the order from left to right. The same f is called for
  // every entry, so it can carry state between calls. Its return values are dropped and the walk
  // cannot be cut short: a comparison has to remember a difference in its own state. Fields of
  // different members can be different types, so f is normally a generic lambda.
  std::apply([&](const auto&... field) { (f(field), ...); }, Fields<R>::list());
}

// Even a default Globals has all 17 members in its text. One more added with field() would alter
// the text of every configuration, while sparse() leaves alone the ones that keep its default.
template <>
struct Fields<Globals> {
  using R = Globals;
  // The return type is deduced from the entries, so the order and kind of each entry are part of
  // the type and are declared nowhere else. The function is static and reads no record, so it can
  // run at compile time. The same holds for the lists below.
  static constexpr auto list() {
    return std::tuple{
        field("run_as", &R::run_as),
        field("pid", &R::pid),
        field("worker_cpu_affinity", &R::worker_cpu_affinity),
        field("worker_processes", &R::worker_processes),
        field("worker_connections", &R::worker_connections),
        field("keepalive_timeout_secs", &R::keepalive_timeout_secs),
        field("keepalive_requests", &R::keepalive_requests),
        field("client_max_body_size", &R::client_max_body_size),
        field("client_header_timeout_secs", &R::client_header_timeout_secs),
        field("client_body_timeout_secs", &R::client_body_timeout_secs),
        field("send_timeout_secs", &R::send_timeout_secs),
        field("access_logs", &R::access_logs),
        field("error_log", &R::error_log),
        field("real_ip", &R::real_ip),
        field("file_io_timeout_secs", &R::file_io_timeout_secs),
        field("file_io_concurrency", &R::file_io_concurrency),
        field("publish_version", &R::publish_version)
    };
  }
};

// Whether a member of this type is written at all is decided by the list of the record around it:
// real_ip is a field() entry in Globals and a sparse() one in Listener. This list has no sparse
// entry, so a RealIp that is written shows all three members.
template <>
struct Fields<RealIp> {
  using R = RealIp;
  static constexpr auto list() {
    return std::tuple{
        field("trusted", &R::trusted),
        field("header", &R::header),
        field("recursive", &R::recursive)
    };
  }
};

// Six members are written always and five are sparse. A listener that departs from the defaults
// only in max_conns gets seven, with max_conns directly after protocols, since a skipped member
// leaves no gap or placeholder.
template <>
struct Fields<Listener> {
  using R = Listener;
  static constexpr auto list() {
    return std::tuple{
        field("addr", &R::addr),
        field("default_server", &R::default_server),
        field("reuseport", &R::reuseport),
        field("backlog", &R::backlog),
        field("tls", &R::tls),
        field("protocols", &R::protocols),
        sparse("real_ip", &R::real_ip),
        sparse("proxy_protocol", &R::proxy_protocol),
        sparse("proxy_trusted", &R::proxy_trusted),
        sparse("max_conns_per_client", &R::max_conns_per_client),
        sparse("max_conns", &R::max_conns)
    };
  }
};

// With the four sparse members at their defaults the text names http1 and h2 alone. If udp is the
// only one that differs, it becomes the third member.
template <>
struct Fields<Protocols> {
  using R = Protocols;
  static constexpr auto list() {
    return std::tuple{
        field("http1", &R::http1),
        field("h2", &R::h2),
        sparse("tls_passthrough", &R::tls_passthrough),
        sparse("tls_stream", &R::tls_stream),
        sparse("tcp", &R::tcp),
        sparse("udp", &R::udp)
    };
  }
};

// sparse() affects the text alone. Equality still compares passthrough and tls, so two routes that
// differ in just one of them are different values.
template <>
struct Fields<StreamRoute> {
  using R = StreamRoute;
  static constexpr auto list() {
    return std::tuple{
        field("names", &R::names),
        field("upstream", &R::upstream),
        field("refused_share", &R::refused_share),
        sparse("passthrough", &R::passthrough),
        sparse("tls", &R::tls)
    };
  }
};

// Eleven members are written always and four are sparse. A name has to be unique only within its
// own list: passthrough also stands in StreamRoute, but the same name twice in one list would give
// one JSON object a repeated key.
template <>
struct Fields<TlsConfig> {
  using R = TlsConfig;
  static constexpr auto list() {
    return std::tuple{
        field("certificates", &R::certificates),
        field("sni", &R::sni),
        field("client_ca", &R::client_ca),
        field("require_client_cert", &R::require_client_cert),
        field("alpn", &R::alpn),
        field("min_version", &R::min_version),
        field("ciphers", &R::ciphers),
        field("session_tickets", &R::session_tickets),
        field("session_cache_capacity", &R::session_cache_capacity),
        field("session_timeout_secs", &R::session_timeout_secs),
        field("prefer_server_ciphers", &R::prefer_server_ciphers),
        sparse("passthrough", &R::passthrough),
        sparse("refuse_misdirected", &R::refuse_misdirected),
        sparse("client_cert_in_handshake", &R::client_cert_in_handshake),
        sparse("client_cert_optional", &R::client_cert_optional)
    };
  }
};

// std::hash<CertPair> in ir.cpp mixes the same two members by hand. A member dropped from this
// list must leave the hash too, or pairs that compare equal could hash differently.
template <>
struct Fields<CertPair> {
  using R = CertPair;
  static constexpr auto list() {
    return std::tuple{
        field("cert_path", &R::cert_path),
        field("key_path", &R::key_path)
    };
  }
};

template <>
struct Fields<SniCert> {
  using R = SniCert;
  static constexpr auto list() {
    return std::tuple{
        field("names", &R::names),
        field("certificates", &R::certificates)
    };
  }
};

// Only stream_routes is sparse; the other ten members are written always. find_named_location
// turns a name from named_locations into an id and looks that up in locations, so a change to
// either one can change what a lookup returns, and both have to count in comparisons.
template <>
struct Fields<Server> {
  using R = Server;
  static constexpr auto list() {
    return std::tuple{
        field("id", &R::id),
        field("names", &R::names),
        field("listeners", &R::listeners),
        field("server_rewrite", &R::server_rewrite),
        field("locations", &R::locations),
        field("location_set", &R::location_set),
        field("named_locations", &R::named_locations),
        field("error_pages", &R::error_pages),
        field("access_logs", &R::access_logs),
        field("error_log", &R::error_log),
        sparse("stream_routes", &R::stream_routes)
    };
  }
};

template <>
struct Fields<ErrorPage> {
  using R = ErrorPage;
  static constexpr auto list() {
    return std::tuple{
        field("statuses", &R::statuses),
        field("replace_status", &R::replace_status),
        field("target", &R::target)
    };
  }
};

template <>
struct Fields<AccessLog> {
  using R = AccessLog;
  static constexpr auto list() {
    return std::tuple{
        field("path", &R::path),
        field("format", &R::format),
        field("condition", &R::condition),
        field("escape", &R::escape),
        field("query", &R::query)
    };
  }
};

// Entries do not depend on each other. A log with off set still has its path and level in the
// text, and two such logs with different paths are different values.
template <>
struct Fields<ErrorLog> {
  using R = ErrorLog;
  static constexpr auto list() {
    return std::tuple{
        field("path", &R::path),
        field("level", &R::level),
        field("off", &R::off)
    };
  }
};

// All six members count, so the same addr with another weight is a different endpoint value.
template <>
struct Fields<Endpoint> {
  using R = Endpoint;
  static constexpr auto list() {
    return std::tuple{
        field("addr", &R::addr),
        field("weight", &R::weight),
        field("max_fails", &R::max_fails),
        field("fail_timeout_secs", &R::fail_timeout_secs),
        field("backup", &R::backup),
        field("down", &R::down)
    };
  }
};

// A Field carries no unit and no conversion. The scale shows only in the name, as in rate_x1000
// and size_bytes, so a change of unit in the record needs a new name here as well.
template <>
struct Fields<LimitReqZone> {
  using R = LimitReqZone;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name),
        field("key", &R::key),
        field("rate_x1000", &R::rate_x1000),
        field("size_bytes", &R::size_bytes)
    };
  }
};

template <>
struct Fields<CacheZone> {
  using R = CacheZone;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name),
        field("path", &R::path),
        field("size_bytes", &R::size_bytes),
        field("inactive_secs", &R::inactive_secs),
        field("max_size_bytes", &R::max_size_bytes)
    };
  }
};

// All 23 members are written always, and id is one of them, so two locations alike in everything
// but their id are unequal. An entry such as limits only names a member and does not look up
// Fields<Limits>, which stands further down. That is why the specialisations can stand in any
// order.
template <>
struct Fields<Location> {
  using R = Location;
  static constexpr auto list() {
    return std::tuple{
        field("id", &R::id),
        field("kind", &R::kind),
        field("internal", &R::internal),
        field("rewrite", &R::rewrite),
        field("pre_access", &R::pre_access),
        field("access", &R::access),
        field("pre_content", &R::pre_content),
        field("content", &R::content),
        field("response_headers", &R::response_headers),
        field("response_headers_always", &R::response_headers_always),
        field("body_filters", &R::body_filters),
        field("limits", &R::limits),
        field("cache", &R::cache),
        field("if_modified_since", &R::if_modified_since),
        field("max_ranges", &R::max_ranges),
        field("redirect", &R::redirect),
        field("error_pages", &R::error_pages),
        field("types", &R::types),
        field("default_type", &R::default_type),
        field("access_logs", &R::access_logs),
        field("error_log", &R::error_log),
        field("proxy_redirects", &R::proxy_redirects),
        field("hidden_headers", &R::hidden_headers)
    };
  }
};

// Seven members are written always and five are sparse. Seconds and milliseconds stand side by
// side and only the suffix tells them apart: two seconds are 2 in proxy_read_timeout_secs but 2000
// in proxy_timeout_ms.
template <>
struct Fields<Limits> {
  using R = Limits;
  static constexpr auto list() {
    return std::tuple{
        field("client_max_body_size", &R::client_max_body_size),
        field("proxy_read_timeout_secs", &R::proxy_read_timeout_secs),
        field("proxy_connect_timeout_secs", &R::proxy_connect_timeout_secs),
        field("proxy_send_timeout_secs", &R::proxy_send_timeout_secs),
        field("proxy_next_upstream", &R::proxy_next_upstream),
        field("proxy_next_upstream_tries", &R::proxy_next_upstream_tries),
        field("proxy_next_upstream_timeout_ms", &R::proxy_next_upstream_timeout_ms),
        sparse("proxy_next_upstream_backoff_ms", &R::proxy_next_upstream_backoff_ms),
        sparse("proxy_next_upstream_repeat", &R::proxy_next_upstream_repeat),
        sparse("proxy_timeout_ms", &R::proxy_timeout_ms),
        sparse("request_timeout_ms", &R::request_timeout_ms),
        sparse("stream_idle_ms", &R::stream_idle_ms)
    };
  }
};

// lock_timeout_ms and lock_age_ms are written whatever lock holds. Two records without the lock
// but with different timeouts therefore have different texts.
template <>
struct Fields<CacheConfig> {
  using R = CacheConfig;
  static constexpr auto list() {
    return std::tuple{
        field("zone", &R::zone),
        field("key", &R::key),
        field("valid", &R::valid),
        field("methods", &R::methods),
        field("use_stale", &R::use_stale),
        field("lock", &R::lock),
        field("lock_timeout_ms", &R::lock_timeout_ms),
        field("lock_age_ms", &R::lock_age_ms),
        field("min_uses", &R::min_uses),
        field("revalidate", &R::revalidate),
        field("background_update", &R::background_update),
        field("bypass_header", &R::bypass_header)
    };
  }
};

template <>
struct Fields<CacheUseStale> {
  using R = CacheUseStale;
  static constexpr auto list() {
    return std::tuple{
        field("error", &R::error),
        field("timeout", &R::timeout),
        field("invalid_header", &R::invalid_header),
        field("updating", &R::updating),
        field("statuses", &R::statuses)
    };
  }
};

template <>
struct Fields<RedirectPolicy> {
  using R = RedirectPolicy;
  static constexpr auto list() {
    return std::tuple{
        field("absolute", &R::absolute),
        field("port", &R::port),
        field("server_name", &R::server_name)
    };
  }
};

// std::hash<UpstreamTls> in ir.cpp mixes these ten members by hand, not through this list. A
// member added only here keeps the hash valid and merely costs collisions. A member removed only
// here breaks it, because values that compare equal could then hash differently.
template <>
struct Fields<UpstreamTls> {
  using R = UpstreamTls;
  static constexpr auto list() {
    return std::tuple{
        field("verify", &R::verify),
        field("trusted_ca", &R::trusted_ca),
        field("verify_depth", &R::verify_depth),
        field("server_name", &R::server_name),
        field("name", &R::name),
        field("client_cert", &R::client_cert),
        field("min_version", &R::min_version),
        field("system_ca", &R::system_ca),
        field("verify_dns_names", &R::verify_dns_names),
        field("verify_uris", &R::verify_uris)
    };
  }
};

template <>
struct Fields<phase::ProxyMirror> {
  using R = phase::ProxyMirror;
  static constexpr auto list() {
    return std::tuple{
        field("upstream", &R::upstream),
        field("share", &R::share),
        field("tls", &R::tls)
    };
  }
};

template <>
struct Fields<IpCidr> {
  using R = IpCidr;
  static constexpr auto list() {
    return std::tuple{
        field("addr", &R::addr),
        field("prefix_len", &R::prefix_len)
    };
  }
};

template <>
struct Fields<phase::ResolverConfig> {
  using R = phase::ResolverConfig;
  static constexpr auto list() {
    return std::tuple{
        field("servers", &R::servers),
        field("valid_ms", &R::valid_ms),
        field("ipv6", &R::ipv6),
        field("timeout_ms", &R::timeout_ms)
    };
  }
};

template <>
struct Fields<phase::FastCgiParam> {
  using R = phase::FastCgiParam;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name),
        field("value", &R::value),
        field("if_not_empty", &R::if_not_empty)
    };
  }
};

// The names become keys of the text and need not match the C++ spelling. private is a keyword, so
// the member is called private_ while the text says "private".
template <>
struct Fields<phase::GzipProxied> {
  using R = phase::GzipProxied;
  static constexpr auto list() {
    return std::tuple{
        field("any", &R::any),
        field("expired", &R::expired),
        field("no_cache", &R::no_cache),
        field("no_store", &R::no_store),
        field("private", &R::private_),
        field("no_last_modified", &R::no_last_modified),
        field("no_etag", &R::no_etag),
        field("auth", &R::auth)
    };
  }
};

template <>
struct Fields<matcher::RouteRule> {
  using R = matcher::RouteRule;
  static constexpr auto list() {
    return std::tuple{
        field("path", &R::path),
        field("guards", &R::guards),
        field("location", &R::location)
    };
  }
};

// Without the invert entry, a test and its inverse would compare equal and give the same text.
template <>
struct Fields<matcher::ValueMatch> {
  using R = matcher::ValueMatch;
  static constexpr auto list() {
    return std::tuple{
        field("test", &R::test),
        field("fold_case", &R::fold_case),
        field("invert", &R::invert)
    };
  }
};

// A payload list holds no entry for the alternative it belongs to. The writer of the surrounding
// variant has to add that, as the members alone do not always tell two alternatives apart.
template <>
struct Fields<LbPolicy::Hash> {
  using R = LbPolicy::Hash;
  static constexpr auto list() {
    return std::tuple{
        field("key", &R::key),
        field("consistent", &R::consistent)
    };
  }
};

// With a single entry the deduction still gives a tuple, here of one Field, so for_each needs no
// special case and calls f once.
template <>
struct Fields<LbPolicy::Random> {
  using R = LbPolicy::Random;
  static constexpr auto list() {
    return std::tuple{
        field("two_choices", &R::two_choices)
    };
  }
};

template <>
struct Fields<phase::RewriteOp::Set> {
  using R = phase::RewriteOp::Set;
  static constexpr auto list() {
    return std::tuple{
        field("target", &R::target),
        field("value", &R::value)
    };
  }
};

template <>
struct Fields<phase::RewriteOp::Rewrite> {
  using R = phase::RewriteOp::Rewrite;
  static constexpr auto list() {
    return std::tuple{
        field("pattern", &R::pattern),
        field("replacement", &R::replacement),
        field("flag", &R::flag)
    };
  }
};

template <>
struct Fields<phase::RewriteOp::Return> {
  using R = phase::RewriteOp::Return;
  static constexpr auto list() {
    return std::tuple{
        field("status", &R::status),
        field("body", &R::body),
        field("location", &R::location)
    };
  }
};

template <>
struct Fields<phase::RewriteOp::If> {
  using R = phase::RewriteOp::If;
  static constexpr auto list() {
    return std::tuple{
        field("condition", &R::condition),
        field("body", &R::body)
    };
  }
};

template <>
struct Fields<phase::PreAccessOp::LimitReq> {
  using R = phase::PreAccessOp::LimitReq;
  static constexpr auto list() {
    return std::tuple{
        field("zone", &R::zone),
        field("burst", &R::burst),
        field("nodelay", &R::nodelay),
        field("status", &R::status),
        field("retry_after_secs", &R::retry_after_secs)
    };
  }
};

template <>
struct Fields<phase::PreAccessOp::LimitConn> {
  using R = phase::PreAccessOp::LimitConn;
  static constexpr auto list() {
    return std::tuple{
        field("zone", &R::zone),
        field("limit", &R::limit)
    };
  }
};

template <>
struct Fields<phase::AccessOp::Cidr> {
  using R = phase::AccessOp::Cidr;
  static constexpr auto list() {
    return std::tuple{
        field("allow", &R::allow),
        field("cidr", &R::cidr)
    };
  }
};

// This Field is the record nested in AuthRequest, not the template above. The qualified name keeps
// the two apart.
template <>
struct Fields<phase::AccessOp::AuthRequest::Field> {
  using R = phase::AccessOp::AuthRequest::Field;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name),
        field("value", &R::value)
    };
  }
};

// failure_status is written whether or not fail_open is set, so changing it always changes the
// text.
template <>
struct Fields<phase::AccessOp::AuthRequest> {
  using R = phase::AccessOp::AuthRequest;
  static constexpr auto list() {
    return std::tuple{
        field("uri", &R::uri),
        field("location", &R::location),
        field("same_method", &R::same_method),
        field("pass_headers", &R::pass_headers),
        field("set_headers", &R::set_headers),
        field("copy_headers", &R::copy_headers),
        field("relay", &R::relay),
        field("timeout_ms", &R::timeout_ms),
        field("fail_open", &R::fail_open),
        field("failure_status", &R::failure_status)
    };
  }
};

template <>
struct Fields<phase::PreContentOp::Mirror> {
  using R = phase::PreContentOp::Mirror;
  static constexpr auto list() {
    return std::tuple{
        field("uri", &R::uri)
    };
  }
};

template <>
struct Fields<phase::PreContentOp::TryFiles> {
  using R = phase::PreContentOp::TryFiles;
  static constexpr auto list() {
    return std::tuple{
        field("candidates", &R::candidates),
        field("fallback", &R::fallback)
    };
  }
};

template <>
struct Fields<phase::ContentHandler::StaticFiles> {
  using R = phase::ContentHandler::StaticFiles;
  static constexpr auto list() {
    return std::tuple{
        field("root", &R::root),
        field("alias", &R::alias),
        field("index", &R::index),
        field("autoindex", &R::autoindex)
    };
  }
};

template <>
struct Fields<phase::ContentHandler::FastCgi> {
  using R = phase::ContentHandler::FastCgi;
  static constexpr auto list() {
    return std::tuple{
        field("target", &R::target),
        field("params", &R::params),
        field("index", &R::index),
        field("split_path_info", &R::split_path_info),
        field("root", &R::root),
        field("alias", &R::alias),
        field("pass_request_body", &R::pass_request_body),
        field("pass_request_headers", &R::pass_request_headers)
    };
  }
};

// Has the same three names as phase::RewriteOp::Return but is a type of its own. Neither list
// follows the other, so a member added to both records needs a line in both.
template <>
struct Fields<phase::ContentHandler::Return> {
  using R = phase::ContentHandler::Return;
  static constexpr auto list() {
    return std::tuple{
        field("status", &R::status),
        field("body", &R::body),
        field("location", &R::location)
    };
  }
};

template <>
struct Fields<phase::ProxyTarget::Dynamic> {
  using R = phase::ProxyTarget::Dynamic;
  static constexpr auto list() {
    return std::tuple{
        field("authority", &R::authority),
        field("default_port", &R::default_port),
        field("resolver", &R::resolver),
        field("http2", &R::http2)
    };
  }
};

// Set and Add have identical lists, so the same name and value give the same members for both.
// Only the alternative's own name, which is not an entry here, separates replacing from adding in
// the text.
template <>
struct Fields<phase::HeaderOp::Set> {
  using R = phase::HeaderOp::Set;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name),
        field("value", &R::value)
    };
  }
};

template <>
struct Fields<phase::HeaderOp::Add> {
  using R = phase::HeaderOp::Add;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name),
        field("value", &R::value)
    };
  }
};

template <>
struct Fields<phase::HeaderOp::Remove> {
  using R = phase::HeaderOp::Remove;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name)
    };
  }
};

// The statuses entry is what sets this payload apart from a plain Set with the same name and
// value.
template <>
struct Fields<phase::HeaderOp::SetIfStatus> {
  using R = phase::HeaderOp::SetIfStatus;
  static constexpr auto list() {
    return std::tuple{
        field("name", &R::name),
        field("value", &R::value),
        field("statuses", &R::statuses)
    };
  }
};

template <>
struct Fields<phase::BodyFilter::Gzip> {
  using R = phase::BodyFilter::Gzip;
  static constexpr auto list() {
    return std::tuple{
        field("level", &R::level),
        field("min_length", &R::min_length),
        field("types", &R::types),
        field("vary", &R::vary),
        field("http_11_only", &R::http_11_only),
        field("proxied", &R::proxied),
        field("disable_msie6", &R::disable_msie6),
        field("disable_patterns", &R::disable_patterns)
    };
  }
};

template <>
struct Fields<phase::BodyFilter::Sub> {
  using R = phase::BodyFilter::Sub;
  static constexpr auto list() {
    return std::tuple{
        field("pattern", &R::pattern),
        field("replacement", &R::replacement),
        field("once", &R::once),
        field("types", &R::types)
    };
  }
};

template <>
struct Fields<matcher::Guard::Share> {
  using R = matcher::Guard::Share;
  static constexpr auto list() {
    return std::tuple{
        field("from", &R::from),
        field("to", &R::to)
    };
  }
};

template <>
struct Fields<matcher::ValueTest::Range> {
  using R = matcher::ValueTest::Range;
  static constexpr auto list() {
    return std::tuple{
        field("start", &R::start),
        field("end", &R::end)
    };
  }
};

// Five members are written always, so an upstream with the default keepalive_timeout_ms and
// protocol has just those. id is the member find_upstream matches on; two upstreams that differ
// only there are unequal.
template <>
struct Fields<Upstream> {
  using R = Upstream;
  static constexpr auto list() {
    return std::tuple{
        field("id", &R::id),
        field("name", &R::name),
        field("policy", &R::policy),
        field("endpoints", &R::endpoints),
        field("keepalive_idle", &R::keepalive_idle),
        sparse("keepalive_timeout_ms", &R::keepalive_timeout_ms),
        sparse("protocol", &R::protocol)
    };
  }
};

// The outermost record, with all ten members written always. find_listener goes by position, so
// swapping two listeners changes what a position means. warnings is an entry like the rest: two
// configurations that differ in nothing but their warnings are unequal and have different texts.
template <>
struct Fields<IrConfig> {
  using R = IrConfig;
  static constexpr auto list() {
    return std::tuple{
        field("version", &R::version),
        field("listeners", &R::listeners),
        field("servers", &R::servers),
        field("upstreams", &R::upstreams),
        field("maps", &R::maps),
        field("limit_req_zones", &R::limit_req_zones),
        field("cache_zones", &R::cache_zones),
        field("vars", &R::vars),
        field("globals", &R::globals),
        field("warnings", &R::warnings)
    };
  }
};

}  // namespace morv_ir::fields
