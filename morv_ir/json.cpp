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

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

using detail::number;
using detail::Obj;
using detail::val;

// A variant without payload: its name as a string.
void unit(string& out, string_view name) { write_string(out, name); }

// A variant with a payload: an object with one member named after the variant. The payload is
// written by `body`, called with `out`.
template <class F>
void tagged_with(string& out, string_view name, F&& body) {
  out.append("{\"");
  out.append(name);
  out.append("\":");
  body(out);
  out.push_back('}');
}

// A variant with one unnamed payload.
template <class T>
void tagged(string& out, string_view name, const T& payload) {
  tagged_with(out, name, [&](string& o) { val(o, payload); });
}

// A hash map: members in ascending byte order of the keys.
template <class Map>
void sorted_map(string& out, const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::ranges::sort(entries, [](const auto* a, const auto* b) {
    return string_view(a->first) < string_view(b->first);
  });
  out.push_back('{');
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, e->first);
    out.push_back(':');
    val(out, e->second);
  }
  out.push_back('}');
}

// The configuration, with every upstream's `endpoints` list written empty unless `endpoints`.
void write_config(string& out, const IrConfig& v, bool endpoints) {
  detail::write_members(out, v, [&](Obj& o, string_view name, const auto& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::vector<Upstream>>) {
      if (endpoints) return false;
      string& s = o.open(name);
      s.push_back('[');
      for (std::size_t i = 0; i < member.size(); ++i) {
        if (i != 0) s.push_back(',');
        detail::write_members(s, member[i], [](Obj& u, string_view field, const auto& value) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>,
                                       std::vector<Endpoint>>) {
            if (field != "endpoints") return false;
            u.f(field, std::vector<Endpoint>{});
            return true;
          }
          return false;
        });
      }
      s.push_back(']');
      return true;
    }
    return false;
  });
}

}  // namespace

