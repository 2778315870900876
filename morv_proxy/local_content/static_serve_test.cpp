// Static files, listings and access-log lines served to real clients (curl, raw sockets) over
// HTTP/1.1 on 127.0.0.1, from a temporary document root, through the connection's per-request
// step and the request flow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/local_content/files.hpp"
#include "morv_proxy/server/conn/conn_http1.hpp"
#include "morv_proxy/server/conn/conn_http2.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/conn_http2_test_support.hpp"
#include "testing/support/log_format_test_support.hpp"

namespace morv_proxy::local_content {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;
using morv_ir::var::VarKind;
using morv_testing::RawClient;
using namespace std::chrono_literals;

using morv_testing::slurp;
using server::build_cache;
using server::build_limits;
using server::cache_limits;
using server::conn::ConnFacts;
using server::conn::ConnService;
using http::ConnTimer;
using server::pipeline::DelayWait;
using http::GenerationLocals;
using server::conn::Http1Settings;
using server::conn::Http2Settings;
using server::conn::Http2Stats;
using http::LocalsScope;
using server::Prepared;
using server::ProxyServer;
using server::Routing;
using server::Runtime;
using server::RuntimeState;
using http::SendTimeout;
using server::conn::serve_http1;
using server::conn::serve_http2;
using server::conn::StreamIo;
namespace http2 = server::conn::http2;
namespace sendfile = http::sendfile;
namespace test_support = server::test_support;

struct ServerOptions {
  // Off: no sendfile queue, so file bodies are streamed in chunks as on TLS connections.
  bool sendfile = true;
  // Serve HTTP/2 with prior knowledge instead, with these settings; the send timeout is the
  // configuration's, as on a TLS listener offering h2.
  std::optional<Http2Settings> h2{};
  // How requests that a limit_req zone delays wait; the loop's timer when empty.
  DelayWait delays{};
};

// One generation thread on 127.0.0.1 serving `config` with the listener at position 0.
class StaticServer {
 public:
  StaticServer(std::shared_ptr<const morv_ir::IrConfig> config, ServerOptions options = {})
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), options_(options) {
    auto prepared = Prepared::load(*config);
    if (!prepared) throw std::runtime_error(prepared.error().message());
    auto state = std::make_shared<RuntimeState>(build_limits(config->limit_req_zones),
                                                build_cache(config->cache_zones),
                                                cache_limits(config->cache_zones));
    auto runtime = std::make_shared<Runtime>(std::move(state), Routing::initial(config));
    server_ = *ProxyServer::create(0, std::move(runtime), *prepared);
    if (options_.delays.wait) locals_.get<DelayWait>() = options_.delays;
    thread_ = std::thread([this] {
      LocalsScope scope(locals_);
      server_->access_logs.spawn_flusher(io_.get_executor());
      asio::co_spawn(io_, accept(), asio::detached);
      io_.run();
    });
  }
  ~StaticServer() { stop(); }

  // Stops serving and writes out the buffered log lines.
  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
    server_->access_logs.flush_all();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket), ++connections_), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t id) {
    const auto peer = socket.remote_endpoint();
    const morv_ir::SocketAddr client(*morv_ir::IpAddr::parse(peer.address().to_string()),
                                     peer.port());
    ConnTimer timer(socket);
    const std::chrono::seconds send_timeout(server_->routing->config->globals.send_timeout_secs);
    if (options_.h2) {
      SendTimeout wire(socket, timer, send_timeout, nullptr);
      StreamIo<SendTimeout> io(wire);
      Http2Settings settings = *options_.h2;
      settings.send_timeout = send_timeout;
      ConnService service(server_, ConnFacts{.serial = id, .client = client});
      co_await serve_http2(io, timer, settings, service);
      co_return;
    }
    auto queue = options_.sendfile ? std::make_shared<sendfile::Queue>() : nullptr;
    SendTimeout wire(socket, timer, send_timeout, queue);
    ConnService service(server_, ConnFacts{.serial = id, .client = client}, queue);
    const Http1Settings settings;
    co_await serve_http1(wire, timer, settings, service);
  }

  GenerationLocals locals_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  ServerOptions options_;
  ProxyServer::Ptr server_;
  std::uint64_t connections_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The configuration: one server on one listener.

