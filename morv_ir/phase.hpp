#pragma once
// The operations of a location's request phases: plain data, interpreted by the request engine
// in the order stored. Each closed variant type is a small struct holding a `std::variant`
// member `value` whose alternatives are nested structs in tag order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morv_ir/ir_base.hpp"
#include "morv_ir/matcher.hpp"
#include "morv_ir/net.hpp"
#include "morv_ir/pattern.hpp"
#include "morv_ir/var.hpp"

// The members shared by every closed variant type of the tree: the variant `value`, default
// construction as the first alternative, implicit construction from exactly one alternative,
// the tag (alternative index) and a typed pointer access. A first alternative carries no member
// initialisers (they would hide its default constructor while the wrapper is incomplete); the
// variant value-initialises it, so its scalars start at zero.
#define MORV_IR_VARIANT_WRAPPER(Type)                     \
  Variant value;                                          \
  Type() = default;                                       \
  template <::morv_ir::detail::alternative_of<Variant> T> \
  Type(T&& alt) : value(std::forward<T>(alt)) {}          \
  std::size_t tag() const { return value.index(); }       \
  template <class A>                                      \
  const A* get_if() const {                               \
    return std::get_if<A>(&value);                        \
  }

namespace morv_ir::phase {

using var::Template;

enum class RewriteFlag : std::uint8_t { None, Break, Last, Redirect, Permanent };

struct RewriteOp {
  // Assigns the rendered template to a variable.
  struct Set {
    var::VarRef target;
    Template value;
  };
  // Tries the pattern on the current URI.
  struct Rewrite {
    pattern::Pattern pattern;
    Template replacement{};
    RewriteFlag flag = RewriteFlag::None;
  };
  struct Return {
    std::uint16_t status = 0;
    std::optional<Template> body{};
    std::optional<Template> location{};
  };
  // A nested program run when the condition holds.
  struct If {
    matcher::Condition condition;
    std::vector<RewriteOp> body{};
  };
  struct Break {};

  using Variant = std::variant<Set, Rewrite, Return, If, Break>;
  MORV_IR_VARIANT_WRAPPER(RewriteOp)
};

struct PreAccessOp {
  struct LimitReq {
    std::string zone;
    std::uint32_t burst;
    bool nodelay;
    // The answer to a refused request; any other than 503 carries `Retry-After` with
    // `retry_after_secs`.
    std::uint16_t status = 503;
    std::uint32_t retry_after_secs = 0;
  };
  // Carried and written out; no phase acts on it.
  struct LimitConn {
    std::string zone{};
    std::uint32_t limit = 0;
  };

  using Variant = std::variant<LimitReq, LimitConn>;
  MORV_IR_VARIANT_WRAPPER(PreAccessOp)
};

enum class Satisfy : std::uint8_t { All, Any };

struct AccessOp {
  struct Cidr {
    bool allow;
    IpCidr cidr;
  };
  struct BasicAuth {
    Template realm{};
    // Path of an htpasswd file; with `users`, only the name of that list.
    std::string user_file{};
    // The htpasswd lines themselves, read in place of the file when not empty.
    std::string users{};
  };
  // A subrequest that decides whether the request goes on: a 2xx answer lets it through.
  struct AuthRequest {
    struct Field {
      std::string name;
      Template value;
    };
    Template uri{};
    // The server's named location (without "@") that handles the subrequest in place of a
    // location search; none: the URI is searched for like any internal one.
    std::optional<std::string> location{};
    // The subrequest takes the request's method instead of GET; it never carries a body.
    bool same_method = false;
    // The request fields it carries (lower case); none: all of them.
    std::optional<std::vector<std::string>> pass_headers{};
    // Fields it carries besides, rendered for the request, replacing any of the same name.
    std::vector<Field> set_headers{};
    // Fields of a 2xx answer that replace those of the same name (lower case) on the request as
    // it goes on; a field the answer lacks is taken off the request.
    std::vector<std::string> copy_headers{};
    // Any other answer goes to the client as it came (status, fields, body); otherwise 401 and
    // 403 are answered with the server's own page and the rest with 500.
    bool relay = false;
    // The longest the whole subrequest may take; 0: only its location's timeouts bound it.
    std::uint64_t timeout_ms = 0;
    // What a subrequest that got no answer (unreachable, timed out) leads to: the request goes
    // on as if allowed, or is answered `failure_status`.
    bool fail_open = false;
    std::uint16_t failure_status = 500;
  };
  struct Satisfy {
    phase::Satisfy mode = phase::Satisfy::All;
  };

  using Variant = std::variant<Cidr, BasicAuth, AuthRequest, Satisfy>;
  MORV_IR_VARIANT_WRAPPER(AccessOp)
};

struct TryFilesFallback {
  struct Status {
    std::uint16_t status;
  };
  // Name without the leading "@".
  struct NamedLocation {
    std::string name{};
  };
  struct InternalRedirect {
    Template uri{};
  };

  using Variant = std::variant<Status, NamedLocation, InternalRedirect>;
  MORV_IR_VARIANT_WRAPPER(TryFilesFallback)
};

struct PreContentOp {
  struct Mirror {
    Template uri;
  };
  struct TryFiles {
    std::vector<Template> candidates{};
    TryFilesFallback fallback{};
  };