void append_escaped(string& out, string_view text, HexCase hex) {
  const char* digits = hex == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (char c : text) {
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

void write_string(string& out, string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

// Root records.


void write(string& out, const RunAs& v) { Obj(out).f("user", v.user).f("group", v.group); }

void write(string& out, const CpuAffinity& v) {
  std::visit(overloaded{[&](const CpuAffinity::Off&) { unit(out, "Off"); },
                        [&](const CpuAffinity::Auto&) { unit(out, "Auto"); },
                        [&](const CpuAffinity::Masks& m) { tagged(out, "Masks", m.masks); }},
             v.value);
}

void write(string& out, const WorkerCount& v) {
  std::visit(overloaded{[&](const WorkerCount::Auto&) { unit(out, "Auto"); },
                        [&](const WorkerCount::Fixed& f) { tagged(out, "Fixed", f.count); }},
             v.value);
}

void write(string& out, TlsVersion v) { unit(out, v == TlsVersion::Tls12 ? "Tls12" : "Tls13"); }
void write(string& out, ProxyProtocol v) {
  unit(out, v == ProxyProtocol::V1 ? "V1" : v == ProxyProtocol::V2 ? "V2" : "Off");
}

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

void write(string& out, LogEscape v) {
  static constexpr string_view kNames[] = {"Default", "Json", "None"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

void write(string& out, LogQuery v) {
  static constexpr string_view kNames[] = {"Keep", "Drop"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

void write(string& out, LogLevel v) {
  static constexpr string_view kNames[] = {"Debug", "Info", "Notice", "Warn",
                                           "Error", "Crit", "Alert",  "Emerg"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

void write(string& out, UpstreamProtocol v) {
  unit(out, v == UpstreamProtocol::H2c ? "h2c" : "http1");
}

void write(string& out, const LbPolicy& v) {
  std::visit(
      overloaded{
          [&](const LbPolicy::RoundRobin&) { unit(out, "RoundRobin"); },
          [&](const LbPolicy::LeastConnections&) { unit(out, "LeastConnections"); },
          [&](const LbPolicy::IpHash&) { unit(out, "IpHash"); },
          [&](const LbPolicy::Hash& x) {
            tagged(out, "Hash", x);
          },
          [&](const LbPolicy::Random& x) {
            tagged(out, "Random", x);
          },
      },
      v.value);
}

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
  for (std::size_t i = 0; i < v.statuses.size(); ++i) {
    if (v.statuses[i]) listed.push_back(400 + i);
  }
  o.f("statuses", listed);
}

void write(string& out, ServerRef v) { number(out, v.id); }
void write(string& out, UpstreamRef v) { number(out, v.id); }
void write(string& out, const SocketAddr& v) { write_string(out, v.to_string()); }
void write(string& out, const IpAddr& v) { write_string(out, v.to_string()); }

// Phase operations.

void write(string& out, const phase::RewriteOp& v) {
  using Op = phase::RewriteOp;
  std::visit(
      overloaded{
          [&](const Op::Set& x) {
            tagged(out, "Set", x);
          },
          [&](const Op::Rewrite& x) {
            tagged(out, "Rewrite", x);
          },
          [&](const Op::Return& x) {
            tagged(out, "Return", x);
          },
          [&](const Op::If& x) {
            tagged(out, "If", x);
          },
          [&](const Op::Break&) { unit(out, "Break"); },
      },
      v.value);
}

void write(string& out, phase::RewriteFlag v) {
  static constexpr string_view kNames[] = {"None", "Break", "Last", "Redirect", "Permanent"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

void write(string& out, const phase::PreAccessOp& v) {
  using Op = phase::PreAccessOp;
  std::visit(overloaded{
                 [&](const Op::LimitReq& x) {
                   tagged(out, "LimitReq", x);
                 },
                 [&](const Op::LimitConn& x) {
                   tagged(out, "LimitConn", x);
                 },
             },
             v.value);
}

// Password lists reach the text only as a fingerprint, so that no dump of a configuration
// carries their hashes.
string users_fingerprint(string_view users) {
  if (users.empty()) return {};
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : users) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  char hex[16];
  for (std::size_t i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  return "fnv1a64:" + string(hex, sizeof hex);
}

void write(string& out, const phase::AccessOp& v) {
  using Op = phase::AccessOp;
  std::visit(overloaded{
                 [&](const Op::Cidr& x) {
                   tagged(out, "Cidr", x);
                 },
                 [&](const Op::BasicAuth& x) {
                   tagged_with(out, "BasicAuth", [&](string& o) {
                     Obj(o)
                         .f("realm", x.realm)
                         .f("user_file", x.user_file)
                         .f("users", users_fingerprint(x.users));
                   });
                 },
                 [&](const Op::AuthRequest& x) {
                   tagged(out, "AuthRequest", x);
                 },
                 [&](const Op::Satisfy& x) { tagged(out, "Satisfy", x.mode); },
             },
             v.value);
}

void write(string& out, phase::Satisfy v) { unit(out, v == phase::Satisfy::All ? "All" : "Any"); }

void write(string& out, const phase::PreContentOp& v) {
  using Op = phase::PreContentOp;
  std::visit(overloaded{
                 [&](const Op::Mirror& x) {
                   tagged(out, "Mirror", x);
                 },
                 [&](const Op::TryFiles& x) {
                   tagged(out, "TryFiles", x);
                 },
             },
             v.value);
}

void write(string& out, const phase::TryFilesFallback& v) {
  using F = phase::TryFilesFallback;
  std::visit(overloaded{
                 [&](const F::Status& x) { tagged(out, "Status", x.status); },
                 [&](const F::NamedLocation& x) { tagged(out, "NamedLocation", x.name); },
                 [&](const F::InternalRedirect& x) { tagged(out, "InternalRedirect", x.uri); },
             },
             v.value);
}

void write(string& out, const phase::ContentHandler& v) {
  using H = phase::ContentHandler;
  std::visit(overloaded{
                 [&](const H::StaticFiles& x) {
                   tagged(out, "StaticFiles", x);
                 },
                 [&](const H::Proxy& x) {
                   tagged_with(out, "Proxy", [&](string& o) {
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
                     if (x.answer_as_is) obj.f("answer_as_is", x.answer_as_is);
                   });
                 },
                 [&](const H::FastCgi& x) {
                   tagged(out, "FastCgi", x);
                 },
                 [&](const H::Return& x) {
                   tagged(out, "Return", x);
                 },
                 [&](const H::None&) { unit(out, "None"); },
             },
             v.value);
}

void write(string& out, const phase::ProxyTarget& v) {
  using T = phase::ProxyTarget;
  std::visit(overloaded{
                 [&](const T::Upstream& x) { tagged(out, "Upstream", x.upstream); },
                 [&](const T::Dynamic& x) {
                   tagged(out, "Dynamic", x);
                 },
             },
             v.value);
}

void write(string& out, const phase::FastCgiTarget& v) {
  using T = phase::FastCgiTarget;
  std::visit(overloaded{
                 [&](const T::Upstream& x) { tagged(out, "Upstream", x.upstream); },
                 [&](const T::Unix& x) { tagged(out, "Unix", x.path); },
             },
             v.value);
}

void write(string& out, const phase::HeaderOp& v) {
  using Op = phase::HeaderOp;
  std::visit(overloaded{
                 [&](const Op::Set& x) {
                   tagged(out, "Set", x);
                 },
                 [&](const Op::Add& x) {
                   tagged(out, "Add", x);
                 },
                 [&](const Op::Remove& x) {
                   tagged(out, "Remove", x);
                 },
                 [&](const Op::SetIfStatus& x) {
                   tagged(out, "SetIfStatus", x);
                 },
                 [&](const Op::Expires& x) { tagged(out, "Expires", x.kind); },
             },
             v.value);
}

void write(string& out, const phase::ExpiresKind& v) {
  using E = phase::ExpiresKind;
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
                   tagged(out, "Gzip", x);
                 },
                 [&](const B::Sub& x) {
                   tagged(out, "Sub", x);
                 },
             },
             v.value);
}

void write(string& out, phase::IfModifiedSince v) {
  static constexpr string_view kNames[] = {"Exact", "Before", "Off"};
  unit(out, kNames[static_cast<std::size_t>(v)]);
}

// Patterns and variables.

void write(string& out, const pattern::Pattern& v) {
  Obj(out)
      .f("source", v.source())
      .f("case_insensitive", v.case_insensitive())
      .f("dialect", v.dialect());
}

void write(string& out, pattern::Dialect v) { unit(out, pattern::name(v)); }

void write(string& out, var::VarRef v) { number(out, v.value); }
void write(string& out, var::MapRef v) { number(out, v.value); }

void write(string& out, const var::VarKind& v) {
  using K = var::VarKind;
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

void write(string& out, const var::VarTable& v) {
  out.append("{\"names\":");
  val(out, v.names());
  out.append(",\"kinds\":");
  val(out, v.kinds());
  out.append(",\"index\":");
  sorted_map(out, v.index());
  out.push_back('}');
}

void write(string& out, const var::Template& v) {
  out.append("{\"parts\":[");
  bool first = true;
  for (const auto& part : v.parts()) {
    if (!first) out.push_back(',');
    first = false;
    if (const auto* lit = std::get_if<std::string>(&part)) {
      tagged(out, "Literal", *lit);
    } else {
      tagged(out, "Var", std::get<var::VarRef>(part));
    }
  }
  out.append("]}");
}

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
  std::visit(overloaded{
                 [&](const matcher::Rules::Ordered& x) { tagged(out, "Ordered", x.rules); },
                 [&](const matcher::Precedence& x) { tagged(out, "Precedence", x); },
             },
             v.value);
}

void write(string& out, const matcher::Precedence& v) {
  // Entries are pairs and triples: arrays of their elements.
  auto list = [&](const auto& entries, auto&& entry) {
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

void write(string& out, const matcher::PathMatch& v) {
  using P = matcher::PathMatch;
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
  auto named = [&](string_view tag, const std::string& name, const matcher::ValueMatch& value) {
    tagged_with(out, tag, [&](string& o) { Obj(o).f("name", name).f("value", value); });
  };
  std::visit(overloaded{
                 [&](const G::Method& x) { tagged(out, "Method", x.methods); },
                 [&](const G::Header& x) { named("Header", x.name, x.value); },
                 [&](const G::Query& x) { named("Query", x.name, x.value); },
                 [&](const G::Cookie& x) { named("Cookie", x.name, x.value); },
                 [&](const G::Share& x) {
                   tagged(out, "Share", x);
                 },
             },
             v.value);
}

void write(string& out, const matcher::ValueTest& v) {
  using T = matcher::ValueTest;
  std::visit(overloaded{
                 [&](const T::Exact& x) { tagged(out, "Exact", x.text); },
                 [&](const T::Prefix& x) { tagged(out, "Prefix", x.text); },
                 [&](const T::Suffix& x) { tagged(out, "Suffix", x.text); },
                 [&](const T::Contains& x) { tagged(out, "Contains", x.text); },
                 [&](const T::Regex& x) { tagged(out, "Regex", x.pattern); },
                 [&](const T::Present&) { unit(out, "Present"); },
                 [&](const T::Range& x) {
                   tagged(out, "Range", x);
                 },
             },
             v.value);
}

void write(string& out, const matcher::Condition& v) {
  using C = matcher::Condition;
  // Two unnamed payloads: an array of both, in order.
  auto two = [&](string_view tag, const auto& a, const auto& b) {
    tagged_with(out, tag, [&](string& o) {
      o.push_back('[');
      val(o, a);
      o.push_back(',');
      val(o, b);
      o.push_back(']');
    });
  };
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

std::string canonical_json(const IrConfig& config) {
  std::string out;
  out.reserve(128);
  json::write_config(out, config, true);
  return out;
}

std::string canonical_json_without_endpoints(const IrConfig& config) {
  // Writing the upstreams with empty endpoint lists gives the same text as writing a clone
  // whose lists were cleared, without recompiling every pattern of the configuration.
  std::string out;
  out.reserve(128);
  json::write_config(out, config, false);
  return out;
}

bool same_apart_from_endpoints(const IrConfig& a, const IrConfig& b) {
  bool equal = true;
  fields::for_each<IrConfig>([&](const auto& field) {
    if (!equal) return;
    const auto& x = a.*(field.member);
    const auto& y = b.*(field.member);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, std::vector<Upstream>>) {
      equal = x.size() == y.size();
      for (std::size_t i = 0; equal && i < x.size(); ++i) {
        fields::for_each<Upstream>([&](const auto& member) {
          using M = std::remove_cvref_t<decltype(x[i].*(member.member))>;
          if constexpr (!std::is_same_v<M, std::vector<Endpoint>>) {
            if (equal) equal = json::same(x[i].*(member.member), y[i].*(member.member));
          }
        });
      }
    } else {
      equal = json::same(x, y);
    }
  });
  return equal;
}

}  // namespace morv_ir
