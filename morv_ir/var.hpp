#pragma once
// Variables of the configuration: the interned variable table, templates and map tables.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "morv_ir/pattern.hpp"

namespace morv_ir::detail {
template <class T, class V>
inline constexpr bool is_alternative_v = false;
template <class T, class... A>
inline constexpr bool is_alternative_v<T, std::variant<A...>> = (std::same_as<T, A> || ...);
// One of the variant's alternatives, exactly (no converting construction).
template <class T, class V>
concept alternative_of = is_alternative_v<std::remove_cvref_t<T>, V>;
}  // namespace morv_ir::detail

namespace morv_ir::var {

// Slot number in the variable table.
struct VarRef {
  std::uint16_t value = 0;
  friend constexpr auto operator<=>(const VarRef&, const VarRef&) = default;
};

// Index into the configuration's list of map tables.
struct MapRef {
  std::uint16_t value = 0;
  friend constexpr auto operator<=>(const MapRef&, const MapRef&) = default;
};

// Built-in request, connection and response facts, in tag order.
enum class Intrinsic : std::uint8_t {
  Uri,
  RequestUri,
  Args,
  RequestMethod,
  Scheme,
  Host,
  ServerName,
  ServerPort,
  RemoteAddr,
  RemotePort,
  Status,
  BodyBytesSent,
  RequestTime,
  DocumentRoot,
  RequestFilename,
  UpstreamAddr,
  UpstreamStatus,
  UpstreamResponseTime,
  UpstreamCacheStatus,
  Request,
  TimeLocal,
  RemoteUser,
  TimeIso8601,
  ServerProtocol,
  RequestLength,
  BytesSent,
  Connection,
  ConnectionRequests,
  Msec,
  UpstreamConnectTime,
  UpstreamHeaderTime,
  ProxyAddXForwardedFor,
  BinaryRemoteAddr,
  FastCgiScriptName,
  FastCgiPathInfo,
  ServerAddr,
  Https,
  MorvVersion,
};
inline constexpr std::size_t kIntrinsicCount = 38;

// Variant name of an intrinsic ("Uri", "RequestUri", ...).
std::string_view name(Intrinsic i);
// Every intrinsic in tag order.
std::span<const Intrinsic> all_intrinsics();

// What a variable slot stands for. Alternatives are in tag order; `name()` gives the variant
// name. Payload-carrying alternatives have one unnamed payload each (their only member).
struct VarKind {
  struct Header {  // request header, by name
    std::string name;
    friend bool operator==(const Header&, const Header&) = default;
  };
  struct SentHeader {  // response header, by name
    std::string name;
    friend bool operator==(const SentHeader&, const SentHeader&) = default;
  };
  struct Arg {  // query-string argument, by name
    std::string name;
    friend bool operator==(const Arg&, const Arg&) = default;
  };
  struct Cookie {  // request cookie, by name
    std::string name;
    friend bool operator==(const Cookie&, const Cookie&) = default;
  };
  struct Capture {  // group n of the latest successful match (0 = whole match)
    std::uint8_t group = 0;
    friend bool operator==(const Capture&, const Capture&) = default;
  };
  struct Mapped {  // result of a map table
    MapRef map;
    friend bool operator==(const Mapped&, const Mapped&) = default;
  };
  struct Assigned {  // has a value only after a rewrite assignment
    friend bool operator==(const Assigned&, const Assigned&) = default;
  };
  struct Unknown {  // a name without a built-in meaning
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Variant =
      std::variant<Intrinsic, Header, SentHeader, Arg, Cookie, Capture, Mapped, Assigned, Unknown>;

  Variant value;

  VarKind() : value(Unknown{}) {}
  template <detail::alternative_of<Variant> T>
  VarKind(T&& v) : value(std::forward<T>(v)) {}

