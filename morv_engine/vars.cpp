/*
 * Resolves the variable slots of a request to text and renders templates from them. A read takes
 * the cached value first, then a view of the request or of the capture subject, and otherwise
 * computes the value and caches it. A change of the URI, the captures or the FastCGI split drops
 * the cached slots that depend on it, by way of lists built from the variable table. String
 * buffers and capture ranges pass from a finished context to later ones through storage kept per
 * thread.
 */
#include "morv_engine/vars.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "morv_engine/headers.hpp"
#include "morv_engine/httpdate.hpp"
#include "morv_engine/uri.hpp"
#include "morv_ir/json.hpp"
#include "morv_ir/text.hpp"
#include "morv_ir/utf8.hpp"
#include "morv_ir/version.hpp"

namespace morv_engine::vars {

namespace {

using morv_ir::var::Intrinsic;
using morv_ir::var::VarKind;

// Compared with ">", so a map read at depth 15 is still looked up and one at depth 16 gives an
// empty value.
constexpr std::uint32_t kMaxMapDepth = 15;

using morv_ir::decimal;

std::string optional_decimal(const std::optional<std::uint64_t>& n) {
  return n ? decimal(*n) : std::string();
}

// "millis" must be below 1000, or the first digit would run past "9". The zeros are kept: 5
// seconds and 42 give "5.042".
std::string seconds_and_millis(std::int64_t secs, unsigned millis) {
  std::string out = decimal(secs);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  out.push_back(static_cast<char>('0' + millis / 10 % 10));
  out.push_back(static_cast<char>('0' + millis % 10));
  return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Integer division rounds toward zero. With a remainder and differing signs the floor is one
  // lower: -1 by 1000 gives 0, then -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The first value of a header when it is visible ASCII; empty otherwise.
std::string header_text(const headers::HeaderMap* map, std::string_view name) {
  // A null map reads like one that lacks the header.
  if (!map) return {};
  const std::optional<std::string_view> v = headers::first_visible(*map, name);
  return v ? std::string(*v) : std::string();
}

// The first argument of that name wins, names match case-sensitively and nothing is decoded:
// "a=1&a=2" gives "1" for "a". An argument without "=" gives an empty value, the same as a missing
// one.
std::string arg_value(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t amp = query.find('&', pos);
    const std::string_view piece =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key == name) {
      return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return {};
    pos = amp + 1;
  }
}

std::string cookie_value(const headers::HeaderMap* map, std::string_view name) {
  // "rest" and "piece" are views of this string, so it has to stay alive through the loop.
  const std::string header = header_text(map, "cookie");
  std::string_view rest = header;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = headers::trim_ascii(rest.substr(0, semi));
    const std::size_t eq = piece.find('=');
    // A piece without "=" is passed over, while arg_value accepts it as a name. In "a=1; b=2" the
    // trim removes the space before "b", without which the name would not match.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) return {};
    rest.remove_prefix(semi + 1);
  }
}

std::string sent_header(const headers::HeaderMap* map, std::string_view name) {
  // These two read as empty even when the map holds them.
  if (headers::iequals(name, "date") || headers::iequals(name, "server")) return {};
  return header_text(map, name);
}

// Each octet becomes the character with that code point, written as UTF-8.
std::string binary_addr(const morv_ir::IpAddr& ip) {
  std::string out;
  for (std::uint8_t o : ip.octets()) {
    if (o < 0x80) {
      out.push_back(static_cast<char>(o));
    } else {
      // An octet from 0x80 up takes two bytes: 192 is 0xC0, which gives 0xC3 0x80. The length of
      // the result therefore varies with the address.
      out.push_back(static_cast<char>(0xC0 | (o >> 6)));
      out.push_back(static_cast<char>(0x80 | (o & 0x3F)));
    }
  }
  return out;
}

std::string forwarded_for(const RequestState& st) {
  std::string out;
  if (st.headers) {
    for (std::string_view v : st.headers->get_all("x-forwarded-for")) {
      // A value that is not visible ASCII is left out whole, together with its separator.
      if (!headers::visible_ascii(v)) continue;
      out.append(v);
      out.append(", ");
    }
  }
  // The client's address comes last, so headers "a" and "b" give "a, b, " and then the address.
  // With no usable header it stands alone.
  out.append(st.client.ip().to_string());
  return out;
}

// Returns an owned string for each variable, which get then caches. The switch has no default, so
// a value outside its cases falls through to the empty string at the end.
std::string intrinsic(const RequestState& st, const ScriptPath& split, Intrinsic which) {
  switch (which) {
    case Intrinsic::Uri:
      return st.uri;
    case Intrinsic::RequestUri:
      return std::string(st.request_uri);
    case Intrinsic::Args:
      return st.args;
    case Intrinsic::RequestMethod:
      return std::string(st.method);
    case Intrinsic::Scheme:
      return std::string(st.scheme);
    case Intrinsic::Host:
      // The fallback to the server name is repeated in borrowed, which answers this variable
      // first. The two must stay the same.
      return std::string(st.host.empty() ? st.server_name : st.host);
    case Intrinsic::ServerName:
      return std::string(st.server_name);
    case Intrinsic::ServerPort:
      return decimal(st.server_port);
    case Intrinsic::RemoteAddr:
      return st.client.ip().to_string();
    case Intrinsic::RemotePort:
      return decimal(st.client.port());
    case Intrinsic::Status:
      return decimal(st.status);
    case Intrinsic::BodyBytesSent:
      return decimal(st.body_bytes_sent);
    case Intrinsic::RequestTime:
      return format_ms(st.request_time_ms);
    case Intrinsic::DocumentRoot:
      return st.document_root;
    case Intrinsic::RequestFilename:
      return st.request_filename;
    case Intrinsic::UpstreamAddr:
      return st.upstream_addr.value_or(std::string());
    case Intrinsic::UpstreamStatus:
      return st.upstream_status.value_or(std::string());
    case Intrinsic::UpstreamResponseTime:
      return st.upstream_response_time.value_or(std::string());
    case Intrinsic::UpstreamCacheStatus:
      return std::string(st.upstream_cache_status.value_or(std::string_view()));
    case Intrinsic::Request: {
      std::string out(st.method);
      out.push_back(' ');
      out.append(st.request_uri);
      out.push_back(' ');
      out.append(st.protocol);
      return out;
    }
    case Intrinsic::TimeLocal:
      // The floor puts times before 1970 in the second they belong to: -1 ms lies in second -1,
      // not in second 0.
      return httpdate::format_log(floor_div(st.time_ms, 1000));
    case Intrinsic::RemoteUser:
      return st.remote_user;
    case Intrinsic::TimeIso8601:
      return httpdate::format_iso8601(floor_div(st.time_ms, 1000));
    case Intrinsic::ServerProtocol:
      return std::string(st.protocol);
    case Intrinsic::RequestLength:
      return optional_decimal(st.request_length);
    case Intrinsic::BytesSent:
      return optional_decimal(st.bytes_sent);
    case Intrinsic::Connection:
      return optional_decimal(st.connection);
    case Intrinsic::ConnectionRequests:
      return optional_decimal(st.connection_requests);
    case Intrinsic::Msec:
      return format_msec(st.time_ms);
    case Intrinsic::UpstreamConnectTime:
      return st.upstream_connect_time.value_or(std::string());
    case Intrinsic::UpstreamHeaderTime:
      return st.upstream_header_time.value_or(std::string());
    case Intrinsic::ProxyAddXForwardedFor:
      return forwarded_for(st);
    case Intrinsic::BinaryRemoteAddr:
      return binary_addr(st.client.ip());
    case Intrinsic::FastCgiScriptName:
      return split.script_name;
    case Intrinsic::FastCgiPathInfo:
      return split.path_info;
    case Intrinsic::ServerAddr:
      return st.server_addr.to_string();
    case Intrinsic::Https:
      return st.scheme == "https" ? std::string("on") : std::string();
    case Intrinsic::MorvVersion:
      return std::string(morv_ir::version());
  }
  return {};
}

}  // namespace

