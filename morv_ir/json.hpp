#pragma once
// The canonical JSON form of the configuration: one compact text per configuration, used only
// to compare configurations (never parsed back). Every record writes its fields in declaration
// order; hash maps write their entries in ascending byte order of their keys, so equal trees
// give equal texts whatever the layout of their hash tables.

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "morv_ir/fields.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/json_escape.hpp"

namespace morv_ir {

// The canonical text of the whole configuration.
std::string canonical_json(const IrConfig& config);

// The canonical text of the configuration as if every upstream's `endpoints` list were empty;
// equal texts mean two configurations differ at most in endpoint lists.
std::string canonical_json_without_endpoints(const IrConfig& config);

// Whether the two configurations' canonical texts would be equal, but for the upstreams'
// `endpoints` lists; decided on the values, without writing the texts.
bool same_apart_from_endpoints(const IrConfig& a, const IrConfig& b);

}  // namespace morv_ir

// Writers for single records, each appending the record's canonical form to `out`. A record
// with a member list (morv_ir/fields.hpp) is written by the template below; the others have an
// overload of their own.
namespace morv_ir::json {

template <fields::Listed R>
void write(std::string& out, const R& v);
void write(std::string& out, UpstreamProtocol v);

void write(std::string& out, const RunAs& v);
void write(std::string& out, const CpuAffinity& v);
void write(std::string& out, const WorkerCount& v);
void write(std::string& out, TlsVersion v);
void write(std::string& out, ProxyProtocol v);
void write(std::string& out, const ServerName& v);
void write(std::string& out, const ErrorPageTarget& v);
void write(std::string& out, LogEscape v);
void write(std::string& out, LogQuery v);
void write(std::string& out, LogLevel v);
void write(std::string& out, const LbPolicy& v);
void write(std::string& out, const NextUpstream& v);
void write(std::string& out, ServerRef v);
void write(std::string& out, UpstreamRef v);
void write(std::string& out, const SocketAddr& v);
void write(std::string& out, const IpAddr& v);

void write(std::string& out, const phase::RewriteOp& v);
void write(std::string& out, phase::RewriteFlag v);
void write(std::string& out, const phase::PreAccessOp& v);
void write(std::string& out, const phase::AccessOp& v);
void write(std::string& out, phase::Satisfy v);
void write(std::string& out, const phase::PreContentOp& v);
void write(std::string& out, const phase::TryFilesFallback& v);
void write(std::string& out, const phase::ContentHandler& v);
void write(std::string& out, const phase::ProxyTarget& v);
void write(std::string& out, const phase::FastCgiTarget& v);
void write(std::string& out, const phase::HeaderOp& v);
void write(std::string& out, const phase::ExpiresKind& v);
void write(std::string& out, const phase::BodyFilter& v);
void write(std::string& out, phase::IfModifiedSince v);

void write(std::string& out, const pattern::Pattern& v);
void write(std::string& out, pattern::Dialect v);

void write(std::string& out, var::VarRef v);
void write(std::string& out, var::MapRef v);
void write(std::string& out, const var::VarKind& v);
void write(std::string& out, var::Intrinsic v);
void write(std::string& out, const var::VarTable& v);
void write(std::string& out, const var::Template& v);
void write(std::string& out, const var::MapTable& v);

void write(std::string& out, matcher::LocationId v);
void write(std::string& out, const matcher::LocationKind& v);
void write(std::string& out, const matcher::LocationSet& v);
void write(std::string& out, const matcher::Rules& v);
void write(std::string& out, const matcher::Precedence& v);
void write(std::string& out, const matcher::PathMatch& v);
void write(std::string& out, const matcher::Guard& v);
void write(std::string& out, const matcher::ValueTest& v);
void write(std::string& out, const matcher::Condition& v);

// The writer's machinery, shared by the record template below and json.cpp.
namespace detail {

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
template <class T>
inline constexpr bool is_shared_v = false;
template <class T>
inline constexpr bool is_shared_v<std::shared_ptr<T>> = true;

template <class T>
void number(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Any value of the tree: scalars, strings, optionals, lists, pairs and shared values here,
// records through their `write` overload.
template <class T>
void val(std::string& out, const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(x ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    number(out, x);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_string(out, x);
  } else if constexpr (is_optional_v<T>) {
    if (x) {
      val(out, *x);
    } else {
      out.append("null");
    }
  } else if constexpr (is_vector_v<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : x) {
      if (!first) out.push_back(',');
      first = false;
      val(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_pair_v<T>) {
    out.push_back('[');
    val(out, x.first);
    out.push_back(',');
    val(out, x.second);
    out.push_back(']');
  } else if constexpr (requires { x.vector(); }) {
    // A list shared between configurations is written as its items.
    val(out, x.vector());
  } else if constexpr (is_shared_v<T>) {
    // A shared field is written as its content; a missing one as an empty value.
    if (x) {
      val(out, *x);
    } else {
      val(out, std::remove_const_t<typename T::element_type>{});
    }
  } else {
    write(out, x);
  }
}

// Writes an object member by member; the closing brace is written when it goes away, so
// `Obj(out).f("a", a).f("b", b);` writes one whole object.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  ~Obj() { out_.push_back('}'); }

  template <class T>
  Obj& f(std::string_view name, const T& x) {
    val(open(name), x);
    return *this;
  }

  // Starts a member whose value the caller writes to the text returned.
  std::string& open(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A record's members in its list's order; `special(obj, name, member)` may write a member
// itself (and return true).
template <class R, class Special>
void write_members(std::string& out, const R& v, Special&& special) {
  Obj o(out);
  fields::for_each<R>([&](const auto& field) {
    const auto& member = v.*(field.member);
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (F::kSparse) {
      // Named through the field's type, so that records without sparse members (some have no
      // default) never make one.
      static const typename F::Record kDefault{};
      if (member == kDefault.*(field.member)) return;
    }
    if (!special(o, field.name, member)) o.f(field.name, member);
  });
}

template <class T>
inline constexpr bool is_scalar_v = std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                                    std::is_convertible_v<const T&, std::string_view>;

}  // namespace detail

template <fields::Listed R>
void write(std::string& out, const R& v) {
  detail::write_members(out, v, [](detail::Obj&, std::string_view, const auto&) { return false; });
}

// Whether two values would have the same canonical text, decided on the values: records by their
// member lists, lists item by item, everything else by its own equality.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (fields::Listed<T>) {
    bool equal = true;
    fields::for_each<T>([&](const auto& field) {
      if (equal) equal = same(a.*(field.member), b.*(field.member));
    });
    return equal;
  } else if constexpr (detail::is_scalar_v<T>) {
    return a == b;
  } else if constexpr (detail::is_optional_v<T>) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else if constexpr (detail::is_vector_v<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (detail::is_pair_v<T>) {
    return same(a.first, b.first) && same(a.second, b.second);
  } else if constexpr (requires { a.vector(); }) {
    return same(a.vector(), b.vector());
  } else if constexpr (detail::is_shared_v<T>) {
    // A missing shared value is written as an empty one.
    using V = std::remove_const_t<typename T::element_type>;
    if (a == b) return true;
    static const V kEmpty{};
    return same(a ? *a : kEmpty, b ? *b : kEmpty);
  } else if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    std::string x;
    std::string y;
    write(x, a);
    write(y, b);
    return x == y;
  }
}

// The canonical text of one record.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  write(out, v);
  return out;
}

}  // namespace morv_ir::json