Template log_format(morv_ir::var::VarTable& vars, std::string_view text) {
  return test_support::log_format(vars, text);
}

struct StaticSite {
  morv_testing::TempDir dir;
  fs::path root = dir.path() / "www";
  fs::path access_log = dir.path() / "access.log";
  fs::path json_log = dir.path() / "json.log";
  fs::path error_log = dir.path() / "error.log";
  morv_ir::IrConfig config = morv_ir::IrConfig::empty();
  morv_ir::matcher::Precedence table;
  // Every location logs to both files: a location's own list is the one in force.
  std::vector<morv_ir::AccessLog> logs;

  StaticSite() {
    fs::create_directory(root);
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(root, fs::perms::all);
    morv_ir::Listener listener;
    listener.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 8080);
    listener.protocols.http1 = true;
    listener.default_server = morv_ir::ServerRef{1};
    config.listeners.push_back(listener);
    morv_ir::Server server;
    server.id = 1;
    server.listeners = {0};
    server.names = {morv_ir::ServerName::Exact{"static.test"}};
    server.error_log = morv_ir::ErrorLog{error_log.string()};
    logs = {{access_log.string(),
             log_format(config.vars,
                        "$remote_addr \"$request\" $status $body_bytes_sent $bytes_sent "
                        "\"$http_user_agent\" \"$http_x_note\" $upstream_addr $upstream_status "
                        "$upstream_response_time $upstream_cache_status $sent_http_content_type"),
             std::nullopt, morv_ir::LogEscape::Default},
            {json_log.string(),
             log_format(
                 config.vars,
                 "{\"uri\":\"$request_uri\",\"ua\":\"$http_user_agent\",\"note\":\"$http_x_note\","
                 "\"status\":$status,"
                 "\"up\":\"$upstream_addr\",\"cache\":\"$upstream_cache_status\"}"),
             std::nullopt, morv_ir::LogEscape::Json}};
    server.access_logs = logs;
    config.servers.push_back(std::move(server));
    config.limit_req_zones.push_back({.name = "slow",
                                      .key = Template::literal("one"),
                                      .rate_x1000 = 100,
                                      .size_bytes = 1 << 20});
    auto& root_location = location("/");
    root_location.error_pages = {
        {{404},
         std::nullopt,
         morv_ir::ErrorPageTarget::InternalRedirect{Template::literal("/err.html")}}};
    location("/noranges/").max_ranges = 0;
    location("/slow/").pre_access = {morv_ir::phase::PreAccessOp::LimitReq{"slow", 5, false}};
  }

  // A prefix location serving files from the root, with listings.
  morv_ir::Location& location(std::string prefix) {
    morv_ir::Server& s = config.servers[0];
    morv_ir::Location loc;
    loc.id = morv_ir::matcher::LocationId{static_cast<std::uint32_t>(s.locations.size() + 1)};
    loc.kind = morv_ir::matcher::LocationKind::Prefix{prefix};
    loc.content = morv_ir::phase::ContentHandler::StaticFiles{
        Template::literal(root.string()), false, {}, true};
    loc.default_type = std::make_shared<const std::string>("application/octet-stream");
    loc.access_logs = logs;
    loc.types = std::make_shared<const morv_ir::TextPairs>(
        morv_ir::TextPairs{{"txt", "text/plain"}, {"html", "text/html"}});
    table.prefixes.push_back({prefix, false, loc.id});
    s.locations.push_back(std::move(loc));
    return s.locations.back();
  }

  std::shared_ptr<const morv_ir::IrConfig> build() {
    morv_ir::IrConfig out = config;
    morv_ir::matcher::Precedence t = table;
    t.sort_prefixes();
    out.servers[0].location_set.rules = std::move(t);
    return std::make_shared<const morv_ir::IrConfig>(std::move(out));
  }

  fs::path write(std::string_view relative, std::string_view content) const {
    const fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
};

// curl's view of one exchange: the status, the head lines and the body.
struct Curled {
  int status = 0;
  std::string head;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return morv_testing::header_of(head, name);
  }
};