// A duration in milliseconds as seconds with three decimals: 1042 gives "1.042" and 7 gives
// "0.007".
std::string format_ms(std::uint64_t ms) {
  return seconds_and_millis(static_cast<std::int64_t>(ms / 1000), static_cast<unsigned>(ms % 1000));
}

std::string format_msec(std::int64_t ms) {
  // The floored second keeps the remainder within 0 to 999 for negative times too, which the
  // unsigned cast and the digit code rely on.
  const std::int64_t secs = floor_div(ms, 1000);
  return seconds_and_millis(secs, static_cast<unsigned>(ms - secs * 1000));
}

// Sorts the slots of a table by the event that makes their cached values stale, so that dropping
// them needs no walk over the table. Slots of other kinds, mapped ones included, are on no list
// and keep their cached value through such events.
SlotLists SlotLists::of(const VarTable& table) {
  SlotLists lists;
  lists.table_len = table.len();
  // Sized to the whole table so that a slot indexes it directly. Entries of slots that are not
  // request headers stay empty.
  lists.header_names.resize(table.len());
  const auto& kinds = table.kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Slots are stored in 16 bits, so a table may hold at most 65536 entries.
    const auto slot = static_cast<std::uint16_t>(i);
    if (kinds[i].get_if<VarKind::Capture>()) {
      lists.capture.push_back(slot);
    } else if (const auto* header = kinds[i].get_if<VarKind::Header>()) {
      std::string name = header->name;
      // Variable names are spelled with "_" where header names have "-": "user_agent" is looked up
      // as "user-agent". Doing it here saves the work on each read.
      std::replace(name.begin(), name.end(), '_', '-');
      lists.header_names[i] = std::move(name);
    } else if (const Intrinsic* in = kinds[i].get_if<Intrinsic>()) {
      switch (*in) {
        case Intrinsic::FastCgiScriptName:
        case Intrinsic::FastCgiPathInfo:
          lists.fastcgi.push_back(slot);
          break;
        // These three are dropped together by invalidate_uri_dependent.
        case Intrinsic::Uri:
        case Intrinsic::DocumentRoot:
        case Intrinsic::RequestFilename:
          lists.uri.push_back(slot);
          break;
        default:
          break;
      }
    }
  }
  return lists;
}

