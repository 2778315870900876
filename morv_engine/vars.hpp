#pragma once
// The configuration's variables evaluated for one request: request facts, a per-request value
// cache, regular-expression captures, template rendering and access-log escaping.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morv_engine/headers.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_ir/pattern.hpp"
#include "morv_ir/var.hpp"

namespace morv_engine::vars {

using morv_ir::LogEscape;
using morv_ir::var::MapTable;
using morv_ir::var::Template;
using morv_ir::var::VarRef;
using morv_ir::var::VarTable;

// The FastCGI split of a request path.
struct ScriptPath {
  std::string script_name;
  std::string path_info;
  friend bool operator==(const ScriptPath&, const ScriptPath&) = default;
};

// Request and response facts from which variables are computed. Views and pointers borrow from
// the request for the life of the context; a null header map reads as one without headers.
struct RequestState {
  std::optional<std::uint64_t> request_length;
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> connection;
  std::optional<std::uint64_t> connection_requests;
  // Changed by rewrites and internal redirects.
  std::string uri;
  // Without "?".
  std::string args;
  std::string document_root;
  std::string request_filename;
  std::string remote_user;
  // Per-attempt upstream facts, already joined (join_upstream_field).
  std::optional<std::string> upstream_addr;
  std::optional<std::string> upstream_status;
  std::optional<std::string> upstream_response_time;
  std::optional<std::string> upstream_connect_time;
  std::optional<std::string> upstream_header_time;
  // Named location pending for the next location search.
  std::optional<std::string> named_location;
  // After real-IP resolution.
  morv_ir::SocketAddr client;
  std::string_view method;
  // Request target as received.
  std::string_view request_uri;
  const headers::HeaderMap* headers = nullptr;
  // Validated Host name, may be empty.
  std::string_view host;
  // The selected server's first exact name, or empty.
  std::string_view server_name;
  std::string_view scheme;
  std::string_view protocol;
  std::uint64_t body_bytes_sent = 0;
  std::uint64_t request_time_ms = 0;
  std::optional<std::string_view> upstream_cache_status;
  // Request start, milliseconds since the Unix epoch.
  std::int64_t time_ms = 0;
  // The response headers, once known.
  const headers::HeaderMap* sent_headers = nullptr;
  std::uint16_t server_port = 0;
  // 0 while unknown.
  std::uint16_t status = 0;
  morv_ir::IpAddr server_addr;
};

// What requests need sorted out of one variable table: the slots each invalidating operation
// drops, and the header name each request-header slot reads ("_" already turned into "-").
// Built once per table.
struct SlotLists {
  std::size_t table_len = 0;
  std::vector<std::uint16_t> capture;
  std::vector<std::uint16_t> fastcgi;
  std::vector<std::uint16_t> uri;
  // Indexed by slot; empty for slots that are not request headers.
  std::vector<std::string> header_names;

  static SlotLists of(const VarTable& table);
};

// Text buffers lent to the request contexts of the calling thread. A context takes its URI
// buffers here and returns them when it ends, so a steady stream of requests keeps reusing the
// same capacity instead of allocating it for every request. The spare buffers of a thread are
// bounded in number and size.
std::string take_buffer();
void return_buffer(std::string&& buffer);

// Per-request evaluator of variables: every slot is computed at most once until one of the
// invalidating operations drops it. Borrows the variable table, the map tables and the texts of
// its state, so it must not outlive them.
class VarContext {
 public:
  // A context with no cached values and no captures.
  static VarContext with_maps(const VarTable& vars, std::span<const MapTable> maps,
                              RequestState state);
  // The same with the table's slot lists built beforehand (they are rebuilt when the table has
  // grown since); the lists must outlive the context.
  static VarContext with_maps(const VarTable& vars, std::span<const MapTable> maps,
                              RequestState state, const SlotLists& lists);
  // The same with an empty state for the caller to fill in place: a state passed in would be
  // moved member by member on its way into the context, for every request.
  static VarContext with_maps(const VarTable& vars, std::span<const MapTable> maps,
                              const SlotLists& lists);

