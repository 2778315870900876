/*
 * Interns variable names into 16-bit slots, reads them back, and evaluates templates' simple forms
 * and map tables. The variable table keeps two parallel vectors and a name index that grow
 * together in intern; the other lookups rely on them agreeing. Lookups by slot or map reference
 * check the bound and return null or an error outside it.
 */
#include "morv_ir/var.hpp"

#include <array>

#include "morv_ir/text.hpp"

namespace morv_ir::var {

namespace {

// Indexed by the numeric tag, so the entries must stay in the order of the Intrinsic enumerators.
constexpr std::array<std::string_view, kIntrinsicCount> kIntrinsicNames{
    "Uri",
    "RequestUri",
    "Args",
    "RequestMethod",
    "Scheme",
    "Host",
    "ServerName",
    "ServerPort",
    "RemoteAddr",
    "RemotePort",
    "Status",
    "BodyBytesSent",
    "RequestTime",
    "DocumentRoot",
    "RequestFilename",
    "UpstreamAddr",
    "UpstreamStatus",
    "UpstreamResponseTime",
    "UpstreamCacheStatus",
    "Request",
    "TimeLocal",
    "RemoteUser",
    "TimeIso8601",
    "ServerProtocol",
    "RequestLength",
    "BytesSent",
    "Connection",
    "ConnectionRequests",
    "Msec",
    "UpstreamConnectTime",
    "UpstreamHeaderTime",
    "ProxyAddXForwardedFor",
    "BinaryRemoteAddr",
    "FastCgiScriptName",
    "FastCgiPathInfo",
    "ServerAddr",
    "Https",
    "MorvVersion",
};
// Ties the count to the last enumerator: its tag is 37, and 37 + 1 is 38. A new enumerator after
// it needs both the count and this line changed.
static_assert(static_cast<std::size_t>(Intrinsic::MorvVersion) + 1 == kIntrinsicCount);

// The cast from index to enumerator works because the tags run from 0 without gaps.
constexpr auto kAllIntrinsics = [] {
  std::array<Intrinsic, kIntrinsicCount> all{};
  for (std::size_t i = 0; i < kIntrinsicCount; ++i) all[i] = static_cast<Intrinsic>(i);
  return all;
}();

// Indexed by the variant's alternative index, so the order must follow VarKind::Variant.
constexpr std::array<std::string_view, 9> kKindNames{
    "Intrinsic", "Header", "SentHeader", "Arg",     "Cookie",
    "Capture",   "Mapped", "Assigned",   "Unknown",
};
static_assert(std::variant_size_v<VarKind::Variant> == kKindNames.size());

}  // namespace

std::string_view name(Intrinsic i) {
  auto n = static_cast<std::size_t>(i);
  return n < kIntrinsicNames.size() ? kIntrinsicNames[n] : std::string_view{};
}

std::span<const Intrinsic> all_intrinsics() { return kAllIntrinsics; }

std::string_view VarKind::name() const { return kKindNames[value.index()]; }

std::expected<VarRef, VarError> VarTable::intern(std::string_view name, VarKind kind) {
  // Looked up before the size test, so a known name still resolves when the table is full.
  if (auto it = index_map.find(name); it != index_map.end()) return it->second;
  if (names_list.size() >= kMaxSlots) {
    return std::unexpected(VarError{"variable table is full: cannot add \"" + std::string(name) +
                                    "\" past 65536 names"});
  }
  // The size is at most 65535 here, so the narrowing cast keeps its value. It must be read before
  // the name is appended, because the old size is the new slot.
  const VarRef slot{static_cast<std::uint16_t>(names_list.size())};
  names_list.emplace_back(name);
  kinds_list.push_back(std::move(kind));
  index_map.emplace(std::string(name), slot);
  return slot;
}

// The pointer leads into the vector, so interning another name may invalidate it.
const VarKind* VarTable::kind(VarRef slot) const {
  return slot.value < kinds_list.size() ? &kinds_list[slot.value] : nullptr;
}

const std::string* VarTable::name(VarRef slot) const {
  return slot.value < names_list.size() ? &names_list[slot.value] : nullptr;
}

std::optional<VarRef> VarTable::find(std::string_view name) const {
  auto it = index_map.find(name);
  if (it == index_map.end()) return std::nullopt;
  return it->second;
}

std::expected<std::reference_wrapper<const VarKind>, VarError> VarTable::checked_kind(
    VarRef slot) const {
  if (const VarKind* k = kind(slot)) return std::cref(*k);
  return std::unexpected(VarError{"variable slot " + std::to_string(slot.value) +
                                  " lies outside the variable table (size " +
                                  std::to_string(names_list.size()) + ")"});
}

std::string_view name(const TemplatePart& part) {
  return std::holds_alternative<std::string>(part) ? "Literal" : "Var";
}

Template Template::literal(std::string_view text) {
  Template t;
  t.push_literal(text);
  return t;
}

// Parts are not merged: two literals "a" and "b" give nothing, not "ab". The view points into the
// template and lives no longer than its text.
std::optional<std::string_view> Template::as_literal() const {
  if (items.empty()) return std::string_view{};
  if (items.size() == 1) {
    if (const auto* s = std::get_if<std::string>(&items.front())) return std::string_view(*s);
  }
  return std::nullopt;
}

std::vector<VarRef> Template::referenced_vars() const {
  std::vector<VarRef> out;
  for (const auto& p : items)
    if (const auto* v = std::get_if<VarRef>(&p)) out.push_back(*v);
  return out;
}

std::string_view MapTable::lookup(std::string_view value) const {
  // Declared outside the branch because value becomes a view of it and is used to the end of the
  // function. The returned views refer to the table instead, so they outlive this buffer.
  std::string lowered;
  // Only the value is lowered, so exact and suffix keys must already be in lower case to match a
  // host name.
  if (hostnames) {
    lowered = to_lower(value);
    value = lowered;
  }
  if (auto it = exact.find(value); it != exact.end()) return it->second;
  for (const auto& [key, result] : suffix) {
    std::string_view k = key;
    if (value.ends_with(k)) return result;
    // With key ".a.test", "x.a.test" matches by its ending above, and the bare "a.test" matches
    // here once the dot is dropped.
    if (k.starts_with('.') && value == k.substr(1)) return result;
  }
  for (const auto& [pattern, result] : regex)
    if (pattern.is_match(value)) return result;
  if (default_value) return *default_value;
  return {};
}

const MapTable* find_map(std::span<const MapTable> maps, MapRef ref) {
  return ref.value < maps.size() ? &maps[ref.value] : nullptr;
}

}  // namespace morv_ir::var