namespace {

// Enough for the URI, its rewritten form, the capture subject and the query of a request and of
// one nested subrequest; bigger buffers go back to the allocator rather than stay pinned.
constexpr std::size_t kSpareBuffers = 8;
constexpr std::size_t kSpareCapacity = 16 * 1024;

struct Spares {
  std::vector<std::string> texts;
  morv_ir::pattern::Captures captures;
};

Spares& spares() {
  // One instance per thread, so no lock is needed. A buffer returned on another thread than the
  // one it was taken on simply joins that thread's spares.
  thread_local Spares kept;
  return kept;
}

}  // namespace

// Gives the buffer returned last, already emptied but with its capacity, or a new string when
// there is none.
std::string take_buffer() {
  std::vector<std::string>& texts = spares().texts;
  if (texts.empty()) return {};
  std::string out = std::move(texts.back());
  texts.pop_back();
  return out;
}

// Moves from the buffer only when it keeps it. A refused buffer still holds its text, and its
// owner frees or overwrites it as usual.
void return_buffer(std::string&& buffer) {
  // A buffer within the string's own storage is no allocation to save.
  if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > kSpareCapacity) return;
  std::vector<std::string>& texts = spares().texts;
  if (texts.size() >= kSpareBuffers) return;
  // Reserving the full count once means that no later push_back has to reallocate.
  if (texts.capacity() == 0) texts.reserve(kSpareBuffers);
  // Clearing keeps the capacity, which is what makes the buffer worth keeping.
  buffer.clear();
  texts.push_back(std::move(buffer));
}

// Hands the context's storage to the thread's spares. Views that get returned must not be used
// after this point.
VarContext::~VarContext() {
  return_buffer(std::move(state.uri));
  return_buffer(std::move(state.args));
  return_buffer(std::move(capture_subject));
  morv_ir::pattern::Captures& spare = spares().captures;
  // The larger of the two range buffers is kept, up to a capacity of 256: one of 20 replaces a
  // spare of 10, while one of 300 is freed with the context.
  if (captures.capacity() > spare.capacity() && captures.capacity() <= 256) {
    captures.clear();
    spare = std::move(captures);
  }
}

// The table, the maps and the lists are referred to, not copied, so they must outlive the context.
// The state is moved in.
VarContext::VarContext(const VarTable& table, std::span<const MapTable> map_tables, RequestState st,
                       const SlotLists* lists)
    : state(std::move(st)), vars(&table), maps(map_tables), slots(lists), slot_count(table.len()) {
  take_spares(table);
}