Curled curl(const std::string& url, std::vector<std::string> args = {}) {
  morv_testing::TempDir out;
  const fs::path head = out.path() / "head";
  const fs::path body = out.path() / "body";
  std::vector<std::string> argv = {"curl", "-sS",         "--http1.1",  "-D", head.string(),
                                   "-o",   body.string(), "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  const auto result = morv_testing::run(argv);
  if (result.status != 0) throw std::runtime_error("curl failed: " + result.output);
  Curled c;
  c.head = slurp(head);
  c.body = slurp(body);
  c.status = morv_testing::status_of(c.head);
  return c;
}

// ---------------------------------------------------------------------------------------------

TEST(StaticServe, RangesOnAThousandBytes) {
  StaticSite site;
  site.write("k.bin", morv_testing::alphabet_letters(1000));
  site.write("noranges/k.bin", morv_testing::alphabet_letters(1000));
  StaticServer server(site.build());

  const Curled first = curl(server.url("/k.bin"), {"-H", "Range: bytes=0-0"});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header("content-length"), "1");
  EXPECT_EQ(first.header("content-range"), "bytes 0-0/1000");
  EXPECT_EQ(first.header("accept-ranges"), std::nullopt);
  EXPECT_EQ(first.body, "a");

  const Curled beyond = curl(server.url("/k.bin"), {"-H", "Range: bytes=5000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */1000");
  EXPECT_NE(beyond.body.find("<title>416 Range Not Satisfiable</title>"),
            std::string::npos);

  const Curled two = curl(server.url("/k.bin"), {"-H", "Range: bytes=0-0,2-2"});
  EXPECT_EQ(two.status, 206);
  const std::string type = two.header("content-type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string b = type.substr(prefix.size());
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b.find_first_not_of("0123456789ABCDEF"), std::string::npos) << b;
  EXPECT_EQ(two.body, "\r\n--" + b +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
                          "0-0/1000\r\n\r\na\r\n--" +
                          b +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
                          "2-2/1000\r\n\r\nc\r\n--" +
                          b + "--\r\n");

  const Curled off = curl(server.url("/noranges/k.bin"), {"-H", "Range: bytes=0-0"});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.header("accept-ranges"), std::nullopt);
  EXPECT_EQ(off.body.size(), 1000u);
}

TEST(StaticServe, WholeFilesInOneFrameOrStreamed) {
  for (const bool sendfile : {true, false}) {
    StaticSite site;
    const std::string small = morv_testing::alphabet_letters(262144);
    const std::string large = morv_testing::alphabet_letters(262145);
    site.write("small.bin", small);
    site.write("large.bin", large);
    StaticServer server(site.build(), {.sendfile = sendfile});
    for (const auto& [name, content] :
         {std::pair{"/small.bin", &small}, std::pair{"/large.bin", &large}}) {
      const Curled c = curl(server.url(name));
      EXPECT_EQ(c.status, 200) << name << " sendfile " << sendfile;
      EXPECT_EQ(c.header("content-length"), std::to_string(content->size())) << name;
      EXPECT_TRUE(c.body == *content) << name << " sendfile " << sendfile;
      EXPECT_EQ(c.header("accept-ranges"), "bytes");
      EXPECT_TRUE(c.header("etag").has_value());
    }
  }
}

