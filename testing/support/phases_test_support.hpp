/*
 * Runs the engine's request handler without sockets or files and turns its decision into text that
 * a table test can compare. A builder grows one server's configuration, keeping its location list
 * and its lookup tables in step. A request description and the fakes supply the rest, and the run
 * helpers drive the handler's coroutine on an event loop of their own. Answers in the fakes must
 * be set before a run; their recorded calls are read after it and add up when the same fakes are
 * used again.
 */
#pragma once
// Test fixtures for the phase runner: a small configuration builder, in-memory host services
// that record their calls, and a one-line description of an Action for table comparisons.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv_engine/phases.hpp"

namespace morv_engine::phases::test_support {

using morv_ir::IrConfig;
using morv_ir::Location;
using morv_ir::Server;
using morv_ir::matcher::LocationId;
using morv_ir::matcher::LocationKind;
using morv_ir::matcher::Precedence;
using morv_ir::phase::ContentHandler;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;
using morv_ir::var::VarKind;

// The result is unwrapped at once, so a bad pattern fails where the test writes it.
inline morv_ir::pattern::Pattern pcre(std::string_view src) {
  return morv_ir::pattern::Pattern::create(src, false, morv_ir::pattern::Dialect::Pcre).value();
}

// One server "example.com" (id 1) on listener 0 (10.0.0.1:8080) with a precedence table.
struct Builder {
  IrConfig cfg = IrConfig::empty();

  Builder() {
    cfg.listeners.resize(1);
    cfg.listeners[0].addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(10, 0, 0, 1), 8080);
    Server s;
    s.id = 1;
    s.names = {morv_ir::ServerName::Exact{"example.com"}};
    s.listeners = {0};
    s.location_set.rules = Precedence{};
    // Tests hold references to locations while adding more.
    s.locations.reserve(64);
    cfg.servers.push_back(std::move(s));
  }

  Server& server() { return cfg.servers[0]; }
  // Works only while the rules still hold a Precedence; std::get throws if a test has put another
  // kind of rule set there.
  Precedence& table() { return std::get<Precedence>(server().location_set.rules.value); }

