#pragma once
// The phase runner: one client request walked through server choice, rewrites, location search,
// rate limits, access checks, mirrors, try_files and the content phase. No I/O of its own; the
// host answers file, credential, rate-limit and subrequest questions through the four service
// interfaces below. The result is one `Action` for the request pipeline to carry out.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv_engine/cache.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/limit.hpp"
#include "morv_engine/response.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"

namespace morv_engine::prepared {
struct PreparedServer;
}  // namespace morv_engine::prepared

namespace morv_engine::phases {

template <class T>
using Task = boost::asio::awaitable<T>;

// Added response headers: (name, value) pairs in order.
using HeaderList = morv_ir::TextPairs;

// The request facts the pipeline lends to the engine for one run; every view and the header map
// must outlive the run.
struct EngineRequest {
  morv_ir::SocketAddr client{};
  std::string_view method{};
  // Normalised path without query.
  std::string_view path{};
  // Raw query without "?"; empty when absent.
  std::string_view query{};
  // The request target as received.
  std::string_view request_uri{};
  // Null reads as a request without headers.
  const headers::HeaderMap* headers = nullptr;
  // Validated, lower-cased Host name; may be empty.
  std::string_view host{};
  std::string_view scheme{};
  std::string_view protocol{};
  // Wall-clock request start, milliseconds since the Unix epoch.
  std::uint64_t start_ms = 0;
  std::uint64_t connection = 0;
  std::uint64_t connection_requests = 0;
  std::uint64_t request_length = 0;
  // An authorisation or mirror subrequest: internal locations are reachable from the start.
  bool internal = false;
  // The server's named location (without "@") that takes the request in place of a location
  // search.
  std::optional<std::string_view> named_location{};
  // When set, receives each location the run's searches choose (none when a search finds
  // nothing): the last one is the location that answered, which the host's logs are scoped by.
  std::optional<morv_ir::matcher::LocationId>* located = nullptr;
};

// What the file system says about a path.
struct Stat {
  enum class Kind : std::uint8_t { File, Dir, Missing, Denied, Unavailable };
  Kind kind = Kind::Missing;
  // The status to answer with; only for Unavailable.
  std::uint16_t status = 0;

  static Stat file() { return {Kind::File, 0}; }
  static Stat dir() { return {Kind::Dir, 0}; }
  static Stat missing() { return {Kind::Missing, 0}; }
  static Stat denied() { return {Kind::Denied, 0}; }
  static Stat unavailable(std::uint16_t status) { return {Kind::Unavailable, status}; }

  bool is_file() const { return kind == Kind::File; }
  bool is_dir() const { return kind == Kind::Dir; }
  std::optional<std::uint16_t> unavailable() const {
    if (kind == Kind::Unavailable) return status;
    return std::nullopt;
  }
  friend bool operator==(const Stat&, const Stat&) = default;
};

// The answer of one request checked against a rate-limit zone; the zones give the same type,
// so it is handed on unchanged.
using LimitOutcome = limit::LimitOutcome;

// File metadata. The path view is valid only until the returned operation is first resumed.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Task<Stat> stat(std::string_view path) = 0;
};

// Basic-credential checks; the verdict is one of access::kCredentials*.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The verdict when the check is cheap; kCredentialsPending when it must be awaited from
  // `verify_waiting`, so that the calling thread goes on with other work meanwhile.
  virtual std::uint8_t verify(std::string_view user_file,
                              std::optional<std::string_view> authorization) = 0;
  // The verdict of a check that `verify` answered kCredentialsPending for; never pending. The
  // arguments are valid until the operation completes.
  virtual Task<std::uint8_t> verify_waiting(std::string_view user_file,
                                            std::optional<std::string_view> authorization);
};

// Request-rate zones.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual LimitOutcome check(std::string_view zone, std::string_view key, std::uint32_t burst,
                             bool nodelay) = 0;
};

// One authorisation subrequest as the engine asks for it.
struct AuthCall {
  std::string_view uri{};
  std::string_view method = "GET";
  // The server's named location that handles it; none: the location search finds one.
  std::optional<std::string_view> location{};
  // The longest it may take; 0: no limit beyond its location's own.
  std::uint64_t timeout_ms = 0;
  // The answer's fields and body are wanted, not only its status.
  bool keep_answer = false;
};

// What an authorisation subrequest came to.
struct AuthAnswer {
  std::uint16_t status = 500;
  // An answer came; otherwise `status` says why none did (the service could not be reached, it
  // timed out, or the subrequest could not be made).
  bool answered = false;
  // With `keep_answer`: the answer's fields, those of its framing and connection left out, and
  // its body.
  HeaderList headers{};
  std::string body{};
};

// Authorisation and mirror subrequests; arguments are valid until the operation completes.
class Subrequests {
 public:
  virtual ~Subrequests() = default;
  virtual Task<AuthAnswer> auth_request(const AuthCall& call,
                                        const headers::HeaderMap& headers) = 0;
  virtual Task<void> mirror(std::string_view uri, const headers::HeaderMap& headers) = 0;
};

