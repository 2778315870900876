#include "testing/kube_api/server.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/kube_api/defaults.hpp"
#include "testing/kube_api/discovery.hpp"
#include "testing/kube_api/patch.hpp"
#include "testing/kube_api/resources.hpp"
#include "testing/kube_api/store.hpp"
#include "testing/kube_api/table.hpp"

namespace morv_testing::kube_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (percent_decode(part.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percent_decode(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Boolean query values as the API server parses them.
bool truthy(const std::optional<std::string>& v) {
  return v && (*v == "1" || *v == "t" || *v == "T" || *v == "true" || *v == "True" || *v == "TRUE");
}

// The path of a request, taken apart.
struct Route {
  Resource* resource = nullptr;
  std::string version;
  std::string ns;
  std::string name;
  bool status = false;
};

std::string encode_continue(std::uint64_t rv, const std::pair<std::string, std::string>& key) {
  std::string raw = fmt::format("{}\x1f{}\x1f{}", rv, key.first, key.second);
  return base64(raw);
}

}  // namespace

struct ApiServer::State : Store {
  Options options;
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  std::uint64_t next_connection = 1;
  std::vector<Fault> faults;

  mutable std::mutex log_mu;
  mutable std::condition_variable log_cv;
  std::vector<Request> log;

  struct Outcome {
    enum class Kind : std::uint8_t { Reply, Watch, Drop, Stall } kind = Kind::Reply;
    unsigned code = 200;
    std::string body;  // JSON text, unless content_type says otherwise
    std::string content_type = "application/json";
    std::shared_ptr<Watcher> watcher;
    Resource* resource = nullptr;
  };

  explicit State(Options o) : options(std::move(o)) {}

  // Request handling.

  Outcome reply(unsigned code, std::string body) {
    Outcome o;
    o.code = code;
    o.body = std::move(body);
    return o;
  }
  Outcome error(unsigned code, std::string_view reason, std::string message) {
    return reply(code, json::serialize(status_body(code, reason, std::move(message))));
  }
  Outcome not_found_path() {
    return error(404, "NotFound", "the server could not find the requested resource");
  }

  std::optional<std::string> discovery(std::string_view path) {
    return kube_api::discovery(path, port,
                               [this](std::string_view plural) -> const ServedVersions& {
                                 return resources.find(plural)->second.served;
                               });
  }

  std::optional<Route> parse_route(std::string_view path) {
    std::vector<std::string> segs;
    while (!path.empty()) {
      if (path.front() == '/') {
        path.remove_prefix(1);
        continue;
      }
      auto slash = path.find('/');
      segs.push_back(percent_decode(path.substr(0, slash), false));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash);
    }
    Route route;
    std::string group;
    std::size_t at = 0;
    if (segs.size() >= 2 && segs[0] == "api") {
      route.version = segs[1];
      at = 2;
    } else if (segs.size() >= 3 && segs[0] == "apis") {
      group = segs[1];
      route.version = segs[2];
      at = 3;
    } else {
      return std::nullopt;
    }
    std::vector<std::string> rest(segs.begin() + static_cast<std::ptrdiff_t>(at), segs.end());
    if (rest.size() >= 3 && rest[0] == "namespaces" && rest[2] != "status") {
      route.ns = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (rest.empty() || rest.size() > 3) return std::nullopt;
    auto it = resources.find(rest[0]);
    if (it == resources.end() || it->second.def->group != group) return std::nullopt;
    route.resource = &it->second;
    if (!route.ns.empty() && !route.resource->def->namespaced) return std::nullopt;
    if (rest.size() >= 2) route.name = rest[1];
    if (rest.size() == 3) {
      if (rest[2] != "status") return std::nullopt;
      route.status = true;
    }
    auto served = route.resource->served.find(route.version);
    if (served == route.resource->served.end() || !served->second) return std::nullopt;
    return route;
  }

  std::string credential(const http::request<http::string_body>& req, bool cert_ok) const {
    auto auth = req[http::field::authorization];
    if (auth.starts_with("Bearer ") && !options.token.empty() && auth.substr(7) == options.token) {
      return "token";
    }
    if (auth.starts_with("Basic ") && options.basic &&
        auth.substr(6) == base64(options.basic->first + ":" + options.basic->second)) {
      return "basic";
    }
    if (cert_ok) return "cert";
    return "none";
  }

  bool auth_required() const {
    return !options.token.empty() || options.basic.has_value() || options.client_certs;
  }

  Outcome handle(const http::request<http::string_body>& req, std::uint64_t connection,
                 bool cert_ok) {
    Request entry;
    entry.method = std::string(req.method_string());
    std::string_view target = req.target();
    if (target.starts_with("http://") || target.starts_with("https://")) {
      entry.proxied = true;
      auto scheme_end = target.find("://") + 3;
      auto path_start = target.find('/', scheme_end);
      target =
          path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    }
    auto q = target.find('?');
    entry.path = percent_decode(target.substr(0, q), false);
    entry.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    entry.body = req.body();
    entry.content_type = std::string(req[http::field::content_type]);
    entry.connection = connection;
    entry.credential = credential(req, cert_ok);
    entry.user_agent = std::string(req[http::field::user_agent]);
    const bool watch = entry.is_watch();
    const std::string raw_path(target.substr(0, q));
    if (options.on_request) options.on_request(entry);
    {
      std::lock_guard lock(log_mu);
      log.push_back(entry);
    }
    log_cv.notify_all();

    bool drop_answer = false;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != entry.method) continue;
      if (!it->path.empty() && it->path != entry.path) continue;
      if (it->watch && *it->watch != watch) continue;
      Fault f = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      switch (f.action) {
        case Fault::Action::Status: {
          std::string reason = f.code == 403   ? "Forbidden"
                               : f.code == 409 ? "Conflict"
                               : f.code == 404 ? "NotFound"
                                               : "InternalError";
          return error(f.code, reason, fmt::format("injected failure for {}", entry.path));
        }
        case Fault::Action::Drop: {
          Outcome o;
          o.kind = Outcome::Kind::Drop;
          return o;
        }
        case Fault::Action::Stall: {
          Outcome o;
          o.kind = Outcome::Kind::Stall;
          return o;
        }
        case Fault::Action::DropAnswer:
          drop_answer = true;
          break;
        case Fault::Action::Undo: {
          http::request<http::string_body> read = req;
          read.method(http::verb::get);
          read.body().clear();
          return serve(read, entry, raw_path, false);
        }
      }
      break;
    }
    if (drop_answer) {
      Outcome carried_out = serve(req, entry, raw_path, watch);
      if (carried_out.kind == Outcome::Kind::Reply) carried_out.kind = Outcome::Kind::Drop;
      return carried_out;
    }
    Outcome answer = serve(req, entry, raw_path, watch);
    if (answer.kind == Outcome::Kind::Reply && answer.code == 200 && !watch &&
        req.method() == http::verb::get && wants_table(req[http::field::accept])) {
      if (auto route = parse_route(raw_path)) {
        const auto& def = *route->resource->def;
        if (auto table = as_table(def.group, def.plural, route->version, answer.body,
                                  entry.param("includeObject").value_or("Metadata"))) {
          answer.body = std::move(*table);
        }
      }
    }
    return answer;
  }

  Outcome serve(const http::request<http::string_body>& req, const Request& entry,
                const std::string& raw_path, bool watch) {
    if (auth_required() && entry.credential == "none") {
      return error(401, "Unauthorized", "Unauthorized");
    }
    if (raw_path == "/openapi/v2") {
      if (req.method() != http::verb::get) {
        return error(405, "MethodNotAllowed",
                     "the server does not allow this method on the requested resource");
      }
      auto document = openapi_v2(req[http::field::accept]);
      Outcome o = reply(200, std::move(document.body));
      o.content_type = std::move(document.content_type);
      return o;
    }
    if (auto document = discovery(raw_path)) {
      if (req.method() != http::verb::get) {
        return error(405, "MethodNotAllowed",
                     "the server does not allow this method on the requested resource");
      }
      return reply(200, std::move(*document));
    }
    auto route = parse_route(raw_path);
    if (!route) return not_found_path();
    auto& r = *route->resource;
    const auto method = req.method();

    if (route->name.empty()) {
      if (method == http::verb::get)
        return watch ? start_watch(r, *route, entry) : list(r, *route, entry);
      if (method == http::verb::post) return create(r, *route, req.body());
      return error(405, "MethodNotAllowed",
                   "the server does not allow this method on the requested resource");
    }
    auto key = std::make_pair(r.def->namespaced ? route->ns : std::string(), route->name);
    auto found = r.objects.find(key);
    auto missing = [&] {
      return error(404, "NotFound",
                   fmt::format("{} \"{}\" not found", qualified(*r.def), route->name));
    };
    if (r.def->namespaced && route->ns.empty()) return not_found_path();
    switch (method) {
      case http::verb::get:
        if (found == r.objects.end()) return missing();
        return reply(200, render(r, found->second, route->version));
      case http::verb::delete_: {
        if (found == r.objects.end()) return missing();
        json::object gone = found->second;
        erase(r, key.first, key.second);
        return reply(200, render(r, gone, route->version));
      }
      case http::verb::patch: {
        if (found == r.objects.end()) return missing();
        // Custom resources take no strategic merge patch, as on a real server.
        auto patched = apply_patch(found->second, req[http::field::content_type], req.body(),
                                   r.def->group != kGatewayGroup);
        if (!patched) {
          return error(patched.error().code, patched.error().reason,
                       std::move(patched.error().message));
        }
        json::object& merged = *patched;
        json::object next = found->second;
        if (route->status) {
          // The status subresource takes the status and nothing else.
          if (auto* s = merged.if_contains("status")) {
            next["status"] = *s;
          } else {
            next.erase("status");
          }
          auto stored = store(r, std::move(next), false, false);
          return reply(200, render(r, stored, route->version));
        }
        next = std::move(merged);
        if (auto* s = found->second.if_contains("status")) {
          next["status"] = *s;
        } else {
          next.erase("status");
        }
        auto& m = child_object(next, "metadata");
        m["name"] = route->name;
        if (r.def->namespaced) m["namespace"] = route->ns;
        auto stored = store(r, std::move(next), false, false);
        return reply(200, render(r, stored, route->version));
      }
      case http::verb::put: {
        if (route->status)
          return error(405, "MethodNotAllowed", "status updates take a merge patch");
        json::error_code ec;
        auto body = json::parse(req.body(), ec);
        if (ec || !body.is_object())
          return error(400, "BadRequest", "the body is not a JSON object");
        auto& m = child_object(body.as_object(), "metadata");
        m["name"] = route->name;
        if (r.def->namespaced) m["namespace"] = route->ns;
        const bool existed = found != r.objects.end();
        // Optimistic concurrency: an update names the version it was made from, and loses to
        // any write since. Leases are never created by an update and always name their version.
        const std::string version = text_of(m, "resourceVersion");
        const bool lease = r.def->plural == "leases";
        if (lease && !existed) return missing();
        if (lease && version.empty()) {
          return error(422, "Invalid",
                       fmt::format("{} \"{}\" is invalid: metadata.resourceVersion: Invalid "
                                   "value: 0x0: must be specified for an update",
                                   qualified(*r.def), route->name));
        }
        if (existed && !version.empty() &&
            version != text_of(found->second.at("metadata").as_object(), "resourceVersion")) {
          return error(409, "Conflict",
                       fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has "
                                   "been modified; please apply your changes to the latest "
                                   "version and try again",
                                   qualified(*r.def), route->name));
        }
        auto stored = store(r, std::move(body.as_object()), false);
        return reply(existed ? 200 : 201, render(r, stored, route->version));
      }
      default:
        return error(405, "MethodNotAllowed",
                     "the server does not allow this method on the requested resource");
    }
  }

  Outcome create(Resource& r, const Route& route, const std::string& text) {
    json::error_code ec;
    auto body = json::parse(text, ec);
    if (ec || !body.is_object()) return error(400, "BadRequest", "the body is not a JSON object");
    auto& obj = body.as_object();
    auto& meta = child_object(obj, "metadata");
    const auto name = text_of(meta, "name");
    if (name.empty()) {
      return error(422, "Invalid",
                   fmt::format("{} is invalid: metadata.name: Required value", qualified(*r.def)));
    }
    if (r.def->namespaced) {
      if (route.ns.empty())
        return error(405, "MethodNotAllowed", "create needs a namespace in the path");
      const auto given = text_of(meta, "namespace");
      if (!given.empty() && given != route.ns) {
        return error(400, "BadRequest",
                     "the namespace of the provided object does not match the namespace sent on "
                     "the request");
      }
      meta["namespace"] = route.ns;
    }
    if (r.objects.contains({route.ns, name})) {
      return error(409, "AlreadyExists",
                   fmt::format("{} \"{}\" already exists", qualified(*r.def), name));
    }
    auto stored = store(r, std::move(obj), false);
    return reply(201, render(r, stored, route.version));
  }

  Outcome list(Resource& r, const Route& route, const Request& entry) {
    auto selector = parse_field_selector(entry.param("fieldSelector").value_or(""));
    if (!selector) return error(400, "BadRequest", selector.error());
    std::size_t limit = 0;
    if (auto l = entry.param("limit"))
      limit = static_cast<std::size_t>(std::stoull(l->empty() ? "0" : *l));
    std::uint64_t list_rv = rv;
    std::optional<std::pair<std::string, std::string>> after;
    if (auto token = entry.param("continue"); token && !token->empty()) {
      auto raw = std::string();
      {
        // base64 back to raw
        std::string decoded(token->size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(token->data()),
                                static_cast<int>(token->size()));
        if (n < 0) return error(400, "BadRequest", "invalid continue token");
        decoded.resize(static_cast<std::size_t>(n));
        while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
        raw = decoded;
      }
      auto a = raw.find('\x1f');
      auto b = raw.find('\x1f', a + 1);
      if (a == std::string::npos || b == std::string::npos)
        return error(400, "BadRequest", "invalid continue token");
      list_rv = std::stoull(raw.substr(0, a));
      if (list_rv < r.compacted) {
        return error(
            410, "Expired",
            "The provided continue parameter is too old to display a consistent list result.");
      }
      after = std::make_pair(raw.substr(a + 1, b - a - 1), raw.substr(b + 1));
    }
    std::string items;
    std::size_t taken = 0;
    std::optional<std::pair<std::string, std::string>> last;
    std::size_t remaining = 0;
    // Items of custom resources carry their type; those of built-in kinds do not.
    const bool typed_items = r.def->group == kGatewayGroup;
    for (auto it = after ? r.objects.upper_bound(*after) : r.objects.begin(); it != r.objects.end();
         ++it) {
      if (!route.ns.empty() && it->first.first != route.ns) continue;
      if (!selector->admits(it->first)) continue;
      if (limit != 0 && taken == limit) {
        ++remaining;
        continue;
      }
      if (taken++ > 0) items += ',';
      items += typed_items ? render(r, it->second, route.version) : json::serialize(it->second);
      last = it->first;
    }
    json::object meta{{"resourceVersion", std::to_string(list_rv)}};
    if (remaining > 0 && last) {
      meta["continue"] = encode_continue(list_rv, *last);
      meta["remainingItemCount"] = remaining;
    }
    return reply(200, fmt::format(R"({{"kind":{},"apiVersion":{},"metadata":{},"items":[{}]}})",
                                  json::serialize(json::string(fmt::format("{}List", r.def->kind))),
                                  json::serialize(json::string(api_version(*r.def, route.version))),
                                  json::serialize(meta), items));
  }

  Outcome start_watch(Resource& r, const Route& route, const Request& entry) {
    auto selector = parse_field_selector(entry.param("fieldSelector").value_or(""));
    if (!selector) return error(400, "BadRequest", selector.error());
    auto w = std::make_shared<Watcher>(ioc->get_executor());
    w->ns = route.ns;
    w->selector = std::move(*selector);
    w->version = route.version;
    w->bookmarks = truthy(entry.param("allowWatchBookmarks"));
    auto limit = std::chrono::milliseconds(std::chrono::minutes(30));
    if (auto t = entry.param("timeoutSeconds"); t && !t->empty()) {
      limit = std::chrono::seconds(std::stoll(*t));
    }
    if (options.watch_limit && *options.watch_limit < limit) limit = *options.watch_limit;
    const auto now = Clock::now();
    w->deadline = now + limit;
    if (w->bookmarks && options.bookmark_interval.count() > 0) {
      w->next_bookmark = now + options.bookmark_interval;
    }
    auto from_text = entry.param("resourceVersion").value_or("");
    if (from_text.empty() || from_text == "0") {
      // No position: every current object as added, then what follows.
      for (const auto& [key, obj] : r.objects) {
        if (!w->ns.empty() && key.first != w->ns) continue;
        if (!w->selector.admits(key)) continue;
        w->lines.push_back(event_line(r, "ADDED", obj, w->version));
      }
    } else {
      std::uint64_t from = 0;
      try {
        from = std::stoull(from_text);
      } catch (...) {
        return error(400, "BadRequest", fmt::format("invalid resource version \"{}\"", from_text));
      }
      if (from < r.compacted) {
        w->lines.push_back(expired_line(from));
        w->end = true;
      } else {
        for (const auto& e : r.history) {
          if (e.rv <= from || !w->admits(ns_of(e.object), name_of(e.object))) continue;
          w->lines.push_back(event_line(r, e.type, e.object, w->version));
        }
      }
    }
    r.watchers.push_back(w);
    Outcome o;
    o.kind = Outcome::Kind::Watch;
    o.watcher = std::move(w);
    o.resource = &r;
    return o;
  }

  // Connections.

  template <class Stream>
  asio::awaitable<bool> stream_watch(Stream& stream, std::shared_ptr<Watcher> w, Resource& r,
                                     bool keep_alive) {
    struct Unregister {
      Resource& r;
      Watcher* w;
      ~Unregister() {
        std::erase_if(r.watchers, [&](const std::shared_ptr<Watcher>& x) { return x.get() == w; });
      }
    } unregister{r, w.get()};
    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] =
        co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    for (;;) {
      while (!w->lines.empty()) {
        std::string line = std::move(w->lines.front()) + "\n";
        w->lines.pop_front();
        auto [wec, wn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(line)),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return false;
      }
      if (w->cut) co_return false;
      if (w->end) break;
      const auto now = Clock::now();
      if (now >= w->deadline) break;
      if (now >= w->next_bookmark) {
        w->lines.push_back(bookmark_line(r, *w));
        w->next_bookmark = now + options.bookmark_interval;
        continue;
      }
      w->wake.expires_at(std::min(w->deadline, w->next_bookmark));
      co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    w->end = true;
    auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(),
                                                asio::as_tuple(asio::use_awaitable));
    co_return !lec;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::uint64_t connection, bool cert_ok) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto& req = parser.get();
      const bool keep = req.keep_alive();
      auto outcome = handle(req, connection, cert_ok);
      switch (outcome.kind) {
        case Outcome::Kind::Drop:
          co_return;
        case Outcome::Kind::Stall: {
          const auto executor = co_await asio::this_coro::executor;
          asio::steady_timer never(executor, Clock::time_point::max());
          co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        case Outcome::Kind::Watch: {
          const bool ok = co_await stream_watch(stream, outcome.watcher, *outcome.resource, keep);
          if (!ok || !keep) co_return;
          break;
        }
        case Outcome::Kind::Reply: {
          http::response<http::string_body> res{static_cast<http::status>(outcome.code), 11};
          res.set(http::field::content_type, outcome.content_type);
          res.body() = std::move(outcome.body);
          res.keep_alive(keep);
          res.prepare_payload();
          auto [wec, wn] =
              co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
          if (wec || !keep) co_return;
          break;
        }
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      const auto connection = next_connection++;
      if (tls) {
        asio::co_spawn(
            *ioc,
            [this, connection, s = std::move(socket)]() mutable -> asio::awaitable<void> {
              asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
              auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
              if (hec) co_return;
              X509* peer = SSL_get_peer_certificate(stream.native_handle());
              const bool cert_ok =
                  peer != nullptr && SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
              if (peer != nullptr) X509_free(peer);
              co_await serve(stream, connection, cert_ok);
            },
            asio::detached);
      } else {
        asio::co_spawn(
            *ioc,
            [this, connection, s = std::move(socket)]() mutable -> asio::awaitable<void> {
              tcp::socket stream(std::move(s));
              co_await serve(stream, connection, false);
            },
            asio::detached);
      }
    }
  }
};