// Leaves the state at its defaults, for the caller to fill in before the first read.
VarContext::VarContext(const VarTable& table, std::span<const MapTable> map_tables,
                       const SlotLists* lists)
    : vars(&table), maps(map_tables), slots(lists), slot_count(table.len()) {
  take_spares(table);
}

void VarContext::take_spares(const VarTable& table) {
  captures = std::move(spares().captures);
  // A moved-from object holds no promised content, so it is emptied explicitly before use.
  captures.clear();
  // Lists fit only the table they were built from, and the length is what is compared here.
  // Without fitting lists the context builds its own and keeps them alive through the shared
  // pointer.
  if (slots == nullptr || slots->table_len != table.len()) {
    own_slots = std::make_shared<const SlotLists>(SlotLists::of(table));
    slots = own_slots.get();
  }
}

VarContext VarContext::with_maps(const VarTable& vars, std::span<const MapTable> maps,
                                 RequestState state) {
  // The null pointer makes take_spares build the lists for this context. Passing ready lists to
  // the other overloads avoids that work.
  return VarContext(vars, maps, std::move(state), nullptr);
}

VarContext VarContext::with_maps(const VarTable& vars, std::span<const MapTable> maps,
                                 RequestState state, const SlotLists& lists) {
  return VarContext(vars, maps, std::move(state), &lists);
}

VarContext VarContext::with_maps(const VarTable& vars, std::span<const MapTable> maps,
                                 const SlotLists& lists) {
  return VarContext(vars, maps, &lists);
}

namespace {

// Values that are views of the request or of the capture subject need no cache entry: the
// request's texts live as long as the context, and the capture subject until the next match,
// which drops the capture slots anyway.
std::optional<std::string_view> borrowed(const VarContext& ctx, VarRef slot) {
  const VarKind* kind = ctx.vars != nullptr ? ctx.vars->kind(slot) : nullptr;
  // An empty optional means "not available as a view, compute it", while an empty view is a final,
  // empty value.
  if (kind == nullptr) return std::nullopt;
  const RequestState& st = ctx.state;
  if (const auto* cap = kind->get_if<VarKind::Capture>()) {
    // A group the pattern lacks, or one that took no part in the match, reads as empty.
    if (cap->group >= ctx.captures.size() || !ctx.captures[cap->group]) return std::string_view();
    const auto& r = *ctx.captures[cap->group];
    const std::string_view subject = ctx.capture_text();
    // substr throws when the start lies past the end of the text, and a reversed range would wrap
    // the length.
    if (r.start > r.end || r.end > subject.size()) return std::string_view();
    return subject.substr(r.start, r.end - r.start);
  }
  const Intrinsic* in = kind->get_if<Intrinsic>();
  if (in == nullptr) return std::nullopt;
  switch (*in) {
    case Intrinsic::RequestUri:
      return st.request_uri;
    case Intrinsic::RequestMethod:
      return st.method;
    case Intrinsic::Scheme:
      return st.scheme;
    case Intrinsic::Host:
      return st.host.empty() ? st.server_name : st.host;
    case Intrinsic::ServerName:
      return st.server_name;
    case Intrinsic::ServerProtocol:
      return st.protocol;
    // The remaining variables, the URI among them, go through compute and are cached as copies.
    default:
      return std::nullopt;
  }
}

}  // namespace

// The view returned holds until its slot is set or dropped, or until the text it borrows from
// changes. An unknown slot reads as empty.
std::string_view VarContext::get(VarRef slot) {
  const std::size_t i = slot.value;
  if (i >= slot_count) return {};
  // The cache is asked first, so a value stored by set also hides a variable that could be
  // borrowed.
  if (i < values.size() && values[i]) return *values[i];
  if (const std::optional<std::string_view> view = borrowed(*this, slot)) return *view;
  // Computed into a local before entry is called: a map reads its input through get, which may
  // resize "values" and would leave an earlier reference dangling.
  std::string computed = compute(slot);
  // A map reading its own slot may have cached an inner level meanwhile; the outer value wins.
  std::optional<std::string>& stored = entry(i);
  stored = std::move(computed);
  return *stored;
}

// The value is copied and wins over the computed one until the slot is dropped. A slot outside the
// table is ignored.
void VarContext::set(VarRef slot, std::string_view value) {
  if (slot.value < slot_count) entry(slot.value) = std::string(value);
}