// For runs that must not start subrequests: every authorisation fails with 500.
class NoSubrequests final : public Subrequests {
 public:
  Task<AuthAnswer> auth_request(const AuthCall& call, const headers::HeaderMap& headers) override;
  Task<void> mirror(std::string_view uri, const headers::HeaderMap& headers) override;
};

// Never limits.
class NoLimits final : public RateLimiter {
 public:
  LimitOutcome check(std::string_view zone, std::string_view key, std::uint32_t burst,
                     bool nodelay) override;
};

// Where a proxied request goes.
struct ProxyDestination {
  // First alternatives carry no member initialisers, so that the variant can default-construct
  // them while the enclosing type is still incomplete.
  struct Upstream {
    morv_ir::UpstreamRef upstream;
  };
  struct Dynamic {
    // Host and optional port, rendered for this request.
    std::string authority{};
    std::uint16_t default_port = 0;
    std::optional<morv_ir::phase::ResolverConfig> resolver{};
    bool http2 = false;
  };
  std::variant<Upstream, Dynamic> value{};

  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&value);
  }
};

// One evaluated edit of the request headers sent upstream.
struct HeaderEdit {
  struct Set {
    std::string name;
    std::string value;
  };
  struct Add {
    std::string name{};
    std::string value{};
  };
  struct Remove {
    std::string name{};
  };
  std::variant<Set, Add, Remove> value{};

  std::string_view name() const;
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&value);
  }
};

// The cache key and policy of a proxied request whose location caches.
struct CacheDecision {
  std::string key{};
  std::string zone{};
  cache::CachePolicy policy{};
};

struct Action;

struct Respond {
  std::uint16_t status = 0;
  HeaderList headers{};
  response::BodyFilters filters{};
  std::optional<std::string> body{};
  // The body when it is a constant text of the configuration, referred to and not copied;
  // `body` is unset then. Never an empty text.
  morv_ir::SharedText shared_body{};
  // The Location value before it is made absolute.
  std::optional<std::string> location{};
  morv_ir::SharedText default_type = morv_ir::empty_text();
  morv_ir::SharedTextPairs types = morv_ir::empty_text_pairs();
  morv_ir::RedirectPolicy redirect{};
  // The location's added headers survive every status.
  bool headers_always = false;
  // The location's header operations, whose removals act on the finished answer, the server's own
  // fields included; owned by the configuration.
  const std::vector<morv_ir::phase::HeaderOp>* header_ops = nullptr;
};

struct StaticFile {
  std::string path{};
  HeaderList headers{};
  response::BodyFilters filters{};
  morv_ir::phase::IfModifiedSince if_modified_since = morv_ir::phase::IfModifiedSince::Exact;
  std::optional<std::uint32_t> max_ranges{};
  morv_ir::SharedText default_type = morv_ir::empty_text();
  morv_ir::SharedTextPairs types = morv_ir::empty_text_pairs();
};

struct Autoindex {
  std::string dir{};
  // The current (decoded) URI, shown on the page.
  std::string uri{};
  HeaderList headers{};
  response::BodyFilters filters{};
};

// Wait `ms` before carrying out `inner`; always the outermost form.
struct Delay {
  std::unique_ptr<Action> inner{};
  std::uint64_t ms = 0;
};

// Carry out `inner`, then answer with `status` instead of its own.
struct WithStatus {
  std::unique_ptr<Action> inner{};
  std::uint16_t status = 0;
};

struct Proxy {
  ProxyDestination destination{};
  // The request target sent upstream.
  std::string target{};
  std::vector<HeaderEdit> request_headers{};
  HeaderList headers{};
  // The location's response header operations with their modes, applied to the upstream's
  // response (`headers` lists only what they add).
  response::HeaderChanges header_changes{};
  std::optional<std::string> hash_key{};
  morv_ir::IpAddr client_ip{};
  std::optional<morv_ir::UpstreamTls> tls{};
  bool pass_request_body = false;
  bool http_version_11 = false;
  // No field of the upstream's answer steers the server.
  bool answer_as_is = false;
  morv_ir::SharedTextPairs proxy_redirects = morv_ir::empty_text_pairs();
  morv_ir::SharedNames hidden_headers = morv_ir::empty_names();
  std::optional<CacheDecision> cache{};
  morv_ir::Limits limits{};
  // The location's mirrors; valid while the configuration lives.
  std::span<const morv_ir::phase::ProxyMirror> mirrors{};
  // The location's gzip filter, applied to the relayed answer as it streams; valid while the
  // configuration lives.
  const morv_ir::phase::BodyFilter::Gzip* gzip = nullptr;
};