  VarContext(const VarContext&) = default;
  VarContext(VarContext&&) noexcept = default;
  VarContext& operator=(const VarContext&) = default;
  VarContext& operator=(VarContext&&) noexcept = default;
  // Returns the URI, query and capture buffers for the thread's next request.
  ~VarContext();

  // The slot's value, borrowed from the cache until the slot is next changed or dropped. A slot
  // outside the table gives the empty text.
  std::string_view get(VarRef slot);
  // Overrides the slot's value until the slot is next invalidated.
  void set(VarRef slot, std::string_view value);

  std::string render(const Template& tpl);
  void render_into(const Template& tpl, std::string& out);
  // A redirect target: the current URI, which is decoded, goes in percent-encoded so that the
  // target is a URI that reads back as the same path; every other part as `render`.
  std::string render_location(const Template& tpl);
  // Clears `out` and writes one access-log line with per-value escaping.
  void render_log_into(const Template& tpl, LogEscape escape, std::string& out);

  // Replaces the captures of the last successful match; drops every cached capture value.
  void set_captures(std::string subject, morv_ir::pattern::Captures ranges);
  // Matches the current URI and keeps its captures as `set_captures` would, without copying the
  // URI: the captures read it in place until `replace_uri` hands them the old text. A failed
  // match leaves no captures.
  bool capture_uri(const morv_ir::pattern::Pattern& pattern);
  // Makes `uri` the current URI and drops the values derived from the old one.
  void replace_uri(std::string uri);
  // The text that the capture ranges index.
  std::string_view capture_text() const;
  void set_fastcgi(ScriptPath split);
  // After a URI change: sets `uri_changed` and drops the values derived from the URI.
  void invalidate_uri_dependent();
  void set_location_prefix_valid(bool valid) { location_prefix_valid = valid; }

  RequestState state;
  // One entry per table slot, made on the first stored value: a request whose variables are all
  // read in place needs no cache.
  std::vector<std::optional<std::string>> values;
  morv_ir::pattern::Captures captures;
  std::string capture_subject;
  ScriptPath fastcgi;
  const VarTable* vars = nullptr;
  std::span<const MapTable> maps;
  std::uint32_t map_depth = 0;
  bool uri_changed = false;
  bool location_prefix_valid = true;

 private:
  VarContext(const VarTable& table, std::span<const MapTable> map_tables, RequestState st,
             const SlotLists* lists);
  VarContext(const VarTable& table, std::span<const MapTable> map_tables, const SlotLists* lists);
  // Takes the thread's spare capture storage and the slot lists.
  void take_spares(const VarTable& table);
  std::string compute(VarRef slot);
  std::optional<std::string>& entry(std::size_t slot);
  void drop(const std::vector<std::uint16_t>& dropped);

  // The table's lists; owned here only when none were given or the table grew after they were
  // built for it.
  const SlotLists* slots = nullptr;
  std::shared_ptr<const SlotLists> own_slots;
  // The table's length when the context was made; later slots read as empty.
  std::size_t slot_count = 0;
  // The captures index `state.uri` rather than `capture_subject`.
  bool captures_on_uri = false;
};

// Appends `value` to `out`, escaped for an access-log line.
void escape_log_value(std::string_view value, LogEscape escape, std::string& out);

// Upstream attempts grouped per upstream run: each non-empty group becomes its formatted
// attempts joined with ", ", and the groups are joined with " : ". Nothing when every group is
// empty. `format` turns one attempt into something appendable to a string.
template <class Groups, class Format>
std::optional<std::string> join_upstream_field(const Groups& groups, Format&& format) {
  std::optional<std::string> out;
  for (const auto& group : groups) {
    bool first_in_group = true;
    for (const auto& attempt : group) {
      if (first_in_group) {
        if (!out) {
          out.emplace();
        } else {
          out->append(" : ");
        }
        first_in_group = false;
      } else {
        out->append(", ");
      }
      out->append(format(attempt));
    }
  }
  return out;
}

// Text forms of the time intrinsics.
// Seconds, ".", three-digit milliseconds ("1.234", "0.005").
std::string format_ms(std::uint64_t ms);
// The same for a signed epoch time in milliseconds, seconds rounded down.
std::string format_msec(std::int64_t ms);

}  // namespace morv_engine::vars