  // Picks the kind from the name: a listed intrinsic, then a request header, then a numbered
  // capture. A name that fits none of them is interned with a default-constructed kind.
  morv_ir::var::VarRef var(std::string_view name) {
    VarKind kind;
    // The transparent comparator lets find take the string_view without building a string.
    static const std::map<std::string, Intrinsic, std::less<>> intrinsics = {
        {"uri", Intrinsic::Uri},
        {"args", Intrinsic::Args},
        {"request_uri", Intrinsic::RequestUri},
        {"remote_addr", Intrinsic::RemoteAddr},
        {"remote_port", Intrinsic::RemotePort},
        {"document_root", Intrinsic::DocumentRoot},
        {"request_filename", Intrinsic::RequestFilename},
        {"fastcgi_script_name", Intrinsic::FastCgiScriptName},
        {"fastcgi_path_info", Intrinsic::FastCgiPathInfo},
        {"scheme", Intrinsic::Scheme},
        {"host", Intrinsic::Host},
    };
    if (auto it = intrinsics.find(name); it != intrinsics.end()) {
      kind = it->second;
    } else if (name.starts_with("http_")) {
      std::string header(name.substr(5));
      // Header names are stored with dashes: "http_x_note" becomes "x-note".
      for (char& c : header) c = c == '_' ? '-' : c;
      kind = VarKind::Header{header};
    } else if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
      kind = VarKind::Capture{static_cast<std::uint8_t>(name[0] - '0')};
    }
    return cfg.vars.intern(name, kind).value();
  }

  // "$name" parts become variables; everything else is literal text.
  Template tpl(std::string_view text) {
    // "/a$uri" gives the literal "/a" and the variable uri. A '$' with no name character after it
    // stays literal text.
    Template t;
    std::string literal;
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == '$' && i + 1 < text.size() &&
          (std::isalnum(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_')) {
        std::size_t end = i + 1;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
          ++end;
        }
        // Pending literal text goes in before the variable, which keeps the parts in the order of
        // the text; the exchange also empties the buffer for the next stretch.
        if (!literal.empty()) t.push_literal(std::exchange(literal, {}));
        t.push_var(var(text.substr(i + 1, end - i - 1)));
        i = end;
      } else {
        literal.push_back(text[i++]);
      }
    }
    // Empty text still pushes an empty literal, while a text that ends in a variable gets nothing
    // extra.
    if (!literal.empty() || t.parts().empty()) t.push_literal(literal);
    return t;
  }

  // Stores the location but enters it in no lookup table; the callers below do that. The returned
  // reference holds while the list stays within its reserved 64 entries, since growing past that
  // moves the locations.
  Location& add(LocationKind kind, ContentHandler handler) {
    Location loc;
    // Ids start at 1, so the location with id n stands at index n - 1.
    loc.id = LocationId{static_cast<std::uint32_t>(server().locations.size() + 1)};
    loc.kind = std::move(kind);
    loc.content = std::move(handler);
    loc.default_type = std::make_shared<const std::string>("application/octet-stream");
    server().locations.push_back(std::move(loc));
    return server().locations.back();
  }
  // The path is stored twice, in the location and in the table entry that leads to its id.
  Location& exact(std::string path, ContentHandler handler) {
    Location& loc = add(LocationKind::Exact{path}, std::move(handler));
    table().exact.push_back({path, loc.id});
    return loc;
  }
  Location& prefix(std::string prefix, ContentHandler handler) {
    Location& loc = add(LocationKind::Prefix{prefix}, std::move(handler));
    table().prefixes.push_back({prefix, false, loc.id});
    // Sorting after each insertion lets tests add prefixes in any order.
    table().sort_prefixes();
    return loc;
  }
  // The source is compiled twice, as the location and the table each hold a pattern. Table entries
  // keep the order of the calls.
  Location& regex(std::string_view src, ContentHandler handler) {
    Location& loc = add(LocationKind::Regex{pcre(src)}, std::move(handler));
    table().regexes.push_back({pcre(src), loc.id});
    return loc;
  }
  // Reachable only by name.
  Location& named(std::string name, ContentHandler handler) {
    // The "@" form is only the location's own kind: no prefix entry is made, and the name is
    // registered without the "@". The name is moved on the next line, so it has to be used here
    // first.
    Location& loc = add(LocationKind::Prefix{"@" + name}, std::move(handler));
    server().named_locations.emplace_back(std::move(name), loc.id);
    return loc;
  }

  // The body is parsed as a template, so "$uri" in it is a variable, not plain text.
  ContentHandler ret(std::uint16_t status, std::string_view body) {
    return ContentHandler::Return{status, tpl(body), std::nullopt};
  }
  ContentHandler files(std::string_view root, bool alias, std::vector<std::string> index,
                       bool autoindex) {
    ContentHandler::StaticFiles f{tpl(root), alias, {}, autoindex};
    for (const auto& name : index) f.index.push_back(tpl(name));
    return f;
  }
  // nullopt leaves the URI unset, which differs from "", a URI that is set but empty.
  ContentHandler proxy_upstream(std::optional<std::string_view> uri) {
    ContentHandler::Proxy p;
    p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{1}};
    if (uri) p.uri = tpl(*uri);
    return p;
  }
  ContentHandler fastcgi(std::string_view root) {
    ContentHandler::FastCgi f;
    f.target = morv_ir::phase::FastCgiTarget::Unix{"/run/php.sock"};
    f.root = tpl(root);
    // Built from two variables, so the value in the resulting action shows how the engine split
    // root and script.
    f.params.push_back({"SCRIPT_FILENAME", tpl("$document_root$fastcgi_script_name"), false});
    return f;
  }
};

// A path without an entry is reported as missing, so tests list just the files that exist. Every
// lookup is recorded in order, found or not.
struct FakeFs final : FileSystem {
  std::map<std::string, Stat> entries;
  std::vector<std::string> calls;
  Task<Stat> stat(std::string_view path) override {
    calls.emplace_back(path);
    // The copy just recorded serves as the key, because this map cannot be searched with a
    // string_view.
    const auto it = entries.find(calls.back());
    co_return it == entries.end() ? Stat::missing() : it->second;
  }
};

// One verdict answers every call, whatever the file or value.
struct FakeCreds final : Credentials {
  std::uint8_t verdict = 0;
  // "file|value", "-" for no value.
  std::vector<std::string> calls;
  std::uint8_t verify(std::string_view file, std::optional<std::string_view> auth) override {
    calls.push_back(std::string(file) + "|" + (auth ? std::string(*auth) : "-"));
    return verdict;
  }
};

// The outcome depends on the zone alone; key, burst and nodelay are recorded but change nothing.
// Zones without an entry allow the request.
struct FakeLimits final : RateLimiter {
  std::map<std::string, LimitOutcome> by_zone;
  // "zone|key|burst|nodelay".
  std::vector<std::string> calls;
  LimitOutcome check(std::string_view zone, std::string_view key, std::uint32_t burst,
                     bool nodelay) override {
    calls.push_back(std::string(zone) + "|" + std::string(key) + "|" + std::to_string(burst) + "|" +
                    (nodelay ? "1" : "0"));
    const auto it = by_zone.find(std::string(zone));
    return it == by_zone.end() ? LimitOutcome::allow() : it->second;
  }
};