std::optional<std::string>& VarContext::entry(std::size_t slot) {
  // Grows to the full table on first use, so storing one slot later never moves the strings of
  // others that callers may still be viewing.
  if (values.size() < slot_count) values.resize(slot_count);
  return values[slot];
}

std::string VarContext::compute(VarRef slot) {
  const VarKind* kind = vars ? vars->kind(slot) : nullptr;
  if (!kind) return {};
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Intrinsic>) {
          return intrinsic(state, fastcgi, k);
        } else if constexpr (std::is_same_v<K, VarKind::Header>) {
          // Uses the name prepared by SlotLists::of, as the name in the table still has its
          // underscores.
          return header_text(state.headers, slots->header_names[slot.value]);
        } else if constexpr (std::is_same_v<K, VarKind::SentHeader>) {
          return sent_header(state.sent_headers, k.name);
        } else if constexpr (std::is_same_v<K, VarKind::Arg>) {
          return arg_value(state.args, k.name);
        } else if constexpr (std::is_same_v<K, VarKind::Cookie>) {
          return cookie_value(state.headers, k.name);
        } else if constexpr (std::is_same_v<K, VarKind::Capture>) {
          if (k.group >= captures.size() || !captures[k.group]) return {};
          const auto& r = *captures[k.group];
          const std::string_view subject = capture_text();
          if (r.start > r.end || r.end > subject.size()) return {};
          return std::string(subject.substr(r.start, r.end - r.start));
        } else if constexpr (std::is_same_v<K, VarKind::Mapped>) {
          const MapTable* map = morv_ir::var::find_map(maps, k.map);
          // The depth bound stops maps whose input is (through others) their own output.
          if (map_depth > kMaxMapDepth || !map) return {};
          // Raised only around the nested read, so it counts nesting and not the number of maps
          // read: two maps side by side in a template start at the same depth.
          ++map_depth;
          const std::string input(get(map->input));
          --map_depth;
          return std::string(map->lookup(input));
        } else {
          return {};
        }
      },
      kind->value);
}

// Appends to what "out" already holds. Each value is copied before the next slot is read, so no
// view has to survive another get.
void VarContext::render_into(const Template& tpl, std::string& out) {
  for (const auto& part : tpl.parts()) {
    if (const std::string* lit = std::get_if<std::string>(&part)) {
      out.append(*lit);
    } else {
      out.append(get(std::get<VarRef>(part)));
    }
  }
}

std::string VarContext::render(const Template& tpl) {
  if (const std::optional<std::string_view> lit = tpl.as_literal()) return std::string(*lit);
  std::string out;
  render_into(tpl, out);
  return out;
}

std::string VarContext::render_location(const Template& tpl) {
  if (const std::optional<std::string_view> lit = tpl.as_literal()) return std::string(*lit);
  std::string out;
  for (const auto& part : tpl.parts()) {
    if (const std::string* lit = std::get_if<std::string>(&part)) {
      out.append(*lit);
      continue;
    }
    const VarRef slot = std::get<VarRef>(part);
    const morv_ir::var::VarKind* kind = vars != nullptr ? vars->kind(slot) : nullptr;
    const auto* intrinsic = kind != nullptr ? kind->get_if<Intrinsic>() : nullptr;
    // The URI is held decoded and has to be encoded again: "/a b" goes out as "/a%20b". Other
    // variables and literal text are written as they are.
    if (intrinsic != nullptr && *intrinsic == Intrinsic::Uri) {
      uri::escape_into(get(slot), uri::Escape::Path, out);
    } else {
      out.append(get(slot));
    }
  }
  return out;
}

void VarContext::render_log_into(const Template& tpl, LogEscape escape, std::string& out) {
  // Replaces the content of "out", unlike render_into, so one string can serve line after line and
  // keep its capacity.
  out.clear();
  for (const auto& part : tpl.parts()) {
    if (const std::string* lit = std::get_if<std::string>(&part)) {
      out.append(*lit);
      continue;
    }
    const std::string_view value = get(std::get<VarRef>(part));
    if (value.empty()) {
      // Only the default format marks an empty value with "-". The other formats write nothing for
      // it.
      if (escape == LogEscape::Default) out.push_back('-');
    } else {
      escape_log_value(value, escape, out);
    }
  }
}