  using Variant = std::variant<Mirror, TryFiles>;
  MORV_IR_VARIANT_WRAPPER(PreContentOp)
};

// How a host name of a dynamic proxy target is resolved; equal settings share one resolver.
struct ResolverConfig {
  std::vector<SocketAddr> servers{};
  // Lifetime given to cached answers instead of their own TTL.
  std::optional<std::uint64_t> valid_ms{};
  bool ipv6 = false;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const ResolverConfig&, const ResolverConfig&) = default;
};

struct ProxyTarget {
  struct Upstream {
    UpstreamRef upstream;
  };
  // Host and optional port rendered per request.
  struct Dynamic {
    Template authority{};
    std::uint16_t default_port = 0;
    std::optional<ResolverConfig> resolver{};
    // The addresses speak HTTP/2: with prior knowledge, or over the location's TLS.
    bool http2 = false;
  };

  using Variant = std::variant<Upstream, Dynamic>;
  MORV_IR_VARIANT_WRAPPER(ProxyTarget)
};

struct FastCgiTarget {
  struct Upstream {
    UpstreamRef upstream;
  };
  // Path of a Unix-domain socket.
  struct Unix {
    std::string path{};
  };

  using Variant = std::variant<Upstream, Unix>;
  MORV_IR_VARIANT_WRAPPER(FastCgiTarget)
};

struct FastCgiParam {
  std::string name{};
  Template value{};
  // Sent only when the rendered value is not empty.
  bool if_not_empty = false;
};

struct ExpiresKind {
  struct Off {};
  struct Epoch {};
  struct Max {};
  // Seconds from now; may be negative.
  struct After {
    std::int64_t secs = 0;
  };

  using Variant = std::variant<Off, Epoch, Max, After>;
  MORV_IR_VARIANT_WRAPPER(ExpiresKind)
};

struct HeaderOp {
  struct Set {
    std::string name;
    Template value;
  };
  struct Add {
    std::string name{};
    Template value{};
  };
  struct Remove {
    std::string name{};
  };
  struct SetIfStatus {
    std::string name{};
    Template value{};
    std::vector<std::uint16_t> statuses{};
  };
  struct Expires {
    ExpiresKind kind{};
  };

  using Variant = std::variant<Set, Add, Remove, SetIfStatus, Expires>;
  MORV_IR_VARIANT_WRAPPER(HeaderOp)
};

// Conditions under which proxied responses are compressed.
struct GzipProxied {
  bool any = false;
  bool expired = false;
  bool no_cache = false;
  bool no_store = false;
  bool private_ = false;
  bool no_last_modified = false;
  bool no_etag = false;
  bool auth = false;
};

struct BodyFilter {
  struct Gzip {
    std::uint8_t level;
    std::uint64_t min_length;
    std::vector<std::string> types;
    bool vary;
    bool http_11_only;
    GzipProxied proxied;
    bool disable_msie6;
    // User agents excluded from compression.
    std::vector<pattern::Pattern> disable_patterns;
  };
  struct Sub {
    Template pattern{};
    Template replacement{};
    bool once = false;
    std::vector<std::string> types{};
  };

  using Variant = std::variant<Gzip, Sub>;
  MORV_IR_VARIANT_WRAPPER(BodyFilter)
};

enum class IfModifiedSince : std::uint8_t { Exact, Before, Off };

// A copy of each proxied request sent to another upstream, whose answer is dropped; the main
// request never waits for it.
struct ProxyMirror {
  UpstreamRef upstream;
  // The part of requests copied, in millionths (matcher::kShareScale is all of them).
  std::uint32_t share = matcher::kShareScale;
  std::optional<UpstreamTls> tls{};
  friend bool operator==(const ProxyMirror&, const ProxyMirror&) = default;
};

struct ContentHandler {
  struct StaticFiles {
    Template root;
    // `root` replaces the matched location prefix instead of being prepended to the path.
    bool alias;
    std::vector<Template> index;
    bool autoindex;
  };
  struct Proxy {
    ProxyTarget target{};
    std::optional<Template> uri{};
    // Edits of the request headers sent upstream; only Set, Add and Remove act there.
    std::vector<HeaderOp> set_headers{};
    bool pass_request_body = false;
    bool http_version_11 = false;
    std::optional<UpstreamTls> tls{};
    std::vector<ProxyMirror> mirrors{};
    // The upstream's answer is relayed as it is: none of its fields steers the server, so an
    // X-Accel-Redirect reaches the client instead of being followed.
    bool answer_as_is = false;
  };
  struct FastCgi {
    FastCgiTarget target{};
    std::vector<FastCgiParam> params{};
    std::optional<std::string> index{};
    std::optional<pattern::Pattern> split_path_info{};
    Template root{};
    bool alias = false;
    bool pass_request_body = false;
    bool pass_request_headers = false;
  };
  struct Return {
    std::uint16_t status = 0;
    std::optional<Template> body{};
    std::optional<Template> location{};
  };
  // The location has no content of its own.
  struct None {};

  using Variant = std::variant<StaticFiles, Proxy, FastCgi, Return, None>;
  MORV_IR_VARIANT_WRAPPER(ContentHandler)
};

}  // namespace morv_ir::phase
