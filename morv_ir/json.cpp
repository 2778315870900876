/*
 * Turns a configuration tree into compact JSON text that depends only on the values written:
 * members come in a fixed order, hash maps are sorted by key, and no white space is added. The two
 * entry points at the end call `write_config`, which passes each member through `Obj::f` to `val`;
 * `val` handles scalars, strings and containers itself and hands records to their `write`
 * overload, which comes back to `val` for its own members. Variants become either a bare name or
 * an object with one member named after the alternative. The functions append to one string passed
 * by reference, so the order of calls is the order of the text, and several newer members are left
 * out while they hold their defaults.
 */
#include "morv_ir/json.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morv_ir::json {

namespace {

using std::string;
using std::string_view;

// These traits match the plain template type only. That is enough for `val`, whose parameter is a
// const reference, so that T is deduced without const.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_pair_v = false;
template <class A, class B>
inline constexpr bool is_pair_v<std::pair<A, B>> = true;
// Also matches a pointer to const such as `shared_ptr<const TextPairs>`, where T is the const
// type.
template <class T>
inline constexpr bool is_shared_v = false;
template <class T>
inline constexpr bool is_shared_v<std::shared_ptr<T>> = true;

// Joins several lambdas into one callable for `std::visit`. As visit needs a call for each
// alternative, one added to a variant does not compile until its writer handles it.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// `to_chars` ignores the locale, so no digit grouping can slip into the text. It takes the
// one-byte integer types as numbers too: a `std::uint8_t` of 6 is written as the digit 6, not as a
// character.
template <class T>
void number(string& out, T v) {
  // The longest 64-bit value takes 20 characters, either 20 digits or a sign and 19 digits, so the
  // conversion cannot run out of room and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // `to_chars` writes no terminating zero, so the end of the text is the returned pointer.
  out.append(buf, r.ptr);
}

// Any value of the tree: scalars, strings, optionals, lists, pairs and shared values here,
// records through their `write` overload.
template <class T>
void val(string& out, const T& x) {
  // Has to come before the integral branch: bool is an integral type as well, and `to_chars` does
  // not accept it.
  if constexpr (std::is_same_v<T, bool>) {
    out.append(x ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    number(out, x);
  } else if constexpr (std::is_convertible_v<const T&, string_view>) {
    // Takes both `std::string` and `string_view`, and comes before the container branches, so text
    // is quoted as a whole.
    write_string(out, x);
  } else if constexpr (is_optional_v<T>) {
    // An absent value still gets its member, as null. `session_cache_capacity` absent and set to 0
    // therefore give different texts.
    if (x) {
      val(out, *x);
    } else {
      out.append("null");
    }
  } else if constexpr (is_vector_v<T>) {
    // Elements keep the order of the list, so two lists with the same elements in another order
    // give different texts. An empty list is [].
    out.push_back('[');
    bool first = true;
    for (const auto& e : x) {
      if (!first) out.push_back(',');
      first = false;
      val(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_pair_v<T>) {
    // A pair is an array of two, not an object. A cache lifetime of 600 seconds for 200 and 301
    // becomes [[200,301],600].
    out.push_back('[');
    val(out, x.first);
    out.push_back(',');
    val(out, x.second);
    out.push_back(']');
  } else if constexpr (is_shared_v<T>) {
    // A shared field is written as its content; a missing one as an empty value.
    if (x) {
      val(out, *x);
    } else {
      // `element_type` is const for the shared fields, so const is stripped before an empty value
      // is made. A null list gives [] and a null text gives "", the same as a pointer to an empty
      // one.
      val(out, std::remove_const_t<typename T::element_type>{});
    }
  } else {
    // Anything not matched above must have a `write` overload; a type without one fails to compile
    // instead of being skipped.
    write(out, x);
  }
}

// Writes an object member by member; the closing brace is written when it goes away, so
// `Obj(out).f("a", a).f("b", b);` writes one whole object.
class Obj {
 public:
  // The opening brace goes out at once, so the object must be created at the very point of the
  // text where it belongs.
  explicit Obj(string& out) : out_(out) { out_.push_back('{'); }
  // A copy would add a closing brace of its own when destroyed.
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  // For a temporary this runs at the end of the full expression; for a named object, at the end of
  // its scope. Whatever is appended to the same string before then lands inside the object.
  ~Obj() { out_.push_back('}'); }

  template <class T>
  Obj& f(string_view name, const T& x) {
    // The comma goes before each member but the first, so members can be left out by condition
    // without leaving a stray one behind.
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    // The name is not escaped. It must be free of quotes, backslashes and control characters, as
    // the literals passed in this code are.
    out_.append(name);
    out_.append("\":");
    val(out_, x);
    return *this;
  }

 private:
  string& out_;
  bool first_ = true;
};

// A variant without payload: its name as a string.
void unit(string& out, string_view name) { write_string(out, name); }

// A variant with a payload: an object with one member named after the variant. The payload is
// written by `body`, called with `out`.
template <class F>
void tagged_with(string& out, string_view name, F&& body) {
  // For example {"Fixed":4}. `body` must append exactly one JSON value, and the tag is copied
  // without escaping, so it has to be a plain name.
  out.append("{\"");
  out.append(name);
  out.append("\":");
  body(out);
  out.push_back('}');
}

// A variant with one unnamed payload.
template <class T>
void tagged(string& out, string_view name, const T& payload) {
  // Good for any payload `val` can write; an alternative with several fields uses `tagged_with`
  // and an inner `Obj` instead.
  tagged_with(out, name, [&](string& o) { val(o, payload); });
}

// A hash map: members in ascending byte order of the keys.
template <class Map>
void sorted_map(string& out, const Map& map) {
  // Sorts pointers to the entries, so no key or value is copied. Without the sort, the text would
  // follow the iteration order of the hash map, which can differ between two maps with equal
  // contents.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  // `string_view` compares chars as unsigned bytes, so "B" (0x42) comes before "a" (0x61) and
  // non-ASCII keys come after ASCII ones. Keys are unique in the map, so an unstable sort still
  // gives one result.
  std::ranges::sort(entries, [](const auto* a, const auto* b) {
    return string_view(a->first) < string_view(b->first);
  });
  out.push_back('{');
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out.push_back(',');
    first = false;
    // Unlike the names given to `Obj::f`, these keys are data and have to be escaped.
    write_string(out, e->first);
    out.push_back(':');
    val(out, e->second);
  }
  out.push_back('}');
}

// Shared by the full text and the one without endpoints, so the two can differ only in the content
// of the "endpoints" member.
void write_upstream(string& out, const Upstream& v, bool endpoints) {
  Obj o(out);
  o.f("id", v.id).f("name", v.name).f("policy", v.policy);
  if (endpoints) {
    o.f("endpoints", v.endpoints);
  } else {
    // The member stays, with an empty list, so the result equals the text of an upstream that
    // really has no endpoints.
    o.f("endpoints", std::vector<Endpoint>{});
  }
  o.f("keepalive_idle", v.keepalive_idle);
  // Written only when they depart from their defaults, so that the documents of existing
  // configurations stay as they were.
  if (v.keepalive_timeout_ms != Upstream{}.keepalive_timeout_ms) {
    // The default is read from a fresh `Upstream`, so it is kept in one place: 60000 is left out
    // there and 30000 is written.
    o.f("keepalive_timeout_ms", v.keepalive_timeout_ms);
  }
  // HTTP/1 is the default and leaves no trace in the text.
  if (v.protocol == UpstreamProtocol::H2c) o.f("protocol", std::string_view("h2c"));
}

// The upstream list is written by hand because `val` would reach the `write` overload for
// `Upstream`, which has no way to pass on `endpoints`. The derived indexes are not written, so the
// text is the same whether or not they have been built.
void write_config(string& out, const IrConfig& v, bool endpoints) {
  Obj o(out);
  o.f("version", v.version).f("listeners", v.listeners).f("servers", v.servers);
  {
    string& s = out;
    // The comma is part of the literal since this bypasses `o.f`. Earlier members have already
    // been written through `o`, so the next `f` call puts its own comma before "maps" and the
    // object stays well formed.
    s.append(",\"upstreams\":[");
    bool first = true;
    for (const auto& u : v.upstreams) {
      if (!first) s.push_back(',');
      first = false;
      write_upstream(s, u, endpoints);
    }
    s.push_back(']');
  }
  o.f("maps", v.maps)
      .f("limit_req_zones", v.limit_req_zones)
      .f("cache_zones", v.cache_zones)
      .f("vars", v.vars)
      .f("globals", v.globals)
      .f("warnings", v.warnings);
}

}  // namespace

// Adds the escaped text without surrounding quotes. Bytes from 0x20 up, other than the quote and
// the backslash, pass through unchanged, so multi-byte characters keep their bytes. `hex` matters
// only for control characters that have no short form.
void append_escaped(string& out, string_view text, HexCase hex) {
  const char* digits = hex == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (char c : text) {
    // Where plain char is signed, a byte such as 0xC3 would be negative, pass the test for less
    // than 0x20 and be escaped as a control character.
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0A:
        out.append("\\n");
        break;
      case 0x0C:
        out.append("\\f");
        break;
      case 0x0D:
        out.append("\\r");
        break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(digits[b >> 4]);
          out.push_back(digits[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
}

// Leaves the case of the hex digits to the default of `append_escaped`, so strings and map keys
// are escaped alike.
void write_string(string& out, string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

// Root records.

void write(string& out, const IrConfig& v) { write_config(out, v, true); }

// The order of the chain is the order of the text; moving a line changes the output for every
// configuration. Values equal to their defaults are written too, and absent optionals appear as
// null.
void write(string& out, const Globals& v) {
  Obj(out)
      .f("run_as", v.run_as)
      .f("pid", v.pid)
      .f("worker_cpu_affinity", v.worker_cpu_affinity)
      .f("worker_processes", v.worker_processes)
      .f("worker_connections", v.worker_connections)
      .f("keepalive_timeout_secs", v.keepalive_timeout_secs)
      .f("keepalive_requests", v.keepalive_requests)
      .f("client_max_body_size", v.client_max_body_size)
      .f("client_header_timeout_secs", v.client_header_timeout_secs)
      .f("client_body_timeout_secs", v.client_body_timeout_secs)
      .f("send_timeout_secs", v.send_timeout_secs)
      .f("access_logs", v.access_logs)
      .f("error_log", v.error_log)
      .f("real_ip", v.real_ip)
      .f("file_io_timeout_secs", v.file_io_timeout_secs)
      .f("file_io_concurrency", v.file_io_concurrency)
      .f("publish_version", v.publish_version);
}

void write(string& out, const RunAs& v) { Obj(out).f("user", v.user).f("group", v.group); }

// The first two alternatives are plain strings. Masks for two workers give {"Masks":[[1],[2]]},
// one inner list per worker.
void write(string& out, const CpuAffinity& v) {
  std::visit(overloaded{[&](const CpuAffinity::Off&) { unit(out, "Off"); },
                        [&](const CpuAffinity::Auto&) { unit(out, "Auto"); },
                        [&](const CpuAffinity::Masks& m) { tagged(out, "Masks", m.masks); }},
             v.value);
}

// "Auto" or, for four workers, {"Fixed":4}: the shape of the value already tells the two apart.
void write(string& out, const WorkerCount& v) {
  std::visit(overloaded{[&](const WorkerCount::Auto&) { unit(out, "Auto"); },
                        [&](const WorkerCount::Fixed& f) { tagged(out, "Fixed", f.count); }},
             v.value);
}

void write(string& out, const RealIp& v) {
  Obj(out).f("trusted", v.trusted).f("header", v.header).f("recursive", v.recursive);
}

// `default_server` is a bare id or null, and `tls` is null on a listener without TLS settings.
void write(string& out, const Listener& v) {
  Obj(out)
      .f("addr", v.addr)
      .f("default_server", v.default_server)
      .f("reuseport", v.reuseport)
      .f("backlog", v.backlog)
      .f("tls", v.tls)
      .f("protocols", v.protocols);
}

// The first two flags are written even when false, the others only when true. A listener for
// HTTP/1 alone gives {"http1":true,"h2":false}.
void write(string& out, const Protocols& v) {
  Obj o(out);
  o.f("http1", v.http1).f("h2", v.h2);
  // Written only when set, so that the texts of configurations without them stay as they were.
  if (v.tls_passthrough) o.f("tls_passthrough", v.tls_passthrough);
  if (v.tls_stream) o.f("tls_stream", v.tls_stream);
  if (v.tcp) o.f("tcp", v.tcp);
  if (v.udp) o.f("udp", v.udp);
}

void write(string& out, const StreamRoute& v) {
  Obj o(out);
  o.f("names", v.names).f("upstream", v.upstream).f("refused_share", v.refused_share);
  if (v.passthrough) o.f("passthrough", v.passthrough);
}

// The optional members follow the fixed ones in an order of their own, so setting one of them adds
// text at the end of the object and moves nothing before it.
void write(string& out, const TlsConfig& v) {
  Obj o(out);
  o.f("certificates", v.certificates)
      .f("sni", v.sni)
      .f("client_ca", v.client_ca)
      .f("require_client_cert", v.require_client_cert)
      .f("alpn", v.alpn)
      .f("min_version", v.min_version)
      .f("ciphers", v.ciphers)
      .f("session_tickets", v.session_tickets)
      .f("session_cache_capacity", v.session_cache_capacity)
      .f("session_timeout_secs", v.session_timeout_secs)
      .f("prefer_server_ciphers", v.prefer_server_ciphers);
  // Written only when set, so that the texts of configurations without them stay as they were.
  if (!v.passthrough.empty()) o.f("passthrough", v.passthrough);
  if (v.refuse_misdirected) o.f("refuse_misdirected", v.refuse_misdirected);
  if (v.client_cert_in_handshake) o.f("client_cert_in_handshake", v.client_cert_in_handshake);
  if (v.client_cert_optional) o.f("client_cert_optional", v.client_cert_optional);
}

// Holds the paths only. New contents in a file under the same path leave the text as it was.
void write(string& out, const CertPair& v) {
  Obj(out).f("cert_path", v.cert_path).f("key_path", v.key_path);
}

void write(string& out, const SniCert& v) {
  Obj(out).f("names", v.names).f("certificates", v.certificates);
}

// Relies on the enum having two values: whatever is not `Tls12` is written as "Tls13", so a
// further version needs a case here.
void write(string& out, TlsVersion v) { unit(out, v == TlsVersion::Tls12 ? "Tls12" : "Tls13"); }

void write(string& out, const Server& v) {
  Obj o(out);
  // `SharedList` is not a container `val` knows, so the locations are passed as the vector inside
  // it. They are written in full for each server, and whether the list is shared with another copy
  // does not show.
  o.f("id", v.id)
      .f("names", v.names)
      .f("listeners", v.listeners)
      .f("server_rewrite", v.server_rewrite)
      .f("locations", v.locations.vector())
      .f("location_set", v.location_set)
      .f("named_locations", v.named_locations)
      .f("error_pages", v.error_pages)
      .f("access_logs", v.access_logs)
      .f("error_log", v.error_log);
  // Left out when empty, so a server without relayed streams has no such member instead of an
  // empty list.
  if (!v.stream_routes.empty()) o.f("stream_routes", v.stream_routes);
}

// The tag carries the meaning, since the same text can be an exact name, a suffix or a prefix.
// Wildcard texts are written as stored, with no "*" added: a suffix ".a.test" gives
// {"SuffixWildcard":".a.test"}.
void write(string& out, const ServerName& v) {
  std::visit(
      overloaded{
          [&](const ServerName::Exact& x) { tagged(out, "Exact", x.name); },
          [&](const ServerName::SuffixWildcard& x) { tagged(out, "SuffixWildcard", x.suffix); },
          [&](const ServerName::PrefixWildcard& x) { tagged(out, "PrefixWildcard", x.prefix); },
          [&](const ServerName::Regex& x) { tagged(out, "Regex", x.pattern); },
          [&](const ServerName::Any&) { unit(out, "Any"); },
      },
      v.value);
}

void write(string& out, const ErrorPage& v) {
  Obj(out).f("statuses", v.statuses).f("replace_status", v.replace_status).f("target", v.target);
}

// A rendered target is written as the parts of its template, while a named location is a plain
// string.
void write(string& out, const ErrorPageTarget& v) {
  std::visit(
      overloaded{
          [&](const ErrorPageTarget::InternalRedirect& x) {
            tagged(out, "InternalRedirect", x.uri);
          },
          [&](const ErrorPageTarget::NamedLocation& x) { tagged(out, "NamedLocation", x.name); },
          [&](const ErrorPageTarget::Redirect& x) { tagged(out, "Redirect", x.url); },
      },
      v.value);
}

// A null condition stands for a log whose lines do not depend on one.
void write(string& out, const AccessLog& v) {
  Obj(out)
      .f("path", v.path)
      .f("format", v.format)
      .f("condition", v.condition)
      .f("escape", v.escape)
      .f("query", v.query);
}

// The enumerator's value is the index into the table, so the names must stay in the order of the
// enum. The index is not range-checked: a new enumerator needs its name added here at the same
// position.
void write(string& out, LogEscape v) {
  static constexpr string_view kNames[] = {"Default", "Json", "None"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

void write(string& out, LogQuery v) {
  static constexpr string_view kNames[] = {"Keep", "Drop"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

void write(string& out, const ErrorLog& v) {
  Obj(out).f("path", v.path).f("level", v.level).f("off", v.off);
}

// Indexed by severity, as the enum runs from least to most severe: Debug is 0, Error is 4 and
// Emerg is 7.
void write(string& out, LogLevel v) {
  static constexpr string_view kNames[] = {"Debug", "Info", "Notice", "Warn",
                                           "Error", "Crit", "Alert",  "Emerg"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

// The general overload always lists the endpoints; leaving them out is possible only through
// `write_config`.
void write(string& out, const Upstream& v) { write_upstream(out, v, true); }

// Policies without settings are plain strings, the others objects, as in
// {"Random":{"two_choices":true}}.
void write(string& out, const LbPolicy& v) {
  std::visit(
      overloaded{
          [&](const LbPolicy::RoundRobin&) { unit(out, "RoundRobin"); },
          [&](const LbPolicy::LeastConnections&) { unit(out, "LeastConnections"); },
          [&](const LbPolicy::IpHash&) { unit(out, "IpHash"); },
          [&](const LbPolicy::Hash& x) {
            // The temporary `Obj` closes its brace at the end of the lambda's statement, before
            // `tagged_with` adds the outer one. `o` is the same string as `out`.
            tagged_with(out, "Hash",
                        [&](string& o) { Obj(o).f("key", x.key).f("consistent", x.consistent); });
          },
          [&](const LbPolicy::Random& x) {
            tagged_with(out, "Random", [&](string& o) { Obj(o).f("two_choices", x.two_choices); });
          },
      },
      v.value);
}

// Writes the same six fields that equality compares, so two endpoints that differ as values also
// differ as text.
void write(string& out, const Endpoint& v) {
  Obj(out)
      .f("addr", v.addr)
      .f("weight", v.weight)
      .f("max_fails", v.max_fails)
      .f("fail_timeout_secs", v.fail_timeout_secs)
      .f("backup", v.backup)
      .f("down", v.down);
}

// The rate stays in its stored scale: 10 requests per second are written as 10000.
void write(string& out, const LimitReqZone& v) {
  Obj(out)
      .f("name", v.name)
      .f("key", v.key)
      .f("rate_x1000", v.rate_x1000)
      .f("size_bytes", v.size_bytes);
}

void write(string& out, const CacheZone& v) {
  Obj(out)
      .f("name", v.name)
      .f("path", v.path)
      .f("size_bytes", v.size_bytes)
      .f("inactive_secs", v.inactive_secs)
      .f("max_size_bytes", v.max_size_bytes);
}

// The four shared fields are written by content, so locations that share a list and locations that
// own equal lists give the same text. The price is that a long media-type list is repeated for
// each location.
void write(string& out, const Location& v) {
  Obj(out)
      .f("id", v.id)
      .f("kind", v.kind)
      .f("internal", v.internal)
      .f("rewrite", v.rewrite)
      .f("pre_access", v.pre_access)
      .f("access", v.access)
      .f("pre_content", v.pre_content)
      .f("content", v.content)
      .f("response_headers", v.response_headers)
      .f("response_headers_always", v.response_headers_always)
      .f("body_filters", v.body_filters)
      .f("limits", v.limits)
      .f("cache", v.cache)
      .f("if_modified_since", v.if_modified_since)
      .f("max_ranges", v.max_ranges)
      .f("redirect", v.redirect)
      .f("error_pages", v.error_pages)
      .f("types", v.types)
      .f("default_type", v.default_type)
      .f("access_logs", v.access_logs)
      .f("error_log", v.error_log)
      .f("proxy_redirects", v.proxy_redirects)
      .f("hidden_headers", v.hidden_headers);
}

// The fixed members are written even when 0. The later ones appear only when they have an effect,
// so a missing "proxy_timeout_ms" means 0, not unknown.
void write(string& out, const Limits& v) {
  Obj o(out);
  o.f("client_max_body_size", v.client_max_body_size)
      .f("proxy_read_timeout_secs", v.proxy_read_timeout_secs)
      .f("proxy_connect_timeout_secs", v.proxy_connect_timeout_secs)
      .f("proxy_send_timeout_secs", v.proxy_send_timeout_secs)
      .f("proxy_next_upstream", v.proxy_next_upstream)
      .f("proxy_next_upstream_tries", v.proxy_next_upstream_tries)
      .f("proxy_next_upstream_timeout_ms", v.proxy_next_upstream_timeout_ms);
  // Written only when set, so that the texts of configurations without it stay as they were.
  if (v.proxy_next_upstream_backoff_ms != 0) {
    o.f("proxy_next_upstream_backoff_ms", v.proxy_next_upstream_backoff_ms);
  }
  if (v.proxy_next_upstream_repeat) o.f("proxy_next_upstream_repeat", true);
  if (v.proxy_timeout_ms != 0) o.f("proxy_timeout_ms", v.proxy_timeout_ms);
  if (v.request_timeout_ms != 0) o.f("request_timeout_ms", v.request_timeout_ms);
  if (v.stream_idle_ms != 0) o.f("stream_idle_ms", v.stream_idle_ms);
}

// The named flags come first, whatever their value. The early return below still closes the
// object, because the brace is written by the destructor of `o`.
void write(string& out, const NextUpstream& v) {
  Obj o(out);
  o.f("error", v.error)
      .f("timeout", v.timeout)
      .f("invalid_header", v.invalid_header)
      .f("http_500", v.http_500)
      .f("http_502", v.http_502)
      .f("http_503", v.http_503)
      .f("http_504", v.http_504)
      .f("http_403", v.http_403)
      .f("http_404", v.http_404)
      .f("http_429", v.http_429)
      .f("non_idempotent", v.non_idempotent)
      .f("off", v.off);
  // Written only when set, as the backoff of Limits.
  if (v.statuses.none()) return;
  std::vector<std::uint64_t> listed;
  // Turns set bits back into statuses in ascending order: bit 8 is 408, bit 29 is 429, and the
  // last bit, 199, is 599. With just the first two set, the member is "statuses":[408,429].
  for (std::size_t i = 0; i < v.statuses.size(); ++i) {
    if (v.statuses[i]) listed.push_back(400 + i);
  }
  o.f("statuses", listed);
}

// "valid" nests two levels of lists, as in [[[200,301],600],[[404],60]]; its entries keep their
// stored order. An absent `bypass_header` is null.
void write(string& out, const CacheConfig& v) {
  Obj(out)
      .f("zone", v.zone)
      .f("key", v.key)
      .f("valid", v.valid)
      .f("methods", v.methods)
      .f("use_stale", v.use_stale)
      .f("lock", v.lock)
      .f("lock_timeout_ms", v.lock_timeout_ms)
      .f("lock_age_ms", v.lock_age_ms)
      .f("min_uses", v.min_uses)
      .f("revalidate", v.revalidate)
      .f("background_update", v.background_update)
      .f("bypass_header", v.bypass_header);
}

void write(string& out, const CacheUseStale& v) {
  Obj(out)
      .f("error", v.error)
      .f("timeout", v.timeout)
      .f("invalid_header", v.invalid_header)
      .f("updating", v.updating)
      .f("statuses", v.statuses);
}

void write(string& out, const RedirectPolicy& v) {
  Obj(out).f("absolute", v.absolute).f("port", v.port).f("server_name", v.server_name);
}

// All settings are written, defaults included, so settings that are unequal also differ in the
// text. The client certificate appears as its two paths, or as null.
void write(string& out, const UpstreamTls& v) {
  Obj(out)
      .f("verify", v.verify)
      .f("trusted_ca", v.trusted_ca)
      .f("verify_depth", v.verify_depth)
      .f("server_name", v.server_name)
      .f("name", v.name)
      .f("client_cert", v.client_cert)
      .f("min_version", v.min_version)
      .f("system_ca", v.system_ca)
      .f("verify_dns_names", v.verify_dns_names)
      .f("verify_uris", v.verify_uris);
}

void write(string& out, const phase::ProxyMirror& v) {
  Obj(out).f("upstream", v.upstream).f("share", v.share).f("tls", v.tls);
}

// References are bare numbers, matching the "id" member of the record they name. Nothing here
// checks that such a record exists, so a dangling reference is written like any other.
void write(string& out, ServerRef v) { number(out, v.id); }
void write(string& out, UpstreamRef v) { number(out, v.id); }
// Addresses take the form `to_string` gives them and are written as JSON strings.
void write(string& out, const SocketAddr& v) { write_string(out, v.to_string()); }
void write(string& out, const IpAddr& v) { write_string(out, v.to_string()); }

void write(string& out, const IpCidr& v) {
  Obj(out).f("addr", v.addr).f("prefix_len", v.prefix_len);
}

// Phase operations.

void write(string& out, const phase::RewriteOp& v) {
  using Op = phase::RewriteOp;
  // The operations of a list stay in order, as the list itself is written by `val`. "Break" is a
  // plain string because it has no settings; the other four are objects.
  std::visit(
      overloaded{
          [&](const Op::Set& x) {
            tagged_with(out, "Set",
                        [&](string& o) { Obj(o).f("target", x.target).f("value", x.value); });
          },
          [&](const Op::Rewrite& x) {
            tagged_with(out, "Rewrite", [&](string& o) {
              Obj(o).f("pattern", x.pattern).f("replacement", x.replacement).f("flag", x.flag);
            });
          },
          [&](const Op::Return& x) {
            tagged_with(out, "Return", [&](string& o) {
              Obj(o).f("status", x.status).f("body", x.body).f("location", x.location);
            });
          },
          [&](const Op::If& x) {
            // Both members go through `val`, so whatever the condition and the body contain is
            // written at full depth inside this object.
            tagged_with(out, "If",
                        [&](string& o) { Obj(o).f("condition", x.condition).f("body", x.body); });
          },
          [&](const Op::Break&) { unit(out, "Break"); },
      },
      v.value);
}

// Names by enumerator value, in the order of the enum. "Break" here is a flag of a rewrite and
// appears under "flag", apart from the operation of the same name.
void write(string& out, phase::RewriteFlag v) {
  static constexpr string_view kNames[] = {"None", "Break", "Last", "Redirect", "Permanent"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

void write(string& out, const phase::PreAccessOp& v) {
  using Op = phase::PreAccessOp;
  // The two kinds share the member name "zone", so the tag around them is what tells a request
  // limit from a connection limit.
  std::visit(overloaded{
                 [&](const Op::LimitReq& x) {
                   tagged_with(out, "LimitReq", [&](string& o) {
                     Obj(o)
                         .f("zone", x.zone)
                         .f("burst", x.burst)
                         .f("nodelay", x.nodelay)
                         .f("status", x.status)
                         .f("retry_after_secs", x.retry_after_secs);
                   });
                 },
                 [&](const Op::LimitConn& x) {
                   tagged_with(out, "LimitConn",
                               [&](string& o) { Obj(o).f("zone", x.zone).f("limit", x.limit); });
                 },
             },
             v.value);
}

// Password lists reach the text only as a fingerprint, so that no dump of a configuration
// carries their hashes.
string users_fingerprint(string_view users) {
  // No list gives an empty string and not the hash of nothing, so an operation without inline
  // users is plain to see in the text.
  if (users.empty()) return {};
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : users) {
    // The cast keeps a byte of 0x80 or more from being sign-extended, which would flip the upper
    // 56 bits of `h` as well and make the result depend on whether char is signed.
    h ^= static_cast<unsigned char>(c);
    // The order counts: FNV-1a mixes in the byte first and multiplies afterwards. The product
    // wraps modulo 2^64, which is defined for unsigned types and intended by the algorithm.
    h *= 1099511628211ULL;
  }
  char hex[16];
  // Takes four bits at a time from the top: i = 0 shifts by 60 and i = 15 by 0. Leading zeros are
  // kept, so the result always has 16 digits.
  for (std::size_t i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  // `hex` has no terminating zero, so its length is passed along. The prefix names the hash, which
  // keeps the value from being taken for the list itself.
  return "fnv1a64:" + string(hex, sizeof hex);
}

void write(string& out, const phase::AccessOp& v) {
  using Op = phase::AccessOp;
  std::visit(overloaded{
                 [&](const Op::Cidr& x) {
                   tagged_with(out, "Cidr",
                               [&](string& o) { Obj(o).f("allow", x.allow).f("cidr", x.cidr); });
                 },
                 [&](const Op::BasicAuth& x) {
                   tagged_with(out, "BasicAuth", [&](string& o) {
                     // The file appears by its path and the inline list by its fingerprint, so an
                     // edit to the inline list normally still changes the text although its lines
                     // stay out of it.
                     Obj(o)
                         .f("realm", x.realm)
                         .f("user_file", x.user_file)
                         .f("users", users_fingerprint(x.users));
                   });
                 },
                 [&](const Op::AuthRequest& x) {
                   tagged_with(out, "AuthRequest", [&](string& o) { Obj(o).f("uri", x.uri); });
                 },
                 [&](const Op::Satisfy& x) { tagged(out, "Satisfy", x.mode); },
             },
             v.value);
}

// Two-way choice: any value other than `All` is written as "Any".
void write(string& out, phase::Satisfy v) { unit(out, v == phase::Satisfy::All ? "All" : "Any"); }

void write(string& out, const phase::PreContentOp& v) {
  using Op = phase::PreContentOp;
  // Candidates keep their order, and the fallback is a variant with a tag of its own inside the
  // object.
  std::visit(overloaded{
                 [&](const Op::Mirror& x) {
                   tagged_with(out, "Mirror", [&](string& o) { Obj(o).f("uri", x.uri); });
                 },
                 [&](const Op::TryFiles& x) {
                   tagged_with(out, "TryFiles", [&](string& o) {
                     Obj(o).f("candidates", x.candidates).f("fallback", x.fallback);
                   });
                 },
             },
             v.value);
}

void write(string& out, const phase::TryFilesFallback& v) {
  using F = phase::TryFilesFallback;
  // The tag is needed because a name and a URI could otherwise not be told apart. A status of 404
  // gives {"Status":404}.
  std::visit(overloaded{
                 [&](const F::Status& x) { tagged(out, "Status", x.status); },
                 [&](const F::NamedLocation& x) { tagged(out, "NamedLocation", x.name); },
                 [&](const F::InternalRedirect& x) { tagged(out, "InternalRedirect", x.uri); },
             },
             v.value);
}

void write(string& out, const phase::ContentHandler& v) {
  using H = phase::ContentHandler;
  // Tags name the kind of handler. "Return" is also the tag of a rewrite operation with the same
  // three members; only the enclosing member, "content" or a rewrite list, says which one it is.
  std::visit(overloaded{
                 [&](const H::StaticFiles& x) {
                   tagged_with(out, "StaticFiles", [&](string& o) {
                     Obj(o)
                         .f("root", x.root)
                         .f("alias", x.alias)
                         .f("index", x.index)
                         .f("autoindex", x.autoindex);
                   });
                 },
                 [&](const H::Proxy& x) {
                   tagged_with(out, "Proxy", [&](string& o) {
                     // A named object, since members are added by condition after the chain. It
                     // ends with the lambda, so its brace is written before the outer one of
                     // `tagged_with`.
                     Obj obj(o);
                     obj.f("target", x.target)
                         .f("uri", x.uri)
                         .f("set_headers", x.set_headers)
                         .f("pass_request_body", x.pass_request_body)
                         .f("http_version_11", x.http_version_11)
                         .f("tls", x.tls);
                     // Written only when present, so that the texts of configurations without
                     // mirrors stay as they were.
                     if (!x.mirrors.empty()) obj.f("mirrors", x.mirrors);
                     // Written only when true, after the mirrors, so a proxy with neither has just
                     // the six fixed members.
                     if (x.answer_as_is) obj.f("answer_as_is", x.answer_as_is);
                   });
                 },
                 [&](const H::FastCgi& x) {
                   tagged_with(out, "FastCgi", [&](string& o) {
                     Obj(o)
                         .f("target", x.target)
                         .f("params", x.params)
                         .f("index", x.index)
                         .f("split_path_info", x.split_path_info)
                         .f("root", x.root)
                         .f("alias", x.alias)
                         .f("pass_request_body", x.pass_request_body)
                         .f("pass_request_headers", x.pass_request_headers);
                   });
                 },
                 [&](const H::Return& x) {
                   tagged_with(out, "Return", [&](string& o) {
                     Obj(o).f("status", x.status).f("body", x.body).f("location", x.location);
                   });
                 },
                 [&](const H::None&) { unit(out, "None"); },
             },
             v.value);
}

void write(string& out, const phase::ProxyTarget& v) {
  using T = phase::ProxyTarget;
  // An upstream is named by id, so {"Upstream":3} stays the same when that upstream's endpoints
  // change. A dynamic target carries its authority and resolver settings in place.
  std::visit(overloaded{
                 [&](const T::Upstream& x) { tagged(out, "Upstream", x.upstream); },
                 [&](const T::Dynamic& x) {
                   tagged_with(out, "Dynamic", [&](string& o) {
                     Obj(o)
                         .f("authority", x.authority)
                         .f("default_port", x.default_port)
                         .f("resolver", x.resolver)
                         .f("http2", x.http2);
                   });
                 },
             },
             v.value);
}

void write(string& out, const phase::ResolverConfig& v) {
  Obj(out)
      .f("servers", v.servers)
      .f("valid_ms", v.valid_ms)
      .f("ipv6", v.ipv6)
      .f("timeout_ms", v.timeout_ms);
}

void write(string& out, const phase::FastCgiTarget& v) {
  using T = phase::FastCgiTarget;
  // An upstream id is a number and a socket path a string, each under its own tag.
  std::visit(overloaded{
                 [&](const T::Upstream& x) { tagged(out, "Upstream", x.upstream); },
                 [&](const T::Unix& x) { tagged(out, "Unix", x.path); },
             },
             v.value);
}

void write(string& out, const phase::FastCgiParam& v) {
  Obj(out).f("name", v.name).f("value", v.value).f("if_not_empty", v.if_not_empty);
}

void write(string& out, const phase::HeaderOp& v) {
  using Op = phase::HeaderOp;
  // "Set" and "Add" have the same members and differ by tag alone. The statuses exist only on
  // "SetIfStatus", so the other operations do not carry an empty list.
  std::visit(overloaded{
                 [&](const Op::Set& x) {
                   tagged_with(out, "Set",
                               [&](string& o) { Obj(o).f("name", x.name).f("value", x.value); });
                 },
                 [&](const Op::Add& x) {
                   tagged_with(out, "Add",
                               [&](string& o) { Obj(o).f("name", x.name).f("value", x.value); });
                 },
                 [&](const Op::Remove& x) {
                   tagged_with(out, "Remove", [&](string& o) { Obj(o).f("name", x.name); });
                 },
                 [&](const Op::SetIfStatus& x) {
                   tagged_with(out, "SetIfStatus", [&](string& o) {
                     Obj(o).f("name", x.name).f("value", x.value).f("statuses", x.statuses);
                   });
                 },
                 [&](const Op::Expires& x) { tagged(out, "Expires", x.kind); },
             },
             v.value);
}

void write(string& out, const phase::ExpiresKind& v) {
  using E = phase::ExpiresKind;
  // Nested in its header operation this gives {"Expires":"Epoch"}, or {"Expires":{"After":3600}}
  // for an hour.
  std::visit(overloaded{
                 [&](const E::Off&) { unit(out, "Off"); },
                 [&](const E::Epoch&) { unit(out, "Epoch"); },
                 [&](const E::Max&) { unit(out, "Max"); },
                 [&](const E::After& x) { tagged(out, "After", x.secs); },
             },
             v.value);
}

void write(string& out, const phase::BodyFilter& v) {
  using B = phase::BodyFilter;
  std::visit(overloaded{
                 [&](const B::Gzip& x) {
                   // "proxied" is written as an object of flags by the overload below; the rest
                   // are direct members.
                   tagged_with(out, "Gzip", [&](string& o) {
                     Obj(o)
                         .f("level", x.level)
                         .f("min_length", x.min_length)
                         .f("types", x.types)
                         .f("vary", x.vary)
                         .f("http_11_only", x.http_11_only)
                         .f("proxied", x.proxied)
                         .f("disable_msie6", x.disable_msie6)
                         .f("disable_patterns", x.disable_patterns);
                   });
                 },
                 [&](const B::Sub& x) {
                   tagged_with(out, "Sub", [&](string& o) {
                     Obj(o)
                         .f("pattern", x.pattern)
                         .f("replacement", x.replacement)
                         .f("once", x.once)
                         .f("types", x.types);
                   });
                 },
             },
             v.value);
}

void write(string& out, const phase::GzipProxied& v) {
  // The field is `private_` because `private` is a keyword, but the text uses the plain word.
  Obj(out)
      .f("any", v.any)
      .f("expired", v.expired)
      .f("no_cache", v.no_cache)
      .f("no_store", v.no_store)
      .f("private", v.private_)
      .f("no_last_modified", v.no_last_modified)
      .f("no_etag", v.no_etag)
      .f("auth", v.auth);
}

// The table follows the enum's order, as the value is the index.
void write(string& out, phase::IfModifiedSince v) {
  static constexpr string_view kNames[] = {"Exact", "Before", "Off"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

// Patterns and variables.

void write(string& out, const pattern::Pattern& v) {
  // The compiled form is left out, so two patterns compiled separately from the same source, case
  // flag and dialect give the same text.
  Obj(out)
      .f("source", v.source())
      .f("case_insensitive", v.case_insensitive())
      .f("dialect", v.dialect());
}

void write(string& out, pattern::Dialect v) { unit(out, pattern::name(v)); }

// Bare numbers, which can be read only together with the tables they refer to, written elsewhere
// in the same text; a map reference counts positions in "maps".
void write(string& out, var::VarRef v) { number(out, v.value); }
void write(string& out, var::MapRef v) { number(out, v.value); }

void write(string& out, const var::VarKind& v) {
  using K = var::VarKind;
  // The payload depends on the kind: an intrinsic gives its name through the overload below, a
  // mapped variable the number of its map. Assigned and unknown variables have nothing to add and
  // are plain strings.
  std::visit(overloaded{
                 [&](var::Intrinsic x) { tagged(out, "Intrinsic", x); },
                 [&](const K::Header& x) { tagged(out, "Header", x.name); },
                 [&](const K::SentHeader& x) { tagged(out, "SentHeader", x.name); },
                 [&](const K::Arg& x) { tagged(out, "Arg", x.name); },
                 [&](const K::Cookie& x) { tagged(out, "Cookie", x.name); },
                 [&](const K::Capture& x) { tagged(out, "Capture", x.group); },
                 [&](const K::Mapped& x) { tagged(out, "Mapped", x.map); },
                 [&](const K::Assigned&) { unit(out, "Assigned"); },
                 [&](const K::Unknown&) { unit(out, "Unknown"); },
             },
             v.value);
}

void write(string& out, var::Intrinsic v) { unit(out, var::name(v)); }

// Written without `Obj` because the index is a hash map, which needs `sorted_map`; `val` has no
// branch for maps. Names and kinds keep the order of the table, while the index is sorted by name.
void write(string& out, const var::VarTable& v) {
  out.append("{\"names\":");
  val(out, v.names());
  out.append(",\"kinds\":");
  val(out, v.kinds());
  out.append(",\"index\":");
  sorted_map(out, v.index());
  out.push_back('}');
}

// The parts are kept in order and not joined into one text, so a literal that looks like a
// variable cannot be confused with one. An empty template gives {"parts":[]}.
void write(string& out, const var::Template& v) {
  out.append("{\"parts\":[");
  bool first = true;
  for (const auto& part : v.parts()) {
    if (!first) out.push_back(',');
    first = false;
    // A literal followed by variable 5 becomes {"Literal":"id="},{"Var":5}. What is not a string
    // must be a `VarRef`, as `std::get` throws for anything else.
    if (const auto* lit = std::get_if<std::string>(&part)) {
      tagged(out, "Literal", *lit);
    } else {
      tagged(out, "Var", std::get<var::VarRef>(part));
    }
  }
  out.append("]}");
}

// The exact entries come from a hash map and are sorted; the suffix and regex entries go through
// `val` and keep their stored order. The last value but one is called "default" in the text, since
// the field cannot bear that keyword as its name.
void write(string& out, const var::MapTable& v) {
  out.append("{\"input\":");
  val(out, v.input);
  out.append(",\"exact\":");
  sorted_map(out, v.exact);
  out.append(",\"suffix\":");
  val(out, v.suffix);
  out.append(",\"regex\":");
  val(out, v.regex);
  out.append(",\"default\":");
  val(out, v.default_value);
  out.append(",\"hostnames\":");
  val(out, v.hostnames);
  out.push_back('}');
}

// Location tables and conditions.

void write(string& out, matcher::LocationId v) { number(out, v.value); }

void write(string& out, const matcher::LocationKind& v) {
  using K = matcher::LocationKind;
  // The tag separates kinds that may hold the same text: an exact "/a" and a prefix "/a" give
  // different output.
  std::visit(overloaded{
                 [&](const K::Exact& x) { tagged(out, "Exact", x.path); },
                 [&](const K::PrefixNoRegex& x) { tagged(out, "PrefixNoRegex", x.prefix); },
                 [&](const K::Prefix& x) { tagged(out, "Prefix", x.prefix); },
                 [&](const K::Regex& x) { tagged(out, "Regex", x.pattern); },
             },
             v.value);
}

void write(string& out, const matcher::LocationSet& v) { Obj(out).f("rules", v.rules); }

void write(string& out, const matcher::Rules& v) {
  // The tag tells an ordered rule list from precedence tables, which have a different shape
  // inside.
  std::visit(overloaded{
                 [&](const matcher::Rules::Ordered& x) { tagged(out, "Ordered", x.rules); },
                 [&](const matcher::Precedence& x) { tagged(out, "Precedence", x); },
             },
             v.value);
}

// Entries are written as short arrays without member names, so the order of the `val` calls in
// each lambda is what gives an element its meaning.
void write(string& out, const matcher::Precedence& v) {
  // Entries are pairs and triples: arrays of their elements.
  auto list = [&](const auto& entries, auto&& entry) {
    // `entry` writes the elements and the commas between them; the brackets and the commas between
    // entries are added here. No entries give [].
    out.push_back('[');
    bool first = true;
    for (const auto& e : entries) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('[');
      entry(e);
      out.push_back(']');
    }
    out.push_back(']');
  };
  out.append("{\"exact\":");
  list(v.exact, [&](const matcher::Precedence::ExactEntry& e) {
    val(out, e.path);
    out.push_back(',');
    val(out, e.id);
  });
  out.append(",\"prefixes\":");
  list(v.prefixes, [&](const matcher::Precedence::PrefixEntry& e) {
    // Three elements: the prefix, whether regexes are skipped, and the id, as in ["/img",true,7].
    val(out, e.prefix);
    out.push_back(',');
    val(out, e.no_regex);
    out.push_back(',');
    val(out, e.id);
  });
  out.append(",\"regexes\":");
  list(v.regexes, [&](const matcher::Precedence::RegexEntry& e) {
    val(out, e.pattern);
    out.push_back(',');
    val(out, e.id);
  });
  out.push_back('}');
}

// The guards are a list inside the rule, and the target location is written as its number and not
// in full.
void write(string& out, const matcher::RouteRule& v) {
  Obj(out).f("path", v.path).f("guards", v.guards).f("location", v.location);
}

void write(string& out, const matcher::PathMatch& v) {
  using P = matcher::PathMatch;
  // "Prefix" and "SegmentPrefix" carry the same kind of text, so only the tag keeps them apart.
  std::visit(overloaded{
                 [&](const P::Exact& x) { tagged(out, "Exact", x.path); },
                 [&](const P::Prefix& x) { tagged(out, "Prefix", x.prefix); },
                 [&](const P::SegmentPrefix& x) { tagged(out, "SegmentPrefix", x.prefix); },
                 [&](const P::Regex& x) { tagged(out, "Regex", x.pattern); },
             },
             v.value);
}

void write(string& out, const matcher::Guard& v) {
  using G = matcher::Guard;
  // Header, query and cookie guards have the same two members, so one helper keeps their layout
  // identical.
  auto named = [&](string_view tag, const std::string& name, const matcher::ValueMatch& value) {
    tagged_with(out, tag, [&](string& o) { Obj(o).f("name", name).f("value", value); });
  };
  std::visit(overloaded{
                 [&](const G::Method& x) { tagged(out, "Method", x.methods); },
                 [&](const G::Header& x) { named("Header", x.name, x.value); },
                 [&](const G::Query& x) { named("Query", x.name, x.value); },
                 [&](const G::Cookie& x) { named("Cookie", x.name, x.value); },
                 [&](const G::Share& x) {
                   // Both ends of the range are written as they are stored, with no conversion to
                   // a percentage or a width.
                   tagged_with(out, "Share",
                               [&](string& o) { Obj(o).f("from", x.from).f("to", x.to); });
                 },
             },
             v.value);
}

// The two flags are written beside the test and not folded into it, so an inverted test shows as
// the same test with "invert" set to true.
void write(string& out, const matcher::ValueMatch& v) {
  Obj(out).f("test", v.test).f("fold_case", v.fold_case).f("invert", v.invert);
}

void write(string& out, const matcher::ValueTest& v) {
  using T = matcher::ValueTest;
  // "Present" has no text to compare with and is a plain string; an empty exact text is
  // {"Exact":""}, which is a different test.
  std::visit(overloaded{
                 [&](const T::Exact& x) { tagged(out, "Exact", x.text); },
                 [&](const T::Prefix& x) { tagged(out, "Prefix", x.text); },
                 [&](const T::Suffix& x) { tagged(out, "Suffix", x.text); },
                 [&](const T::Contains& x) { tagged(out, "Contains", x.text); },
                 [&](const T::Regex& x) { tagged(out, "Regex", x.pattern); },
                 [&](const T::Present&) { unit(out, "Present"); },
                 [&](const T::Range& x) {
                   tagged_with(out, "Range",
                               [&](string& o) { Obj(o).f("start", x.start).f("end", x.end); });
                 },
             },
             v.value);
}

void write(string& out, const matcher::Condition& v) {
  using C = matcher::Condition;
  // Two unnamed payloads: an array of both, in order.
  auto two = [&](string_view tag, const auto& a, const auto& b) {
    // The variable comes first and the operand second, as in {"StrEq":[variable,value]}. The array
    // has no member names, so the argument order must not change.
    tagged_with(out, tag, [&](string& o) {
      o.push_back('[');
      val(o, a);
      o.push_back(',');
      val(o, b);
      o.push_back(']');
    });
  };
  // Conditions nest: "Not" writes its inner condition, and "All" and "Any" write their items by
  // coming back to this function through `val`. The recursion is as deep as the tree. An empty
  // "All" and an empty "Any" stay distinct by their tags.
  std::visit(overloaded{
                 [&](const C::Truthy& x) { tagged(out, "Truthy", x.var); },
                 [&](const C::StrEq& x) { two("StrEq", x.var, x.value); },
                 [&](const C::StrNe& x) { two("StrNe", x.var, x.value); },
                 [&](const C::RegexMatch& x) { two("RegexMatch", x.var, x.pattern); },
                 [&](const C::RegexNoMatch& x) { two("RegexNoMatch", x.var, x.pattern); },
                 [&](const C::FileExists& x) { tagged(out, "FileExists", x.path); },
                 [&](const C::DirExists& x) { tagged(out, "DirExists", x.path); },
                 [&](const C::PathExists& x) { tagged(out, "PathExists", x.path); },
                 [&](const C::Executable& x) { tagged(out, "Executable", x.path); },
                 [&](const C::Not& x) { tagged(out, "Not", x.inner()); },
                 [&](const C::All& x) { tagged(out, "All", x.items); },
                 [&](const C::Any& x) { tagged(out, "Any", x.items); },
             },
             v.value);
}

}  // namespace morv_ir::json

namespace morv_ir {

// Gives the full text, endpoints included. Equal configurations give equal bytes, since the order
// of hash maps never reaches the output.
std::string canonical_json(const IrConfig& config) {
  std::string out;
  // Only a first allocation; the string grows as needed.
  out.reserve(128);
  // `write_config` sits in an unnamed namespace inside `json`, so this qualified call works only
  // within the same source file.
  json::write_config(out, config, true);
  return out;
}

// Two configurations that differ in nothing but the endpoints of their upstreams give the same
// text here and different texts from `canonical_json`.
std::string canonical_json_without_endpoints(const IrConfig& config) {
  // Writing the upstreams with empty endpoint lists gives the same text as writing a clone
  // whose lists were cleared, without recompiling every pattern of the configuration.
  std::string out;
  out.reserve(128);
  json::write_config(out, config, false);
  return out;
}

}  // namespace morv_ir