void VarContext::drop(const std::vector<std::uint16_t>& dropped) {
  for (std::uint16_t s : dropped) {
    // "values" stays empty until something is cached, so a listed slot may lie beyond its end. A
    // dropped slot is computed anew on the next read.
    if (s < values.size()) values[s].reset();
  }
}

// The ranges are offsets into "subject", so the two must come from the same match. Cached capture
// slots are dropped because they may hold text of the match before.
void VarContext::set_captures(std::string subject, morv_ir::pattern::Captures ranges) {
  captures_on_uri = false;
  capture_subject = std::move(subject);
  captures = std::move(ranges);
  drop(slots->capture);
}

// Matches the current URI without copying it: the ranges refer to state.uri for as long as
// captures_on_uri is set. A failed match leaves no captures at all, not those of the match before.
bool VarContext::capture_uri(const morv_ir::pattern::Pattern& pattern) {
  drop(slots->capture);
  captures_on_uri = false;
  capture_subject.clear();
  // Reuses the capacity of the last match's ranges.
  if (!pattern.capture_ranges(state.uri, captures)) {
    captures.clear();
    return false;
  }
  captures_on_uri = true;
  return true;
}

void VarContext::replace_uri(std::string uri) {
  if (captures_on_uri) {
    // The captures go on reading the URI they came from.
    return_buffer(std::move(capture_subject));
    // Must come before the new URI is assigned. The ranges are offsets, so they fit the moved
    // text: after a match on "/a/b" and a change to "/c", the captures still read from "/a/b".
    capture_subject = std::move(state.uri);
    captures_on_uri = false;
  } else {
    return_buffer(std::move(state.uri));
  }
  state.uri = std::move(uri);
  invalidate_uri_dependent();
}

// The ranges mean nothing without the text they index, so capture reads must take it from here and
// not from either string directly.
std::string_view VarContext::capture_text() const {
  return captures_on_uri ? std::string_view(state.uri) : std::string_view(capture_subject);
}

void VarContext::set_fastcgi(ScriptPath split) {
  fastcgi = std::move(split);
  // Without the drop, a script name or path info read earlier would keep the old split.
  drop(slots->fastcgi);
}

// Also needed after a direct change of the document root or the file name in the state, as their
// cached values would otherwise stay.
void VarContext::invalidate_uri_dependent() {
  uri_changed = true;
  drop(slots->uri);
}

// Appends the escaped value to "out" and leaves what is already there.
void escape_log_value(std::string_view value, LogEscape escape, std::string& out) {
  switch (escape) {
    case LogEscape::None:
      morv_ir::append_log_escaped(out, value, morv_ir::LogEscaping::AccessNone);
      return;
    case LogEscape::Default:
      morv_ir::append_log_escaped(out, value, morv_ir::LogEscaping::AccessDefault);
      return;
    case LogEscape::Json: {
      // JSON lets DEL stand as it is; a log line does not. A byte that is no part of UTF-8 would
      // make the line no JSON at all: it is written as the text \xHH, as the text lines write it.
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::size_t written = 0;
      // The loop has no step of its own, because a well-formed character is passed by its full
      // length and other bytes one at a time.
      for (std::size_t i = 0; i < value.size();) {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b < 0x7F) {
          ++i;
          continue;
        }
        if (b > 0x7F) {
          const morv_ir::utf8::Step step = morv_ir::utf8::step_at(value, i);
          // A length of 0 marks a byte that starts no well-formed character here. It is then
          // written as an escape below.
          if (step.len > 0) {
            i += step.len;
            continue;
          }
        }
        // Hands over the run since the last special byte. Quotes, backslashes and control bytes
        // are in such runs and are left to this call.
        morv_ir::json::append_escaped(out, value.substr(written, i - written),
                                      morv_ir::json::HexCase::Upper);
        if (b == 0x7F) {
          out.append("\\u007F");
        } else {
          // Writes two backslashes and "x", so byte 0xFF stands as \\xFF in the line and a JSON
          // reader gets the text \xFF.
          out.append("\\\\x");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        }
        // The next run starts after the byte just written, or that byte would be output twice.
        written = ++i;
      }
      // The rest after the last special byte, which is the whole value when there was none.
      morv_ir::json::append_escaped(out, value.substr(written), morv_ir::json::HexCase::Upper);
      return;
    }
  }
}

}  // namespace morv_engine::vars