std::optional<std::string> Request::param(std::string_view name) const {
  return query_param(query, name);
}

bool Request::is_watch() const { return truthy(param("watch")); }

ApiServer::ApiServer(Options options) : state_(std::make_unique<State>(std::move(options))) {
  auto& st = *state_;
  if (st.options.tls) {
    const auto& pki = test_pki();
    st.tls.emplace(asio::ssl::context::tls_server);
    st.tls->use_certificate_chain(asio::buffer(pki.server_cert_pem));
    st.tls->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    if (st.options.client_certs) {
      st.tls->add_certificate_authority(asio::buffer(pki.ca_cert_pem));
      st.tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  st.acceptor.emplace(*st.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = st.acceptor->local_endpoint().port();
  st.port = port_;
  asio::co_spawn(*st.ioc, st.accept_loop(), asio::detached);
  st.thread = std::thread([&st] { st.ioc->run(); });
}

ApiServer::~ApiServer() {
  auto& st = *state_;
  run([&st] {
    boost::system::error_code ec;
    st.acceptor->close(ec);
  });
  st.ioc->stop();
  st.thread.join();
  st.acceptor.reset();
  for (auto& [name, r] : st.resources) r.watchers.clear();
  // Suspended connections end here, while the state they refer to still exists.
  st.ioc.reset();
}

std::string ApiServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", state_->options.tls ? "https" : "http", port_);
}

void ApiServer::run(std::function<void()> fn) const {
  std::promise<void> done;
  auto result = done.get_future();
  asio::post(*state_->ioc, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  result.get();
}

json::object ApiServer::upsert(std::string_view plural, json::object object) {
  json::object out;
  run([&] {
    auto& st = *state_;
    out = st.store(st.resource(plural), std::move(object), false);
  });
  return out;
}

json::object ApiServer::upsert_raw(std::string_view plural, json::object object) {
  json::object out;
  run([&] {
    auto& st = *state_;
    out = st.store(st.resource(plural), std::move(object), true);
  });
  return out;
}

bool ApiServer::remove(std::string_view plural, std::string_view ns, std::string_view name) {
  bool out = false;
  run([&] {
    auto& st = *state_;
    out = st.erase(st.resource(plural), std::string(ns), std::string(name));
  });
  return out;
}

std::optional<json::object> ApiServer::get(std::string_view plural, std::string_view ns,
                                           std::string_view name) const {
  std::optional<json::object> out;
  run([&] {
    auto& r = state_->resource(plural);
    auto it =
        r.objects.find({r.def->namespaced ? std::string(ns) : std::string(), std::string(name)});
    if (it != r.objects.end()) out = it->second;
  });
  return out;
}

std::size_t ApiServer::count(std::string_view plural) const {
  std::size_t out = 0;
  run([&] { out = state_->resource(plural).objects.size(); });
  return out;
}

std::uint64_t ApiServer::resource_version() const {
  std::uint64_t out = 0;
  run([&] { out = state_->rv; });
  return out;
}

void ApiServer::expire(std::string_view plural) {
  run([&] { state_->expire(state_->resource(plural)); });
}

void ApiServer::drop_watches(std::string_view plural) {
  run([&] {
    for (auto& w : state_->resource(plural).watchers) {
      w->cut = true;
      w->poke();
    }
  });
}

void ApiServer::bookmark(std::string_view plural) {
  run([&] {
    auto& st = *state_;
    auto& r = st.resource(plural);
    for (auto& w : r.watchers) {
      if (!w->bookmarks || w->end) continue;
      w->lines.push_back(st.bookmark_line(r, *w));
      w->poke();
    }
  });
}

std::size_t ApiServer::open_watches(std::string_view plural) const {
  std::size_t out = 0;
  run([&] {
    for (auto& w : state_->resource(plural).watchers) {
      if (!w->end) ++out;
    }
  });
  return out;
}

void ApiServer::set_served(std::string_view plural, bool served, std::string_view version) {
  run([&] {
    for (auto& [v, on] : state_->resource(plural).served) {
      if (version.empty() || v == version) on = served;
    }
  });
}

void ApiServer::set_token(std::string token) {
  run([&] { state_->options.token = std::move(token); });
}

void ApiServer::add_fault(Fault fault) {
  run([&] { state_->faults.push_back(std::move(fault)); });
}

void ApiServer::clear_faults() {
  run([&] { state_->faults.clear(); });
}

std::vector<Request> ApiServer::requests() const {
  std::lock_guard lock(state_->log_mu);
  return state_->log;
}

void ApiServer::clear_requests() {
  std::lock_guard lock(state_->log_mu);
  state_->log.clear();
}

bool ApiServer::wait_requests(const std::function<bool(const std::vector<Request>&)>& pred,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->log_mu);
  return state_->log_cv.wait_for(lock, limit, [&] { return pred(state_->log); });
}

}  // namespace morv_testing::kube_api