// Records the URIs and answers at once, without suspending. Authorization calls always count as
// answered; a test that needs otherwise passes its own Subrequests to run_with.
struct FakeSubrequests final : Subrequests {
  std::uint16_t auth_status = 200;
  std::vector<std::string> auth_calls;
  std::vector<std::string> mirror_calls;
  Task<AuthAnswer> auth_request(const AuthCall& call, const headers::HeaderMap&) override {
    auth_calls.emplace_back(call.uri);
    co_return AuthAnswer{.status = auth_status, .answered = true};
  }
  Task<void> mirror(std::string_view uri, const headers::HeaderMap&) override {
    mirror_calls.emplace_back(uri);
    co_return;
  }
};

struct Fakes {
  FakeFs fs;
  FakeCreds creds;
  FakeLimits limits;
  FakeSubrequests subs;
};

// A request from 192.0.2.7:40000 for example.com; the target is the path and query unless set.
struct Request {
  std::string method = "GET";
  std::string path;
  std::string query;
  std::optional<std::string> target;
  headers::HeaderMap headers;
  std::string host = "example.com";
  bool internal = false;
  // Keeps the joined target alive after view() returns; mutable because view() is const.
  mutable std::string target_text;

  explicit Request(std::string p) : path(std::move(p)) {}

  // The result points at this object's headers, so the Request must outlive it.
  EngineRequest view() const {
    // Path "/a" with query "x=1" gives "/a?x=1". A target that is set is taken verbatim, even when
    // it disagrees with the path.
    target_text = target ? *target : (query.empty() ? path : path + "?" + query);
    EngineRequest r;
    r.client = morv_ir::SocketAddr(morv_ir::IpAddr::v4(192, 0, 2, 7), 40000);
    r.method = method;
    r.path = path;
    r.query = query;
    r.request_uri = target_text;
    r.headers = &headers;
    r.host = host;
    r.scheme = "http";
    r.protocol = "HTTP/1.1";
    r.start_ms = 1700000000000;
    r.connection = 3;
    r.connection_requests = 1;
    r.request_length = 120;
    r.internal = internal;
    return r;
  }
};

// Takes the subrequests apart from the fakes so that a test can replace just those.
inline Action run_with(const IrConfig& cfg, const Request& request, Fakes& f,
                       Subrequests& subrequests) {
  const EngineRequest view = request.view();
  boost::asio::io_context io;
  std::optional<Action> out;
  boost::asio::co_spawn(io, handle(cfg, view, f.fs, f.creds, f.limits, subrequests, 0),
                        [&](std::exception_ptr e, Action a) {
                          // Rethrown inside the completion handler, the exception leaves io.run()
                          // and reaches the test.
                          if (e) std::rethrow_exception(e);
                          out = std::move(a);
                        });
  // Returns once no work is left. If the coroutine has not finished by then, out is still empty
  // and value() throws.
  io.run();
  return std::move(out.value());
}

inline Action run(const Builder& b, const Request& request, Fakes& f) {
  return run_with(b.cfg, request, f, f.subs);
}

// Uses fresh fakes: no file exists, no limit applies and authorization answers 200. Their recorded
// calls are lost on return.
inline Action run(const Builder& b, const Request& request) {
  Fakes f;
  return run(b, request, f);
}

// "Respond 200 body=x location=/y name=value", "StaticFile /p", "Delay 5 (…)", and so on.
inline std::string describe(const Action& a) {
  // Optional parts are added only when present, so an expected string also proves their absence.
  // Both body forms print as "body=", hiding which one was used.
  if (const auto* r = a.get_if<Respond>()) {
    std::string out = "Respond " + std::to_string(r->status);
    if (r->body) out += " body=" + *r->body;
    if (r->shared_body) out += " body=" + *r->shared_body;
    if (r->location) out += " location=" + *r->location;
    for (const auto& [name, value] : r->headers) out += " " + name + "=" + value;
    return out;
  }
  if (const auto* f = a.get_if<StaticFile>()) return "StaticFile " + f->path;
  if (const auto* l = a.get_if<Autoindex>()) return "Autoindex " + l->dir + " uri=" + l->uri;
  // Wrapping actions describe what they hold by recursion: a 5 ms delay around a plain 200 gives
  // "Delay 5 (Respond 200)".
  if (const auto* d = a.get_if<Delay>()) {
    return "Delay " + std::to_string(d->ms) + " (" + describe(*d->inner) + ")";
  }
  if (const auto* w = a.get_if<WithStatus>()) {
    return "WithStatus " + std::to_string(w->status) + " (" + describe(*w->inner) + ")";
  }
  if (const auto* p = a.get_if<Proxy>()) return "Proxy " + p->target;
  // The last kind is taken without a test, so an action of a kind not handled above makes std::get
  // throw.
  const auto& fcgi = std::get<FastCgi>(a.value);
  std::string out = "FastCgi";
  for (const auto& [name, value] : fcgi.params) out += " " + name + "=" + value;
  return out;
}

}  // namespace morv_engine::phases::test_support