TEST(StaticServe, ConditionalAndOverriddenStatus) {
  StaticSite site;
  site.write("err.html", "<p>gone</p>");
  site.write("a.txt", "abc");
  StaticServer server(site.build());

  const Curled first = curl(server.url("/a.txt"));
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("etag").value_or("");
  for (const std::string& inm : {tag, std::string("*")}) {
    const Curled again = curl(server.url("/a.txt"), {"-H", "If-None-Match: " + inm});
    EXPECT_EQ(again.status, 304) << inm;
    EXPECT_EQ(again.body, "") << inm;
    EXPECT_EQ(again.header("etag"), tag);
    EXPECT_TRUE(again.header("last-modified").has_value());
  }

  // The error page of a missing file is a file served whole under 404: no 304, no range.
  const Curled missing =
      curl(server.url("/nope.txt"), {"-H", "Range: bytes=0-0", "-H", "If-None-Match: *"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<p>gone</p>");
  EXPECT_EQ(missing.header("content-type"), "text/html");
  EXPECT_EQ(missing.header("last-modified"), std::nullopt);
  EXPECT_EQ(missing.header("accept-ranges"), std::nullopt);
  EXPECT_EQ(missing.header("server"), std::nullopt);
}

TEST(StaticServe, Listings) {
  StaticSite site;
  fs::create_directory(site.root / "empty");
  site.write("dir/.hidden", "h");
  site.write("dir/a.txt", "abc");
  fs::create_directory(site.root / "dir/b");
  fs::create_directory_symlink(site.root / "dir/b", site.root / "dir/link");
  StaticServer server(site.build());

  const Curled empty = curl(server.url("/empty/"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-type"), "text/html");
  EXPECT_EQ(empty.body,
            "<html>\r\n<head><title>Index of /empty/</title></head>\r\n<body>\r\n"
            "<h1>Index of /empty/</h1><hr><pre><a href=\"../\">../</a>\r\n"
            "</pre><hr></body>\r\n</html>\r\n");

  const Curled dir = curl(server.url("/dir/"));
  EXPECT_EQ(dir.status, 200);
  const std::size_t b = dir.body.find("<a href=\"b/\">b/</a>");
  const std::size_t hidden = dir.body.find("<a href=\".hidden\">.hidden</a>");
  const std::size_t link = dir.body.find("<a href=\"link\">link</a>");
  EXPECT_NE(b, std::string::npos) << dir.body;
  EXPECT_NE(hidden, std::string::npos) << dir.body;
  EXPECT_NE(link, std::string::npos) << dir.body;
  EXPECT_LT(b, hidden);

  // Dotfiles are served like any file.
  EXPECT_EQ(curl(server.url("/dir/.hidden")).body, "h");

  const Curled star = curl(server.url("/dir/"), {"-H", "If-None-Match: *"});
  EXPECT_EQ(star.status, 304);
  EXPECT_EQ(star.header("content-type"), std::nullopt);
}

// The calling thread without the capabilities that let root read any file; threads it starts
// inherit that. Restores them when destroyed.
class WithoutFileOverrides {
 public:
  WithoutFileOverrides() { set(false); }
  ~WithoutFileOverrides() { set(true); }

 private:
  static void set(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const std::uint32_t bits = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);
    data[0].effective =
        on ? (data[0].effective | (bits & data[0].permitted)) : (data[0].effective & ~bits);
    ::syscall(SYS_capset, &header, data);
  }
};

TEST(StaticServe, DotSegmentsNameTheSameFileInRequestsAndTryFiles) {
  // A path whose last segment is "." or ".." names a directory, whether a request or a try_files
  // candidate holds it: "/file.txt/." is never the file.
  StaticSite site;
  site.write("file.txt", "text");
  site.write("sub/other.txt", "other");
  const auto tries = [&](std::string prefix, std::string candidate) {
    site.location(std::move(prefix)).pre_content = {morv_ir::phase::PreContentOp::TryFiles{
        {Template::literal(std::move(candidate))}, morv_ir::phase::TryFilesFallback::Status{404}}};
  };
  tries("/try-file/", "/file.txt");
  tries("/try-dot/", "/file.txt/.");
  tries("/try-dot-dot/", "/file.txt/x/..");
  tries("/try-up/", "/sub/../file.txt");
  StaticServer server(site.build());
  struct Row {
    std::string_view path;
    int status;
  };
  const Row rows[] = {
      {"/file.txt", 200},  {"/file.txt/.", 404},    {"/try-file/a", 200},
      {"/try-dot/a", 404}, {"/try-dot-dot/a", 404}, {"/try-up/a", 200},
  };
  for (const Row& row : rows) {
    RawClient client(server.port());
    client.send("GET " + std::string(row.path) +
                " HTTP/1.1\r\nHost: static.test\r\nConnection: close\r\n\r\n");
    const std::string r = client.read_to_close();
    EXPECT_EQ(morv_testing::status_of(r), row.status) << row.path << "\n" << r;
  }
}

TEST(StaticServe, UnreadableDirectoryIs403) {
  StaticSite site;
  site.write("locked/secret", "s");
  fs::permissions(site.root / "locked", fs::perms::none);
  std::optional<StaticServer> server;
  {
    WithoutFileOverrides drop;
    server.emplace(site.build());
  }
  const Curled c = curl(server->url("/locked/"));
  fs::permissions(site.root / "locked", fs::perms::owner_all);
  EXPECT_EQ(c.status, 403);
  EXPECT_NE(c.body.find("<title>403 Forbidden</title>"), std::string::npos);
}

TEST(StaticServe, FifoDoesNotStallTheServer) {
  StaticSite site;
  ASSERT_EQ(::mkfifo((site.root / "pipe").c_str(), 0666), 0);
  site.write("a.txt", "abc");
  StaticServer server(site.build());
  const Curled c = curl(server.url("/pipe"));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "");
  EXPECT_EQ(curl(server.url("/a.txt")).body, "abc");
}

// A response announces the file's size; the file then shrinks while the body is on its way. The
// client gets fewer bytes than announced and then the end of the connection: it is never left
// waiting for bytes that will not come, nor handed a next response inside the body.
TEST(StaticServe, FileTruncatedWhileBeingSentClosesTheConnection) {
  for (const bool sendfile : {true, false}) {
    StaticSite site;
    const std::uint64_t size = 64 << 20;
    const fs::path p = site.write("big.bin", "");
    fs::resize_file(p, size);
    StaticServer server(site.build(), {.sendfile = sendfile});
    RawClient client(server.port());
    ASSERT_TRUE(
        client.send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\nGET /big.bin HTTP/1.1\r\n"
                    "Host: a\r\n\r\n"));
    // Wait for the head, which comes before the file is cut.
    std::string got;
    char buf[65536];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    fs::resize_file(p, 1 << 20);
    got += client.read_to_close(30s);
    const std::size_t head_end = got.find("\r\n\r\n") + 4;
    EXPECT_NE(got.find("content-length: " + std::to_string(size)), std::string::npos);
    EXPECT_LT(got.size() - head_end, size) << "sendfile " << sendfile;
    EXPECT_GE(got.size() - head_end, std::uint64_t{1} << 20) << "sendfile " << sendfile;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "sendfile " << sendfile;
  }
}

// A client that opens no window on a hundred streams of a big file, as `h2load -w 0` does: the
// connection reads nothing of the file ahead of the windows, and once the client has taken
// nothing for the send timeout with every window closed, it is told GOAWAY and the connection is
// closed (a stream answered before the others may be reset on its own first).
TEST(StaticServe, Http2ClientThatOpensNoWindowIsClosedAfterTheSendTimeout) {
  StaticSite site;
  site.config.globals.send_timeout_secs = 1;
  const fs::path p = site.write("big.bin", "");
  fs::resize_file(p, 10 << 20);
  Http2Stats stats;
  Http2Settings settings;
  settings.stats = &stats;
  StaticServer server(site.build(), {.sendfile = false, .h2 = settings});
  server::testing::H2Client client(server.port(), 0);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(client.request("GET", "/big.bin"));
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int32_t id) { return !client.reply(id).blocks.empty(); });
  }));
  for (const auto id : ids) {
    EXPECT_EQ(client.reply(id).status(), "200");
    EXPECT_EQ(client.reply(id).header("content-length"), std::to_string(10 << 20));
  }
  ASSERT_TRUE(client.run_until([&] { return client.eof; }));
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  server.stop();
  EXPECT_LE(stats.peak_buffered, http2::kSendBudgetBytes);
}