  std::size_t tag() const { return value.index(); }
  // "Intrinsic", "Header", "SentHeader", "Arg", "Cookie", "Capture", "Mapped", "Assigned",
  // "Unknown".
  std::string_view name() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const VarKind&, const VarKind&) = default;
};

// A configuration fault in the variable model (full table, slot outside the table).
struct VarError {
  std::string message;
  friend bool operator==(const VarError&, const VarError&) = default;
};

// Variable names interned to 16-bit slots, each with its kind. Built once, read-only afterwards.
class VarTable {
 public:
  static constexpr std::size_t kMaxSlots = 65536;

  // An empty table (VarTable::new).
  VarTable() = default;

  // The slot of `name`, adding it with `kind` when new; an existing name keeps its kind.
  // Refuses a new name once all 65536 slots are taken.
  std::expected<VarRef, VarError> intern(std::string_view name, VarKind kind);

  // The slot's kind, or null when the slot is not below len().
  const VarKind* kind(VarRef slot) const;
  // The slot's name, or null when the slot is not below len().
  const std::string* name(VarRef slot) const;
  // The slot of a name already interned.
  std::optional<VarRef> find(std::string_view name) const;
  // Checked kind lookup with a readable error for a slot outside the table.
  std::expected<std::reference_wrapper<const VarKind>, VarError> checked_kind(VarRef slot) const;

  std::size_t len() const { return names_list.size(); }
  bool empty() const { return names_list.empty(); }

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Index = std::unordered_map<std::string, VarRef, NameHash, std::equal_to<>>;

  // Names in slot order; kinds parallel to names; name -> slot.
  const std::vector<std::string>& names() const { return names_list; }
  const std::vector<VarKind>& kinds() const { return kinds_list; }
  const Index& index() const { return index_map; }

  friend bool operator==(const VarTable& a, const VarTable& b) {
    return a.names_list == b.names_list && a.kinds_list == b.kinds_list;
  }

 private:
  std::vector<std::string> names_list;
  std::vector<VarKind> kinds_list;
  Index index_map;
};

// Part of a template: literal text (alternative 0, "Literal") or a variable slot
// (alternative 1, "Var").
using TemplatePart = std::variant<std::string, VarRef>;
// "Literal" or "Var".
std::string_view name(const TemplatePart& part);

// Literal text mixed with variable slots; its value is the concatenation of its parts.
class Template {
 public:
  Template() = default;
  explicit Template(std::vector<TemplatePart> parts) : items(std::move(parts)) {}

  // Exactly one literal part, also for the empty text.
  static Template literal(std::string_view text);

  std::span<const TemplatePart> parts() const { return items; }
  void push_literal(std::string_view text) { items.emplace_back(std::string(text)); }
  void push_var(VarRef slot) { items.emplace_back(slot); }

  // The empty text for no parts, the text of a single literal part, nothing otherwise.
  std::optional<std::string_view> as_literal() const;
  // The slot of every variable part, in order, repeats included.
  std::vector<VarRef> referenced_vars() const;

  friend bool operator==(const Template&, const Template&) = default;

 private:
  std::vector<TemplatePart> items;
};

// Derives one variable's value from another through exact, suffix and pattern entries.
struct MapTable {
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using ExactMap = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

  VarRef input;
  ExactMap exact;
  std::vector<std::pair<std::string, std::string>> suffix;
  std::vector<std::pair<pattern::Pattern, std::string>> regex;
  // Written as the field "default" in the canonical form.
  std::optional<std::string> default_value;
  // The input is a host name: ASCII lower-cased before any lookup.
  bool hostnames = false;

  // Exact entry, else the first suffix entry ('.a.test' also matches 'a.test'), else the first
  // pattern that matches, else the default, else the empty value.
  std::string_view lookup(std::string_view value) const;

  friend bool operator==(const MapTable&, const MapTable&) = default;
};

// The map table a MapRef names, or null when it lies outside the list.
const MapTable* find_map(std::span<const MapTable> maps, MapRef ref);

}  // namespace morv_ir::var