struct FastCgi {
  // Complete: the FastCGI client adds none of its own, but CONTENT_LENGTH for a body passed on
  // without one.
  HeaderList params{};
  HeaderList headers{};
  // The location's response header operations with their modes, applied to the application's
  // response as to a proxied one.
  response::HeaderChanges header_changes{};
  morv_ir::phase::FastCgiTarget target{};
  bool pass_request_body = false;
  std::optional<std::string> hash_key{};
  morv_ir::IpAddr client_ip{};
  morv_ir::Limits limits{};
  morv_ir::SharedNames hidden_headers = morv_ir::empty_names();
};

// The verdict of one run. At most one Delay, outermost, and at most one WithStatus, directly
// inside it or at the top.
struct Action {
  using Variant = std::variant<Respond, StaticFile, Autoindex, Delay, WithStatus, Proxy, FastCgi>;
  Variant value;

  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&value);
  }
  template <class A>
  A* get_if() {
    return std::get_if<A>(&value);
  }
};

// The engine context of one run, shared by every phase, internal redirect and error page.
struct Ctx {
  // After real-IP resolution.
  morv_ir::SocketAddr client;
  const morv_ir::IrConfig& config;
  const EngineRequest& request;
  FileSystem& fs;
  Credentials& creds;
  RateLimiter& limits;
  Subrequests& subrequests;
  // The largest rate-limit delay of the run so far.
  std::uint64_t delay_ms = 0;
  morv_ir::ServerRef server{};
  // Once set, later errors of the run get the default response.
  bool error_page_used = false;
  // The selected server's prepared form, kept so that no phase looks it up again.
  const prepared::PreparedServer* prepared_server = nullptr;

  // The selected server, or null when the configuration lacks it.
  const morv_ir::Server* find_server() const;
  const headers::HeaderMap& request_headers() const;
};

// Internal redirects allowed in one run; the next one answers 500.
inline constexpr std::uint32_t kMaxDepth = 10;

// A run stopped before a phase that waits for a host service (authorisation or mirror
// subrequests, file checks, generated content); `finish` carries it on.
struct Pending;
struct PendingDelete {
  void operator()(Pending* run) const noexcept;
};
using PendingRun = std::unique_ptr<Pending, PendingDelete>;

// The phases of one request as far as they need no host service to wait for. Most requests
// (every proxied one) end here with their action and never enter a coroutine.
struct Started {
  std::optional<Action> action{};
  // Set instead of `action` when a later phase must wait.
  PendingRun pending{};
};

// One request as plain function calls up to the first phase that must wait. The configuration,
// the request and the services must outlive the run, `finish` included.
Started start(const morv_ir::IrConfig& config, const EngineRequest& request, FileSystem& fs,
              Credentials& creds, RateLimiter& limits, Subrequests& subrequests,
              std::uint64_t listener);

// The phases of a started run from where it stopped; `run` must outlive the operation.
Task<Action> finish(Pending& run);

// One request: `start`, then `finish` when it stopped. The configuration, the request and the
// services must outlive the operation.
Task<Action> handle(const morv_ir::IrConfig& config, const EngineRequest& request, FileSystem& fs,
                    Credentials& creds, RateLimiter& limits, Subrequests& subrequests,
                    std::uint64_t listener);

// Location search and every later phase, at the given internal-redirect depth.
Task<Action> run_from_find_config(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth);

// The error path for `status`: error pages of the location (or of the server when no location
// matched), else the default response.
Task<Action> error_status(Ctx& ctx, std::uint16_t status, vars::VarContext& vars,
                          std::uint32_t depth, const morv_ir::Location* location);

// A bare response: plain text default type, absolute redirects with the port.
Action respond(std::uint16_t status, HeaderList headers = {});
Action finish_respond(std::uint16_t status, std::optional<std::string> body,
                      std::optional<std::string> location);
Action with_status(Action inner, std::uint16_t status);

// A `Respond` with the given headers and the location's filters and presentation settings.
Action location_respond_with(const morv_ir::Location& location, HeaderList headers,
                             vars::VarContext& vars, std::uint16_t status,
                             std::optional<std::string> body,
                             std::optional<std::string> redirect_to);

// A `Respond` that carries the location's headers, filters and presentation settings.
Action location_respond(const morv_ir::Location& location, vars::VarContext& vars,
                        std::int64_t now_ms, std::uint16_t status, std::optional<std::string> body,
                        std::optional<std::string> redirect_to);

// The first non-empty `user_file` of a BasicAuth op.
std::optional<std::string_view> basic_auth_file(std::span<const morv_ir::phase::AccessOp> ops);
// The rendered realm of the first BasicAuth op with a non-empty realm template.
std::optional<std::string> basic_auth_realm(std::span<const morv_ir::phase::AccessOp> ops,
                                            vars::VarContext& vars);
// The first AuthRequest op and its rendered URI, unless it renders empty.
std::optional<std::pair<const morv_ir::phase::AccessOp::AuthRequest*, std::string>>
auth_request_of(std::span<const morv_ir::phase::AccessOp> ops, vars::VarContext& vars);

}  // namespace morv_engine::phases