// Which open descriptors of this process name `path`.
// Holds the request that a limit_req zone delays until the test lets it go, so that what the test
// does between that request's stat and its open races no clock.
class HeldDelay {
 public:
  // The wait to give the server.
  DelayWait wait() {
    return DelayWait{[this](std::chrono::milliseconds) { return hold(); }};
  }
  // Whether a request has come to its delay within `timeout`.
  bool held(std::chrono::seconds timeout) {
    return arrived_.wait_for(timeout) == std::future_status::ready;
  }
  // Lets the held request go on.
  void release() {
    asio::post(executor_, [this] { gate_->cancel(); });
  }

 private:
  asio::awaitable<void> hold() {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
    gate_ = &gate;
    executor_ = gate.get_executor();
    arrival_.set_value();
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  std::promise<void> arrival_;
  std::future<void> arrived_ = arrival_.get_future();
  asio::steady_timer* gate_ = nullptr;
  asio::any_io_executor executor_;
};

TEST(StaticServe, FileRemovedBetweenStatAndOpen) {
  StaticSite site;
  const fs::path p = site.write("slow/f.txt", "abc");
  HeldDelay delay;
  StaticServer server(site.build(), {.delays = delay.wait()});
  // The zone lets one request through at once; the next is delayed after its stat, and held there.
  EXPECT_EQ(curl(server.url("/slow/f.txt")).status, 200);
  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.send("GET /slow/f.txt HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(delay.held(30s)) << "the second request was not delayed";
  // Another request empties the slot where the stat left the file open; the file goes before the
  // held request opens it.
  EXPECT_EQ(curl(server.url("/")).status, 200);
  fs::remove(p);
  delay.release();
  const auto responses = waiting.read_responses(1, 30s);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(responses[0]), 403);
  server.stop();
  EXPECT_TRUE(slurp(site.error_log)
                  .ends_with(" cannot open file the engine selected path=" + p.string() +
                             " err=No such file or directory\n"))
      << slurp(site.error_log);
}

TEST(StaticServe, AccessLogLines) {
  StaticSite site;
  site.write("a.txt", "hello");
  site.write("err.html", "gone");
  StaticServer server(site.build());
  const Curled plain = curl(server.url("/a.txt"), {"-A", "curl \"q\"", "-H", "X-Note: tab\there"});
  const Curled part = curl(server.url("/a.txt?q=1"), {"-A", "", "-H", "Range: bytes=1-2"});
  const Curled missing = curl(server.url("/missing"), {"-A", "ua"});
  server.stop();
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(part.status, 206);
  ASSERT_EQ(missing.status, 404);

  // The bytes sent are the head as written plus the body length the response declared. The
  // 404 under its error page keeps no content-length of its own (the writer adds one), so it
  // logs a body of 0 and a head without that line.
  const auto size = [](std::size_t n) { return std::to_string(n); };
  const std::size_t missing_head =
      missing.head.size() - std::string("content-length: 4\r\n").size();
  EXPECT_EQ(slurp(site.access_log),
            "127.0.0.1 \"GET /a.txt HTTP/1.1\" 200 5 " + size(plain.head.size() + 5) +
                " \"curl \\x22q\\x22\" \"tab\\x09here\" - - - - text/plain\n"
                "127.0.0.1 \"GET /a.txt?q=1 HTTP/1.1\" 206 2 " +
                size(part.head.size() + 2) +
                " \"-\" \"-\" - - - - application/octet-stream\n"
                "127.0.0.1 \"GET /missing HTTP/1.1\" 404 0 " +
                size(missing_head) + " \"ua\" \"-\" - - - - text/html\n");
  EXPECT_EQ(slurp(site.json_log),
            "{\"uri\":\"/a.txt\",\"ua\":\"curl \\\"q\\\"\",\"note\":\"tab\\there\",\"status\":200,"
            "\"up\":\"\",\"cache\":\"\"}\n"
            "{\"uri\":\"/a.txt?q=1\",\"ua\":\"\",\"note\":\"\",\"status\":206,\"up\":\"\","
            "\"cache\":\"\"}\n"
            "{\"uri\":\"/missing\",\"ua\":\"ua\",\"note\":\"\",\"status\":404,\"up\":\"\","
            "\"cache\":\"\"}\n");
}

// A request that asks to close among bytes no token holds still gets "connection: close", and
// the bytes the line counts are the bytes the client received.
TEST(StaticServe, AccessLogCountsTheConnectionCloseItWrote) {
  StaticSite site;
  site.write("a.txt", "hello");
  StaticServer server(site.build());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\nHost: a\r\nConnection: close, \xC3\xA9\r\n\r\n"));
  const std::string received = client.read_to_close();
  server.stop();
  ASSERT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received;
  ASSERT_NE(received.find("\r\nconnection: close\r\n"), std::string::npos) << received;
  EXPECT_EQ(slurp(site.access_log), "127.0.0.1 \"GET /a.txt HTTP/1.1\" 200 5 " +
                                        std::to_string(received.size()) +
                                        " \"-\" \"-\" - - - - text/plain\n");
}

}  // namespace
}  // namespace morv_proxy::local_content
